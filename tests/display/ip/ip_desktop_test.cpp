// One desktop on a command-packet adapter, the whole road: the display host presents a changing
// desktop with the pointer on the device's cursor, the plug-in sends JPEG frames in single
// transfers and the cursor as command packets, and in the end the monitor shows the desktop
// within the JPEG bound, with the cursor drawn where the host put it and no protocol violation.
#include "sim/chip/ip_profile.h"
#include "sim/chip/jpeg_decode.h"
#include "sim/host/pointer.h"
#include "sim/machine/session.h"
#include "tests/display/display_fixture.h"

namespace vorn::display::testing {
namespace {

constexpr uint32_t kWidth = 800, kHeight = 600;
#if UINTPTR_MAX == 0xFFFFFFFFu || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSteps = 12;
#else
constexpr int kSteps = 30;
#endif
constexpr int kSettleMs = 60000;
constexpr double kJpegPsnr = 28.0;

TEST_F(DisplayTest, OneDesktopOnACommandPacketAdapter) {
  if (!chip::JpegDecoderAvailable()) GTEST_SKIP() << "the chip model has no JPEG decoder";
  // The whole road at the system tests' pace. At the fixture's 1000x the plug-in's 10 s
  // frame-lock bound is 10 ms, which a loaded sanitizer build can outlast while the encoder
  // copies the frame out; the host's copy then goes ahead without the lock, as the plug-in's
  // rule for a lock not had in time says, and races the encoder.
  clock::ScopedSpeed system_pace(10);
  std::vector<chip::IpModeLine> modes = chip::StandardIpModes();
  modes.push_back({kWidth, kHeight, 0, 60});
  chip::Chip& chip = AddChip(chip::MakeIpProfile(modes));
  sim::SessionOptions o;
  o.format = sim::Format::kJpeg;
  o.monitors = 1;
  o.width = kWidth;
  o.height = kHeight;
  o.hardware_cursor = true;
  sim::Session session(host_, chip, o);
  std::string error;
  ASSERT_TRUE(session.BringUp(&error)) << error;
  ASSERT_EQ(session.views().size(), 1u);
  ASSERT_EQ(session.views()[0].width, kWidth);

  sim::ViewState& view = session.views()[0];
  host::Pointer pointer(*session.adapter(), view.display);
  const host::PointerShape shapes[] = {host::ArrowPointer(), host::HandPointer(),
                                       host::RingPointer()};
  for (int i = 0; i < kSteps; ++i) {
    ASSERT_TRUE(session.Step()) << "step " << i;
    if (i % 5 == 0) pointer.SetShape(shapes[(i / 5) % 3], pointer.x(), pointer.y());
    pointer.MoveTo(40 + i * 17, 30 + i * 11);
  }
  // The arrow at the end, where the monitor can be probed: its tip is black.
  ASSERT_EQ(pointer.SetShape(host::ArrowPointer(), 400, 300), STATUS_SUCCESS);

  EXPECT_TRUE(session.Settle(kSettleMs, kJpegPsnr));
  const sim::Difference d = session.DifferenceOf(0);
  ASSERT_TRUE(d.shown);
  EXPECT_GE(d.psnr, kJpegPsnr);
  EXPECT_TRUE(WaitUntilOnClock([&] {
    const chip::ViewSettings v = chip.View(0);
    return v.cursor_visible && v.cursor_x == 400 && v.cursor_y == 300;
  }));
  const std::optional<chip::Picture> screen = chip.Screen(0);
  ASSERT_TRUE(screen);
  const uint8_t* tip = &screen->bgra[(size_t{300} * screen->width + 400) * 4];
  EXPECT_EQ(tip[0] | tip[1] << 8 | tip[2] << 16, 0);

  // Frames only on endpoint 0x02, the cursor only on 0x04, nothing of either on the control
  // pipe; the chip took every packet.
  EXPECT_GT(chip.traffic().Messages(), 0u);
  EXPECT_GT(chip.ip_commands().Executed(), 0u);
  EXPECT_EQ(chip.ip_commands().Refused(), 0u);
  for (uint8_t code : chip.log().VendorCodes())
    EXPECT_TRUE(code == protocol::ReqIpDeviceInfo || code == protocol::ReqIpDisplayInfo)
        << "vendor request 0x" << std::hex << int{code};
  EXPECT_EQ(chip.violations().Messages(), std::vector<std::string>{});
  EXPECT_EQ(session.Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vorn::display::testing
