/*
 * Connects the display plug-in, loaded once as a module of its own, to a station child's USB
 * device, so a test can push desktop frames through it and check what the chip shows. Make loads
 * the host, widens the chip's ring and returns a Display. Bind wraps the device in a Watched tap,
 * then adds, opens and starts the adapter and sets 800 x 600 on its first view. Present sends
 * scene steps, and CaughtUp compares the chip's shown frame and acks with the desktop. Watched
 * counts interrupt and bulk OUT completions and failed statuses under a lock; Close and Drop take
 * the adapter back out of the host.
 */
#include "tests/system/station_road_display.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/host/display_host.h"
#include "sim/machine/session.h"
#include "tests/fixtures/transfer_tap.h"

namespace vorn::sim {
namespace {

constexpr uint32_t kWidth = 800, kHeight = 600;

// The plug-in as the host loads it, a module of its own (linked in, its driver entry would
// take the station driver's name); it stays loaded for the process, as a host keeps it.
host::DisplayHost* LoadedHost(std::string* error) {
  // The static is initialised only on the first call. A failed load therefore leaves it null for
  // the rest of the process, and later calls return null without retrying or setting the error.
  static host::DisplayHost* loaded = host::DisplayHost::Load(VORN_MARREL_PATH, error).release();
  return loaded;
}

// The child's USB device as the host sees it, counting what came back on the way up.
class Watched : public fixtures::TransferTap {
 public:
  using TransferTap::TransferTap;

  uint64_t interrupt_packets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return interrupt_packets_;
  }
  std::vector<int32_t> failed_interrupt() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failed_interrupt_;
  }
  uint64_t bulk_out_transfers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bulk_out_transfers_;
  }
  std::pair<uint64_t, uint64_t> submitted_and_ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {submitted_, ended_};
  }
  std::vector<int32_t> failed_out() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failed_out_;
  }

 private:
  bool Submitted(const usb::Transfer& t) override {
    // Only the interrupt IN endpoint 0x83 and the bulk OUT endpoint 0x02 are counted as submitted;
    // every other endpoint returns false.
    if (t.endpoint != 0x83 && t.endpoint != 0x02) return false;
    ++submitted_;
    return true;
  }
  void Ended(const usb::Transfer& done) override {
    ++ended_;
    // A failed status is kept only when the transfer carries a system status and that status is a
    // failure.
    if (done.endpoint == 0x02 && done.has_system_status && !NT_SUCCESS(done.system_status))
      failed_out_.push_back(done.system_status);
    // Only successful completions that moved at least one byte are counted. Any endpoint other
    // than 0x83 counts as bulk OUT.
    if (done.status == usb::TransferStatus::kSuccess && done.actual > 0) {
      if (done.endpoint == 0x83)
        ++interrupt_packets_;
      else
        ++bulk_out_transfers_;
    }
    if (done.endpoint == 0x83 && done.has_system_status && !NT_SUCCESS(done.system_status))
      failed_interrupt_.push_back(done.system_status);
  }

  uint64_t interrupt_packets_ = 0, bulk_out_transfers_ = 0;
  uint64_t submitted_ = 0, ended_ = 0;
  std::vector<int32_t> failed_out_;
  std::vector<int32_t> failed_interrupt_;
};

class Display : public RoadDisplay {
 public:
  Display(chip::Chip& chip, host::DisplayHost* host) : chip_(chip), host_(host) {}
  ~Display() override { Drop(); }

  // The tap and the adapter pointer are set under the lock, so Bound, Close and Drop see them
  // together. If a later step fails, adapter_ stays set, so Drop or the destructor still removes
  // the adapter from the host.
  bool Bind(usb::UsbDevice* device, std::string* error) override {
    host::Adapter* adapter;
    {
      std::lock_guard<std::mutex> guard(lock_);
      watched_ = std::make_unique<Watched>(device);
      adapter_ = adapter = &host_->AddAdapter(watched_.get());
    }
    if (!adapter->Open()) return Fail(error, "the plug-in refused the adapter");
    if (!NT_SUCCESS(adapter->Start())) return Fail(error, "Start failed");
    display_ = adapter->HeldDisplay(0);
    if (!display_) return Fail(error, "no view was handed to the host");
    std::vector<TargetMode> modes;
    if (!NT_SUCCESS(adapter->GetModes(display_, &modes))) return Fail(error, "GetModes failed");
    bool offered = false;
    // Every offered mode is scanned; one exact 800 x 600 match is enough.
    for (const TargetMode& m : modes) offered |= m.Width == kWidth && m.Height == kHeight;
    if (!offered) return Fail(error, "800 x 600 is not offered");
    if (!NT_SUCCESS(adapter->SetMode(display_, kWidth, kHeight, 60)))
      return Fail(error, "SetMode failed");
    view_ = static_cast<int>(display_->ViewIndex);
    // The chip's frame view is given the same mode as the plug-in, so Shown reports pictures of
    // matching size.
    chip_.frames().SetMode(view_, kWidth, kHeight);
    whole_ = true;
    return true;
  }
  bool Present(int steps) override {
    for (int i = 0; i < steps; ++i) {
      // The scene steps even when the whole desktop is sent, so the desktop still moves on every
      // step.
      std::vector<HostRect> dirty = scene_.Step();
      // A display the host has just opened is shown the whole desktop first.
      if (whole_) dirty = {HostRect{0, 0, kWidth, kHeight}};
      whole_ = false;
      // Stops at the first failed Present; frames from earlier steps have already been handed to
      // the adapter.
      if (!NT_SUCCESS(adapter_->Present(display_, desktop_.data(), desktop_.pitch(), dirty)))
        return false;
    }
    return true;
  }
  bool CaughtUp() const override {
    // Caught up means all of the following: a frame has been shown, it matches the desktop pixel
    // for pixel, no ack is pending, and every bulk OUT transfer completed on the station's child 0
    // has been acknowledged.
    auto shown = chip_.frames().Shown(view_);
    if (!shown) return false;
    const Difference d = Compare(desktop_, *shown);
    return d.shown && d.pixels == 0 && chip_.frames().PendingAcks() == 0 &&
           chip_.frames().AckedSequences().size() == chip_.station_bulk_out().Completed(0);
  }
  uint64_t InterruptPackets() const override { return watched_->interrupt_packets(); }
  uint64_t BulkOutTransfers() const override { return watched_->bulk_out_transfers(); }
  std::vector<int32_t> FailedInterruptStatuses() const override {
    return watched_->failed_interrupt();
  }
  std::pair<uint64_t, uint64_t> TransfersSubmittedAndEnded() const override {
    return watched_->submitted_and_ended();
  }
  std::vector<int32_t> FailedOutStatuses() const override { return watched_->failed_out(); }
  // The adapter is read under the lock but closed outside it, then dropped. A display never bound,
  // or already dropped, returns STATUS_INVALID_DEVICE_STATE.
  int32_t Close() override {
    host::Adapter* adapter;
    {
      std::lock_guard<std::mutex> guard(lock_);
      adapter = adapter_;
    }
    if (!adapter) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = adapter->Close();
    Drop();
    return status;
  }
  // Clearing the pointer makes a second call do nothing, so the destructor can always call Drop
  // after Close.
  void Drop() override {
    std::lock_guard<std::mutex> guard(lock_);
    if (adapter_) host_->RemoveAdapter(*adapter_);
    adapter_ = nullptr;
  }
  bool Bound() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return adapter_ != nullptr;
  }

 private:
  static bool Fail(std::string* error, const char* what) {
    if (error) *error = what;
    return false;
  }

  chip::Chip& chip_;
  host::DisplayHost* host_;
  mutable std::mutex lock_;
  std::unique_ptr<Watched> watched_;
  host::Adapter* adapter_ = nullptr;
  DisplayInterface* display_ = nullptr;
  int view_ = 0;
  bool whole_ = false;  // the next Present shows the whole desktop
  host::Desktop desktop_{kWidth, kHeight};
  // A fixed seed, so every run draws the same desktop frames.
  host::DesktopScene scene_{desktop_, {.seed = 7}};
};

}  // namespace

std::unique_ptr<RoadDisplay> RoadDisplay::Make(chip::Chip& chip, std::string* error) {
  host::DisplayHost* host = LoadedHost(error);
  if (!host) return nullptr;
  // In 24-bit RGB the plug-in keeps no rectangle ring: all of memory may hold planes.
  chip.frames().SetRing(chip.frames().MemorySize(), chip.frames().MemorySize());
  return std::make_unique<Display>(chip, host);
}

// The chip profile for the same single 800 x 600, 24-bit RGB, USB 3 session the display sets up.
chip::ChipProfile RoadProfile() {
  return SessionProfile({.format = Format::kRgb24,
                         .monitors = 1,
                         .usb3 = true,
                         .width = kWidth,
                         .height = kHeight,
                         .seed = 7});
}

}  // namespace vorn::sim
