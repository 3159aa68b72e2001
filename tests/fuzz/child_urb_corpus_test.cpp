// Replays the child URB fuzzer's corpus through its target in every build, on one station,
// which is then taken apart: it must leave nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fuzz/child_urb_fuzz_target.h"
#include "tests/fuzz/corpus_files.h"
#include "tests/fuzz/station_fuzz_machine.h"

namespace vorn::fuzz {
namespace {

TEST(ChildUrbCorpusTest, EveryCorpusInputRunsAndTheStationLeavesNothingBehind) {
  const std::vector<std::string> files = FilesIn(VORN_CORPUS_DIR);
  ASSERT_GE(files.size(), 10u);
  for (const std::string& f : files) {
    const std::vector<uint8_t> data = Read(f);
    EXPECT_EQ(RunChildUrbInput(data.data(), data.size()), 0) << f;
  }
  // The requests reached the children: each gave out its handles, and the display child
  // relayed the corpus's message to the chip.
  StationFuzzMachine& m = StationFuzzMachine::Get();
  EXPECT_GE(m.Handles(FuzzChild::kDisplay).size(), 5u);
  EXPECT_GE(m.Handles(FuzzChild::kAudio).size(), 3u);
  EXPECT_GE(m.Adapter().station_bulk_out().Completed(0), 1u);
  for (const std::string& left : StationFuzzMachine::Shutdown()) ADD_FAILURE() << left;
}

}  // namespace
}  // namespace vorn::fuzz
