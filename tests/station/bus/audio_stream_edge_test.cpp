// The audio child's streaming at its edges: a stream selected again while its messages are
// still on their way to the chip.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/nt/clock.h"
#include "tests/station/audio_stream_fixture.h"

namespace vorn::station::testing {
namespace {

constexpr ULONG kPreloadBytes = 7680;  // 40 ms at 48 kHz, 16 bit, stereo

// The class driver stops the stream (alternate 0) and starts it again (alternate 1) while the
// chip still holds the first message: the ring bytes the bulk-OUT pipe sends in place are
// neither cleared by the new start nor written over by the next URB.
TEST_F(AudioStreamTest, ASelectionAgainLeavesTheBytesThePipeStillSends) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1});
  IsoUrb first, again;
  Build(first, Pipe(kRenderEndpoint), false, Counting(1000, 0), 5, 200);
  Send(first);
  ASSERT_EQ(first.returned, STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() == 1; }));
  const usb::AudioClassDevice::Stream* stream = device_->StreamOf(kRenderEndpoint);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(device_->SelectAlternate(stream->interface_number, 0), STATUS_SUCCESS);
  ASSERT_EQ(device_->SelectAlternate(stream->interface_number, 1), STATUS_SUCCESS);
  Build(again, Pipe(kRenderEndpoint), false, Counting(1000, 5000), 5, 200);
  Send(again);
  ASSERT_EQ(again.returned, STATUS_PENDING);
  const AudioStream& s = Module()->Streams[kRenderStream];
  const std::vector<uint8_t> held(s.Ring, s.Ring + kPreloadBytes + 1000);
  std::vector<uint8_t> sent(kPreloadBytes, 0);
  const std::vector<uint8_t> data = Counting(1000, 0);
  sent.insert(sent.end(), data.begin(), data.end());
  EXPECT_TRUE(held == sent) << "the held message's ring bytes changed";
  EXPECT_EQ(Finish(first), STATUS_SUCCESS);
  EXPECT_EQ(Finish(again), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vorn::station::testing

namespace vorn::station::testing {
namespace {

constexpr uint8_t kMicUnit = 10;  // the capture feature unit
constexpr uint8_t kGetCur = 0x81;

// A mute or volume the chip refuses fails the request and changes nothing: the next GET_CUR
// still answers what was set before, and a mute that failed does not silence the stream or
// hold back later volumes.
TEST_F(AudioMachineTest, AMuteOrVolumeTheChipRefusesLeavesTheFormerSetting) {
  ASSERT_NO_FATAL_FAILURE(Start());  // stand-alone microphone: capture in the microphone child
  usb::AudioClassDevice* d = Open(kMicChildId);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->SetVolume(kMicUnit, 1, 0x200), STATUS_SUCCESS);
  chip_->script().OnRequest(0x23, {chip::ScriptKind::kFail});
  EXPECT_FALSE(NT_SUCCESS(d->SetMute(kMicUnit, true)));
  bool muted = true;
  ASSERT_EQ(d->GetMute(kMicUnit, &muted), STATUS_SUCCESS);
  EXPECT_FALSE(muted) << "the refused mute was kept";
  chip_->script().OnRequest(0x23, {chip::ScriptKind::kStall});
  EXPECT_FALSE(NT_SUCCESS(d->SetVolume(kMicUnit, 1, 0x400)));
  int16_t volume = 0;
  ASSERT_EQ(d->GetVolume(kMicUnit, 1, kGetCur, &volume), STATUS_SUCCESS);
  EXPECT_EQ(volume, 0x200) << "the refused volume was kept";
  // Not muted, so the next volume reaches the chip.
  chip_->audio().ClearWrites();
  ASSERT_EQ(d->SetVolume(kMicUnit, 2, 0x300), STATUS_SUCCESS);
  EXPECT_EQ(FeatureWrites().size(), 1u);
}

}  // namespace
}  // namespace vorn::station::testing
