/*
 * Tests how ProcessEdid turns a monitor's EDID into the modes a view offers, on views that
 * ModeViewTest builds from a given device mode table. Each test builds EDIDs with EdidBuilder and
 * CeaBlock, a base block plus extension blocks, and runs them through ProcessEdid. It then reads
 * back the offered list, the timing cache, the entries appended to the mode table and the monitor
 * name. Most tests reuse one view and process several EDIDs in turn, so each case's expectation
 * also shows that the previous case's result was replaced. RebuildModes is called where a case may
 * have appended monitor timings before the next one runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "display/modes/edid.h"
#include "display/modes/modes.h"
#include "sim/chip/edid_blob.h"
#include "tests/display/modes/mode_view.h"
#include "tests/fixtures/edid_builder.h"

namespace vorn::display::testing {
namespace {

using vorn::testing::CeaBlock;
using vorn::testing::DtdOf;
using vorn::testing::EdidBlock;
using vorn::testing::EdidBuilder;

class EdidTest : public ModeViewTest {
 protected:
  // A table with modes on both sides of the default limits.
  ViewContext* WideView(ViewOptions o = {}) {
    // Without a usable EDID the offer stops at 1920 x 1080 at 75 (kDefaultOffer). That leaves 1920
    // x 1200, 2560 x 1440 and 3840 x 2160 in the table for EDIDs that ask for them.
    return View({Timing(800, 600, 60), Timing(1024, 768, 60), Timing(1280, 720, 60),
                 Timing(1920, 1080, 50), Timing(1920, 1080, 60), Timing(1920, 1080, 75),
                 Timing(1920, 1200, 60), Timing(2560, 1440, 60), Timing(3840, 2160, 30)},
                o);
  }
  // The EDID goes by non-const reference because ProcessEdid may rewrite its bytes, as the
  // extension-count test below shows.
  static void Process(ViewContext* v, std::vector<uint8_t>& edid) {
    EXPECT_EQ(ProcessEdid(v, edid.data(), static_cast<uint32_t>(edid.size())), STATUS_SUCCESS);
  }
  // Counts only the valid entries, so slots left over from an earlier EDID do not count.
  static uint32_t CachedCount(const ViewContext* v) {
    uint32_t n = 0;
    for (const TimingCacheEntry& e : v->Modes.TimingCache) n += e.Valid;
    return n;
  }
};

// Listed in the order Offered returns, by width, then height, then refresh.
const std::vector<ModeSize> kDefaultOffer = {{800, 600, 60},   {1024, 768, 60},  {1280, 720, 60},
                                             {1920, 1080, 50}, {1920, 1080, 60}, {1920, 1080, 75}};

// An EDID whose own timings match nothing falls back to the default offer, so the cases that
// show a timing adds nothing carry this one as well: 1024 x 768 at 60 (established byte 36 bit 3).
constexpr uint8_t kAnchorByte36 = 0x08;
const ModeSize kAnchor{1024, 768, 60};
// Sorted by width, height and refresh to match Offered. For example, {1920,1080,50} and
// {1920,1080,60} become {1024,768,60} followed by those two.
std::vector<ModeSize> WithAnchor(std::vector<ModeSize> modes) {
  modes.push_back(kAnchor);
  std::sort(modes.begin(), modes.end(), [](const ModeSize& a, const ModeSize& b) {
    return std::tie(a.w, a.h, a.r) < std::tie(b.w, b.h, b.r);
  });
  return modes;
}

TEST_F(EdidTest, UnusableEdidGivesTheDefaultOffer) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> good = EdidBuilder().Established(0x01, 0).Build();
  // 127 bytes, one short of a full base block.
  std::vector<uint8_t> short_edid(good.begin(), good.begin() + 127);
  std::vector<uint8_t> headerless = good;
  // Byte 7 is the last byte of the fixed EDID header; changing it makes the block headerless.
  headerless[7] = 0x01;
  Process(v, good);  // offers 800 x 600 only, so each case below starts from a marked list
  ASSERT_EQ(Offered(v), (std::vector<ModeSize>{{800, 600, 60}}));
  // A null EDID of size 0 still returns success and gives the default offer.
  EXPECT_EQ(ProcessEdid(v, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Offered(v), kDefaultOffer);
  Process(v, good);
  Process(v, short_edid);
  EXPECT_EQ(Offered(v), kDefaultOffer);
  Process(v, good);
  Process(v, headerless);
  EXPECT_EQ(Offered(v), kDefaultOffer);
  // OfferedCount must agree with the list as well, not just the marks.
  EXPECT_EQ(v->Modes.OfferedCount, kDefaultOffer.size());
}

TEST_F(EdidTest, DefaultOfferBelowFullHdTakesTheBestMode) {
  // 1400 x 1050 is 1,470,000 pixels against the 1,440,000 of 1600 x 900.
  ViewContext* v = View({Timing(1400, 1050, 60), Timing(1024, 768, 60), Timing(1600, 900, 60)});
  ASSERT_NE(v, nullptr);
  ProcessEdid(v, nullptr, 0);
  // Limits 1600 wide and 1600 x 900 pixels: 1400 x 1050 has more pixels.
  EXPECT_EQ(Offered(v), (std::vector<ModeSize>{{1024, 768, 60}, {1600, 900, 60}}));
}

TEST_F(EdidTest, EstablishedAndStandardTimingsOfferMatchingModesAndSlowerOnes) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* what;
    EdidBuilder edid;
    std::vector<ModeSize> offered;
  };
  // A timing offers the device's matching mode plus its slower modes of the same size, but never a
  // faster one. 1920 x 1080 at 60 brings 50 but not 75.
  Case cases[] = {
      {"800x600 at 56 only", EdidBuilder().Established(0x02, kAnchorByte36), {kAnchor}},
      {"800x600 at 60 and 1024x768 at 60",
       EdidBuilder().Established(0x01, 0x08),
       {{800, 600, 60}, {1024, 768, 60}}},
      {"1920x1080 at 60 enables 50 too",
       EdidBuilder().Standard(0, 1920, 3, 60),
       {{1920, 1080, 50}, {1920, 1080, 60}}},
      {"1920x1200 16:10 at 60", EdidBuilder().Standard(3, 1920, 0, 60), {{1920, 1200, 60}}},
      {"a size the device lacks",
       EdidBuilder().Established(0, kAnchorByte36).Standard(0, 1600, 3, 60),
       {kAnchor}},
      {"standard timings in a 0xFA descriptor",
       EdidBuilder().Descriptor(
           2, 0xFA, {0xD1, 0xC0, 0x01, 0x01, 0x61, 0x40, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}),
       {{1024, 768, 60}, {1920, 1080, 50}, {1920, 1080, 60}}},
  };
  // One view for all cases, so each expected list also shows the previous offer being replaced.
  for (Case& c : cases) {
    std::vector<uint8_t> edid = c.edid.Build();
    Process(v, edid);
    EXPECT_EQ(Offered(v), c.offered) << c.what;
  }
}

TEST_F(EdidTest, DetailedTimingsRoundTheirRefreshAndFillTheCache) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  // Both clocks give 60 Hz over 2200 x 1125 totals (2,475,000 pixels): 148.5 MHz gives exactly 60,
  // and 148.35 MHz gives 59.94, which rounds to 60. The cache keeps the exact clock.
  for (uint32_t khz : {148500u, 148350u}) {
    vorn::testing::DetailedTiming t = vorn::testing::Dtd1080p60();
    t.clock_khz = khz;
    std::vector<uint8_t> edid = EdidBuilder().Detailed(0, t).Name(1, "Vorn Left").Build();
    Process(v, edid);
    EXPECT_EQ(Offered(v), (std::vector<ModeSize>{{1920, 1080, 50}, {1920, 1080, 60}})) << khz;
    const TimingCacheEntry* e = FindCachedTiming(v, 1920, 1080, 60);
    ASSERT_NE(e, nullptr) << khz;
    // The second pass leaves one entry, not two: processing an EDID replaces the cache.
    EXPECT_EQ(CachedCount(v), 1u);
    EXPECT_EQ(e->Record.PixelClockKhz, khz);
    EXPECT_EQ(e->Record.HorizontalTotal, 2200);
    EXPECT_EQ(e->Record.VerticalTotal, 1125);
    // Sync starts are stored as active size plus front porch plus 1, and sync widths as width
    // minus 1. With porches 88 and 4, 1920 gives 2009 and 1080 gives 1085.
    EXPECT_EQ(e->Record.HSyncStart, 1920 + 88 + 1);
    EXPECT_EQ(e->Record.HSyncWidthMinus1, 44 - 1);
    EXPECT_EQ(e->Record.VSyncStart, 1080 + 4 + 1);
    EXPECT_EQ(e->Record.VSyncWidthMinus1, 5 - 1);
    EXPECT_EQ(e->Record.HSyncPositive, 1);
    EXPECT_EQ(e->Record.VSyncPositive, 1);
    EXPECT_EQ(e->Record.PllDenominator, 1000);
    EXPECT_STREQ(v->Modes.MonitorName, "Vorn Left");
  }
}

TEST_F(EdidTest, InterlacedOrEmptyDetailedTimingsAreIgnored) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  vorn::testing::DetailedTiming interlaced = vorn::testing::Dtd1080p60();
  // Bit 7 of the flags byte marks an interlaced timing.
  interlaced.flags |= 0x80;
  // A timing with a clock but every size and blanking field zero.
  vorn::testing::DetailedTiming empty = {148500, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> edid = EdidBuilder()
                                  .Established(0, kAnchorByte36)
                                  .Detailed(0, interlaced)
                                  .Detailed(1, empty)
                                  .Build();
  Process(v, edid);
  // The anchor makes the empty result visible: without it, the fallback to the default offer would
  // hide it.
  EXPECT_EQ(Offered(v), std::vector<ModeSize>{kAnchor});
  EXPECT_EQ(CachedCount(v), 0u);
}

// A monitor is never left with nothing to set: a timing faster than the refresh byte holds
// keeps its exact clock and totals with the refresh clamped, and an EDID of which nothing
// matches the device gives the offer of a monitor without one.
TEST_F(EdidTest, EveryMonitorGetsSomethingToShow) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  // Taken before any EDID, so each later check can show that nothing was appended to the table.
  const uint32_t before = v->Modes.ModeCount;
  // 1920 x 1080 at 280 Hz (reduced blanking, 647.05 MHz): the device's 1080p modes, which are
  // all slower; past 300 MHz nothing is appended.
  std::vector<uint8_t> fast = EdidBuilder().Detailed(0, DtdOf(647050, 1920, 1080, 160, 31)).Build();
  Process(v, fast);
  EXPECT_EQ(Offered(v),
            (std::vector<ModeSize>{{1920, 1080, 50}, {1920, 1080, 60}, {1920, 1080, 75}}));
  EXPECT_EQ(v->Modes.ModeCount, before);
  // The offer the fast timing left can still be turned into target modes.
  EXPECT_EQ(BuildTargetModes(v), STATUS_SUCCESS);

  // 800 x 600 at 300 Hz (960 x 628 at 180.86 MHz) is within the clock limit: appended at the
  // largest refresh the record holds, with the monitor's own clock.
  std::vector<uint8_t> fast_small =
      EdidBuilder().Detailed(0, DtdOf(180860, 800, 600, 160, 28)).Build();
  Process(v, fast_small);
  EXPECT_EQ(Offered(v), (std::vector<ModeSize>{{800, 600, 60}, {800, 600, 255}}));
  // The cache key carries the refresh of 255. The totals give 180,860,000 / (960 x 628 = 602,880),
  // about 300 Hz, which does not fit the byte.
  const TimingCacheEntry* e = FindCachedTiming(v, 800, 600, 255);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Record.RefreshHz, 255);
  EXPECT_EQ(e->Record.PixelClockKhz, 180860u);
  EXPECT_EQ(e->Record.HorizontalTotal, 960);
  EXPECT_EQ(e->Record.VerticalTotal, 628);
  // The append above grew the table, so the table is rebuilt before the fallback cases run.
  ASSERT_EQ(RebuildModes(v), STATUS_SUCCESS);

  struct Case {
    const char* what;
    std::vector<uint8_t> edid;
  };
  // Each EDID yields no mode the device can use. A 10 kHz clock rounds to no refresh at all, the
  // device has no 56 Hz mode, the 600 MHz timing is past the clock limit and 1600 wide is a size
  // it lacks, and an interlaced timing is ignored.
  Case nothing[] = {
      {"a timing below half a hertz", EdidBuilder().Detailed(0, DtdOf(10, 1920, 1080)).Build()},
      {"800x600 at 56 only", EdidBuilder().Established(0x02, 0).Build()},
      {"a size the device lacks, past the clock limit",
       EdidBuilder().Detailed(0, DtdOf(600000, 3200, 1800)).Standard(0, 1600, 3, 60).Build()},
      {"interlaced only",
       [] {
         vorn::testing::DetailedTiming t = vorn::testing::Dtd1080p60();
         t.flags |= 0x80;
         return EdidBuilder().Detailed(0, t).Build();
       }()},
  };
  for (Case& c : nothing) {
    Process(v, fast);  // a list the EDID marked, so the fallback is seen to start afresh
    Process(v, c.edid);
    EXPECT_EQ(Offered(v), kDefaultOffer) << c.what;
    EXPECT_EQ(v->Modes.OfferedCount, kDefaultOffer.size()) << c.what;
    // ModeMaxWidth returns to 1920, the widest mode of the default offer.
    EXPECT_EQ(v->Modes.ModeMaxWidth, 1920u) << c.what;
    // The fallback appends nothing, and the cache is emptied along with the offer.
    EXPECT_EQ(v->Modes.ModeCount, before) << c.what;
    EXPECT_EQ(CachedCount(v), 0u) << c.what;
  }
}

TEST_F(EdidTest, EachMonitorHasOnlyItsOwnName) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> named =
      EdidBuilder().Detailed(0, vorn::testing::Dtd1080p60()).Name(1, "Vorn Left").Build();
  std::vector<uint8_t> unnamed = EdidBuilder().Detailed(0, vorn::testing::Dtd1080p60()).Build();
  Process(v, named);
  ASSERT_STREQ(v->Modes.MonitorName, "Vorn Left");
  // An EDID without a name clears the previous monitor's name instead of keeping it.
  Process(v, unnamed);
  EXPECT_STREQ(v->Modes.MonitorName, "");
  Process(v, named);
  // A null EDID clears the name too.
  EXPECT_EQ(ProcessEdid(v, nullptr, 0), STATUS_SUCCESS);
  EXPECT_STREQ(v->Modes.MonitorName, "");
  // A name in an extension counts when the base block has none, also after a named monitor.
  EdidBlock ext{};
  // A CEA extension: tag 2, revision 3, and timings starting at offset 4, right after the
  // four-byte header. A 0xFC name descriptor is placed there, with its 13 text bytes ending in a
  // newline and space padding. The name is read up to the newline, "Right".
  ext[0] = 2;
  ext[1] = 3;
  ext[2] = 4;
  ext[4 + 3] = 0xFC;
  std::memcpy(ext.data() + 4 + 5, "Right\n       ", 13);
  // The block's bytes must sum to zero modulo 256; FixChecksum sets byte 127 to make them.
  vorn::testing::FixChecksum(ext.data());
  std::vector<uint8_t> ext_named =
      EdidBuilder().Established(0, kAnchorByte36).Extension(ext).Build();
  // The named base block is processed first, so the extension's name must replace "Vorn Left".
  Process(v, named);
  Process(v, ext_named);
  EXPECT_STREQ(v->Modes.MonitorName, "Right");
}

TEST_F(EdidTest, MonitorTimingsTheDeviceLacksAreAppendedUpTo300MHz) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  const uint32_t before = v->Modes.ModeCount;
  // 2560 x 1600: totals 2720 x 1838 at 300 MHz make 60 Hz.
  std::vector<uint8_t> at_limit =
      EdidBuilder().Detailed(0, DtdOf(300000, 2560, 1600, 160, 238)).Build();
  Process(v, at_limit);
  ASSERT_EQ(Offered(v), (std::vector<ModeSize>{{2560, 1600, 60}}));
  EXPECT_EQ(v->Modes.ModeCount, before + 1);
  const ModeEntry* e = nullptr;
  for (uint32_t i = 0; i < v->Modes.ModeCount; ++i)
    if (v->Modes.Modes[i].Width == 2560 && v->Modes.Modes[i].Height == 1600) e = &v->Modes.Modes[i];
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Source, kEdidModeSource);
  EXPECT_EQ(e->BitsPerPixel, 32);
  // The appended entry stores the rate in hertz, the record's 300,000 kHz times 1000.
  EXPECT_EQ(e->PixelRateHz, 300000000u);
  EXPECT_EQ(e->HorizontalTotal, 2720u);
  EXPECT_EQ(e->VerticalTotal, 1838u);
  // Sorted in among the device's modes.
  EXPECT_EQ(All(v)[v->Modes.ModeCount - 2], (ModeSize{2560, 1600, 60}));

  ASSERT_EQ(RebuildModes(v), STATUS_SUCCESS);
  std::vector<uint8_t> above = EdidBuilder()
                                   .Established(0, kAnchorByte36)
                                   .Detailed(0, DtdOf(300010, 2560, 1600, 160, 238))
                                   .Build();
  // 300,010 kHz is 10 kHz over the limit, so nothing is appended. The device has no 2560 x 1600
  // mode either, so only the anchor is offered.
  Process(v, above);
  EXPECT_EQ(Offered(v), std::vector<ModeSize>{kAnchor});
  EXPECT_EQ(v->Modes.ModeCount, before);
  // Beyond the table's maxima (3840 x 2160) nothing is appended either.
  std::vector<uint8_t> too_tall = EdidBuilder().Detailed(0, DtdOf(297000, 2160, 3840)).Build();
  Process(v, too_tall);
  EXPECT_EQ(v->Modes.ModeCount, before);
}

// The same two timings on each platform: 1080p60, which the device has, and 1600 x 900, which it
// lacks.
TEST_F(EdidTest, PlatformDecidesThePllReference) {
  for (uint32_t platform : {0u, 1u, 2u}) {
    ViewContext* v = WideView({.platform = platform});
    ASSERT_NE(v, nullptr);
    std::vector<uint8_t> edid = EdidBuilder()
                                    .Detailed(0, vorn::testing::Dtd1080p60())
                                    .Detailed(1, DtdOf(99790, 1600, 900))
                                    .Build();
    const uint32_t before = v->Modes.ModeCount;
    Process(v, edid);
    // The device's mode is offered whatever the platform; the monitor's timings need the PLL.
    EXPECT_EQ(Offered(v).size(), platform == 2 ? 2u : 3u) << platform;
    const TimingCacheEntry* e = FindCachedTiming(v, 1920, 1080, 60);
    if (platform == 2) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(CachedCount(v), 0u);
      EXPECT_EQ(v->Modes.ModeCount, before);
      continue;
    }
    ASSERT_NE(e, nullptr);
    // The PLL values differ between platforms 0 and 1 for the same 148.5 MHz clock.
    EXPECT_EQ(e->Record.PllMultiplier, platform == 0 ? 24 : 29);
    EXPECT_EQ(e->Record.PllFraction, platform == 0 ? 750 : 699);
    EXPECT_EQ(v->Modes.ModeCount, before + 1);
  }
}

TEST_F(EdidTest, AtMostEightMonitorTimingsAreKept) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  const uint32_t before = v->Modes.ModeCount;
  // Ten timings, five per extension, all 900 tall and 1000 to 1072 wide in steps of 8. The table
  // has none of these sizes, so each would be appended.
  CeaBlock a, b;
  for (uint16_t i = 0; i < 5; ++i)
    a.Detailed(DtdOf(99790, static_cast<uint16_t>(1000 + 8 * i), 900));
  for (uint16_t i = 5; i < 10; ++i)
    b.Detailed(DtdOf(99790, static_cast<uint16_t>(1000 + 8 * i), 900));
  std::vector<uint8_t> edid = EdidBuilder().Extension(a.Build()).Extension(b.Build()).Build();
  Process(v, edid);
  // Only eight are kept, both in the cache and in the table. No device mode is offered, because
  // the EDID names none of them.
  EXPECT_EQ(CachedCount(v), 8u);
  EXPECT_EQ(v->Modes.ModeCount, before + 8);
  EXPECT_EQ(v->Modes.OfferedCount, 8u);
  // The appended modes are sorted in by width, so the whole table stays in ascending width order.
  for (uint32_t i = 1; i < v->Modes.ModeCount; ++i)
    EXPECT_LE(v->Modes.Modes[i - 1].Width, v->Modes.Modes[i].Width);
}

TEST_F(EdidTest, VideoDataBlocksOfferTheirFormats) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  struct Case {
    std::initializer_list<uint8_t> codes;
    std::vector<ModeSize> offered;
  };
  // Codes 16 and 31 are 1080p at 60 and at 50. Code 16 also brings the slower 50, while 31 brings
  // only itself. Code 4 is 720p at 60, and 95 is 2160p at 30.
  const Case cases[] = {
      {{16}, {{1920, 1080, 50}, {1920, 1080, 60}}},
      {{0x80 | 16}, {{1920, 1080, 50}, {1920, 1080, 60}}},  // native flag in bit 7
      {{5, 20, 39}, {}},                                    // interlaced
      {{0, 108, 127}, {}},                                  // empty codes
      {{4, 95}, {{1280, 720, 60}, {3840, 2160, 30}}},
      {{31}, {{1920, 1080, 50}}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> edid = EdidBuilder()
                                    .Established(0, kAnchorByte36)
                                    .Extension(CeaBlock().Video(c.codes).Build())
                                    .Build();
    Process(v, edid);
    // The first code of each case names the case in a failure.
    EXPECT_EQ(Offered(v), WithAnchor(c.offered)) << *c.codes.begin();
  }
}

TEST_F(EdidTest, HdmiBlockOffersAndAppends4kTimings) {
  ViewContext* v = View({Timing(1920, 1080, 60), Timing(3840, 2160, 30)});
  ASSERT_NE(v, nullptr);
  const uint32_t before = v->Modes.ModeCount;
  std::vector<uint8_t> edid =
      EdidBuilder().Extension(CeaBlock().Hdmi4k({1, 2, 0, 9, 4}).Build()).Build();
  // Codes 0 and 9 add nothing to the offer.
  Process(v, edid);
  // Code 1 is the device's; code 2 (25 Hz) is appended; code 4 is 4096 wide, past the maxima.
  EXPECT_EQ(Offered(v), (std::vector<ModeSize>{{3840, 2160, 25}, {3840, 2160, 30}}));
  EXPECT_EQ(v->Modes.ModeCount, before + 1);
  const TimingCacheEntry* e = FindCachedTiming(v, 3840, 2160, 30);
  ASSERT_NE(e, nullptr);
  // 297,000,000 / (4400 x 2250 = 9,900,000) = 30 Hz exactly.
  EXPECT_EQ(e->Record.PixelClockKhz, 297000u);
  EXPECT_EQ(e->Record.HorizontalTotal, 4400);
  EXPECT_EQ(e->Record.HSyncStart, 3840 + 176 + 1);
  // Sync width 88, stored minus 1.
  EXPECT_EQ(e->Record.HSyncWidthMinus1, 87);
  EXPECT_EQ(e->Record.VerticalTotal, 2250);
  EXPECT_EQ(e->Record.VSyncStart, 2160 + 8 + 1);
  EXPECT_EQ(e->Record.HSyncPositive, 1);
  EXPECT_EQ(e->Record.VSyncPositive, 1);
}

TEST_F(EdidTest, ExtensionsBeyondTheDataAreDroppedWithTheChecksumKept) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> edid =
      EdidBuilder().Established(0x01, 0).Extension(CeaBlock().Video({16}).Build()).Build();
  // Byte 126 claims three extensions, but only one block follows the base.
  edid[126] = 3;
  vorn::testing::FixChecksum(edid.data());
  const uint8_t checksum = edid[127];
  Process(v, edid);
  // The count is set to zero, not to the one block present, and 3 is added to byte 127. The base
  // block's 128 bytes still sum to 0 modulo 256.
  EXPECT_EQ(edid[126], 0);
  EXPECT_EQ(edid[127], static_cast<uint8_t>(checksum + 3));
  uint8_t sum = 0;
  for (int i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + edid[i]);
  EXPECT_EQ(sum, 0);
  // Only the base block's established 800 x 600 is offered; the extension's code 16 would have
  // added 1080p.
  EXPECT_EQ(Offered(v), (std::vector<ModeSize>{{800, 600, 60}}));  // the extension was not read
}

TEST_F(EdidTest, BadExtensionsAreSkippedOneByOne) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  EdidBlock bad_sum = CeaBlock().Video({4}).Build();
  // Flipping one bit breaks the block's checksum.
  bad_sum[127] ^= 1;
  EdidBlock other_tag = CeaBlock().Video({1}).Build();
  // 0x70 in byte 0 replaces the CEA tag; the checksum is then fixed, so only the tag is wrong.
  other_tag[0] = 0x70;
  vorn::testing::FixChecksum(other_tag.data());
  EdidBlock old_revision = CeaBlock().Revision(1).Video({95}).Build();
  EdidBlock good = CeaBlock().Video({16}).Build();
  std::vector<uint8_t> edid = EdidBuilder()
                                  .Extension(bad_sum)
                                  .Extension(other_tag)
                                  .Extension(old_revision)
                                  .Extension(good)
                                  .Build();
  // The bad checksum and the foreign tag are skipped, so their codes 4 and 1 are not offered. The
  // revision-1 block is still read: its code 95 gives 3840 x 2160 at 30, next to the good block's
  // 1080p.
  Process(v, edid);
  EXPECT_EQ(Offered(v),
            (std::vector<ModeSize>{{1920, 1080, 50}, {1920, 1080, 60}, {3840, 2160, 30}}));
}

// Each block is read from a buffer of exactly its size, so a read past it trips the sanitizer.
TEST_F(EdidTest, HostileCeaBlocksStayInsideTheBlock) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* what;
    EdidBlock block;
    std::vector<ModeSize> offered;
  };
  // Each case keeps its own block, and with() patches bytes and then restores the checksum.
  std::vector<Case> cases;
  auto with = [](EdidBlock b, std::initializer_list<std::pair<int, uint8_t>> bytes) {
    for (auto [at, value] : bytes) b[at] = value;
    vorn::testing::FixChecksum(b.data());
    return b;
  };
  // A 1080p timing right after the header: parsed only where the offset points at it.
  EdidBlock timing_first{};
  // The header's byte 2, the timing offset, is set per case by with().
  vorn::testing::WriteDetailedTiming(vorn::testing::Dtd1080p60(), timing_first.data() + 4);
  timing_first[0] = 2;
  timing_first[1] = 3;
  cases.push_back(
      {"offset 4: the timing", with(timing_first, {{2, 4}}), {{1920, 1080, 50}, {1920, 1080, 60}}});
  // Offsets 0 to 3 fall inside the header, so no timing is read.
  for (uint8_t d : {0, 1, 2, 3})
    cases.push_back({"offset below 4: nothing", with(timing_first, {{2, d}}), {}});
  // The last timing that fits starts at 109 and ends just before the checksum byte.
  EdidBlock timing_last{};
  // 109 + 18 = 127: the timing's last byte is byte 126.
  vorn::testing::WriteDetailedTiming(vorn::testing::Dtd1080p60(), timing_last.data() + 109);
  timing_last[0] = 2;
  timing_last[1] = 3;
  cases.push_back({"offset 109: the timing that ends at the checksum",
                   with(timing_last, {{2, 109}}),
                   {{1920, 1080, 50}, {1920, 1080, 60}}});
  // Byte 4 becomes 0x4E, a video block of length 14 covering bytes 5 to 18. Its remaining zero
  // codes are empty. Timings then run from 19 in steps of 18, the sixth at 109.
  EdidBlock timings_to_the_end = CeaBlock().Video({4}).Build();
  for (int i = 0; i < 6; ++i)
    vorn::testing::WriteDetailedTiming(
        i < 5 ? DtdOf(99790, 1600, 900) : vorn::testing::Dtd1080p60(),
        timings_to_the_end.data() + 19 + 18 * i);
  // The five 1600 x 900 timings share one size, so they give a single appended and offered mode
  // next to code 4's 720p and the sixth timing's 1080p.
  cases.push_back({"six timings from 19: the sixth starts at 109",
                   with(timings_to_the_end, {{2, 19}, {4, 0x4E}}),
                   {{1280, 720, 60}, {1600, 900, 60}, {1920, 1080, 50}, {1920, 1080, 60}}});
  // 110 + 18 = 128, so a timing there would take in the checksum byte; none is read.
  cases.push_back(
      {"offset 110: a timing there would reach the checksum", with(timing_last, {{2, 110}}), {}});
  // Offsets past the block: data blocks up to the checksum byte, no timings.
  EdidBlock video = CeaBlock().Video({16}).Build();
  // Data blocks stop at the checksum byte even when the offset points past the block, so code 16
  // is still offered.
  for (uint8_t d : {127, 128, 200, 255})
    cases.push_back(
        {"offset past the block", with(video, {{2, d}}), {{1920, 1080, 50}, {1920, 1080, 60}}});
  // A data block whose length runs past the offset ends the block: its timing is not read.
  cases.push_back(
      {"data block past the offset",
       with(CeaBlock().Video({16}).Detailed(DtdOf(74250, 1280, 720, 370, 30)).Build(), {{4, 0x45}}),
       {}});
  // HDMI blocks: too short for the video byte, a count running past the block (the next data
  // block's bytes E1 01 would read as code 1), an index past the block.
  cases.push_back(
      {"HDMI block of identifier only", CeaBlock().DataBlock(3, {0x03, 0x0C, 0x00}).Build(), {}});
  // The HDMI vendor block declares more 4K codes than its length holds.
  cases.push_back(
      {"HDMI count past the block",
       CeaBlock()
           .DataBlock(3, {0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x3C, 0x20, 0x00, 0xE0, 0x00})
           .DataBlock(7, {0x01})
           .Build(),
       {}});
  // The block's index would point past its own end.
  cases.push_back({"HDMI index past the block",
                   CeaBlock()
                       .DataBlock(3, {0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x3C, 0xE0})
                       .DataBlock(1, {0x01, 0x20, 0x01})
                       .Build(),
                   {}});
  // The same vendor-block layout under the HDMI Forum identifier is read, and its code 1 is
  // offered.
  cases.push_back(
      {"HDMI forum identifier, code 1",
       CeaBlock()
           .DataBlock(3, {0xD8, 0x5D, 0xC4, 0x10, 0x00, 0x00, 0x3C, 0x20, 0x00, 0x20, 0x01})
           .Build(),
       {{3840, 2160, 30}}});
  for (const Case& c : cases) {
    std::vector<uint8_t> edid =
        EdidBuilder().Established(0, kAnchorByte36).Extension(c.block).Build();
    Process(v, edid);
    // Printing byte 2, the timing offset, tells apart cases that share a name.
    EXPECT_EQ(Offered(v), WithAnchor(c.offered)) << c.what << " " << int{c.block[2]};
    // Cases such as the six timings append 1600 x 900, so the table is rebuilt before the next
    // case.
    ASSERT_EQ(RebuildModes(v), STATUS_SUCCESS);
  }
}

TEST_F(EdidTest, MonitorNameComesFromTheBaseBlockFirst) {
  ViewContext* v = WideView();
  ASSERT_NE(v, nullptr);
  CeaBlock cea;
  std::vector<uint8_t> edid = EdidBuilder().Name(3, "Base").Extension(cea.Build()).Build();
  // A name descriptor among the extension's timings.
  EdidBlock ext{};
  // Tag 2, revision 3, offset 4, with a 0xFC name descriptor at the first timing position; the
  // name ends at the newline.
  ext[0] = 2;
  ext[1] = 3;
  ext[2] = 4;
  ext[4 + 3] = 0xFC;
  std::memcpy(ext.data() + 4 + 5, "Extension\n   ", 13);
  vorn::testing::FixChecksum(ext.data());
  std::vector<uint8_t> both = EdidBuilder().Name(3, "Base").Extension(ext).Build();
  Process(v, both);
  // The base block's name wins over the extension's.
  EXPECT_STREQ(v->Modes.MonitorName, "Base");
  std::vector<uint8_t> only_ext = EdidBuilder().Extension(ext).Build();
  // Clears the previous result, so "Extension" below can only have come from this EDID.
  std::memset(v->Modes.MonitorName, 0, sizeof v->Modes.MonitorName);
  Process(v, only_ext);
  EXPECT_STREQ(v->Modes.MonitorName, "Extension");
  (void)edid;
}

TEST_F(EdidTest, RealMonitorsGiveSensibleModeLists) {
  const char* files[] = {"acer-p1276.edid", "goldstar-ite6604-hdmi.edid", "msi-mag321curv-dp.edid",
                         "sun-gh19ps-dvi.edid"};
  for (const char* file : files) {
    std::vector<uint8_t> edid =
        chip::LoadEdidFile(std::string(VORN_TEST_DATA_DIR) + "/edid/" + file);
    ASSERT_GE(edid.size(), 128u) << file;
    ViewContext* v = View({Timing(640, 480, 60), Timing(800, 600, 60), Timing(1024, 768, 60),
                           Timing(1280, 720, 60), Timing(1280, 1024, 60), Timing(1920, 1080, 60),
                           Timing(1920, 1080, 50), Timing(2560, 1440, 60), Timing(3840, 2160, 30)});
    ASSERT_NE(v, nullptr);
    const std::vector<uint8_t> original = edid;
    Process(v, edid);
    // A well-formed file is left byte for byte as read.
    EXPECT_EQ(edid, original) << file << ": complete EDIDs stay as they are";
    const std::vector<ModeSize> offered = Offered(v);
    EXPECT_GE(offered.size(), 2u) << file;
    // Ordered by width first and then height.
    for (size_t i = 1; i < offered.size(); ++i) {
      EXPECT_TRUE(offered[i - 1].w < offered[i].w ||
                  (offered[i - 1].w == offered[i].w && offered[i - 1].h <= offered[i].h))
          << file;
    }
    // The monitor's preferred timing (the first descriptor) is offered.
    const uint8_t* d = edid.data() + 54;
    // Width is descriptor byte 2 plus the upper nibble of byte 4 shifted by 4; height is byte 5
    // plus byte 7's upper nibble. For 1920 = 0x780, byte 2 is 0x80 and the upper nibble of byte 4
    // is 7.
    const uint32_t w = d[2] | ((d[4] & 0xF0u) << 4), h = d[5] | ((d[7] & 0xF0u) << 4);
    bool preferred = false;
    for (const ModeSize& m : offered) preferred |= m.w == w && m.h == h;
    EXPECT_TRUE(preferred) << file << " " << w << "x" << h;
    // Every offered mode fits the table's 3840 width and a refresh from 23 to 120 Hz.
    for (const ModeSize& m : offered) {
      EXPECT_LE(m.w, 3840u) << file;
      EXPECT_GE(m.r, 23u) << file;
      EXPECT_LE(m.r, 120u) << file;
    }
    ASSERT_EQ(BuildTargetModes(v), STATUS_SUCCESS);
    // One target mode is built for each offered mode.
    EXPECT_EQ(v->Modes.TargetCount, offered.size());
  }
}

}  // namespace
}  // namespace vorn::display::testing
