// The capability block as the chip answers it at bring-up: only the whole 112 bytes configure
// the adapter; an answer cut short is no block, and the adapter is refused rather than brought
// up with the views and settings behind the cut read as zeros.
#include <array>

#include "display/device/vendor_requests.h"
#include "protocol/capability_block.h"
#include "protocol/vendor_request.h"
#include "tests/display/display_fixture.h"

namespace vorn::display::testing {
namespace {

using chip::MakeProfile;
using chip::ScriptAction;
using chip::ScriptKind;

class CapabilityAnswerTest : public DisplayTest {
 protected:
  // A two-view chip whose block also carries a quality and a bandwidth limit.
  static chip::ChipProfile TwoViews() {
    chip::ChipProfile p = MakeProfile({2, 64, true});
    p.quality_override = 70;
    p.bandwidth_limit = 3;
    return p;
  }
};

TEST_F(CapabilityAnswerTest, AnAnswerCutShortRefusesTheAdapter) {
  struct Case {
    const char* what;
    uint32_t bytes;  // of the 112 the chip moves
  } cases[] = {
      {"nothing", 0},
      {"the magic only", 4},
      {"view 1 cut off", 92},
      {"quality and bandwidth cut off", 100},
      {"one byte missing", 111},
  };
  for (const Case& c : cases) {
    chip::Chip& chip = AddChip(TwoViews());
    chip.script().OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kShort, 1, c.bytes});
    host::Adapter& a = AddAdapter(chip);
    EXPECT_FALSE(a.Open()) << c.what;
    EXPECT_EQ(chip.log().CountVendor(protocol::ReqReadCapabilities), 1u) << c.what;
  }

  // The whole block brings the adapter up with what it says.
  host::Adapter& whole = Opened(TwoViews());
  ASSERT_TRUE(whole.IsOpen());
  SorvikDevice* d = whole.handle();
  EXPECT_TRUE(d->Views[0].Present);
  EXPECT_TRUE(d->Views[1].Present);
  EXPECT_EQ(d->JpegQuality, 70u);
  EXPECT_EQ(d->BandwidthLimit, 3);
}

TEST_F(CapabilityAnswerTest, TheWrapperFailsAShortAnswerAndTakesAWholeOne) {
  chip::Chip& chip = AddChip(TwoViews());
  host::Adapter& a = AddAdapter(chip);
  ASSERT_TRUE(a.Open());
  SorvikDevice* d = a.handle();
  std::array<uint8_t, protocol::kCapabilityBlockSize> raw{};
  chip.script().OnRequest(protocol::ReqReadCapabilities, {ScriptKind::kShort, 1, 100});
  EXPECT_EQ(ReadCapabilityBlock(d, raw.data(), 0, static_cast<uint16_t>(raw.size())),
            STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(ReadCapabilityBlock(d, raw.data(), 0, static_cast<uint16_t>(raw.size())),
            STATUS_SUCCESS);
  protocol::CapabilityBlock block;
  ASSERT_TRUE(protocol::DecodeCapabilityBlock(protocol::AsBytes(raw.data(), raw.size()), &block));
  EXPECT_EQ(block.Magic, protocol::kCapabilityMagic);
  EXPECT_EQ(block.QualityOverride, 70);
}

}  // namespace
}  // namespace vorn::display::testing
