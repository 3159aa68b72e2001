/*
 * Tests how a started adapter hands each chip view to the host as a display: the interface block,
 * its callbacks, view numbering, target ids and the EDID bytes it carries. Each test builds a
 * simulated chip from a profile, adds an adapter, then opens and starts it, either directly or
 * through the fixture's Started. It then inspects the display records the adapter kept and the
 * ViewContext state. Further cases cover a missing or failed EDID falling back to default modes,
 * detection deciding whether an unconnected view is handed over, a host that refuses or takes back
 * displays, and a six-block EDID that needs a grown buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "display/modes/edid.h"
#include "display/modes/modes.h"
#include "display/views/host_display.h"
#include "sim/chip/edid_blob.h"
#include "tests/display/views/views_fixture.h"
#include "tests/fixtures/edid_builder.h"

namespace vorn::display::testing {
namespace {

using AcquireTest = ViewsTest;

TEST_F(AcquireTest, EachViewIsHandedOverWithItsEdidAndCallbacks) {
  chip::ChipProfile p = chip::MakeProfile({.views = 2});
  chip::Chip& chip = AddChip(p);
  chip_ = &chip;
  adapter_ = &AddAdapter(chip);
  // Set before Open so that view i is expected to report 0x70 + i as its target id.
  adapter_->SetTargetId(0x70);
  ASSERT_TRUE(adapter_->Open());
  ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);

  const auto displays = adapter_->Displays();
  ASSERT_EQ(displays.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ViewContext* view = View(i);
    const DisplayInterface& b = displays[i].block;
    // The live pointer must be the view's own Display member, and the block's context must be the
    // view itself.
    EXPECT_EQ(displays[i].live, &view->Display);
    EXPECT_EQ(b.Context, view);
    EXPECT_EQ(b.WdfDevice, adapter_->handle()->WdfDevice);
    EXPECT_EQ(b.ViewCount, 2u);
    EXPECT_EQ(b.ViewIndex, i);
    // Both views advertise the same 64 x 64 cursor limit.
    EXPECT_EQ(b.MaxCursorWidth, 64);
    EXPECT_EQ(b.MaxCursorHeight, 64);
    EXPECT_NE(b.SetMode, nullptr);
    EXPECT_NE(b.Present, nullptr);
    EXPECT_NE(b.GetModes, nullptr);
    EXPECT_NE(b.SetGamma, nullptr);
    // The host wrote the id into the block inside the call; the plug-in left it there.
    EXPECT_EQ(b.TargetID, 0x70u + i);
    EXPECT_EQ(view->Display.TargetID, 0x70u + i);
    EXPECT_EQ(view->hDisplayContext, displays[i].context);
    const std::vector<uint8_t>& edid = p.monitors[i].edid;
    ASSERT_EQ(b.EdidSize, edid.size());
    ASSERT_NE(b.EdidBuffer, nullptr);
    EXPECT_EQ(std::memcmp(b.EdidBuffer, edid.data(), edid.size()), 0);

    std::vector<TargetMode> modes;
    // Asking for modes through the held display must return exactly the view's TargetCount modes,
    // and there must be at least one.
    ASSERT_EQ(adapter_->GetModes(adapter_->HeldDisplay(i), &modes), STATUS_SUCCESS);
    EXPECT_EQ(modes.size(), view->Modes.TargetCount);
    EXPECT_FALSE(modes.empty());
  }
}

TEST_F(AcquireTest, ASingleViewDeviceOnItsSecondOutputNamesItViewZeroOfOne) {
  chip::ChipProfile p = chip::MakeProfile({.views = 2});
  // Zeroing view 0's descriptor and clearing its monitor leaves only the second output, so the
  // device reports one view. The host must see it as index 0 of 1, while its context stays
  // View(1).
  p.view_descriptor[0] = 0;
  p.monitors[0] = {};
  Started(p);
  ASSERT_EQ(adapter_->handle()->ViewCount, 1);
  const auto displays = adapter_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].block.Context, View(1));
  EXPECT_EQ(displays[0].block.ViewCount, 1u);
  EXPECT_EQ(displays[0].block.ViewIndex, 0u);
}

TEST_F(AcquireTest, WithoutAnEdidTheViewOffersTheDefaultModes) {
  chip::ChipProfile p = chip::MakeProfile({.views = 1});
  p.monitors[0].edid.clear();
  Started(p);
  const auto displays = adapter_->Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].block.EdidSize, 0u);
  EXPECT_EQ(displays[0].block.EdidBuffer, nullptr);
  EXPECT_GT(View()->Modes.TargetCount, 0u);
  uint32_t w = 0, h = 0;
  // With no EDID, the best of the default modes is 1920 x 1080.
  PickBestMode(View(), &w, &h);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
}

// The previous monitor's EDID must not survive a monitor that gives none: neither for the
// host nor in the timing cache.
TEST_F(AcquireTest, AFailedFetchOrAHeaderlessBlockLeavesNoEdidBehind) {
  struct Case {
    const char* name;
    bool headerless;  // else the read fails
  };
  // These are two ways for a monitor to give no EDID; each must clear what the first monitor left
  // behind.
  for (const Case& c : {Case{"block 0 without header", true}, Case{"failed read", false}}) {
    SCOPED_TRACE(c.name);
    chip::ChipProfile p = chip::MakeProfile({.views = 1});
    p.device_values[chip::kDeviceValueHwPlatform] = 0;  // a PLL reference, so timings are cached
    // The first monitor has one detailed timing, so the start fills the timing cache that the
    // failure must empty.
    p.monitors[0].edid = vorn::testing::EdidBuilder()
                             .Detailed(0, vorn::testing::DtdOf(148500, 1920, 1080, 280, 45))
                             .Build();
    Started(p);
    ViewContext* view = View();
    // The start stored the single 128-byte block.
    ASSERT_EQ(view->EdidSize, 128u);
    bool cached = false;
    for (const TimingCacheEntry& e : view->Modes.TimingCache) cached |= e.Valid != 0;
    ASSERT_TRUE(cached);

    if (c.headerless) {
      std::vector<uint8_t> block(128, 0);
      block[0] = 0x12;  // not the header; the checksum still holds
      vorn::testing::FixChecksum(block.data());
      // Swaps the monitor's EDID for the headerless block before the next fetch.
      chip_->SetMonitorEdid(0, block);
    } else {
      // Stalls one EDID read request, so the fetch fails.
      chip_->script().OnRequest(protocol::ReqReadEdid, {chip::ScriptKind::kStall, 1});
    }
    uint8_t out[256];
    // The destination is filled with 0xAA to show whether the failure zeroes it.
    std::memset(out, 0xAA, sizeof out);
    uint32_t size = sizeof out;
    EXPECT_EQ(FetchEdid(view, out, &size, true), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(view->EdidSize, 0u);
    EXPECT_EQ(size, sizeof out);  // untouched size, zeroed destination
    EXPECT_EQ(out[0], 0);
    for (const TimingCacheEntry& e : view->Modes.TimingCache) EXPECT_EQ(e.Valid, 0);

    // The scripted stall covered one request, so another is queued to make the reacquire's fetch
    // fail too.
    if (!c.headerless)
      chip_->script().OnRequest(protocol::ReqReadEdid, {chip::ScriptKind::kStall, 1});
    // The reacquire appends a new display record, which is why back() is checked.
    ASSERT_EQ(AcquireHostDisplay(view), STATUS_SUCCESS);
    const auto displays = adapter_->Displays();
    EXPECT_EQ(displays.back().block.EdidSize, 0u);
    EXPECT_EQ(displays.back().block.EdidBuffer, nullptr);
    EXPECT_GT(view->Modes.TargetCount, 0u);  // the default offer
  }
}

TEST_F(AcquireTest, DetectionDecidesWhetherAViewWithoutMonitorIsHandedOver) {
  struct Case {
    uint8_t detect;
    size_t displays;
  };
  // With detection on, a view whose monitor is unplugged is not handed over. With it off, the view
  // is handed over anyway.
  for (const Case& c : {Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE(c.detect);
    chip::ChipProfile p = chip::MakeProfile({.views = 1});
    p.monitors[0].connected = false;
    chip_ = &AddChip(p);
    adapter_ = &AddAdapter(*chip_);
    // The one-byte registry value is read during Open into DetectEnabled.
    adapter_->wdf().SetRegistryBinary(u"DetectMonitor", {c.detect});
    ASSERT_TRUE(adapter_->Open());
    ASSERT_EQ(View()->DetectEnabled, c.detect);
    EXPECT_EQ(adapter_->Start(), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Displays().size(), c.displays);
    EXPECT_EQ(View()->hDisplayContext != 0, c.displays == 1);
    EXPECT_EQ(View()->Connected, 0);
  }
}

TEST_F(AcquireTest, ARefusingHostLeavesTheViewWithoutContext) {
  chip_ = &AddChip(chip::MakeProfile({.views = 1}));
  adapter_ = &AddAdapter(*chip_);
  // The host refuses the display: a record is still kept, but the view gets no context. Releasing
  // it still succeeds and leaves nothing held.
  adapter_->SetRefuseDisplays(true);
  ASSERT_TRUE(adapter_->Open());
  EXPECT_EQ(adapter_->Start(), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->Displays().size(), 1u);
  EXPECT_EQ(View()->hDisplayContext, 0u);
  EXPECT_EQ(ReleaseHostDisplay(View()), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->HeldDisplays(), 0u);
}

TEST_F(AcquireTest, ReleaseHandsTheContextBackOnce) {
  Started(chip::MakeProfile({.views = 1}));
  ASSERT_EQ(adapter_->HeldDisplays(), 1u);
  EXPECT_EQ(ReleaseHostDisplay(View()), STATUS_SUCCESS);
  EXPECT_EQ(View()->hDisplayContext, 0u);
  EXPECT_EQ(adapter_->HeldDisplays(), 0u);
  EXPECT_TRUE(adapter_->Displays()[0].released);
  // A second release finds no context and still succeeds.
  EXPECT_EQ(ReleaseHostDisplay(View()), STATUS_SUCCESS);
}

TEST_F(AcquireTest, ASixBlockEdidIsReadTwiceIntoAGrownBuffer) {
  vorn::testing::EdidBuilder builder;
  builder.Detailed(0, vorn::testing::DtdOf(148500, 1920, 1080, 280, 45));
  // Five CEA extensions after block 0 make six 128-byte blocks, 768 bytes in all.
  for (int i = 0; i < 5; ++i) builder.Extension(vorn::testing::CeaBlock().Video({16}).Build());
  chip::ChipProfile p = chip::MakeProfile({.views = 1});
  p.monitors[0].edid = builder.Build();
  ASSERT_EQ(p.monitors[0].edid.size(), 768u);
  Started(p);

  std::vector<uint16_t> offsets;
  for (const auto& [value, index] : Requests(protocol::ReqReadEdid)) offsets.push_back(value);
  // The six reads step through 128-byte offsets. The start repeats the whole pass after growing
  // the buffer, giving twelve reads.
  const std::vector<uint16_t> once = {0, 128, 256, 384, 512, 640};
  std::vector<uint16_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(offsets, twice);
  ViewContext* view = View();
  EXPECT_EQ(view->EdidSize, 768u);
  // The buffer grew to exactly the EDID's size.
  EXPECT_EQ(view->EdidCapacity, 768u);
  const auto displays = adapter_->Displays();
  EXPECT_EQ(displays[0].block.EdidSize, 768u);
  EXPECT_EQ(std::memcmp(displays[0].block.EdidBuffer, p.monitors[0].edid.data(), 768), 0);

  // The grown buffer holds it from now on: one read.
  chip_->log().Clear();
  ASSERT_EQ(AcquireHostDisplay(view), STATUS_SUCCESS);
  EXPECT_EQ(Requests(protocol::ReqReadEdid).size(), 6u);
}

}  // namespace
}  // namespace vorn::display::testing
