// The buffers of a child device's URBs given as an MDL, sent to the display child of a whole
// station over the chip model: a transfer longer than the bytes its MDL describes is refused
// before a byte past them is read or written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "station/bus/urb_handlers.h"
#include "tests/station/urb_child_fixture.h"

namespace vorn::station::testing {
namespace {

constexpr ULONG kGuardBytes = 256;
constexpr UCHAR kGuard = 0xEE;

// A buffer whose first |described| bytes an MDL describes, with guard bytes behind them.
struct MdlBuffer {
  explicit MdlBuffer(ULONG described) : bytes(described + kGuardBytes, kGuard) {
    mdl = IoAllocateMdl(bytes.data(), described, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  ~MdlBuffer() { IoFreeMdl(mdl); }
  bool GuardIntact(ULONG described) const {
    for (ULONG i = described; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  std::vector<UCHAR> bytes;
  PMDL mdl = nullptr;
};

struct MdlCase {
  const char* name;
  ULONG described;  // bytes the MDL describes
  ULONG length;     // the URB's TransferBufferLength
  bool accepted;
};
void PrintTo(const MdlCase& c, std::ostream* os) { *os << c.name; }

class UrbMdlTest : public DisplayChildTest, public ::testing::WithParamInterface<MdlCase> {};

// The device descriptor asked into an MDL: 18 bytes fit an MDL of 18; an MDL of 8 under a
// TransferBufferLength of 18 is refused, and nothing is written past its 8 bytes.
TEST_P(UrbMdlTest, ADescriptorIsWrittenOnlyIntoTheBytesTheMdlDescribes) {
  const MdlCase& c = GetParam();
  ASSERT_NE(Start(), nullptr);
  Configure();
  MdlBuffer buffer(c.described);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, buffer.mdl, c.length,
                               nullptr);
  NTSTATUS status = Submit(&urb);
  if (c.accepted) {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(buffer.bytes[0], 18);
    EXPECT_EQ(buffer.bytes[1], USB_DEVICE_DESCRIPTOR_TYPE);
  } else {
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(buffer.GuardIntact(c.described)) << "written past the MDL's bytes";
}

// A bulk OUT message in an MDL: a transfer longer than the MDL's bytes is refused and nothing
// of it reaches the chip; the next message, whose MDL holds it, is relayed whole.
TEST_P(UrbMdlTest, ABulkOutTransferIsReadOnlyFromTheBytesTheMdlDescribes) {
  const MdlCase& c = GetParam();
  ASSERT_NE(Start(), nullptr);
  Configure();
  MdlBuffer buffer(c.described);
  const ULONG payload = c.length - protocol::kBusMessageHeaderSize;
  auto message = MessageBytes(0, payload, 0, payload, 0x11);
  std::memcpy(buffer.bytes.data(), message.data(), std::min<size_t>(c.described, message.size()));
  URB urb{};
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes_[1],
                                         nullptr, buffer.mdl, c.length, 0, nullptr);
  NTSTATUS status = Submit(&urb);
  if (c.accepted) {
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
    auto delivered = chip_->station_bulk_out().Delivered(0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(payload, 0x11));
  } else {
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INSUFFICIENT_RESOURCES);
    // A whole message after it goes, and is the only one the chip got.
    auto next = MessageBytes(0, 64, 0, 64, 0x22);
    URB good = BulkUrb(pipes_[1], next.data(), ULONG(next.size()), false);
    EXPECT_EQ(Submit(&good), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return chip_->station_bulk_out().Completed(0) == 1; }));
    auto delivered = chip_->station_bulk_out().Delivered(0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].payload, std::vector<UCHAR>(64, 0x22));
  }
}

INSTANTIATE_TEST_SUITE_P(Mdls, UrbMdlTest,
                         ::testing::Values(MdlCase{"fits", 18 + 32, 18 + 32, true},
                                           MdlCase{"longer_than_its_mdl", 8, 18 + 32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::station::testing
