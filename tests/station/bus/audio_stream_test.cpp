// The audio child's streaming on a whole station: render URBs reach the chip as type-3
// messages at once and complete at their start frame; capture URBs take the chip's captured
// audio out of the ring at theirs; restarts, the ring's end, stop, cancel and a failed send.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "platform/kernel/pool.h"
#include "platform/nt/clock.h"
#include "sim/audio/stream_pacer.h"
#include "sim/audio/tone_analysis.h"
#include "sim/chip/audio_pcm_source.h"
#include "station/bus/audio_stream_ring.h"
#include "station/pipes/bulk_out_pipe.h"
#include "tests/station/audio_stream_fixture.h"

namespace vorn::station::testing {
namespace {

constexpr ULONG kPreloadBytes = 7680;  // 40 ms at 48 kHz, 16 bit, stereo
constexpr ULONG kBytesPerMs = 192;
constexpr ULONG kRingBytes = 384000;  // two seconds of the largest format

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AudioStreamTest, FirstRenderUrbTakesThePreloadAndCompletesAtItsStartFrame) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  IsoUrb first, second;
  Build(first, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  Build(second, Pipe(kRenderEndpoint), false, Counting(1920, 1920), 10, kBytesPerMs);
  std::optional<HeldClock> held(std::in_place);  // the 15 ms window cannot pass between them
  const ULONG before = Frame();
  Send(first);
  Send(second);
  const ULONG after = Frame();
  held.reset();
  ASSERT_EQ(first.returned, STATUS_PENDING);
  ASSERT_EQ(second.returned, STATUS_PENDING);
  // The stream starts AudioRenderStartOffset (6 ms) after the first URB came.
  EXPECT_GE(first.iso().StartFrame, before + 6);
  EXPECT_LE(first.iso().StartFrame, after + 6);
  EXPECT_EQ(second.iso().StartFrame, first.iso().StartFrame + 10);
  // Both went to the chip at once: the preload's silence in front of the first URB.
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().Messages() >= 2; }));
  EXPECT_EQ(chip_->audio_out().MessageLengths(),
            (std::vector<uint32_t>{kPreloadBytes + 1920, 1920}));
  EXPECT_EQ(
      chip_->audio_out().Played(),
      Cat(Cat(std::vector<uint8_t>(kPreloadBytes, 0), Counting(1920, 0)), Counting(1920, 1920)));
  EXPECT_EQ(chip_->audio_out().IrregularHeaders(), 0u);
  // Each completes no earlier than its frame.
  EXPECT_EQ(Finish(first), STATUS_SUCCESS);
  const ULONG first_done = Frame();
  EXPECT_EQ(Finish(second), STATUS_SUCCESS);
  EXPECT_GE(first_done, first.iso().StartFrame);
  EXPECT_GE(Frame(), second.iso().StartFrame);
  EXPECT_EQ(first.iso().Hdr.Status, USBD_STATUS_SUCCESS);
}

// A preload time whose bytes are no whole number of frames (3 ms at 44.1 kHz, 16-bit stereo:
// 529.2 bytes) is cut to whole frames, so the data behind the silence starts on a frame and
// the chip plays its samples, not the bytes shifted into the neighbouring channel.
TEST_F(AudioStreamTest, APreloadIsWholeFramesWhateverItsTime) {
  SetDword(u"AudioRenderPreloadTime", 3);
  ASSERT_TRUE(Play(OneChild(), 44100, false));
  IsoUrb u;
  Build(u, Pipe(kRenderEndpoint), false, Counting(1764, 0), 10, 176);
  Send(u);
  EXPECT_EQ(Finish(u), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().Messages() >= 1; }));
  EXPECT_EQ(chip_->audio_out().MessageLengths(), (std::vector<uint32_t>{132 * 4 + 1764}));
  EXPECT_EQ(chip_->audio_out().Played(), Cat(std::vector<uint8_t>(132 * 4, 0), Counting(1764, 0)));
}

// A played render URB reports each packet's success; one whose packets lie outside it is
// refused before anything is written or sent.
TEST_F(AudioStreamTest, ARenderUrbReportsEachPacketAndOneShorterThanItsPacketsIsRefused) {
  ASSERT_TRUE(Play());
  IsoUrb played, short_urb;
  Build(played, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  for (ULONG i = 0; i < 10; ++i) played.iso().IsoPacket[i].Status = USBD_STATUS_INVALID_PARAMETER;
  Send(played);
  EXPECT_EQ(Finish(played), STATUS_SUCCESS);
  for (ULONG i = 0; i < 10; ++i) EXPECT_EQ(played.iso().IsoPacket[i].Status, 0) << i;
  Build(short_urb, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  short_urb.iso().Hdr.Length = static_cast<USHORT>(short_urb.iso().Hdr.Length - 12);
  const uint64_t before = chip_->audio_out().Messages();
  Send(short_urb);
  EXPECT_EQ(Finish(short_urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(short_urb.iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(chip_->audio_out().Messages(), before);
}

TEST_F(AudioStreamTest, ARenderUrbMoreThan15msLateRestartsWithANewPreload) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  IsoUrb first, late;
  Build(first, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  Send(first);
  ASSERT_EQ(Finish(first), STATUS_SUCCESS);
  const ULONG expected = first.iso().StartFrame + 10;
  ASSERT_TRUE(WaitFor([&] { return Frame() > expected + 16; }));
  Build(late, Pipe(kRenderEndpoint), false, Counting(1920, 5), 10, kBytesPerMs);
  const ULONG before = Frame();
  Send(late);
  EXPECT_GE(late.iso().StartFrame, before + 6);
  EXPECT_EQ(Finish(late), STATUS_SUCCESS);
  // The URB completes at its frame whether or not the bulk-OUT pipe has delivered its data
  // by then: the chip's second message is waited for, not assumed.
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().Messages() >= 2; }));
  EXPECT_EQ(chip_->audio_out().MessageLengths(),
            (std::vector<uint32_t>{kPreloadBytes + 1920, kPreloadBytes + 1920}));
}

// A start offset from the Parameters key far past any use (here one that wraps the frame
// counter) is cut to a second: the URBs follow each other from one start and one preload,
// instead of each being due at once and restarting the stream with silence in front.
TEST_F(AudioStreamTest, AStartOffsetPastASecondIsCutToOne) {
  SetDword(u"AudioRenderStartOffset", 0xFFFFFFF0);
  ASSERT_TRUE(Play());
  EXPECT_EQ(Module()->Streams[kRenderStream].StartOffset, 1000u);
  std::deque<IsoUrb> urbs(3);
  std::optional<HeldClock> held(std::in_place);
  const ULONG before = Frame();
  for (size_t i = 0; i < urbs.size(); ++i) {
    Build(urbs[i], Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
    Send(urbs[i]);
    ASSERT_EQ(urbs[i].returned, STATUS_PENDING) << i;
    EXPECT_EQ(urbs[i].iso().StartFrame, before + 1000 + 10 * i) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().Messages() >= 3; }));
  EXPECT_EQ(chip_->audio_out().MessageLengths(),
            (std::vector<uint32_t>{kPreloadBytes + 1920, 1920, 1920}));
  held.reset();
  for (IsoUrb& u : urbs) EXPECT_EQ(Finish(u), STATUS_SUCCESS);
}

// A rate set while the stream plays times the URBs that follow after those already accepted:
// the bytes accepted at the former rate are not timed again at the new one, which would move
// the next URB's frame by as much as the rates differ over the whole run.
TEST_F(AudioStreamTest, ARateChangeWhilePlayingTimesTheNextUrbAfterTheLast) {
  ASSERT_TRUE(Play());
  std::deque<IsoUrb> urbs(52);
  std::optional<HeldClock> held(std::in_place);  // no restart between the URBs
  for (size_t i = 0; i < urbs.size(); ++i) {
    if (i == 50) {
      ASSERT_EQ(device_->SetSampleRate(kRenderEndpoint, 44100), STATUS_SUCCESS);
    }
    if (i < 50)
      Build(urbs[i], Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
    else
      Build(urbs[i], Pipe(kRenderEndpoint), false, Counting(1764, 0), 10, 176);
    Send(urbs[i]);
    ASSERT_EQ(urbs[i].returned, STATUS_PENDING) << i;
    EXPECT_EQ(urbs[i].iso().StartFrame, urbs[0].iso().StartFrame + 10 * i) << i;
  }
  held.reset();
  for (IsoUrb& u : urbs) EXPECT_EQ(Finish(u), STATUS_SUCCESS);
}

TEST_F(AudioStreamTest, RenderDataCrossingTheRingsEndGoesAsTwoMessages) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  // 1000-byte URBs: the preload and 376 of them fill the ring to 383680 bytes; the next one
  // has 320 bytes before the end and 680 from the start.
  constexpr int kUrbs = 378;
  std::deque<IsoUrb> urbs(kUrbs);
  std::vector<uint8_t> sent(kPreloadBytes, 0);
  std::optional<HeldClock> held(std::in_place);  // no restart between the URBs
  for (int i = 0; i < kUrbs; ++i) {
    const std::vector<uint8_t> data = Counting(1000, 1000u * i);
    sent.insert(sent.end(), data.begin(), data.end());
    Build(urbs[i], Pipe(kRenderEndpoint), false, data, 5, 200);
    Send(urbs[i]);
    ASSERT_EQ(urbs[i].returned, STATUS_PENDING) << i;
    // The first message (the preload and the first URB) is sent from the ring itself: it has
    // to be on the chip before the last URB wraps round onto the ring's start, as it would
    // be long before with URBs coming at their pace.
    if (i == 0) {
      ASSERT_TRUE(
          WaitFor([&] { return chip_->audio_out().PlayedBytes() >= kPreloadBytes + 1000; }));
    }
  }
  held.reset();
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().PlayedBytes() >= sent.size(); }));
  std::vector<uint32_t> lengths(1, kPreloadBytes + 1000);
  lengths.insert(lengths.end(), 375, 1000);
  lengths.insert(lengths.end(), {320, 680, 1000});
  EXPECT_EQ(chip_->audio_out().MessageLengths(), lengths);
  const std::vector<uint8_t> played = chip_->audio_out().Played();
  size_t first = 0;
  while (first < played.size() && first < sent.size() && played[first] == sent[first]) ++first;
  EXPECT_TRUE(played == sent) << played.size() << " bytes played, " << sent.size()
                              << " sent, the first difference at " << first;
  for (IsoUrb& u : urbs) EXPECT_EQ(Finish(u), STATUS_SUCCESS);
  static_assert(kPreloadBytes + 376 * 1000 + 320 == kRingBytes);
}

// A render URB refused for want of a request record (whichever of the records it needs: one
// per message, two at the ring's end, and the one that holds the URB) sends nothing: the chip
// gets none of its audio, the preload stays due, and the URB sent again plays once, whole.
struct RefusedCase {
  const char* name;
  bool wraps;      // the data crosses the ring's end: two messages
  int failed_nth;  // the record allocation that fails
};

class RefusedRenderUrb : public AudioStreamTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRenderUrb, SendsNothingAndPlaysOnceWhenSentAgain) {
  const RefusedCase& c = GetParam();
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  // With the preload in front, 320 bytes of the URB before the ring's end and 680 after.
  Module()->Streams[kRenderStream].WriteOffset = c.wraps ? kRingBytes - kPreloadBytes - 320 : 0;
  std::optional<HeldClock> held(std::in_place);  // no restart between the two tries
  const std::vector<uint8_t> data = Counting(1000, 0);
  IsoUrb refused, again;
  Build(refused, Pipe(kRenderEndpoint), false, data, 5, 200);
  Build(again, Pipe(kRenderEndpoint), false, data, 5, 200);
  kernel::pool::FailNthAllocation(kTagAudioRequest, c.failed_nth);
  Send(refused);
  kernel::pool::FailNthAllocation(kTagAudioRequest, 0);
  ASSERT_EQ(refused.returned, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(refused.iso().Hdr.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
  Send(again);
  ASSERT_EQ(again.returned, STATUS_PENDING);
  const std::vector<uint8_t> sent = Cat(std::vector<uint8_t>(kPreloadBytes, 0), data);
  EXPECT_TRUE(WaitFor([&] { return chip_->audio_out().PlayedBytes() >= sent.size(); }));
  EXPECT_TRUE(chip_->audio_out().Played() == sent)
      << chip_->audio_out().PlayedBytes() << " bytes played, " << sent.size() << " sent";
  const std::vector<uint32_t> lengths = c.wraps ? std::vector<uint32_t>{kPreloadBytes + 320, 680}
                                                : std::vector<uint32_t>{kPreloadBytes + 1000};
  EXPECT_EQ(chip_->audio_out().MessageLengths(), lengths);
  held.reset();
  EXPECT_EQ(Finish(again), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Records, RefusedRenderUrb,
                         ::testing::Values(RefusedCase{"wrapping_first", true, 1},
                                           RefusedCase{"wrapping_second", true, 2},
                                           RefusedCase{"wrapping_third", true, 3},
                                           RefusedCase{"whole_first", false, 1},
                                           RefusedCase{"whole_second", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chip that takes the stream slower than it comes (here it holds the first message): the
// bytes the bulk-OUT pipe still reads from the ring are never written over. The URB that would
// lay its data on them is refused, and the held message's bytes stay as they were sent.
TEST_F(AudioStreamTest, RenderDataNeverOverwritesWhatThePipeStillSends) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1});
  constexpr int kFitting = 376;  // with the preload, 383680 of the ring's 384000 bytes
  std::deque<IsoUrb> urbs(kFitting + 1);
  std::optional<HeldClock> held(std::in_place);  // no restart between the URBs
  for (int i = 0; i <= kFitting; ++i) {
    Build(urbs[i], Pipe(kRenderEndpoint), false, Counting(1000, 1000u * i), 5, 200);
    Send(urbs[i]);
    if (i == 0) {
      ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() == 1; }));
    }
    if (i < kFitting) {
      ASSERT_EQ(urbs[i].returned, STATUS_PENDING) << i;
    }
  }
  held.reset();
  // The last URB would have wrapped onto the held message at the ring's start.
  EXPECT_EQ(urbs[kFitting].returned, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(urbs[kFitting].iso().Hdr.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
  const AudioStream& stream = Module()->Streams[kRenderStream];
  const std::vector<uint8_t> ring(stream.Ring, stream.Ring + kPreloadBytes + 1000);
  EXPECT_EQ(ring, Cat(std::vector<uint8_t>(kPreloadBytes, 0), Counting(1000, 0)));
  for (int i = 0; i < kFitting; ++i) Finish(urbs[i]);
}

// The bulk-OUT pipe refuses the second message of a URB at the ring's end after the first went
// (here the chip holds the stream's first message, and its channel's request slots are all
// taken by the messages queued behind it). What went cannot be taken back: the URB is
// accepted, the packet that went reports success and the one that did not the refusal.
TEST_F(AudioStreamTest, ARenderUrbWhoseSecondMessageIsRefusedReportsThePacketsThatWent) {
  ASSERT_TRUE(Play());
  clock::ScopedSpeed real_time(1);
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1});
  constexpr int kSlots = static_cast<int>(bulk_out::kSlotsPerChannel);
  constexpr ULONG kFrame = 4;
  // The preload and kSlots - 1 one-frame URBs, then a two-frame URB with one frame before the
  // ring's end.
  Module()->Streams[kRenderStream].WriteOffset = kRingBytes - kPreloadBytes - kSlots * kFrame;
  std::deque<IsoUrb> urbs(kSlots);
  std::optional<HeldClock> held(std::in_place);  // no restart between the URBs
  for (int i = 0; i < kSlots; ++i) {
    const ULONG frames = i + 1 < kSlots ? 1 : 2;
    Build(urbs[i], Pipe(kRenderEndpoint), false, Counting(frames * kFrame, i), frames, kFrame);
    Send(urbs[i]);
    ASSERT_EQ(urbs[i].returned, STATUS_PENDING) << i;
    if (i == 0) {
      ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() == 1; }));
    }
  }
  const auto& last = urbs.back().iso();
  EXPECT_EQ(last.Hdr.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(last.IsoPacket[0].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(last.IsoPacket[1].Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
  held.reset();
  for (IsoUrb& u : urbs) Finish(u);
}

// A capture URB refused for want of the record that holds it takes none of the stream's
// frames: the next URB starts the stream where the refused one would have.
TEST_F(AudioStreamTest, ACaptureUrbRefusedForWantOfARecordTakesNoFrames) {
  ASSERT_TRUE(Play());
  std::optional<HeldClock> held(std::in_place);  // one restart, at one time
  IsoUrb refused, next;
  Build(refused, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
  Build(next, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
  kernel::pool::FailNthAllocation(kTagAudioRequest, 1);
  Send(refused);
  kernel::pool::FailNthAllocation(kTagAudioRequest, 0);
  ASSERT_EQ(refused.returned, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(refused.iso().Hdr.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
  Send(next);
  ASSERT_EQ(next.returned, STATUS_PENDING);
  EXPECT_EQ(next.iso().StartFrame, Module()->Streams[kCaptureStream].StartFrame);
  held.reset();
  EXPECT_EQ(Finish(next), STATUS_SUCCESS);
}

// Every URB in flight ends once: one cancelled by its sender, the rest when the child stops.
TEST_F(AudioStreamTest, StopCancelsTheUrbsStillPendingAndACancelEndsOne) {
  SetByte(u"AudioServiceMode", 2);  // no timer, no threads: nothing completes by itself
  ASSERT_TRUE(Play());
  std::deque<IsoUrb> render(3), capture(3);
  for (IsoUrb& u : render) {
    Build(u, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
    Send(u);
    ASSERT_EQ(u.returned, STATUS_PENDING);
  }
  for (IsoUrb& u : capture) {
    Build(u, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
    Send(u);
    ASSERT_EQ(u.returned, STATUS_PENDING);
  }
  IoCancelIrp(render[1].irp);
  EXPECT_EQ(Finish(render[1]), STATUS_CANCELLED);
  EXPECT_EQ(render[1].iso().Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_FALSE(render[0].Done());
  EXPECT_FALSE(capture[0].Done());
  EXPECT_EQ(InterlockedRead(&Module()->Queues[kAudioRenderUrb].PendingCount), 2);
  EXPECT_EQ(InterlockedRead(&Module()->Queues[kAudioCaptureUrb].PendingCount), 3);
  // The adapter leaves: the child stops and every URB it held ends cancelled, its URB's
  // status as well as its IRP's (the capture URBs' buffers hold nothing).
  bus_->Detach(*chip_);
  for (IsoUrb* u : {&render[0], &render[2], &capture[0], &capture[1], &capture[2]}) {
    EXPECT_EQ(Finish(*u), STATUS_CANCELLED);
    EXPECT_EQ(u->iso().Hdr.Status, USBD_STATUS_CANCELED);
  }
  devices_.clear();
}

// A URB cancelled before its frame ends at once: the pumps look at the first URB without
// taking it out of the queue, and the capture thread waits for its frame with the URB still
// there, so the cancel always finds it. (Taken out and put back, or held by the thread, a URB
// cancelled meanwhile stayed pending until its frame; with the clock held, for good.) The
// threads serve the stream here: each submission wakes them, so they look at the URB just
// as it is cancelled (the timer's pump is the same routine, run each millisecond).
TEST_F(AudioStreamTest, ACancelBeforeItsFrameEndsTheUrbAtOnce) {
  SetByte(u"AudioServiceMode", 0);
  ASSERT_TRUE(Play());
  std::optional<HeldClock> held(std::in_place);  // no URB comes due
  // Render URBs only in the first thousand rounds, whose bytes the render ring holds.
  for (int round = 0; round < 20000; ++round) {
    for (bool in : {false, true}) {
      if (!in && round >= 1000) continue;
      IsoUrb u;
      Build(u, Pipe(in ? kCaptureEndpoint : kRenderEndpoint), in,
            in ? std::vector<uint8_t>(384) : Counting(kBytesPerMs, 0), 1, in ? 384 : kBytesPerMs);
      Send(u);
      ASSERT_EQ(u.returned, STATUS_PENDING) << round;
      IoCancelIrp(u.irp);
      if (!u.Done()) {
        held.reset();  // the URB ends at its frame: not left pending when the test ends
        Finish(u);
        FAIL() << "the cancelled URB stayed pending, round " << round
               << (in ? ", capture" : ", render");
      }
      EXPECT_EQ(u.iosb.Status, STATUS_CANCELLED);
    }
  }
}

// A submission that passed the started check while the child stops: the stop waits for it to
// leave before it flushes, so the URB it queued ends cancelled instead of staying pending in a
// flushed queue; a submission coming after the stop fails at once. The gate is the capture
// stream's lock, held by a thread of the test, where the submission takes it to lay its packets.
TEST_F(AudioStreamTest, AStopWaitsForASubmissionInProgressAndLaterOnesFailAtOnce) {
  SetByte(u"AudioServiceMode", 2);  // no timer, no threads: only the stop ends a URB
  ASSERT_TRUE(Play());
  AudioChild* a = Module();
  AudioStream* s = &a->Streams[kCaptureStream];
  // A capture request record on the free list, as a stream that ran has: the held submission
  // takes it without allocating (which a stopped child refuses).
  IsoUrb first;
  Build(first, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
  Send(first);
  ASSERT_EQ(first.returned, STATUS_PENDING);
  IoCancelIrp(first.irp);
  ASSERT_EQ(Finish(first), STATUS_CANCELLED);
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool closed = false, open = false;
  std::thread gate([&] {
    KIRQL irql;
    KeAcquireSpinLock(&s->Lock, &irql);
    std::unique_lock<std::mutex> guard(gate_lock);
    closed = true;
    gate_cv.notify_all();
    gate_cv.wait(guard, [&] { return open; });
    KeReleaseSpinLock(&s->Lock, irql);
  });
  {
    std::unique_lock<std::mutex> guard(gate_lock);
    gate_cv.wait(guard, [&] { return closed; });
  }
  IsoUrb held, later;
  Build(held, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
  Build(later, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(3840), 10, 384);
  std::thread submitter([&] { Send(held); });
  ASSERT_TRUE(WaitFor([&] { return InterlockedRead(&a->Submitting) == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    AudioStop(a);
    stopped = true;
  });
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(a->Started) == 0; }));
  std::thread([&] { Send(later); }).join();
  EXPECT_EQ(later.returned, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(later.iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_FALSE(stopped) << "the stop waits for the submission in progress";
  {
    std::lock_guard<std::mutex> guard(gate_lock);
    open = true;
  }
  gate_cv.notify_all();
  gate.join();
  submitter.join();
  stopper.join();
  // Queued before the stop flushed, the URB ended with the stop.
  EXPECT_EQ(Finish(held), STATUS_CANCELLED);
  EXPECT_EQ(InterlockedRead(&a->Submitting), 0);
  EXPECT_EQ(InterlockedRead(&a->Queues[kAudioCaptureUrb].PendingCount), 0);
}

// A render send the device left on leaves the child gone: every later URB is refused.
TEST_F(AudioStreamTest, ARenderSendTheDeviceLeftOnLeavesTheChildGone) {
  ASSERT_TRUE(Play());
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kGone, 1});
  IsoUrb first;
  Build(first, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  Send(first);
  ASSERT_TRUE(WaitFor([&] { return ReadFlag(Module()->Gone) != 0; }));
  chip_->script().Clear();
  for (bool in : {false, true}) {
    IsoUrb later;
    Build(later, Pipe(in ? kCaptureEndpoint : kRenderEndpoint), in,
          std::vector<uint8_t>(in ? 3840 : 1920), 10, in ? 384 : kBytesPerMs);
    Send(later);
    EXPECT_EQ(Finish(later), STATUS_DEVICE_NOT_CONNECTED) << in;
    EXPECT_EQ(later.iso().Hdr.Status, USBD_STATUS_DEVICE_GONE) << in;
  }
  Finish(first);
}

// A render send that fails on a device still attached (a transport error) costs that send:
// the child is not gone, the station resets the endpoint and the stream goes on.
TEST_F(AudioStreamTest, AFailedRenderSendLeavesTheChildWorking) {
  ASSERT_TRUE(Play());
  const uint32_t resets = chip_->EndpointResets(0x02);
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kFail, 1});
  IsoUrb first;
  Build(first, Pipe(kRenderEndpoint), false, Counting(1920, 0), 10, kBytesPerMs);
  Send(first);
  ASSERT_TRUE(WaitFor([&] { return chip_->EndpointResets(0x02) > resets; }));
  Finish(first);
  EXPECT_FALSE(ReadFlag(Module()->Gone));
  IsoUrb later;
  Build(later, Pipe(kRenderEndpoint), false, Counting(1920, 7), 10, kBytesPerMs);
  Send(later);
  EXPECT_EQ(Finish(later), STATUS_SUCCESS);
  EXPECT_FALSE(ReadFlag(Module()->Gone));
}

// Capture URBs of every length, one after another: each packet is one 1 ms frame and
// carries that frame's samples (44 or 45 at 44.1 kHz, averaging 44.1), all of a URB longer
// than 10 ms filled; URBs whose packets do not describe them are refused.
struct PacketCase {
  const char* name;
  uint32_t rate;
  ULONG packets, urbs;
  USHORT short_by = 0;     // the URB's Length this much below its packets' end: refused
  bool backwards = false;  // packet offsets going backwards: refused
};
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class CapturePackets : public AudioStreamTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(CapturePackets, CarryOneFramesSamplesEach) {
  const PacketCase& c = GetParam();
  AudioMachineOptions o = OneChild();
  o.capture = chip::CaptureSetup({48000, 44100});
  ASSERT_TRUE(Play(o, c.rate));
  clock::ScopedSpeed real_time(1);
  constexpr ULONG kRoom = kAudioPacketBytes;
  std::deque<IsoUrb> urbs(c.urbs);
  std::optional<HeldClock> held(std::in_place);  // one run of URBs, without a restart
  for (IsoUrb& u : urbs) {
    Build(u, Pipe(kCaptureEndpoint), true, std::vector<uint8_t>(c.packets * kRoom, 0xEE), c.packets,
          kRoom);
    for (ULONG i = 0; i < c.packets; ++i) u.iso().IsoPacket[i].Length = 999;
    u.iso().Hdr.Length = static_cast<USHORT>(u.iso().Hdr.Length - c.short_by);
    if (c.backwards) u.iso().IsoPacket[2].Offset = 10;
    Send(u);
  }
  held.reset();
  uint64_t frame = 0, bytes = 0;
  for (size_t n = 0; n < urbs.size(); ++n) {
    IsoUrb& u = urbs[n];
    const NTSTATUS status = Finish(u);
    if (c.short_by || c.backwards) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
      EXPECT_EQ(u.iso().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
      continue;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(u.iso().StartFrame, urbs[0].iso().StartFrame + frame) << n;
    ULONG sum = 0;
    for (ULONG i = 0; i < c.packets; ++i, ++frame) {
      const ULONG expected =
          static_cast<ULONG>((frame + 1) * c.rate / 1000 - frame * c.rate / 1000) * 4;
      EXPECT_EQ(u.iso().IsoPacket[i].Length, expected) << "URB " << n << " packet " << i;
      EXPECT_EQ(u.iso().IsoPacket[i].Status, USBD_STATUS_SUCCESS) << i;
      sum += u.iso().IsoPacket[i].Length;
    }
    EXPECT_EQ(u.iso().TransferBufferLength, sum) << n;
    bytes += sum;
  }
  if (!c.short_by && !c.backwards) {
    EXPECT_EQ(bytes, frame * c.rate / 1000 * 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urbs, CapturePackets,
    ::testing::Values(PacketCase{"s48k_1", 48000, 1, 30}, PacketCase{"s48k_4", 48000, 4, 8},
                      PacketCase{"s48k_8", 48000, 8, 4}, PacketCase{"s48k_10", 48000, 10, 3},
                      PacketCase{"s48k_20", 48000, 20, 2}, PacketCase{"s44k1_1", 44100, 1, 30},
                      PacketCase{"s44k1_4", 44100, 4, 8}, PacketCase{"s44k1_8", 44100, 8, 4},
                      PacketCase{"s44k1_10", 44100, 10, 3}, PacketCase{"s44k1_20", 44100, 20, 2},
                      PacketCase{"urb_shorter_than_its_packets", 48000, 10, 1, 12},
                      PacketCase{"offsets_backwards", 48000, 10, 1, 0, true}),
    [](const ::testing::TestParamInfo<PacketCase>& i) { return std::string(i.param.name); });

// What came back in the packets of completed capture URBs, in order.
struct Collected {
  std::mutex lock;
  std::vector<uint8_t> pcm;
  uint64_t failed = 0;
  void Add(const uint8_t* buffer, const USBD_ISO_PACKET_DESCRIPTOR* p, uint32_t n,
           NTSTATUS status) {
    std::lock_guard<std::mutex> guard(lock);
    if (!NT_SUCCESS(status)) {
      ++failed;
      return;
    }
    for (uint32_t i = 0; i < n; ++i)
      pcm.insert(pcm.end(), buffer + p[i].Offset, buffer + p[i].Offset + p[i].Length);
  }
  size_t Size() {
    std::lock_guard<std::mutex> guard(lock);
    return pcm.size();
  }
  std::vector<uint8_t> Copy() {
    std::lock_guard<std::mutex> guard(lock);
    return pcm;
  }
};

// Tones streamed through the child by the audio class client's isochronous streaming, with
// the clock paced by the streams (a clock that waits for them), so that no run depends on
// the machine keeping up: nothing may be lost, repeated or changed, and no URB comes late.
struct ToneCase {
  const char* name;
  double speed;
  UCHAR service_mode;
  bool render, capture;
  int32_t drift_ppm;      // of the microphone
  double seconds;         // of audio each way
  bool silence_expected;  // the reader catches up with a slow microphone
  uint32_t rate = 48000;  // of both streams, 16-bit stereo
  uint32_t ms_per_urb = 10;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class ToneRoad : public AudioStreamTest, public ::testing::WithParamInterface<ToneCase> {
 protected:
  usb::IsochStreamSettings Streaming(uint8_t endpoint, const ToneCase& c) {
    usb::IsochStreamSettings s;
    s.rate = c.rate;
    s.ms_per_urb = c.ms_per_urb;
    s.target = pdo_;
    s.pipe = Pipe(endpoint);
    s.in = endpoint == kCaptureEndpoint;
    s.depth = 32;
    s.lead_ms = 300;  // above the 100 ms a timer period spans on the fastest clock here
    s.query_bus_time = [this](ULONG* f) { return device_->QueryBusTime(f); };
    return s;
  }

  // Waits until |done|; gives up only when |progress| has stood still for 30 s of real time,
  // however long the whole run takes on a loaded machine.
  template <class Done, class Progress>
  static bool WaitWhileMoving(Done done, Progress progress) {
    auto last = progress();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
      const auto now = progress();
      if (now != last) {
        last = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > std::chrono::seconds(30)) {
        return done();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  static void ExpectTone(const char* what, const audio::Tone& tone, const std::vector<uint8_t>& pcm,
                         std::vector<audio::ToneAnalysis>* out, bool whole = true) {
    const uint32_t rate = tone.format.rate;
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const audio::ToneAnalysis a =
          audio::AnalyseTone(tone, ch, audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch));
      if (whole) {
        EXPECT_TRUE(a.Whole()) << what << ": " << a.Summary(rate);
      } else {
        // A skip of more than half the tone's period reads as a repeat: only the
        // discontinuities together are bounded (by the caller).
        EXPECT_TRUE(a.found && a.changed == 0) << what << ": " << a.Summary(rate);
      }
      EXPECT_NEAR(a.frequency_hz, tone.Frequency(ch), 0.5) << what << ": " << a.Summary(rate);
      EXPECT_NEAR(a.level_dbfs, audio::SineLevelDbfs(0.5), 0.1) << what << ": " << a.Summary(rate);
      out->push_back(a);
    }
  }
};

TEST_P(ToneRoad, ComesThroughWholeWithItsFrequencyAndLevel) {
  const ToneCase& c = GetParam();
  SetByte(u"AudioServiceMode", c.service_mode);
  AudioMachineOptions o = OneChild();
  o.capture = chip::CaptureSetup({48000, 44100});
  ASSERT_TRUE(Play(o, c.rate));
  clock::ScopedSpeed speed(c.speed);
  audio::Tone tone;
  tone.format = {c.rate, 2};
  const uint32_t preload_bytes = c.rate * 4 * 40 / 1000;  // AudioCapturePreloadTime and render
  chip::AudioPcmSource mic(*chip_);
  audio::StreamPacer pacer;
  audio::StreamPaceSettings pace;
  pace.frame = [this] { return Frame(); };
  if (c.render) {
    pace.render = &render_;
    pace.speaker = &chip_->audio_out();
    pace.render_bytes_per_ms = c.rate * 4 / 1000;
    pace.render_preload_bytes = preload_bytes;
  }
  if (c.capture) pace.capture = &capture_;
  ASSERT_TRUE(pacer.Start(pace));

  uint64_t frames = 0;
  usb::IsochStreamSettings r = Streaming(kRenderEndpoint, c);
  r.source = [&](uint8_t* buffer, uint32_t bytes) {
    audio::RenderTone(tone, frames, bytes / 4, buffer);
    frames += bytes / 4;
  };
  chip::AudioSourceSettings m;
  m.tone = tone;
  m.drift_ppm = c.drift_ppm;
  m.wait_for_host = true;  // the paced clock cannot wait for the station's reads
  Collected got;
  usb::IsochStreamSettings k = Streaming(kCaptureEndpoint, c);
  k.sink = [&](const uint8_t* b, const USBD_ISO_PACKET_DESCRIPTOR* p, uint32_t n, NTSTATUS st) {
    got.Add(b, p, n, st);
  };
  ASSERT_TRUE(!c.render || render_.Start(r));
  ASSERT_TRUE(!c.capture || (mic.Start(m) && capture_.Start(k)));

  const uint64_t wanted = static_cast<uint64_t>(c.seconds * c.rate) * 4;
  const auto played = [&] { return c.render ? chip_->audio_out().PlayedBytes() : wanted; };
  const auto captured = [&] { return c.capture ? uint64_t{got.Size()} : wanted; };
  // With a slow microphone the reader catches up with the writer once the microphone has
  // fallen a preload behind; when that comes depends on how far behind the reader itself ran,
  // so the recording goes on until the first run of silence is in it (looked for once more
  // each second of audio).
  uint64_t looked_at = 0;
  bool silence_seen = !c.silence_expected;
  const auto caught_up = [&] {
    if (silence_seen || captured() < looked_at + uint64_t{c.rate} * 4) return silence_seen;
    const std::vector<uint8_t> pcm = got.Copy();
    looked_at = pcm.size();
    silence_seen = audio::AnalyseTone(tone, 0, audio::ChannelSamples(pcm.data(), pcm.size(), 2, 0))
                       .silence_runs > 0;
    return silence_seen;
  };
  EXPECT_TRUE(
      WaitWhileMoving([&] { return played() >= wanted && captured() >= wanted && caught_up(); },
                      [&] { return std::make_pair(played(), captured()); }))
      << played() << " played, " << captured() << " captured of " << wanted << "; "
      << pacer.Describe();
  // The clients stop on the paced clock: a free clock would make their last URBs late.
  render_.Stop();
  capture_.Stop();
  mic.Stop();
  pacer.Stop();
  ULONGLONG stream_dropped = 0;
  std::vector<ULONG> standing;  // windows of reads by the preloads they found waiting
  if (c.capture) {
    AudioStream* s = &Module()->Streams[kCaptureStream];
    KIRQL irql;
    KeAcquireSpinLock(&s->Lock, &irql);
    stream_dropped = s->CaptureDroppedBytes;
    standing.assign(std::begin(s->CaptureStandingWindows), std::end(s->CaptureStandingWindows));
    KeReleaseSpinLock(&s->Lock, irql);
  }

  std::vector<audio::ToneAnalysis> a;
  if (c.render) {
    EXPECT_EQ(render_.Counts().late, 0u);
    EXPECT_EQ(render_.Counts().failed, 0u);
    EXPECT_EQ(chip_->audio_out().IrregularHeaders(), 0u);
    ExpectTone("played", tone, chip_->audio_out().Played(), &a);
    for (const audio::ToneAnalysis& p : a) {
      // One preload in front, and no restart after it.
      EXPECT_EQ(p.first_index, 0u);
      EXPECT_EQ(p.leading_silence, preload_bytes / 4) << p.Summary(c.rate);
      EXPECT_EQ(p.silence_runs, 0u) << p.Summary(c.rate);
    }
    a.clear();
  }
  if (c.capture) {
    EXPECT_EQ(capture_.Counts().late, 0u);
    EXPECT_EQ(got.failed, capture_.Counts().cancelled) << "only the URBs the stop cancelled fail";
    // The latency is held: what waits beyond one preload through a whole window of reads is
    // dropped, be it the excess of a fast microphone or, where the station's reads stalled,
    // the audio that came late; a stall longer than the ring holds loses what the late audio
    // overwrote; besides, the chip model drops what its full queue cannot keep while the
    // station's reads stall (as a chip would). Each is counted where it drops; nothing else
    // is lost, and nothing repeated or changed, however slow the machine.
    ExpectTone("recorded", tone, got.pcm, &a, false);
    const double chip_lost = static_cast<double>(mic.LostFrames());
    const double dropped = static_cast<double>(stream_dropped / 4);
    for (const audio::ToneAnalysis& p : a) {
      EXPECT_LE(p.lost + p.repeated, dropped + chip_lost)
          << p.Summary(c.rate) << "; the chip dropped " << mic.LostFrames()
          << " frames, the stream " << stream_dropped / 4;
      if (c.silence_expected) {
        EXPECT_GT(p.silence_runs, 0u) << p.Summary(c.rate);
      }
      // The reader starts one preload behind the writer.
      EXPECT_GE(p.leading_silence, preload_bytes / 4) << p.Summary(c.rate);
    }
    // The latency stands near one preload however far the microphone drifts and however long
    // the run: the stream's own judgement of each whole window of reads, the least it found
    // waiting there, keeps a median below four preloads (a microphone 1 % fast would otherwise
    // add 10 ms a second, and every stall a preload for good). A stall raises a window or two.
    const ULONG windows = std::accumulate(standing.begin(), standing.end(), ULONG{0});
    ASSERT_GT(windows, 0u) << "no whole window of reads was judged";
    ULONG below = 0, median = 0;
    while (median < standing.size() && (below += standing[median]) * 2 <= windows) ++median;
    std::string found;
    for (size_t k = 0; k < standing.size(); ++k)
      found += " " + std::to_string(standing[k]) + "x" + std::to_string(k);
    EXPECT_LT(median, 4u) << windows << " windows, by preloads waiting:" << found;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToneRoad,
    ::testing::Values(
        ToneCase{"capture_timer_real_time", 1, 1, false, true, 0, 1.5, false},
        ToneCase{"capture_threads_real_time", 1, 0, false, true, 0, 1.5, false},
        ToneCase{"capture_slow_microphone", 4, 1, false, true, -10000, 8, true},
        ToneCase{"capture_fast_microphone", 4, 1, false, true, 10000, 8, false},
        // Ten minutes on the 100x clock: a microphone 1 % fast would have lapped
        // the two-second ring, one 100 ppm slow falls a preload behind.
        ToneCase{"capture_fast_microphone_ten_minutes", 100, 1, false, true, 10000, 600, false},
        ToneCase{"capture_slow_microphone_ten_minutes", 100, 1, false, true, -100, 600, false},
        ToneCase{"render_real_time", 1, 1, true, false, 0, 4, false},
        // A minute each way at once on the 100x clock: the rings wrap thirty times.
        ToneCase{"both_a_minute_on_the_fast_clock", 100, 1, true, true, 0, 60, false},
        // 44.1 kHz each way: 44 or 45 samples a packet, the byte arithmetic in 10 ms steps;
        // in real time with URBs of 8 ms, which no 10 ms step divides.
        ToneCase{"both_at_44k1_on_the_fast_clock", 100, 1, true, true, 0, 60, false, 44100},
        ToneCase{"both_at_44k1_real_time_8ms_urbs", 1, 1, true, true, 0, 3, false, 44100, 8}),
    [](const ::testing::TestParamInfo<ToneCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorn::station::testing

namespace vorn::station::testing {
namespace {

// The software gain reaches the chip for 16-bit stereo; a stream of another channel count
// goes out as it came instead of leaving the ring's earlier bytes in the message.
struct GainCase {
  const char* name;
  uint8_t channels;
  bool scaled;
  uint32_t rate = 48000;  // one whose 1 ms packets fit the endpoint's 200 bytes
};
void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }
class RenderGain : public AudioStreamTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(RenderGain, IsAppliedWhereItIsDefined) {
  const GainCase& c = GetParam();
  AudioMachineOptions o = OneChild();
  o.sw_volume = 1;  // logarithmic software gain
  o.render.formats = {{c.rate, 16, c.channels}};
  ASSERT_TRUE(Play(o, c.rate, false));
  clock::ScopedSpeed real_time(1);
  for (uint8_t ch = 1; ch <= c.channels; ++ch)
    ASSERT_EQ(device_->SetVolume(kRenderFeatureUnit, ch, -1536), STATUS_SUCCESS);  // -6 dB
  const std::vector<uint8_t> data = Counting(1920, 3);
  IsoUrb u;
  Build(u, Pipe(kRenderEndpoint), false, data, 10, 192);
  Send(u);
  ASSERT_EQ(Finish(u), STATUS_SUCCESS);
  const ULONG preload = c.rate * 2 * c.channels * 40 / 1000;
  ASSERT_TRUE(WaitFor([&] { return chip_->audio_out().PlayedBytes() >= preload + data.size(); }));
  const std::vector<uint8_t> played = chip_->audio_out().Played();
  ASSERT_EQ(played.size(), preload + data.size());
  std::vector<uint8_t> expected = data;
  if (c.scaled) {
    for (size_t i = 0; i + 1 < expected.size(); i += 2) {
      const int16_t v = static_cast<int16_t>(expected[i] | expected[i + 1] << 8);
      const uint16_t g = static_cast<uint16_t>(static_cast<int16_t>((int32_t{v} * 32845) >> 16));
      expected[i] = static_cast<uint8_t>(g);
      expected[i + 1] = static_cast<uint8_t>(g >> 8);
    }
  }
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin() + preload));
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderGain,
                         ::testing::Values(GainCase{"stereo_scaled", 2, true},
                                           GainCase{"mono_at_unity", 1, false},
                                           GainCase{"four_channels_at_unity", 4, false, 16000}),
                         [](const ::testing::TestParamInfo<GainCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace vorn::station::testing
