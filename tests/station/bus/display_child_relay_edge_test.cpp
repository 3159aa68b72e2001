// The display child's bulk OUT relay at its edges, on a whole station over the chip model: an
// upper driver that resets its pipe in the middle of a two-plane message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/bus/urb_handlers.h"
#include "tests/station/urb_child_fixture.h"

namespace vorn::station::testing {
namespace {

class RelayEdgeTest : public DisplayChildTest {
 protected:
  NTSTATUS Out(std::vector<UCHAR>& bytes, ULONG* usbd = nullptr) {
    URB urb = BulkUrb(pipes_[1], bytes.data(), static_cast<ULONG>(bytes.size()), false);
    NTSTATUS status = Submit(&urb);
    if (usbd) *usbd = static_cast<ULONG>(urb.UrbHeader.Status);
    return status;
  }
  void PipeRequest(USHORT function) {
    URB reset{};
    reset.UrbHeader.Function = function;
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbPipeRequest.PipeHandle = pipes_[1];
    ASSERT_EQ(Submit(&reset), STATUS_SUCCESS);
  }
  // A two-plane message's header and the first 8 of its 24 bytes: the chip then waits for the
  // rest, and the bulk-OUT pipe serves the two-plane channel only.
  void OpenTwoPlaneMessage() {
    auto head = MessageBytes(7, 24, 0, 8, 0x71);
    auto* h = reinterpret_cast<protocol::BusMessageHeader*>(head.data());
    h->TwoPlane.Width = 8;
    h->TwoPlane.Height = 2;
    ASSERT_EQ(Out(head), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return chip_->station_bulk_out().InMessage(7); }));
  }
};

class PipeResetTest : public RelayEdgeTest, public ::testing::WithParamInterface<USHORT> {};

// A reset of endpoint 0x02 in the middle of a two-plane message gives the message up at the
// bulk-OUT pipe too: the next message, on the display channel, is sent, and the chip reads it
// as a message of its own. Before, the relay started over while the pipe still waited for the
// two-plane message's rest and sent nothing else (no display, audio or ROM message) again.
TEST_P(PipeResetTest, AResetInsideATwoPlaneMessageLetsTheNextMessageGo) {
  ASSERT_NE(Start(), nullptr);
  Configure();
  ASSERT_NO_FATAL_FAILURE(OpenTwoPlaneMessage());
  ASSERT_NO_FATAL_FAILURE(PipeRequest(GetParam()));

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
