// The display child's bulk OUT relay and interrupt slots on a whole station over the chip
// model: messages of type 0 and 7 split over transfers as the chip receives them, one OUT at
// a time, refusals and pipe resets that start the relay over, a cancelled OUT that completes
// only once the pipe no longer reads it, and a surprise removal with everything in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

#include "platform/kernel/interfaces.h"
#include "platform/kernel/io.h"
#include "protocol/control_codes.h"
#include "protocol/guids.h"
#include "sim/chip/interrupt_events.h"
#include "station/bus/station_services.h"
#include "station/bus/urb_handlers.h"
#include "tests/fixtures/wait_until.h"
#include "tests/station/callback_gate.h"
#include "tests/station/urb_child_fixture.h"

namespace vorn::station::testing {
namespace {

using Slice = chip::StationBulkOut::SliceRecord;

// Holds the display child's submissions to the station's bulk-OUT and interrupt pipes (or its
// withdrawals of bulk-OUT requests) at the door of the station's own services, which then run,
// until the test opens the gate; the module's table is the station's again when the hold ends.
class HeldSubmissions {
 public:
  explicit HeldSubmissions(CallbackGate* gate, bool withdrawals = false) {
    gate_ = gate;
    StationServiceTable services = MakeStationServiceTable();
    if (withdrawals) {
      services.WithdrawBulkOutRequest = HeldWithdraw;
    } else {
      services.WriteAsync = HeldWrite;
      services.WaitInterruptMessage = HeldWait;
    }
    Install(services);
  }
  ~HeldSubmissions() {
    Install(MakeStationServiceTable());
    gate_ = nullptr;
  }

 private:
  static NTSTATUS HeldWrite(ChildPdoExtension* child, UCHAR endpoint,
                            const protocol::BusMessageHeader* header, ULONG header_length,
                            const void* data, ULONG length, ULONG* request_id,
                            WriteCompletion completion, PVOID context, IRP* irp) {
    CallbackGate::Write(gate_, irp, 0, 0, 0, STATUS_SUCCESS, 0);
    return SvcWriteAsync(child, endpoint, header, header_length, data, length, request_id,
                         completion, context, irp);
  }
  static NTSTATUS HeldWait(ChildPdoExtension* child, UCHAR endpoint, PVOID buffer, ULONG length,
                           ULONG* request_id, InterruptMessageCallback callback, PVOID context,
                           PVOID data) {
    CallbackGate::Interrupt(gate_, data, 0, 0, 0, STATUS_SUCCESS, 0);
    return SvcWaitInterruptMessage(child, endpoint, buffer, length, request_id, callback, context,
                                   data);
  }
  static void HeldWithdraw(ChildPdoExtension* child, ULONG channel, ULONG request_id) {
    CallbackGate::Write(gate_, nullptr, 0, 0, 0, STATUS_SUCCESS, 0);
    SvcWithdrawBulkOutRequest(child, channel, request_id);
  }
  static void Install(const StationServiceTable& services) {
    FunctionModuleOps ops{};
    UCHAR registered = 0;
    EXPECT_EQ(DisplayFunctionInit(kFunctionModuleVersion, &registered, &services, &ops),
              STATUS_SUCCESS);
  }
  static inline CallbackGate* gate_ = nullptr;
};

class RelayTest : public DisplayChildTest {
 protected:
  // One bulk OUT transfer of |bytes| on 0x02; its final status.
  NTSTATUS Out(std::vector<UCHAR>& bytes, ULONG* usbd = nullptr, ULONG* transferred = nullptr) {
    URB urb = BulkUrb(pipes_[1], bytes.data(), static_cast<ULONG>(bytes.size()), false);
    NTSTATUS status = Submit(&urb);
    if (usbd) *usbd = static_cast<ULONG>(urb.UrbHeader.Status);
    if (transferred) *transferred = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    return status;
  }
  std::vector<Slice> SlicesOf(uint32_t channel) {
    std::vector<Slice> out;
    for (const Slice& s : chip_->station_bulk_out().Slices())
      if (s.channel == channel) out.push_back(s);
    return out;
  }
  void ResetOutPipe(USHORT function = URB_FUNCTION_SYNC_RESET_PIPE) {
    URB reset{};
    reset.UrbHeader.Function = function;
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbPipeRequest.PipeHandle = pipes_[1];
    ASSERT_EQ(Submit(&reset), STATUS_SUCCESS);
  }
  // Sends |urb| from another thread and stops the child while the submission is held at the
  // pipe's door, then lets it go on. A stop that does not wait for the held submission returns
  // while it is held: the stop gets a second to show that before the door opens.
  void StopWhileHeld(UrbRequest& request, URB* urb, const char* what) {
    std::atomic<bool> stopped{false};
    CallbackGate gate;
    HeldSubmissions hold(&gate);
    std::thread upper([&] { Send(request, IOCTL_INTERNAL_USB_SUBMIT_URB, urb); });
    const bool entered = gate.WaitEntered();
    EXPECT_TRUE(entered) << what << " reaches the pipe's door";
    std::thread stopper([&] {
      EXPECT_EQ(kernel::pnp::Stop(child_node_), STATUS_SUCCESS);
      stopped = true;
    });
    if (entered) fixtures::WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(1));
    gate.Open();
    upper.join();
    stopper.join();
  }
  // Sends a two-plane message's header and the first 8 of its 24 bytes: the chip then waits
  // for the rest, and the pipe serves the two-plane channel only.
  void OpenTwoPlaneMessage() {
    auto head = MessageBytes(7, 24, 0, 8, 0x71);
    auto* h = reinterpret_cast<protocol::BusMessageHeader*>(head.data());
    h->TwoPlane.Width = 8;
    h->TwoPlane.Height = 2;
    ASSERT_EQ(Out(head), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().InMessage(7); }));
  }
};

struct RelayCase {
  const char* name;
  uint32_t type;
  uint32_t total;
  std::vector<ULONG> pieces;  // payload bytes per transfer; the first transfer also has the header
  // Expected slice headers on the chip, (length, offset), for type 0.
  std::vector<std::pair<uint32_t, uint32_t>> slices;
};
void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayCaseTest : public RelayTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayCaseTest, AMessageSplitOverTransfersReachesTheChipWhole) {
  const RelayCase& c = GetParam();
  ASSERT_NE(Start(), nullptr);
  Configure();
  const uint32_t channel = c.type == 7 ? 7 : 0;
  const uint32_t start_offset = 0;
  // The payload counts up, so the chip's message shows every byte in its place.
  std::vector<UCHAR> payload(c.total);
  std::iota(payload.begin(), payload.end(), UCHAR{1});
  ULONG at = 0;
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    std::vector<UCHAR> transfer;
    if (i == 0) {
      transfer = MessageBytes(c.type, c.total, start_offset, 0);
      if (c.type == 7) {
        auto* h = reinterpret_cast<protocol::BusMessageHeader*>(transfer.data());
        h->TwoPlane.Width = 8;
        h->TwoPlane.Height = 2;
      }
    }
    const size_t head = transfer.size();
    transfer.resize(head + c.pieces[i]);
    if (c.pieces[i]) std::memcpy(transfer.data() + head, payload.data() + at, c.pieces[i]);
    at += c.pieces[i];
    ULONG usbd = 1, done = 0;
    EXPECT_EQ(Out(transfer, &usbd, &done), STATUS_SUCCESS) << "transfer " << i;
    EXPECT_EQ(usbd, 0u);
    EXPECT_EQ(done, transfer.size()) << "the whole transfer, header included";
  }
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(channel) == 1; }));
  auto delivered = chip_->station_bulk_out().Delivered(channel);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, payload);
  if (c.type == 0) {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (const Slice& s : SlicesOf(0))
      seen.emplace_back(s.slice_length, s.slice_offset - start_offset);
    EXPECT_EQ(seen, c.slices);
  } else {
    EXPECT_EQ(delivered[0].slices, 1u) << "only the first piece carries the header";
  }
  // The payload here is not a frame; only the transport's own checks count.
  for (const std::string& v : chip_->violations().Messages())
    if (v.rfind("frame:", 0) != 0) ADD_FAILURE() << v;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RelayCaseTest,
    ::testing::Values(
        RelayCase{"type0_in_one_transfer", 0, 1000, {1000}, {{1000, 0}}},
        RelayCase{"type0_header_then_two_pieces", 0, 1000, {0, 600, 400}, {{600, 0}, {400, 600}}},
        RelayCase{"type7_in_three_transfers", 7, 24, {8, 10, 6}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, ARefusedPieceAndAPipeResetStartTheRelayOverWithAHeader) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  // A continuation longer than the rest of its message is refused, and the message dropped.
  auto head = MessageBytes(0, 100, 0, 40);
  EXPECT_EQ(Out(head), STATUS_SUCCESS);
  std::vector<UCHAR> too_long(61, 1);
  ULONG usbd = 0;
  EXPECT_EQ(Out(too_long, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, static_cast<ULONG>(USBD_STATUS_DATA_BUFFER_ERROR));
  auto whole = MessageBytes(0, 64, 0, 64, 0x11);
  EXPECT_EQ(Out(whole), STATUS_SUCCESS) << "taken as a new message";

  // A reset of endpoint 0x02 mid-message: the next transfer is a header again.
  auto partial = MessageBytes(0, 500, 0, 100);
  EXPECT_EQ(Out(partial), STATUS_SUCCESS);
  ResetOutPipe();
  auto after = MessageBytes(0, 64, 0, 64, 0x22);
  EXPECT_EQ(Out(after), STATUS_SUCCESS);

  EXPECT_TRUE(WaitFor([&] {
    auto slices = SlicesOf(0);
    return slices.size() == 4;
  }));
  auto slices = SlicesOf(0);
  ASSERT_EQ(slices.size(), 4u);
  EXPECT_EQ(slices[1].total, 64u);
  EXPECT_EQ(slices[1].slice_length, 64u);
  EXPECT_EQ(slices[3].total, 64u);
  EXPECT_EQ(slices[3].slice_length, 64u);
}

// A piece the device takes away with it leaves the child gone until it is made again.
TEST_F(RelayTest, APieceTheDeviceLeftOnLeavesTheChildGoneUntilItIsMadeAgain) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kGone, 1, 0});
  auto message = MessageBytes(0, 64, 0, 64);
  EXPECT_FALSE(NT_SUCCESS(Out(message)));
  ULONG usbd = 0;
  EXPECT_EQ(Out(message, &usbd), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(usbd, static_cast<ULONG>(USBD_STATUS_DEVICE_GONE));
}

// A stall or a transport error of a device still attached fails the one URB whose piece it
// ended, mid-message; the plug-in resets its pipe, and the next message is relayed whole.
TEST_F(RelayTest, AStalledOrFailedPieceCostsItsUrbAndTheNextMessageGoes) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  uint8_t seed = 0x30;
  size_t whole = 0;
  for (chip::ScriptKind kind : {chip::ScriptKind::kStall, chip::ScriptKind::kFail}) {
    auto head = MessageBytes(0, 200, 0, 100, seed++);
    ASSERT_EQ(Out(head), STATUS_SUCCESS);
    chip_->script().OnEndpoint(0x02, {kind, 1, 0});
    std::vector<UCHAR> rest(100, seed++);
    ULONG usbd = 0;
    EXPECT_FALSE(NT_SUCCESS(Out(rest, &usbd)));
    EXPECT_NE(usbd, static_cast<ULONG>(USBD_STATUS_DEVICE_GONE));
    ResetOutPipe();
    auto next = MessageBytes(0, 64, 0, 64, seed++);
    usbd = 1;
    EXPECT_EQ(Out(next, &usbd), STATUS_SUCCESS) << "the child is not gone";
    EXPECT_EQ(usbd, 0u);
    ++whole;
    ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == whole; }))
        << "the message after the failed one reaches the chip whole";
  }
}

TEST_F(RelayTest, AStopInsideATwoPlaneMessageLetsTheNextStartSendOtherMessagesAgain) {
  ChildPdoExtension* child = Start();
  ASSERT_NE(child, nullptr);
  Configure();
  // The header and the first of three pieces go: from then on the bulk-OUT pipe serves only
  // the two-plane channel until the rest of the message has followed.
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());

  // The child stops before the rest comes, and starts again: the message is given up on both
  // sides, so the next message, on the display channel, is sent.
  child->Ops->Stop(child->ModuleContext);
  ASSERT_EQ(child->Ops->Start(child->ModuleContext), STATUS_SUCCESS);
  auto display = MessageBytes(0, 64, 0, 64, 0x11);
  ULONG usbd = 1;
  EXPECT_EQ(Out(display, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  EXPECT_EQ(chip_->station_bulk_out().Completed(7), 0u) << "the cut message never completes";
}

TEST_F(RelayTest, ATwoPlaneMessageTheRelayDropsNoLongerHoldsThePipe) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  // The header and the first 8 of 24 bytes go; the chip now waits for the rest.
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());

  // A continuation longer than the rest (16 bytes) drops the message.
  std::vector<UCHAR> too_long(17, 0x72);
  ULONG usbd = 0;
  EXPECT_EQ(Out(too_long, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, static_cast<ULONG>(USBD_STATUS_DATA_BUFFER_ERROR));

  // The next message, on the display channel, reaches the chip whole and as a message of its
  // own: the pipe no longer serves only the two-plane channel, and the chip no longer reads
  // the next bytes as the rest of the dropped message.
  auto display = MessageBytes(0, 64, 0, 64, 0x11);
  URB urb = BulkUrb(pipes_[1], display.data(), ULONG(display.size()), false);
  UrbRequest r;
  Send(r, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  const bool done = WaitFor([&] { return r.Done(); });
  if (!done) IoCancelIrp(r.irp);
  EXPECT_TRUE(done) << "the display message is sent";
  EXPECT_EQ(Finish(r), done ? STATUS_SUCCESS : STATUS_CANCELLED);
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x11));
  EXPECT_EQ(chip_->station_bulk_out().Completed(7), 0u) << "the dropped message never completes";
  EXPECT_EQ(chip_->station_bulk_out().TwoPlaneBreaks(), 0u);
}

// The bulk-OUT pipe turned off and on again while a two-plane message is open and the plug-in
// has not yet sent its rest (as the ROM transfer does with a piece that never ends): the chip
// drops the part it holds, and the rest, which has no header, must not reach it as a message
// of its own. It is refused, and the plug-in's next message reaches the chip whole.
TEST_F(RelayTest, TheRestOfATwoPlaneMessageCutByAPipeRestartIsRefusedNotSentBare) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());
  StationExtension* station = Ext(node_);
  ASSERT_NE(station, nullptr);
  PipeOps& out = station->Pipes[kBulkOutPipe];
  out.Enable(out.Object, 0);
  out.Enable(out.Object, 1);

  std::vector<UCHAR> rest(16, 0x72);
  ULONG usbd = 0;
  EXPECT_NE(Out(rest, &usbd), STATUS_SUCCESS) << "the rest of a message the chip dropped";
  EXPECT_TRUE(UsbdFailed(usbd));

  auto display = MessageBytes(0, 64, 0, 64, 0x11);
  usbd = 1;
  EXPECT_EQ(Out(display, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x11));
  EXPECT_EQ(chip_->station_bulk_out().Completed(7), 0u);
  for (const std::string& v : chip_->violations().Messages())
    if (v.rfind("frame:", 0) != 0) ADD_FAILURE() << v;
}

TEST_F(RelayTest, ApplicationMessagesHeldBehindAnOpenTwoPlaneMessageEndWhenTheAdapterIsPulled) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  // A two-plane message is open at the pipe: its header and first piece went, its rest has
  // not come yet, so the pipe serves the two-plane channel only and no transfer is on the wire.
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());

  // An application's messages queue behind it.
  ASSERT_TRUE(WaitFor(
      [] { return !kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid).empty(); }));
  std::u16string path(kernel::interfaces::Enabled(protocol::kMainControlInterfaceGuid)[0]);
  path[1] = u'\\';
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(path + u"\\display", &file), STATUS_SUCCESS);
  constexpr int kMessages = 4;
  std::vector<std::vector<UCHAR>> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(MessageBytes(0, 64, 0, 64, UCHAR(i)));
  UCHAR in[8] = {};
  std::vector<std::unique_ptr<kernel::io::Request>> requests;
  for (int i = 0; i < kMessages; ++i) {
    requests.push_back(kernel::io::Request::DeviceControl(file, protocol::IOCTL_OP_SEND_MESSAGE, in,
                                                          8, messages[i].data(),
                                                          ULONG(messages[i].size())));
    EXPECT_EQ(requests.back()->dispatch_status(), STATUS_PENDING) << "message " << i;
  }
  for (int i = 0; i < kMessages; ++i)
    EXPECT_FALSE(requests[i]->Wait(clock::Duration(0))) << "message " << i << " is held";

  // The adapter leaves: every call returns, none of the messages sent.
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
  requests.clear();
  kernel::io::Close(file);
}

TEST_F(RelayTest, OneOutAtATimeACancelEndsTheHeldTransferAndRemovalCompletesEverythingOnce) {
  // The chip holds the piece: the test must not let a stand-in time-out end it meanwhile.
  clock::ScopedSpeed real_time(1);
  ASSERT_NE(Start(), nullptr);
  Configure();
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1, 0});
  auto first_bytes = MessageBytes(0, 256, 0, 256);
  URB first_urb = BulkUrb(pipes_[1], first_bytes.data(), 288, false);
  UrbRequest first;
  Send(first, IOCTL_INTERNAL_USB_SUBMIT_URB, &first_urb);
  EXPECT_EQ(first.returned, STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));

  auto second_bytes = MessageBytes(0, 64, 0, 64);
  URB second_urb = BulkUrb(pipes_[1], second_bytes.data(), 96, false);
  EXPECT_EQ(Submit(&second_urb), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second_urb.UrbHeader.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);

  // Four interrupt reads wait; a fifth is refused.
  UCHAR in_buffers[5][64] = {};
  URB in_urbs[5];
  UrbRequest reads[4];
  for (int i = 0; i < 4; ++i) {
    in_urbs[i] = BulkUrb(pipes_[2], in_buffers[i], 64, true);
    Send(reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &in_urbs[i]);
    EXPECT_EQ(reads[i].returned, STATUS_PENDING);
  }
  in_urbs[4] = BulkUrb(pipes_[2], in_buffers[4], 64, true);
  EXPECT_EQ(Submit(&in_urbs[4]), STATUS_INSUFFICIENT_RESOURCES);

  // A cancelled read completes at once (the pipe writes only the slot's own buffer).
  IoCancelIrp(reads[0].irp);
  EXPECT_EQ(Finish(reads[0]), STATUS_CANCELLED);
  EXPECT_EQ(in_urbs[0].UrbHeader.Status, USBD_STATUS_CANCELED);

  // The cancelled OUT is withdrawn from the pipe, and the transfer the chip holds its piece
  // in is cancelled: a chip that never answers cannot hold the cancel for ever. The request
  // completes cancelled once that transfer has ended, and the child is not gone.
  IoCancelIrp(first.irp);
  EXPECT_EQ(Finish(first), STATUS_CANCELLED);
  EXPECT_EQ(first_urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(chip_->HeldTransfers(), 0u);
  URB third_urb = BulkUrb(pipes_[1], second_bytes.data(), 96, false);
  UrbRequest third;
  Send(third, IOCTL_INTERNAL_USB_SUBMIT_URB, &third_urb);
  EXPECT_EQ(Finish(third), STATUS_SUCCESS) << "the next message is relayed";

  // The adapter leaves: every request ends, each once.
  bus_->Detach(*chip_);
  chip_->Unplug();
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(NT_SUCCESS(Finish(reads[i]))) << "read " << i;
}

TEST_F(RelayTest, InterruptReadsGetTheChipsPacketsAndAStopEndsTheRestUntilTheNextStart) {
  ChildPdoExtension* child = Start();
  ASSERT_NE(child, nullptr);
  Configure();
  UCHAR buffers[4][64] = {};
  URB urbs[4];
  UrbRequest reads[4];
  for (int i = 0; i < 4; ++i) {
    urbs[i] = BulkUrb(pipes_[2], buffers[i], 64, true);
    Send(reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &urbs[i]);
    ASSERT_EQ(reads[i].returned, STATUS_PENDING);
  }
  const auto packet = chip::FrameAckPacket(77);
  chip_->RaiseFrameAck(77);
  ASSERT_TRUE(WaitFor([&] {
    int done = 0;
    for (auto& r : reads) done += r.Done();
    return done == 1;
  }));
  int served = -1;
  for (int i = 0; i < 4; ++i)
    if (reads[i].Done()) served = i;
  ASSERT_GE(served, 0);
  EXPECT_EQ(reads[served].iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(urbs[served].UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);
  EXPECT_EQ(std::vector<UCHAR>(buffers[served], buffers[served] + 64),
            std::vector<UCHAR>(packet.begin(), packet.end()));

  // The module's Stop flushes the child's channel: the other reads end cancelled.
  child->Ops->Stop(child->ModuleContext);
  for (int i = 0; i < 4; ++i) {
    if (i == served) continue;
    EXPECT_EQ(Finish(reads[i]), STATUS_CANCELLED) << "read " << i;
  }
  URB refused = BulkUrb(pipes_[2], buffers[0], 64, true);
  EXPECT_EQ(Submit(&refused), STATUS_DEVICE_NOT_CONNECTED);

  // A cancel is no failure of the device: after Start the child serves again.
  ASSERT_EQ(child->Ops->Start(child->ModuleContext), STATUS_SUCCESS);
  auto message = MessageBytes(0, 64, 0, 64);
  EXPECT_EQ(Out(message), STATUS_SUCCESS);
}

// An upper driver may cancel its request between its IoCallDriver and the moment the child
// sets its cancel routine; the IoCancelIrp then only marks the IRP. Both the OUT and the
// interrupt IN path see the mark and end the request cancelled at once: an idle adapter may
// never send the packet an interrupt read would otherwise wait for.
struct EarlyCancelCase {
  const char* name;
  bool interrupt_in;
};
void PrintTo(const EarlyCancelCase& c, std::ostream* os) { *os << c.name; }

class EarlyCancelTest : public RelayTest, public ::testing::WithParamInterface<EarlyCancelCase> {};

TEST_P(EarlyCancelTest, ARequestCancelledBeforeItArrivesEndsCancelledAtOnce) {
  const bool in = GetParam().interrupt_in;
  ChildPdoExtension* child = Start();
  ASSERT_NE(child, nullptr);
  Configure();
  UCHAR packet[64] = {};
  auto message = MessageBytes(0, 64, 0, 64);
  URB urb = in ? BulkUrb(pipes_[2], packet, 64, true)
               : BulkUrb(pipes_[1], message.data(), static_cast<ULONG>(message.size()), false);
  UrbRequest r;
  KeInitializeEvent(&r.event, NotificationEvent, FALSE);
  r.irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, child_pdo_, nullptr, 0,
                                        nullptr, 0, TRUE, &r.event, &r.iosb);
  ASSERT_NE(r.irp, nullptr);
  IoGetNextIrpStackLocation(r.irp)->Parameters.Others.Argument1 = &urb;
  EXPECT_FALSE(IoCancelIrp(r.irp)) << "no cancel routine yet: the IRP is only marked";
  IoCallDriver(child_pdo_, r.irp);
  EXPECT_EQ(Finish(r), STATUS_CANCELLED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);

  // Nothing of it stays behind: all four reads are served, or the next OUT is relayed.
  if (in) {
    UCHAR buffers[4][64] = {};
    URB urbs[4];
    UrbRequest reads[4];
    for (int i = 0; i < 4; ++i) {
      urbs[i] = BulkUrb(pipes_[2], buffers[i], 64, true);
      Send(reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &urbs[i]);
      EXPECT_EQ(reads[i].returned, STATUS_PENDING) << i;
    }
    chip_->RaiseFrameAck(1);
    EXPECT_EQ(Finish(reads[0]), STATUS_SUCCESS);
    child->Ops->Stop(child->ModuleContext);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(Finish(reads[i]), STATUS_CANCELLED) << i;
  } else {
    EXPECT_EQ(Out(message), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, EarlyCancelTest,
                         ::testing::Values(EarlyCancelCase{"bulk_out", false},
                                           EarlyCancelCase{"interrupt_in", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that cancels its four reads (it closes) and then reads again (it opens anew) gets
// four slots at once and the next packets in the order the chip sent them: a cancelled read
// gives its slot and its place in the interrupt pipe back, so no packet goes to a read that
// is no longer there.
TEST_F(RelayTest, AReaderReopenedAfterCancelledReadsGetsTheNextPacketsInOrder) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  UCHAR buffers[4][64] = {};
  URB urbs[4];
  UrbRequest reads[4];
  for (int i = 0; i < 4; ++i) {
    urbs[i] = BulkUrb(pipes_[2], buffers[i], 64, true);
    Send(reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &urbs[i]);
    ASSERT_EQ(reads[i].returned, STATUS_PENDING);
  }
  for (int i = 0; i < 4; ++i) {
    IoCancelIrp(reads[i].irp);
    EXPECT_EQ(Finish(reads[i]), STATUS_CANCELLED) << i;
  }

  UCHAR again[4][64] = {};
  URB again_urbs[4];
  UrbRequest again_reads[4];
  for (int i = 0; i < 4; ++i) {
    again_urbs[i] = BulkUrb(pipes_[2], again[i], 64, true);
    Send(again_reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &again_urbs[i]);
    ASSERT_EQ(again_reads[i].returned, STATUS_PENDING) << "read " << i << " gets a slot";
  }
  for (ULONG seq = 1; seq <= 4; ++seq) {
    chip_->RaiseFrameAck(seq);
    ASSERT_EQ(Finish(again_reads[seq - 1]), STATUS_SUCCESS) << seq;
    const auto expected = chip::FrameAckPacket(seq);
    EXPECT_EQ(std::vector<UCHAR>(again[seq - 1], again[seq - 1] + 64),
              std::vector<UCHAR>(expected.begin(), expected.end()))
        << "read " << seq << " gets packet " << seq;
  }
}

// A stopped station destroys its pipes while its children stay (until the next start). A
// request of the upper driver on its way into a pipe then must not meet a pipe being
// destroyed: the stop waits for it, and every request after the stop is refused with the
// state the plug-in's reader stops on. (The thread sanitizer's build shows a request that
// meets the pipes half destroyed: a use after free.)
TEST_F(RelayTest, AStationStopWaitsForRequestsOnTheirWayIntoItsPipes) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  std::atomic<bool> stopped{false};
  std::atomic<int> before{0}, refused{0}, other{0};
  std::thread upper([&] {
    UCHAR buffers[4][64] = {};
    URB urbs[4];
    UrbRequest reads[4];
    for (int i = 0; i < 4; ++i) {
      urbs[i] = BulkUrb(pipes_[2], buffers[i], 64, true);
      Send(reads[i], IOCTL_INTERNAL_USB_SUBMIT_URB, &urbs[i]);
    }
    // Vendor requests one after another, each through the station's control pipe, reads of
    // the interrupt pipe and OUT transfers, until many have been refused after the stop.
    auto message = MessageBytes(0, 64, 0, 64);
    for (int n = 0; refused < 60 && n < 100000; ++n) {
      const bool after = stopped;
      UCHAR answer = 0;
      URB vendor{};
      UsbBuildVendorRequest(&vendor, URB_FUNCTION_VENDOR_DEVICE,
                            sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                            USBD_TRANSFER_DIRECTION_IN, 0, protocol::ReqMemorySize, 0, 0, &answer,
                            nullptr, 1, nullptr);
      UCHAR buffer[64] = {};
      URB read = BulkUrb(pipes_[2], buffer, 64, true);
      URB out = BulkUrb(pipes_[1], message.data(), static_cast<ULONG>(message.size()), false);
      for (URB* urb : {&vendor, &read, &out}) {
        const NTSTATUS status = Submit(urb);
        if (status == STATUS_SUCCESS)
          ++before;
        else if (status == STATUS_INVALID_DEVICE_STATE && after)
          ++refused;
        // A read finds the child's four slots taken until the stop; a request the stop's
        // flush ends is cancelled; the station may have stopped before |after| was read.
        else if (!(urb == &read && status == STATUS_INSUFFICIENT_RESOURCES) &&
                 status != STATUS_CANCELLED && status != STATUS_INVALID_DEVICE_STATE)
          ++other;
      }
    }
    // The stop's flush ended the reads the child kept.
    for (int i = 0; i < 4; ++i) {
      if (reads[i].returned == STATUS_PENDING) {
        EXPECT_EQ(Finish(reads[i]), STATUS_CANCELLED) << i;
      }
    }
  });
  EXPECT_TRUE(WaitFor([&] { return before >= 20; })) << "requests reach the chip";
  EXPECT_EQ(kernel::pnp::Stop(node_), STATUS_SUCCESS);
  stopped = true;
  upper.join();
  EXPECT_GE(refused, 60) << "requests after the stop are refused";
  EXPECT_EQ(other, 0) << "no request failed otherwise";
}

// An OUT that has passed the child's checks but not yet reached the bulk-OUT pipe when the
// child stops ends with the stop, like the pieces the stop's flush finds: it is not queued
// after that flush, to stay there (here the pipe is off) or go to the chip once the stop has
// returned.
TEST_F(RelayTest, AnOutOnItsWayIntoThePipeWhenTheChildStopsEndsWithTheStop) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  StationExtension* station = Ext(node_);
  ASSERT_NE(station, nullptr);
  PipeOps& out = station->Pipes[kBulkOutPipe];
  out.Enable(out.Object, 0);
  auto bytes = MessageBytes(0, 64, 0, 64);
  URB urb = BulkUrb(pipes_[1], bytes.data(), ULONG(bytes.size()), false);
  UrbRequest request;
  StopWhileHeld(request, &urb, "the OUT");
  EXPECT_TRUE(request.Done()) << "the OUT ended when the stop returned";
  out.Enable(out.Object, 1);
  EXPECT_EQ(Finish(request), STATUS_CANCELLED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(chip_->station_bulk_out().Completed(0), 0u) << "nothing of it reached the chip";
}

// The same for an interrupt read on its way into the interrupt pipe: it ends with the stop
// rather than waiting in the pipe after it, with the child's object as its context.
TEST_F(RelayTest, AReadOnItsWayIntoThePipeWhenTheChildStopsEndsWithTheStop) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  UCHAR buffer[64] = {};
  URB urb = BulkUrb(pipes_[2], buffer, 64, true);
  UrbRequest request;
  StopWhileHeld(request, &urb, "the read");
  EXPECT_TRUE(request.Done()) << "the read ended when the stop returned";
  if (!request.Done()) IoCancelIrp(request.irp);
  EXPECT_EQ(Finish(request), STATUS_CANCELLED);
}

// A reset of endpoint 0x02 while an OUT of the message is still held by the bulk-OUT pipe
// (here the pipe is off, so the piece waits in its queue) ends that OUT and the message: the
// next transfer is a header again, and the chip receives the next message as one of its own
// rather than as the rest of the cut one.
TEST_F(RelayTest, AResetWhileAnOutIsHeldEndsItsMessage) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  StationExtension* station = Ext(node_);
  ASSERT_NE(station, nullptr);
  PipeOps& out = station->Pipes[kBulkOutPipe];
  out.Enable(out.Object, 0);
  auto partial = MessageBytes(0, 500, 0, 100, 0x11);
  URB held_urb = BulkUrb(pipes_[1], partial.data(), ULONG(partial.size()), false);
  UrbRequest held;
  Send(held, IOCTL_INTERNAL_USB_SUBMIT_URB, &held_urb);
  ASSERT_EQ(held.returned, STATUS_PENDING);
  ASSERT_NO_FATAL_FAILURE(ResetOutPipe());
  out.Enable(out.Object, 1);
  EXPECT_EQ(Finish(held), STATUS_CANCELLED);
  EXPECT_EQ(held_urb.UrbHeader.Status, USBD_STATUS_CANCELED);

  auto next = MessageBytes(0, 64, 0, 64, 0x22);
  ULONG usbd = 1;
  EXPECT_EQ(Out(next, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }))
      << "the next message reaches the chip as a message of its own";
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x22));
  for (const Slice& slice : SlicesOf(0))
    EXPECT_NE(slice.total == 500 && slice.slice_offset >= 100, true)
        << "no bytes of the next message go as the rest of the cut one";
}

// The same when the held piece goes to the chip after all, between the reset's look at the
// OUT and its withdrawal: the withdrawal then finds nothing, and the reset still ends the
// message, so the next message's header is not sent as the cut one's data.
TEST_F(RelayTest, AResetWhoseHeldOutCompletesBeforeItsWithdrawalStillEndsTheMessage) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  StationExtension* station = Ext(node_);
  ASSERT_NE(station, nullptr);
  PipeOps& out = station->Pipes[kBulkOutPipe];
  out.Enable(out.Object, 0);
  auto partial = MessageBytes(0, 500, 0, 100, 0x11);
  URB held_urb = BulkUrb(pipes_[1], partial.data(), ULONG(partial.size()), false);
  UrbRequest held;
  Send(held, IOCTL_INTERNAL_USB_SUBMIT_URB, &held_urb);
  ASSERT_EQ(held.returned, STATUS_PENDING);
  {
    CallbackGate gate;
    HeldSubmissions hold(&gate, true);
    std::thread resetter([&] { ResetOutPipe(); });
    EXPECT_TRUE(gate.WaitEntered()) << "the reset withdraws the held OUT";
    out.Enable(out.Object, 1);
    EXPECT_EQ(Finish(held), STATUS_SUCCESS) << "the piece went before the withdrawal";
    gate.Open();
    resetter.join();
  }

  auto next = MessageBytes(0, 64, 0, 64, 0x22);
  ULONG usbd = 1;
  EXPECT_EQ(Out(next, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  for (const Slice& slice : SlicesOf(0))
    EXPECT_NE(slice.total == 500 && slice.slice_offset >= 100, true)
        << "no bytes of the next message go as the rest of the cut one";
  ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }))
      << "the next message reaches the chip as a message of its own";
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x22));
}

// The same with the rest of a two-plane message held on the wire by a chip that does not
// answer: the reset ends the transfer and the message, and the pipe serves other channels again.
TEST_F(RelayTest, AResetWhileATwoPlanePieceIsOnTheWireEndsItsMessage) {
  // The chip holds the piece: the test must not let a stand-in time-out end it meanwhile.
  clock::ScopedSpeed real_time(1);
  ASSERT_NE(Start(), nullptr);
  Configure();
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());
  chip_->script().OnEndpoint(0x02, {chip::ScriptKind::kTimeOut, 1, 0});
  std::vector<UCHAR> rest(10, 0x72);
  URB held_urb = BulkUrb(pipes_[1], rest.data(), ULONG(rest.size()), false);
  UrbRequest held;
  Send(held, IOCTL_INTERNAL_USB_SUBMIT_URB, &held_urb);
  ASSERT_EQ(held.returned, STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return chip_->HeldTransfers() > 0; }));
  ASSERT_NO_FATAL_FAILURE(ResetOutPipe());
  EXPECT_EQ(Finish(held), STATUS_CANCELLED);
  auto next = MessageBytes(0, 64, 0, 64, 0x22);
  ULONG usbd = 1;
  EXPECT_EQ(Out(next, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x22));
  EXPECT_EQ(chip_->station_bulk_out().Completed(7), 0u);
  for (const std::string& v : chip_->violations().Messages())
    if (v.rfind("frame:", 0) != 0) ADD_FAILURE() << v;
}

class PipeResetTest : public RelayTest, public ::testing::WithParamInterface<USHORT> {};

// A reset of endpoint 0x02 in the middle of a two-plane message gives the message up at the
// bulk-OUT pipe too: the next message, on the display channel, is sent, and the chip reads it
// as a message of its own. Before, the relay started over while the pipe still waited for the
// two-plane message's rest and sent nothing else (no display, audio or ROM message) again.
TEST_P(PipeResetTest, AResetInsideATwoPlaneMessageLetsTheNextMessageGo) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());
  ASSERT_NO_FATAL_FAILURE(ResetOutPipe(GetParam()));

  auto display = MessageBytes(0, 64, 0, 64, 0x11);
  URB urb = BulkUrb(pipes_[1], display.data(), ULONG(display.size()), false);
  UrbRequest r;
  Send(r, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  const bool done = WaitFor([&] { return r.Done(); });
  if (!done) IoCancelIrp(r.irp);
  EXPECT_TRUE(done) << "the display message is sent";
  EXPECT_EQ(Finish(r), done ? STATUS_SUCCESS : STATUS_CANCELLED);
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
  auto delivered = chip_->station_bulk_out().Delivered(0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x11));
  EXPECT_EQ(chip_->station_bulk_out().Completed(7), 0u) << "the cut message never completes";
  EXPECT_EQ(chip_->station_bulk_out().TwoPlaneBreaks(), 0u);

  // A whole two-plane message after it goes as before.
  auto planes = MessageBytes(7, 24, 0, 24, 0x33);
  auto* h = reinterpret_cast<protocol::BusMessageHeader*>(planes.data());
  h->TwoPlane.Width = 8;
  h->TwoPlane.Height = 2;
  ULONG usbd = 1;
  EXPECT_EQ(Out(planes, &usbd), STATUS_SUCCESS);
  EXPECT_EQ(usbd, 0u);
  EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(7) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Resets, PipeResetTest,
                         ::testing::Values(USHORT{URB_FUNCTION_SYNC_RESET_PIPE},
                                           USHORT{URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}),
                         [](const auto& info) {
                           return std::string(info.param == URB_FUNCTION_SYNC_RESET_PIPE
                                                  ? "reset"
                                                  : "reset_and_clear_stall");
                         });

}  // namespace
}  // namespace vorn::station::testing
