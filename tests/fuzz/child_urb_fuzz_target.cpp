#include "tests/fuzz/child_urb_fuzz_target.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/kernel/usb.h"
#include "tests/fuzz/station_fuzz_machine.h"

namespace vorn::fuzz {
namespace {

constexpr size_t kMaxBlock = 2048;
constexpr size_t kMaxBuffer = 65536;
constexpr size_t kHeaderBytes = sizeof(_URB_HEADER);
constexpr size_t kRecordHead = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr size_t kPipeBytes = sizeof(USBD_PIPE_INFORMATION);

template <class T>
T Load(const std::vector<UCHAR>& b, size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void Store(std::vector<UCHAR>& b, size_t at, T v) {
  if (at + sizeof v <= b.size()) std::memcpy(b.data() + at, &v, sizeof v);
}

// A handle the input names: null, or one of those the child gave out.
PVOID PickHandle(StationFuzzMachine& m, FuzzChild child, uint8_t choice) {
  const std::vector<PVOID>& known = m.Handles(child);
  if (choice == 0 || known.empty()) return nullptr;
  return known[(choice - 1u) % known.size()];
}

// The interface records from |at| to the block's end, each |Length| long: their handles are
// chosen by the input, and those the child writes are kept afterwards.
void FixRecords(StationFuzzMachine& m, FuzzChild child, std::vector<UCHAR>& block, size_t at,
                FuzzReader& in) {
  while (at + kRecordHead <= block.size()) {
    const USHORT length = Load<USHORT>(block, at);
    Store<PVOID>(block, at + offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle),
                 PickHandle(m, child, in.Byte()));
    for (size_t p = at + kRecordHead;
         p + kPipeBytes <= block.size() && p + kPipeBytes <= at + length; p += kPipeBytes)
      Store<PVOID>(block, p + offsetof(USBD_PIPE_INFORMATION, PipeHandle),
                   PickHandle(m, child, in.Byte()));
    if (length < kRecordHead) break;
    at += length;
  }
}

void KeepRecordHandles(StationFuzzMachine& m, FuzzChild child, const std::vector<UCHAR>& block,
                       size_t at) {
  while (at + kRecordHead <= block.size()) {
    const USHORT length = Load<USHORT>(block, at);
    m.AddHandle(child,
                Load<PVOID>(block, at + offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle)));
    const ULONG pipes =
        Load<ULONG>(block, at + offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes));
    for (size_t i = 0; i < pipes; ++i) {
      const size_t p = at + kRecordHead + i * kPipeBytes;
      if (p + kPipeBytes > block.size() || p + kPipeBytes > at + length) break;
      m.AddHandle(child, Load<PVOID>(block, p + offsetof(USBD_PIPE_INFORMATION, PipeHandle)));
    }
    if (length < kRecordHead) break;
    at += length;
  }
}

NTSTATUS SubmitUrb(StationFuzzMachine& m, FuzzChild child, FuzzReader& in) {
  // The block as the input writes it, at least a header long and never shorter than the
  // length its header claims (a caller's URB is as long as it says).
  std::vector<UCHAR> block(kHeaderBytes + in.U16() % (kMaxBlock - kHeaderBytes + 1));
  in.Fill(block.data(), block.size());
  const USHORT claimed = Load<USHORT>(block, 0);
  if (claimed > block.size()) block.resize(claimed, 0);
  Store<PVOID>(block, offsetof(_URB_HEADER, UsbdDeviceHandle), nullptr);
  const USHORT function = Load<USHORT>(block, offsetof(_URB_HEADER, Function));

  std::vector<UCHAR> config;  // the configuration descriptor a SELECT_CONFIGURATION names
  std::vector<UCHAR> buffer;  // a transfer's buffer
  size_t records = 0;         // where interface records start, 0 for none
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      const size_t n = in.Byte();
      if (n) {
        config.resize(n);
        in.Fill(config.data(), n);
        // A whole descriptor at least, and as long as its own wTotalLength says, as one read
        // from a device is.
        if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
          config.resize(sizeof(USB_CONFIGURATION_DESCRIPTOR), 0);
        const USHORT total = Load<USHORT>(config, 2);
        if (total > config.size()) config.resize(total, 0);
      }
      Store<PVOID>(block, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor),
                   config.empty() ? nullptr : config.data());
      Store<PVOID>(block, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle),
                   PickHandle(m, child, in.Byte()));
      records = offsetof(_URB_SELECT_CONFIGURATION, Interface);
      break;
    }
    case URB_FUNCTION_SELECT_INTERFACE:
      Store<PVOID>(block, offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle),
                   PickHandle(m, child, in.Byte()));
      records = offsetof(_URB_SELECT_INTERFACE, Interface);
      break;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      Store<PVOID>(block, offsetof(_URB_PIPE_REQUEST, PipeHandle), PickHandle(m, child, in.Byte()));
      break;
    default: {
      // Transfer-shaped (and every other function): the pipe handle (or the reserved pointer
      // in its place), the buffer of the length the URB names, no MDL, no link.
      using T = _URB_BULK_OR_INTERRUPT_TRANSFER;
      Store<PVOID>(block, offsetof(T, PipeHandle), PickHandle(m, child, in.Byte()));
      ULONG length = Load<ULONG>(block, offsetof(T, TransferBufferLength));
      length = static_cast<ULONG>(std::min<size_t>(length, kMaxBuffer));
      Store<ULONG>(block, offsetof(T, TransferBufferLength), length);
      const bool with_buffer = in.Byte() != 0;
      if (with_buffer && length) {
        buffer.resize(length);
        in.Fill(buffer.data(), std::min<size_t>(length, in.Left()));
      }
      Store<PVOID>(block, offsetof(T, TransferBuffer), buffer.empty() ? nullptr : buffer.data());
      Store<PVOID>(block, offsetof(T, TransferBufferMDL), nullptr);
      Store<PVOID>(block, offsetof(T, UrbLink), nullptr);
      if (block.size() >= sizeof(T))
        std::memset(block.data() + offsetof(T, hca), 0, sizeof(_URB_HCD_AREA));
      else if (block.size() > offsetof(T, hca))
        std::memset(block.data() + offsetof(T, hca), 0, block.size() - offsetof(T, hca));
      break;
    }
  }
  if (records) FixRecords(m, child, block, records, in);
  const NTSTATUS status =
      m.Internal(child, IOCTL_INTERNAL_USB_SUBMIT_URB, reinterpret_cast<URB*>(block.data()));
  if (records && NT_SUCCESS(status)) {
    if (function == URB_FUNCTION_SELECT_CONFIGURATION)
      m.AddHandle(child,
                  Load<PVOID>(block, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle)));
    KeepRecordHandles(m, child, block, records);
  }
  return status;
}

}  // namespace

int RunChildUrbInput(const uint8_t* data, size_t size) {
  StationFuzzMachine& m = StationFuzzMachine::Get();
  FuzzReader in(data, size);
  const auto child = static_cast<FuzzChild>(in.Byte() % kFuzzChildren);
  if (!m.Child(child)) return 0;
  const uint8_t kind = in.Byte();
  if (kind < 0xF0) {
    SubmitUrb(m, child, in);
  } else {
    // Another internal control code, with an argument of room enough for any of them.
    static const ULONG kCodes[] = {IOCTL_INTERNAL_USB_RESET_PORT,
                                   IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                   IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS};
    const ULONG code = kind < 0xF3 ? kCodes[kind - 0xF0] : in.U32();
    alignas(8) UCHAR argument[64] = {};
    m.Internal(child, code, (in.Byte() & 1) ? argument : nullptr);
  }
  m.CheckKernel("a child's request");
  return 0;
}

}  // namespace vorn::fuzz
