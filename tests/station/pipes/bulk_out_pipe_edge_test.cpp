// The station's bulk-OUT pipe at the edges of its settings, on a started station over the
// chip model, which reassembles what arrives per channel and counts every protocol violation.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/bus_message.h"
#include "sim/chip/chip.h"
#include "station/pipes/pipe_ops.h"
#include "tests/fixtures/wait_until.h"
#include "tests/station/station_machine.h"

namespace vorn::station::testing {
namespace {

using fixtures::WaitUntil;
using protocol::BusMessageHeader;

constexpr ULONG kTypeAudio = 3, kTypeTwoPlane = 7;

struct Done {
  ULONG id, header_bytes, data_bytes;
  NTSTATUS status;
  ULONG usbd;
};

// Every completion routine call.
class Completions {
 public:
  static void Routine(PVOID context, IRP*, ULONG id, ULONG header_bytes, ULONG data_bytes,
                      NTSTATUS status, ULONG usbd) {
    auto* self = static_cast<Completions*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->all_.push_back({id, header_bytes, data_bytes, status, usbd});
  }
  std::vector<Done> Of(ULONG id) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Done> out;
    for (const Done& d : all_)
      if (d.id == id) out.push_back(d);
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Done> all_;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

class BulkOutEdgeTest : public StationMachineTest {
 protected:
  // A station with two active functions (so messages are sliced) whose Parameters hold
  // |values| (name, DWORD).
  void Start(const std::vector<std::pair<const char16_t*, ULONG>>& values) {
    const ULONG no_children = 0;
    SetParameter(u"SupportPDOs", REG_DWORD, &no_children, sizeof no_children);
    for (const auto& [name, value] : values) SetParameter(name, REG_DWORD, &value, sizeof value);
    Boot();
    chip_ = std::make_unique<chip::Chip>(chip::MakeProfile({}));
    chip_->UseStationBulkOut(true);
    bus_ = std::make_unique<usb::UsbBus>();
    node_ = Attach(*chip_);
    ASSERT_NE(node_, nullptr);
    station_ = Ext(node_);
    ASSERT_NE(station_, nullptr);
    __atomic_store_n(&station_->ActiveFunctionCount, 2, __ATOMIC_SEQ_CST);
    ops_ = station_->Pipes[kBulkOutPipe];
    ASSERT_NE(ops_.WriteAsync, nullptr);
  }
  void TearDown() override {
    bus_.reset();
    StationMachineTest::TearDown();
    chip_.reset();
  }

  // Queues |data| (kept by the caller until it completes), with |header| or without; its id.
  ULONG Write(const BusMessageHeader* header, const std::vector<uint8_t>& data) {
    ULONG id = 0;
    EXPECT_EQ(ops_.WriteAsync(ops_.Object, header, header ? 32 : 0, data.data(),
                              static_cast<ULONG>(data.size()), &id, Completions::Routine, &done_,
                              nullptr),
              STATUS_PENDING);
    return id;
  }
  // Waits for request |id| to be reported; whether it was, exactly once, with success and
  // |bytes| of data.
  void ExpectSent(ULONG id, ULONG bytes) {
    EXPECT_TRUE(WaitUntil([&] { return !done_.Of(id).empty(); })) << "request " << id;
    auto calls = done_.Of(id);
    ASSERT_EQ(calls.size(), 1u) << "request " << id;
    EXPECT_EQ(calls[0].status, STATUS_SUCCESS) << "request " << id;
    EXPECT_EQ(calls[0].data_bytes, bytes) << "request " << id;
  }
  void ExpectNoViolations() {
    for (const std::string& v : chip_->violations().Messages())
      if (v.rfind("frame:", 0) != 0) ADD_FAILURE() << v;
  }

  std::unique_ptr<chip::Chip> chip_;
  kernel::pnp::DevNode* node_ = nullptr;
  StationExtension* station_ = nullptr;
  PipeOps ops_{};
  Completions done_;
};

struct TwoPlaneCase {
  const char* name;
  std::vector<ULONG> pieces;  // the first goes with the header, the rest without
};
// Printed by name: the raw bytes hold pointers.
void PrintTo(const TwoPlaneCase& c, std::ostream* os) { *os << c.name; }

class TwoPlaneSliceSettingTest : public BulkOutEdgeTest,
                                 public ::testing::WithParamInterface<TwoPlaneCase> {};

// A slice size set for the two-plane channel smaller than its messages does not cut them: a
// two-plane message has one header before its whole payload and keeps the wire to itself
// until that payload went. Before, each slice repeated the header (which the chip read as
// payload) and, once the first went, the dispatcher waited for headerless pieces only: the
// slices carrying headers were never sent, and with them nothing else on any channel.
TEST_P(TwoPlaneSliceSettingTest, ATwoPlaneMessageGoesWithOneHeaderWhateverItsChannelsSliceSize) {
  ASSERT_NO_FATAL_FAILURE(Start({{u"MaxSliceSizeHS7", 1024}, {u"MaxSliceSizeSS7", 1024}}));
  const TwoPlaneCase& c = GetParam();
  ULONG total = 0;
  for (ULONG p : c.pieces) total += p;
  const auto payload = Pattern(total, 71);
  BusMessageHeader h{};
  h.Type = kTypeTwoPlane;
  h.TotalLength = total;
  h.Address = 0x1000;
  h.TwoPlane.Width = 100;
  h.TwoPlane.Height = 64;
  std::vector<std::vector<uint8_t>> pieces;
  ULONG at = 0;
  for (ULONG p : c.pieces) {
    pieces.emplace_back(payload.begin() + at, payload.begin() + at + p);
    at += p;
  }
  std::vector<ULONG> ids;
  for (size_t i = 0; i < pieces.size(); ++i) ids.push_back(Write(i == 0 ? &h : nullptr, pieces[i]));
  for (size_t i = 0; i < ids.size(); ++i) ExpectSent(ids[i], c.pieces[i]);

  auto planes = chip_->station_bulk_out().Delivered(7);
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(planes[0].payload, payload);
  EXPECT_EQ(planes[0].slices, 1u) << "one header";
  EXPECT_EQ(chip_->station_bulk_out().TwoPlaneBreaks(), 0u);

  // The pipe goes on with the other channels.
  BusMessageHeader a{};
  a.Type = kTypeAudio;
  a.TotalLength = 300;
  a.Slice.SliceLength = 300;
  const auto audio = Pattern(300, 72);
  ExpectSent(Write(&a, audio), 300);
  ExpectNoViolations();
}

INSTANTIATE_TEST_SUITE_P(Messages, TwoPlaneSliceSettingTest,
                         ::testing::Values(TwoPlaneCase{"whole", {9600}},
                                           TwoPlaneCase{"header_and_two_pieces",
                                                        {4096, 4096, 1408}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::station::testing
