// The one station the station fuzz targets share in a process: the station driver on the chip
// model with its display, audio and microphone children started under a pass-through upper
// driver, its main control interface open twice (a plain handle and a display session), and
// the way an upper driver and an application reach it: internal device-control requests to a
// child and device-control requests on a handle, each given a bounded time to end on its own
// and then cancelled. A request that does not end once cancelled, a kernel rule broken, or a
// reply that claims more than the caller's buffer holds aborts the process: each is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/wdm.h"
#include "sim/chip/chip.h"

namespace vorn::fuzz {

enum class FuzzChild { kDisplay = 0, kAudio = 1, kMicrophone = 2 };
constexpr int kFuzzChildren = 3;

class StationFuzzMachine {
 public:
  // The process's machine, started on first use; aborts when it cannot start.
  static StationFuzzMachine& Get();
  // Takes the machine apart and returns what the station left behind (empty when nothing),
  // with the kernel rules it broke. Once per process; Get must not be called afterwards.
  static std::vector<std::string> Shutdown();

  FILE_OBJECT* Handle(bool display_session) const;
  // The child's device object, null when it did not start.
  DEVICE_OBJECT* Child(FuzzChild child) const;
  // Pipe, interface and configuration handles the child gave out in its answers so far,
  // which a fuzz input may name in its requests.
  const std::vector<PVOID>& Handles(FuzzChild child) const;
  void AddHandle(FuzzChild child, PVOID handle);

  // An internal device-control request with |argument| to the child; its final status.
  NTSTATUS Internal(FuzzChild child, ULONG code, PVOID argument);
  // A device-control request on |file|; its final status, and the Information in |information|.
  NTSTATUS Control(FILE_OBJECT* file, ULONG code, const void* input, ULONG input_length,
                   void* output, ULONG output_length, ULONG_PTR* information);

  // Aborts with |what| when the kernel reported a broken rule since the last check.
  void CheckKernel(const char* what);

  chip::Chip& Adapter();

  struct Impl;
  explicit StationFuzzMachine(Impl* impl) : impl_(impl) {}

 private:
  Impl* impl_;
};

// Reads the fuzz input front to back; past its end every value is 0.
class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // |n| bytes into |out| (zeros past the end).
  void Fill(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) p[i] = Byte();
  }
  size_t Left() const { return at_ < size_ ? size_ - at_ : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace vorn::fuzz
