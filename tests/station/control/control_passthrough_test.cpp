// The control interface's requests that reach the chip, checked by the chip model: NS vendor
// reads and writes and the user events of NS mode, a user's control transfer with the cursor
// remap of view 1, a user's bus message on the bulk-OUT pipe, and a message request that
// pends while its handle is closed or its caller cancels it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"
#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/channels.h"
#include "protocol/control_codes.h"
#include "protocol/frame_descriptor.h"
#include "protocol/interrupt_packet.h"
#include "protocol/vendor_request.h"
#include "tests/station/control_fixture.h"

namespace vorn::station::testing {
namespace {

using namespace protocol;

constexpr uint8_t kBulkOutEndpoint = 0x02;

std::vector<UCHAR> NsRequest(USHORT value, USHORT index) {
  std::vector<UCHAR> in(8, 0);
  StoreLe16(in.data(), value);
  StoreLe16(in.data() + 2, index);
  return in;
}

// A full RGB frame of view 0, |width| x |height| at device address 0 (its pixels right behind
// the descriptor), pixels counting up.
std::vector<UCHAR> FrameMessage(uint16_t width, uint16_t height, uint32_t sequence) {
  const uint32_t pixels = uint32_t{width} * height * 3;
  FrameDescriptor d;
  d.PacketKind = ToWire(FramePacketKind::FullView0);
  d.PayloadLength = pixels;
  d.Sequence = sequence;
  d.Layout = ToWire(SurfaceFormat::Rgb24);
  d.Full.Stride1 = static_cast<uint16_t>(width * 3);
  d.Full.Plane1 = d.Full.Plane2 = kFrameDescriptorSize;
  d.Full.Format = ToWire(SurfaceFormat::Rgb24);
  d.Full.Width = width;
  d.Full.Height = height;
  std::vector<UCHAR> m(kBusMessageHeaderSize + kFrameDescriptorSize + pixels, 0);
  StoreLe32(m.data(), ToWire(BusMessageType::Display));
  StoreLe32(m.data() + 4, kFrameDescriptorSize + pixels);
  EXPECT_TRUE(EncodeFrameDescriptor(d, MutableByteSpan(m.data() + 32, kFrameDescriptorSize)));
  for (uint32_t i = 0; i < pixels; ++i) m[kFramePayloadOffset + i] = static_cast<UCHAR>(i);
  return m;
}

class NsTest : public ControlTest {};

TEST_F(NsTest, VendorWritesAndReadsReachTheChipsRegisters) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  ASSERT_EQ(ReadFlag(station_->NsMode), 1);
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);

  std::vector<UCHAR> in = NsRequest(0x0012, 0x0345);
  std::vector<UCHAR> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0xFF - i);
  IoctlResult w = Ioctl(h, IOCTL_OP_NS_VENDOR_WRITE, in.data(), 8, data.data(), 300);
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.bytes, 8u);
  std::vector<UCHAR> back(300, 0xEE);
  IoctlResult r = Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, back.data(), 300);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(back, data);

  // A pair never written answers the chip's pattern, so the read went where it was asked.
  in = NsRequest(0x0100, 0x0007);
  std::vector<UCHAR> fresh(16, 0xEE);
  ASSERT_TRUE(Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, fresh.data(), 16).ok);
  EXPECT_EQ(fresh, chip::NsRegisterBytes({}, 0x0100, 0x0007, 16));
  std::vector<chip::LoggedRequest> log = chip_->log().VendorRequests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().setup.bRequest, ReqNsRead);
  EXPECT_EQ(log.back().setup.wLength, 16);

  // Longer than a setup packet can say: refused, nothing sent.
  const size_t before = chip_->log().CountVendor(ReqNsRead);
  std::vector<UCHAR> huge(0x10000);
  r = Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, huge.data(), 0x10000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_INVALID_PARAMETER);
  w = Ioctl(h, IOCTL_OP_NS_VENDOR_WRITE, in.data(), 8, huge.data(), 0x10000);
  EXPECT_EQ(w.error, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(chip_->log().CountVendor(ReqNsRead), before);
  EXPECT_EQ(chip_->log().CountVendor(ReqNsWrite), 1u);
}

TEST_F(NsTest, CallersOnSeveralThreadsEachGetTheirOwnAnswers) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  constexpr int kThreads = 3;
  constexpr int kRounds = 20;
  HANDLE handles[kThreads];
  for (HANDLE& h : handles) {
    h = Open(u"\\roothub");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  int mismatches[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<UCHAR> in = NsRequest(static_cast<USHORT>(0x200 + t), USHORT(round));
        std::vector<UCHAR> data(24, static_cast<UCHAR>(t * 64 + round));
        std::vector<UCHAR> back(24, 0);
        UCHAR version[40];
        const bool ok =
            Ioctl(handles[t], IOCTL_OP_NS_VENDOR_WRITE, in.data(), 8, data.data(), 24).ok &&
            Ioctl(handles[t], IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, version, 40).ok &&
            Ioctl(handles[t], IOCTL_OP_NS_VENDOR_READ, in.data(), 8, back.data(), 24).ok;
        if (!ok || back != data) ++mismatches[t];
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(chip_->log().CountVendor(ReqNsWrite), size_t{kThreads * kRounds});
}

TEST_F(NsTest, AnOutputWithoutABufferBehindItIsTooSmall) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  std::vector<UCHAR> in = NsRequest(2, 3);
  // No MDL describes an output of 16 bytes: the row's own check refuses it.
  EXPECT_EQ(kernel::io::DeviceControl(file, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, nullptr, 16),
            STATUS_BUFFER_TOO_SMALL);
  // A message without a buffer never reaches the pipe.
  EXPECT_EQ(kernel::io::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in.data(), 8, nullptr, 80),
            STATUS_INVALID_USER_BUFFER);
  kernel::io::Close(file);
}

TEST_F(NsTest, UserEventsAreSetByTheChipsEventBits) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  HANDLE a = Open(u"");
  HANDLE b = Open(u"\\roothub");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  HANDLE e1 = nullptr, e2 = nullptr;
  KEVENT* event1 = kernel::CreateEventObject(NotificationEvent, false, &e1);
  KEVENT* event2 = kernel::CreateEventObject(NotificationEvent, false, &e2);
  auto call = [&](HANDLE h, UCHAR reg, UCHAR slot, HANDLE event) {
    UCHAR in[16] = {reg, slot};
    StoreLe64(in + 8, reinterpret_cast<uintptr_t>(event));
    return Ioctl(h, IOCTL_OP_USER_EVENT, in, 16, nullptr, 0);
  };
  struct Step {
    const char* what;
    HANDLE handle;
    UCHAR reg, slot;
    HANDLE event;
    DWORD error;
  };
  const Step steps[] = {
      {"register slot 0", a, 1, 0, e1, ERROR_SUCCESS},
      {"the same handle again", a, 1, 0, e1, ERROR_SUCCESS},
      {"another event in the slot", b, 1, 0, e2, ERROR_ACCESS_DENIED},
      {"slot 2", a, 1, 2, e1, ERROR_INVALID_PARAMETER},
      {"event handle 0", a, 1, 1, nullptr, ERROR_INVALID_PARAMETER},
      {"not an event", a, 1, 1, reinterpret_cast<HANDLE>(uintptr_t{0x7FF0}), ERROR_INVALID_HANDLE},
      {"unregister by another file", b, 0, 0, e1, ERROR_GEN_FAILURE},
      {"unregister handle 0", a, 0, 0, nullptr, ERROR_GEN_FAILURE},
      {"unregister slot 2", a, 0, 2, e1, ERROR_INVALID_PARAMETER},
      {"register slot 1", b, 1, 1, e2, ERROR_SUCCESS},
  };
  for (const Step& s : steps) {
    IoctlResult r = call(s.handle, s.reg, s.slot, s.event);
    EXPECT_EQ(r.error, s.error) << s.what;
  }

  chip_->RaiseNsEvent(kEventMonitorStatus0);
  EXPECT_TRUE(WaitFor([&] { return KeReadStateEvent(event1) != 0; }));
  EXPECT_EQ(KeReadStateEvent(event2), 0) << "slot 1 had no event bit";
  chip_->RaiseNsEvent(kEventMonitorStatus1);
  EXPECT_TRUE(WaitFor([&] { return KeReadStateEvent(event2) != 0; }));

  // The owner unregisters slot 0; closing b releases slot 1, so both take new events.
  EXPECT_TRUE(call(a, 0, 0, e1).ok);
  Close(b);
  EXPECT_EQ(station_->UserEvents[1].Event, nullptr);
  EXPECT_TRUE(call(a, 1, 1, e1).ok);
  EXPECT_TRUE(call(a, 1, 0, e2).ok);
  Close(a);
  EXPECT_EQ(station_->UserEvents[0].Event, nullptr);
  EXPECT_EQ(station_->UserEvents[1].Event, nullptr);
  ZwClose(e1);
  ZwClose(e2);
}

struct RemapCase {
  const char* name;
  UCHAR view;
  UCHAR request;
  USHORT length;  // data bytes
  int sent;       // the request the chip gets, or kRefused or kRefusedOwnCode
};
constexpr int kRefused = -1;         // not a request of the view
constexpr int kRefusedOwnCode = -2;  // a request with its own control code
void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class CursorRemapTest : public ControlTest, public ::testing::WithParamInterface<RemapCase> {};

TEST_P(CursorRemapTest, ReachesTheViewsCursor) {
  const RemapCase& c = GetParam();
  ASSERT_NE(Start(Profile(8)), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR in[8] = {c.view, c.request};
  // wValue: a position x, a show or shape slot (view 1's slots are 5-9), an output.
  const USHORT value = c.sent == ReqCursorShow1 || c.sent == ReqCursorShape1 ? 6 : 1;
  StoreLe16(in + 2, value);
  StoreLe16(in + 4, 0);  // wIndex: a position y, shown, or the shape offset
  StoreLe16(in + 6, c.length);
  std::vector<UCHAR> data(c.length ? c.length : 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UCHAR>(0x40 + i);
  chip_->log().Clear();
  IoctlResult r =
      Ioctl(h, IOCTL_OP_CONTROL_TRANSFER, in, 8, c.length ? data.data() : nullptr, c.length);
  std::vector<chip::LoggedRequest> log = chip_->log().VendorRequests();
  if (c.sent < 0) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.sent == kRefused ? ERROR_GEN_FAILURE : ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.empty());
    return;
  }
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, std::min<DWORD>(8, c.length)) << "within the output";
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bRequest, c.sent);
  EXPECT_EQ(log[0].setup.bmRequestType, kVendorRequestTypeOut);
  EXPECT_EQ(log[0].setup.wValue, value);
  EXPECT_EQ(log[0].setup.wLength, c.length);
  EXPECT_EQ(log[0].data, std::vector<uint8_t>(data.begin(), data.begin() + c.length));
  const int view =
      c.sent == ReqCursorPosition1 || c.sent == ReqCursorShape1 || c.sent == ReqCursorShow1;
  chip::ViewSettings v = chip_->View(view);
  if (c.sent == ReqCursorPosition0 || c.sent == ReqCursorPosition1) {
    EXPECT_EQ(v.cursor_x, 1);
  }
  if (c.sent == ReqCursorShape0 || c.sent == ReqCursorShape1) {
    EXPECT_EQ(v.cursor_shapes[value], std::vector<uint8_t>(data.begin(), data.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CursorRemapTest,
    ::testing::Values(
        RemapCase{"View0PositionAsGiven", 0, ReqCursorPosition0, 0, ReqCursorPosition0},
        RemapCase{"View0AnyRequestAsGiven", 0, ReqSetOutput, 0, ReqSetOutput},
        RemapCase{"View1Position", 1, ReqCursorPosition0, 0, ReqCursorPosition1},
        RemapCase{"View1Show", 1, ReqCursorShow0, 0, ReqCursorShow1},
        RemapCase{"View1Shape", 1, ReqCursorShape0, 64, ReqCursorShape1},
        RemapCase{"View2ShapeGoesToView1", 2, ReqCursorShape0, 4, ReqCursorShape1},
        RemapCase{"View1OtherRequestRefused", 1, ReqSetOutput, 0, kRefused},
        RemapCase{"View1AlreadyView1Refused", 1, ReqCursorShape1, 4, kRefused},
        RemapCase{"View0DeviceIdRefused", 0, ReqWriteDeviceId, 8, kRefusedOwnCode},
        RemapCase{"View0RomReadRefused", 0, ReqReadRom, 0, kRefusedOwnCode},
        RemapCase{"View0LanguageSaveRefused", 0, ReqSaveLanguageData, 0, kRefusedOwnCode},
        RemapCase{"View0ChipResetRefused", 0, ReqResetChip, 0, kRefusedOwnCode}),
    [](const ::testing::TestParamInfo<RemapCase>& info) { return info.param.name; });

class UserMessageTest : public ControlTest {};

TEST_F(UserMessageTest, AFrameReachesTheChipAndOthersAreAnsweredAtOnce) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR in[8] = {};
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  IoctlResult r = Ioctl(h, IOCTL_OP_SEND_MESSAGE, in, 8, frame.data(), ULONG(frame.size()));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, 0u) << "completed by the pipe, with Information 0";
  ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  std::vector<chip::BusMessage> got = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>(frame.begin() + 32, frame.end()));
  EXPECT_TRUE(WaitFor([&] { return chip_->frames().FullFrames(0) == 1; }));
  EXPECT_EQ(chip_->violations().Count(), 0u);

  struct Refusal {
    const char* what;
    std::vector<UCHAR> message;
    ULONG length;
    DWORD error;
  };
  std::vector<UCHAR> audio = frame, network = frame, short_frame = frame, beyond = frame;
  StoreLe32(audio.data(), ToWire(BusMessageType::Audio));
  StoreLe32(network.data(), ToWire(BusMessageType::Network));
  StoreLe32(short_frame.data() + 4, 40);
  StoreLe32(beyond.data() + 4, ULONG(frame.size()) - 31);
  const Refusal cases[] = {
      {"audio: success, nothing sent", audio, ULONG(audio.size()), ERROR_SUCCESS},
      {"network: refused", network, ULONG(network.size()), ERROR_GEN_FAILURE},
      {"a display message without a whole descriptor", short_frame, 72, ERROR_INVALID_PARAMETER},
      {"a payload beyond the buffer", beyond, ULONG(beyond.size()), ERROR_INVALID_PARAMETER},
      {"shorter than a header", frame, 31, ERROR_INVALID_PARAMETER},
  };
  const size_t sent = chip_->log().CountEndpoint(kBulkOutEndpoint);
  for (const Refusal& c : cases) {
    std::vector<UCHAR> m = c.message;
    r = Ioctl(h, IOCTL_OP_SEND_MESSAGE, in, 8, m.data(), c.length);
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  EXPECT_EQ(chip_->log().CountEndpoint(kBulkOutEndpoint), sent);
  EXPECT_EQ(chip_->station_bulk_out().Completed(3), 0u);
}

#if defined(__x86_64__)
// An application's second thread, made exact: the header's type word lies at the end of a page
// no one may read; the first instruction that reads it runs with the page opened, and right
// after that one instruction the word is rewritten. A station that reads the type twice sees
// the rewritten one the second time.
class RewriteAfterFirstRead {
 public:
  RewriteAfterFirstRead(UCHAR* page, size_t page_size, size_t offset, uint32_t value) {
    page_ = page;
    page_size_ = page_size;
    offset_ = offset;
    value_ = value;
    reads_ = 0;
    struct sigaction fault = {}, step = {};
    fault.sa_sigaction = OnFault;
    fault.sa_flags = SA_SIGINFO;
    step.sa_sigaction = OnStep;
    step.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &fault, &old_fault_);
    sigaction(SIGTRAP, &step, &old_step_);
    mprotect(page_, page_size_, PROT_NONE);
  }
  ~RewriteAfterFirstRead() {
    mprotect(page_, page_size_, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &old_fault_, nullptr);
    sigaction(SIGTRAP, &old_step_, nullptr);
  }
  int Reads() const { return reads_; }

 private:
  static constexpr greg_t kTrapFlag = 0x100;
  static void OnFault(int, siginfo_t* info, void* context) {
    auto* at = static_cast<UCHAR*>(info->si_addr);
    if (at < page_ || at >= page_ + page_size_ || reads_) {
      // Not ours: fall back to the default action, which ends the process on the retry.
      signal(SIGSEGV, SIG_DFL);
      return;
    }
    reads_ = 1;
    mprotect(page_, page_size_, PROT_READ | PROT_WRITE);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void OnStep(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    std::memcpy(page_ + offset_, &value_, sizeof value_);
  }
  static inline UCHAR* page_ = nullptr;
  static inline size_t page_size_ = 0;
  static inline size_t offset_ = 0;
  static inline uint32_t value_ = 0;
  static inline volatile sig_atomic_t reads_ = 0;
  struct sigaction old_fault_ = {}, old_step_ = {};
};
#endif

// The type word changes between the station's first read of the header and any later one:
// what reaches the chip is the frame the station checked, never a ROM block.
TEST_F(UserMessageTest, AHeaderRewrittenAfterItsFirstReadReachesTheChipAsChecked) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "single-stepping the reader needs x86-64";
#else
  ASSERT_NE(Start(Profile(8)), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<UCHAR*>(map);
  // The type word ends the first page; the rest of the header and the payload are on the second.
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  UCHAR* message = base + page - 4;
  std::memcpy(message, frame.data(), frame.size());
  const size_t sent = chip_->log().CountEndpoint(kBulkOutEndpoint);
  IoctlResult r;
  int reads = 0;
  {
    RewriteAfterFirstRead rewrite(base, page, page - 4, ToWire(BusMessageType::Rom));
    UCHAR in[8] = {};
    r = Ioctl(h, IOCTL_OP_SEND_MESSAGE, in, 8, message, ULONG(frame.size()));
    reads = rewrite.Reads();
  }
  EXPECT_EQ(reads, 1);
  const uint32_t rom = ToWire(BusChannel::Rom);
  if (r.ok) {
    // The copy was taken before the rewrite: the frame goes out as the frame it was.
    ASSERT_TRUE(WaitFor([&] {
      return chip_->station_bulk_out().Completed(0) + chip_->station_bulk_out().Completed(rom) > 0;
    }));
    EXPECT_EQ(chip_->station_bulk_out().Completed(0), 1u);
  } else {
    // A copy routine that reads a byte twice may take the rewritten type into the copy; then
    // that copy is refused, and nothing is sent.
    EXPECT_EQ(r.error, ERROR_GEN_FAILURE);
    EXPECT_EQ(chip_->log().CountEndpoint(kBulkOutEndpoint), sent);
  }
  EXPECT_EQ(chip_->station_bulk_out().Completed(rom), 0u);
  for (const chip::StationBulkOut::SliceRecord& slice : chip_->station_bulk_out().Slices())
    EXPECT_EQ(slice.type, ToWire(BusMessageType::Display));
  munmap(map, 2 * page);
#endif
}

// A user's message goes out whole: whatever the caller left in the slice fields (offset, more
// slices, reserved bytes), the chip gets one slice at offset 0 with no more to follow, and
// takes the frame.
TEST_F(UserMessageTest, StraySliceFieldsOfAWholeMessageAreWrittenByTheStation) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  HANDLE h = Open(u"\\display");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Stray {
    const char* what;
    size_t at;
    std::vector<UCHAR> bytes;
  };
  const Stray cases[] = {
      {"every slice byte 0xFF", 16, std::vector<UCHAR>(8, 0xFF)},
      {"an offset inside the payload", 16, {8, 0, 0, 0}},
      {"more slices announced", 20, {1}},
      {"reserved bytes set", 21, {0xAA, 0x55, 0x01}},
  };
  uint32_t sequence = 1;
  for (const Stray& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UCHAR> frame = FrameMessage(4, 2, sequence++);
    std::memcpy(frame.data() + c.at, c.bytes.data(), c.bytes.size());
    const uint64_t before = chip_->station_bulk_out().Completed(0);
    const size_t slices_before = chip_->station_bulk_out().Slices().size();
    const size_t log_before = chip_->log().Snapshot().size();
    UCHAR in[8] = {};
    IoctlResult r = Ioctl(h, IOCTL_OP_SEND_MESSAGE, in, 8, frame.data(), ULONG(frame.size()));
    EXPECT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == before + 1; }));
    std::vector<chip::BusMessage> got = chip_->station_bulk_out().Delivered(0);
    EXPECT_EQ(got.back().payload, std::vector<uint8_t>(frame.begin() + 32, frame.end()));
    // The pipe cuts the message into slices of its own: they count from 0 to the end.
    const uint32_t total = uint32_t(frame.size() - 32);
    std::vector<chip::StationBulkOut::SliceRecord> slices = chip_->station_bulk_out().Slices();
    ASSERT_GT(slices.size(), slices_before);
    uint32_t next = 0;
    for (size_t i = slices_before; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].slice_offset, next);
      next += slices[i].slice_length;
      EXPECT_EQ(slices[i].more, next != total);
    }
    EXPECT_EQ(next, total);
    // And every slice header's reserved bytes are 0.
    std::vector<chip::LoggedRequest> log = chip_->log().Snapshot();
    size_t headers = 0;
    for (size_t i = log_before; i < log.size(); ++i) {
      const chip::LoggedRequest& e = log[i];
      if (e.endpoint != kBulkOutEndpoint || e.data.size() < kBusMessageHeaderSize) continue;
      if (LoadLe32(e.data.data()) != 0 || LoadLe32(e.data.data() + 4) != total) continue;
      ++headers;
      EXPECT_EQ(std::vector<uint8_t>(e.data.begin() + 21, e.data.begin() + 24),
                std::vector<uint8_t>(3, 0));
    }
    EXPECT_GT(headers, 0u);
  }
  EXPECT_TRUE(WaitFor([&] { return chip_->frames().FullFrames(0) == std::size(cases); }));
  EXPECT_EQ(chip_->violations().Count(), 0u);
}

TEST_F(UserMessageTest, AHandleClosedWhileItsMessagePendsClosesWhenThePipeIsDone) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  HANDLE h = Open(u"\\display");
  HANDLE other = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  chip_->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  IoctlResult result;
  std::thread caller([&] {
    UCHAR in[8] = {};
    result = Ioctl(h, IOCTL_OP_SEND_MESSAGE, in, 8, frame.data(), ULONG(frame.size()));
  });
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));
  Close(h);
  // The handle is gone, its file is not: the message's request still holds it.
  EXPECT_EQ(OpenCount(), 2u);
  EXPECT_NE(station_->Sessions[0].BoundFile, nullptr);
  DWORD error = 0;
  EXPECT_EQ(Open(u"\\display", &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  UCHAR version[40];
  EXPECT_TRUE(Ioctl(other, IOCTL_OP_DDI_GET_DDI_VERSION, nullptr, 0, version, 40).ok);

  chip_->Unplug();  // the held transfer ends, and with it the message
  caller.join();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(WaitFor([&] { return OpenCount() == 1; }));
  EXPECT_EQ(station_->Sessions[0].BoundFile, nullptr);
}

// A cancelled message is withdrawn from the bulk-OUT pipe: its transfer the chip holds is
// cancelled, the call completes cancelled without the adapter leaving, and the pipe goes on with
// the next message. A message still queued behind the held one is withdrawn the same way.
TEST_F(UserMessageTest, ACancelledMessageIsWithdrawnAndThePipeGoesOn) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u"\\display"), &file), STATUS_SUCCESS);
  chip_->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  std::vector<UCHAR> held = FrameMessage(4, 2, 1);
  std::vector<UCHAR> queued = FrameMessage(4, 2, 2);
  UCHAR in[8] = {};
  auto first = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8, held.data(),
                                                  ULONG(held.size()));
  EXPECT_EQ(first->dispatch_status(), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));
  auto second = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8,
                                                   queued.data(), ULONG(queued.size()));
  EXPECT_EQ(second->dispatch_status(), STATUS_PENDING);

  second->Cancel();
  ASSERT_TRUE(second->Wait(std::chrono::seconds(60)));
  EXPECT_EQ(second->status(), STATUS_CANCELLED);
  first->Cancel();
  ASSERT_TRUE(first->Wait(std::chrono::seconds(60)));
  EXPECT_EQ(first->status(), STATUS_CANCELLED);
  EXPECT_EQ(first->information(), 0u);
  EXPECT_EQ(chip_->frames().FullFrames(0), 0u);

  // The adapter is still there and takes the next message whole.
  std::vector<UCHAR> next = FrameMessage(4, 2, 3);
  auto third = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8, next.data(),
                                                  ULONG(next.size()));
  ASSERT_TRUE(third->Wait(std::chrono::seconds(60)));
  EXPECT_EQ(third->status(), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return chip_->frames().FullFrames(0) == 1; }));
  EXPECT_EQ(chip_->violations().Count(), 0u);
  kernel::io::Close(file);
}

// A chip whose cancel of a transfer it holds, once it has ended the transfer, keeps the
// cancelling thread until the test lets it go: that thread is then still inside the bulk-OUT
// pipe's withdrawal, though the message itself has ended.
class CancelHoldingChip : public chip::Chip {
 public:
  using Chip::Chip;
  bool Cancel(usb::Transfer& t) override {
    const bool held = Chip::Cancel(t);
    if (held && t.endpoint == kBulkOutEndpoint) {
      in_cancel = true;
      while (!release) std::this_thread::yield();
    }
    return held;
  }
  std::atomic<bool> in_cancel{false};
  std::atomic<bool> release{false};
};

// A STOP that comes while a cancelled message's withdrawal is still inside the bulk-OUT pipe
// destroys the pipe only once the withdrawal has left it.
TEST_F(UserMessageTest, AStopWaitsForAWithdrawalStillInsideThePipe) {
  make_chip_ = [](chip::ChipProfile p) { return std::make_unique<CancelHoldingChip>(p); };
  ASSERT_NE(Start(Profile(8)), nullptr);
  auto* chip = static_cast<CancelHoldingChip*>(chip_.get());
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u"\\display"), &file), STATUS_SUCCESS);
  chip->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  UCHAR in[8] = {};
  auto message = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8,
                                                    frame.data(), ULONG(frame.size()));
  EXPECT_EQ(message->dispatch_status(), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip->HeldTransfers() > 0; }));
  std::thread canceller([&] { message->Cancel(); });
  ASSERT_TRUE(WaitFor([&] { return chip->in_cancel.load(); }));
  ASSERT_TRUE(message->Wait(std::chrono::seconds(60)));
  EXPECT_EQ(message->status(), STATUS_CANCELLED);

  StationExtension* s = station_;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    kernel::pnp::Stop(node_);
    stopped = true;
  });
  // The stop either ends or waits for the withdrawal before it touches a pipe.
  auto waits = [s] {
    KIRQL irql;
    KeAcquireSpinLock(&s->IoCountLock, &irql);
    const bool inside = !s->PipesOpen && s->PipeCallCount != 0;
    KeReleaseSpinLock(&s->IoCountLock, irql);
    return inside;
  };
  EXPECT_TRUE(WaitFor([&] { return stopped || waits(); }));
  EXPECT_FALSE(stopped) << "the pipes went while the withdrawal was inside one";
  chip->release = true;
  canceller.join();
  stopper.join();
  for (const PipeOps& ops : s->Pipes) EXPECT_EQ(ops.Object, nullptr);
  message.reset();
  kernel::io::Close(file);
}

TEST_F(UserMessageTest, MessagesQueuedBehindAHeldTransferAllEndWhenTheAdapterIsPulled) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u"\\display"), &file), STATUS_SUCCESS);
  // The chip holds the first message's transfer; the others queue in the bulk-OUT pipe behind
  // it.
  chip_->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  constexpr int kMessages = 4;
  std::vector<std::vector<UCHAR>> frames;
  for (int i = 0; i < kMessages; ++i) frames.push_back(FrameMessage(4, 2, i + 1));
  UCHAR in[8] = {};
  std::vector<std::unique_ptr<kernel::io::Request>> requests;
  for (int i = 0; i < kMessages; ++i) {
    requests.push_back(kernel::io::Request::DeviceControl(
        file, IOCTL_OP_SEND_MESSAGE, in, 8, frames[i].data(), ULONG(frames[i].size())));
    EXPECT_EQ(requests.back()->dispatch_status(), STATUS_PENDING) << "message " << i;
  }
  for (int i = 0; i < kMessages; ++i)
    EXPECT_FALSE(requests[i]->Wait(clock::Duration(0))) << "message " << i << " is held";
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));

  // The adapter leaves the bus while the chip still holds the transfer: every message ends,
  // none of them sent.
  bus_->Detach(*chip_);
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_TRUE(requests[i]->Wait(std::chrono::seconds(3000))) << "message " << i;
    if (requests[i]->Wait(clock::Duration(0))) {
      EXPECT_FALSE(NT_SUCCESS(requests[i]->status())) << "message " << i;
    }
  }
  EXPECT_EQ(chip_->station_bulk_out().Completed(0), 0u);
  chip_->Unplug();
  for (auto& r : requests) r->Wait();
  kernel::io::Close(file);
  // The last close lets the removal go on and delete the station: the fixture must not read it.
  station_ = nullptr;
  kernel::pnp::WaitIdle();
}

// Requests that reach the station in an order a single call never shows: a request sent before
// its handle was closed that arrives after the handle's cleanup.
class ControlSequenceTest : public ControlTest {
 protected:
  // A user-event request on |file| sent straight to the station, as the I/O manager sends one
  // a caller issued before another thread closed the handle: it may reach the driver after the
  // handle's cleanup.
  NTSTATUS LateUserEvent(FILE_OBJECT* file, UCHAR reg, UCHAR slot, HANDLE event) {
    UCHAR in[16] = {reg, slot};
    StoreLe64(in + 8, reinterpret_cast<uintptr_t>(event));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_OP_USER_EVENT, station_->DeviceObject, in, 16,
                                             nullptr, 0, FALSE, &done, &io);
    EXPECT_NE(irp, nullptr);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(station_->DeviceObject, irp) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return io.Status;
  }
};

TEST_F(ControlSequenceTest, ARegisterArrivingAfterItsHandlesCleanupHoldsNoSlot) {
  ASSERT_NE(Start(Profile(8), true), nullptr);
  ASSERT_EQ(ReadFlag(station_->NsMode), 1);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  // A message the chip holds keeps the file open once its handle is closed, as any request
  // still in flight does.
  chip_->script().OnEndpoint(kBulkOutEndpoint, {chip::ScriptKind::kTimeOut, 1});
  std::vector<UCHAR> frame = FrameMessage(4, 2, 1);
  UCHAR none[8] = {};
  auto held = kernel::io::Request::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, none, 8, frame.data(),
                                                 ULONG(frame.size()));
  ASSERT_EQ(held->dispatch_status(), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));
  kernel::io::Close(file);  // the cleanup reaches the station; the close waits for the message

  HANDLE late_handle = nullptr, other_handle = nullptr;
  KEVENT* late_event = kernel::CreateEventObject(NotificationEvent, false, &late_handle);
  KEVENT* other_event = kernel::CreateEventObject(NotificationEvent, false, &other_handle);
  ASSERT_NE(late_event, nullptr);
  ASSERT_NE(other_event, nullptr);
  // No cleanup will come for this file again: a slot it took would stay taken for good.
  EXPECT_EQ(LateUserEvent(file, 1, 0, late_handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(station_->UserEvents[0].Event, nullptr);

  // The slot is free for the next client, whose events the chip sets.
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR in[16] = {1, 0};
  StoreLe64(in + 8, reinterpret_cast<uintptr_t>(other_handle));
  IoctlResult r = Ioctl(h, IOCTL_OP_USER_EVENT, in, 16, nullptr, 0);
  EXPECT_TRUE(r.ok) << r.error;
  chip_->RaiseNsEvent(kEventMonitorStatus0);
  EXPECT_TRUE(WaitFor([&] { return KeReadStateEvent(other_event) != 0; }));
  EXPECT_EQ(KeReadStateEvent(late_event), 0);

  held->Cancel();
  ASSERT_TRUE(held->Wait(std::chrono::seconds(60)));
  Close(h);
  EXPECT_EQ(station_->UserEvents[0].Event, nullptr);
  EXPECT_EQ(station_->UserEvents[1].Event, nullptr);
  ZwClose(late_handle);
  ZwClose(other_handle);
}

NTSTATUS SignalIrpDone(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A message whose caller cancels it on another thread while the I/O manager is handing it to
// the station, before the station has installed its cancel routine: the cancel finds none to
// call and only marks the IRP.
TEST_F(ControlSequenceTest, AMessageCancelledBeforeItReachesTheStationIsNotSent) {
  ASSERT_NE(Start(Profile(8)), nullptr);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  std::vector<UCHAR> cancelled = FrameMessage(4, 2, 1);
  UCHAR in[8] = {};
  DEVICE_OBJECT* fdo = station_->DeviceObject;
  IRP* irp = IoAllocateIrp(fdo->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  irp->RequestorMode = UserMode;
  irp->AssociatedIrp.SystemBuffer = in;
  irp->UserBuffer = cancelled.data();
  irp->MdlAddress = IoAllocateMdl(cancelled.data(), ULONG(cancelled.size()), FALSE, FALSE, nullptr);
  ASSERT_NE(irp->MdlAddress, nullptr);
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  st->FileObject = file;
  st->Parameters.DeviceIoControl.IoControlCode = IOCTL_OP_SEND_MESSAGE;
  st->Parameters.DeviceIoControl.InputBufferLength = 8;
  st->Parameters.DeviceIoControl.OutputBufferLength = ULONG(cancelled.size());
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, SignalIrpDone, &done, TRUE, TRUE, TRUE);
  EXPECT_FALSE(IoCancelIrp(irp));
  IoCallDriver(fdo, irp);
  LARGE_INTEGER bound;
  bound.QuadPart = -600'000'000;  // 60 s
  ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
  IoFreeMdl(irp->MdlAddress);
  IoFreeIrp(irp);

  // The next message goes out on the same channel after anything sent before it: once it is
  // done, the chip has every frame it will get.
  std::vector<UCHAR> next = FrameMessage(4, 2, 2);
  EXPECT_EQ(kernel::io::DeviceControl(file, IOCTL_OP_SEND_MESSAGE, in, 8, next.data(),
                                      ULONG(next.size())),
            STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return chip_->frames().FullFrames(0) >= 1; }));
  EXPECT_EQ(chip_->frames().FullFrames(0), 1u) << "the cancelled message was sent";
  kernel::io::Close(file);
}

}  // namespace
}  // namespace vorn::station::testing
