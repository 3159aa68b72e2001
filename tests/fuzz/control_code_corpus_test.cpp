// Replays the control-code fuzzer's corpus through its target in every build, on one station,
// which is then taken apart: it must leave nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fuzz/control_code_fuzz_target.h"
#include "tests/fuzz/corpus_files.h"
#include "tests/fuzz/station_fuzz_machine.h"

namespace vorn::fuzz {
namespace {

TEST(ControlCodeCorpusTest, EveryCorpusInputRunsAndTheStationLeavesNothingBehind) {
  const std::vector<std::string> files = FilesIn(VORN_CORPUS_DIR);
  ASSERT_GE(files.size(), 10u);
  for (const std::string& f : files) {
    const std::vector<uint8_t> data = Read(f);
    EXPECT_EQ(RunControlCodeInput(data.data(), data.size()), 0) << f;
  }
  // The calls reached the station: the corpus's frame went out to the chip.
  EXPECT_GE(StationFuzzMachine::Get().Adapter().station_bulk_out().Completed(0), 1u);
  for (const std::string& left : StationFuzzMachine::Shutdown()) ADD_FAILURE() << left;
}

}  // namespace
}  // namespace vorn::fuzz
