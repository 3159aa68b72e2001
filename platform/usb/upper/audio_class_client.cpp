// The audio class client: bus interface, descriptors, streams and feature units of an audio child.
#include "platform/usb/upper/audio_class_client.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/kernel/sync.h"
#include "platform/usb/upper/upper_driver.h"

namespace vorn::usb {
namespace {

// Descriptor types, audio class request codes and control selectors from the USB and USB audio
// specifications. GET_CUR carries the IN bit 0x80, which UnitRequest uses to set the direction.
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kEndpointType = 0x05;
constexpr UCHAR kInterfaceType = 0x04;
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kMuteControl = 1;
constexpr UCHAR kVolumeControl = 2;

// Asks the lower stack, synchronously, for version 1 of the USBDI bus interface. If the IRP
// returns pending, the call waits on the event, and the result is then read from the
// IO_STATUS_BLOCK.
NTSTATUS QueryBusInterface(DEVICE_OBJECT* lower, USB_BUS_INTERFACE_USBDI_V1* out) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io_status{};
  IRP* irp =
      IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &done, &io_status);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // A PnP IRP must start as STATUS_NOT_SUPPORTED, so a stack that passes it along untouched
  // reports failure.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IO_STACK_LOCATION* st = IoGetNextIrpStackLocation(irp);
  st->MinorFunction = IRP_MN_QUERY_INTERFACE;
  st->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  st->Parameters.QueryInterface.Size = sizeof *out;
  st->Parameters.QueryInterface.Version = 1;
  st->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(out);
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return io_status.Status;
}

// The descriptors of a configuration set, one at a time; stops at a length that would run
// past the end or does not move on.
template <typename Visit>
void WalkDescriptors(const std::vector<uint8_t>& bytes, Visit visit) {
  // The guard ensures the length and type bytes exist. A length below 2 would make no progress, so
  // it ends the walk, as does a length that runs past the end. Example: a 9-byte configuration
  // header moves at from 0 to 9.
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const uint8_t length = bytes[at];
    if (length < 2 || at + length > bytes.size()) return;
    visit(&bytes[at], length);
    at += length;
  }
}

}  // namespace

AudioClassDevice::AudioClassDevice(DEVICE_OBJECT* lower) : lower_(lower) {}

// The interface taken by QueryBusInterface is dereferenced once, and only if that query succeeded.
AudioClassDevice::~AudioClassDevice() {
  if (have_bus_ && bus_.InterfaceDereference) bus_.InterfaceDereference(bus_.BusContext);
}

// Sends one URB down and blocks until it completes, so it must run below DISPATCH_LEVEL. It
// returns the IRP's final status; the URB keeps its own USBD status for the caller to read.
NTSTATUS AudioClassDevice::Submit(URB* urb) const {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower_, nullptr, 0,
                                           nullptr, 0, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  if (IoCallDriver(lower_, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

// out is resized to length and zero-filled even if the device returns fewer bytes. 0x0409 is the
// US English language ID.
NTSTATUS AudioClassDevice::ReadDescriptor(uint8_t type, uint8_t index, std::vector<uint8_t>* out,
                                          uint32_t length) {
  out->assign(length, 0);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, 0x0409,
                               out->data(), nullptr, length, nullptr);
  return Submit(&urb);
}

// The order matters: bus interface, the 18-byte device descriptor, the 9-byte configuration header
// to learn wTotalLength, the whole configuration, then parsing and selection. For example, header
// bytes 2..3 of 6D 00 give a total of 109.
NTSTATUS AudioClassDevice::Configure() {
  have_bus_ = NT_SUCCESS(QueryBusInterface(lower_, &bus_));
  if (!have_bus_) return STATUS_NOT_SUPPORTED;
  NTSTATUS status = ReadDescriptor(1, 0, &device_, 18);
  if (!NT_SUCCESS(status)) return status;
  std::vector<uint8_t> head;
  status = ReadDescriptor(2, 0, &head, 9);
  if (!NT_SUCCESS(status)) return status;
  const uint32_t total = static_cast<uint32_t>(head[2] | head[3] << 8);
  // A total below 9 cannot hold even the configuration header.
  if (total < 9) return STATUS_DEVICE_DATA_ERROR;
  status = ReadDescriptor(2, 0, &config_, total);
  if (!NT_SUCCESS(status)) return status;
  Parse();
  return SelectConfiguration();
}

// Makes one pass over the configuration. Each interface descriptor resets the context. A streaming
// interface (class 1, subclass 2) at alternate 1 opens a Stream that gathers the general, format
// and endpoint descriptors that follow it. Feature unit descriptors inside control interfaces
// (subclass 1) become FeatureUnits. streams_ grows only at interface descriptors, which also reset
// stream.
void AudioClassDevice::Parse() {
  streams_.clear();
  units_.clear();
  int interface_number = -1, alternate = -1, subclass = -1;
  Stream* stream = nullptr;
  WalkDescriptors(config_, [&](const uint8_t* d, uint8_t length) {
    const uint8_t type = d[1];
    if (type == kInterfaceType && length >= 9) {
      interface_number = d[2];
      alternate = d[3];
      subclass = d[6];
      stream = nullptr;
      if (d[5] == 0x01 && subclass == 0x02 && alternate == 1) {
        streams_.push_back(Stream{});
        stream = &streams_.back();
        stream->interface_number = d[2];
      }
      return;
    }
    if (type == kCsInterface && length >= 3 && subclass == 0x01 && d[2] == 0x06 && length >= 7) {
      FeatureUnit unit;
      unit.id = d[3];
      unit.source = d[4];
      // A control size of 0 is treated as 1. The 7 fixed bytes are subtracted and the rest divided
      // into control entries, one for the master and one per channel. Example: length 13 with size
      // 2 gives 3 entries, so 2 channels.
      const uint8_t control_size = d[5] ? d[5] : 1;
      const int controls = (length - 7) / control_size;
      unit.channels = static_cast<uint8_t>(std::max(controls - 1, 0));
      units_.push_back(unit);
      return;
    }
    if (!stream) return;
    if (type == kCsInterface && length >= 4 && d[2] == 0x01) {
      stream->terminal_link = d[3];
    } else if (type == kCsInterface && length >= 8 && d[2] == 0x02) {
      stream->channels = d[4];
      stream->subframe_bytes = d[5];
      stream->bits = d[6];
      const uint8_t n = d[7];
      // Each discrete sample rate is 3 little-endian bytes starting at offset 8, bounded by the
      // descriptor's own length. For example, 80 BB 00 is 48000.
      for (uint8_t r = 0; r < n && 8u + 3u * r + 3u <= length; ++r) {
        const uint8_t* p = d + 8 + 3 * r;
        stream->rates.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16);
      }
    } else if (type == kEndpointType && length >= 7) {
      // The stream's endpoint is d[2], bEndpointAddress. If the alternate has several endpoint
      // descriptors, the last one wins.
      stream->endpoint = d[2];
    }
  });
}

// Selects the configuration with alternate setting 0 of every interface. The list ends with a null
// entry, as USBD_CreateConfigurationRequestEx requires, and its descriptor pointers point into
// config_. The request is freed after submission, and the handle is kept for SELECT_INTERFACE.
NTSTATUS AudioClassDevice::SelectConfiguration() {
  auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config_.data());
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  WalkDescriptors(config_, [&](const uint8_t* d, uint8_t length) {
    if (d[1] == kInterfaceType && length >= 9 && d[3] == 0)
      list.push_back(
          {reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(const_cast<uint8_t*>(d)), nullptr});
  });
  if (list.empty()) return STATUS_DEVICE_DATA_ERROR;
  list.push_back({nullptr, nullptr});
  URB* urb = USBD_CreateConfigurationRequestEx(config, list.data());
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = Submit(urb);
  if (NT_SUCCESS(status)) configuration_handle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(urb);
  return status;
}

// Returns the first stream with a matching endpoint, or null if there is none.
const AudioClassDevice::Stream* AudioClassDevice::StreamOf(uint8_t endpoint) const {
  for (const Stream& s : streams_)
    if (s.endpoint == endpoint) return &s;
  return nullptr;
}

NTSTATUS AudioClassDevice::QueryBusTime(ULONG* frame) const {
  if (!have_bus_ || !bus_.QueryBusTime) return STATUS_NOT_SUPPORTED;
  return bus_.QueryBusTime(bus_.BusContext, frame);
}

// Reads string descriptor index in US English into a 255-byte buffer. bLength bounds the text, as
// does the byte count actually returned. UTF-16LE characters are read from byte 2 until the first
// zero character. Example: bLength 10 gives up to 4 characters.
NTSTATUS AudioClassDevice::GetString(uint8_t index, std::u16string* text, USBD_STATUS* usbd) {
  std::vector<uint8_t> bytes(255, 0);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 3, index, 0x0409,
                               bytes.data(), nullptr, static_cast<ULONG>(bytes.size()), nullptr);
  NTSTATUS status = Submit(&urb);
  if (usbd) *usbd = urb.UrbHeader.Status;
  text->clear();
  if (!NT_SUCCESS(status)) return status;
  const size_t length =
      std::min<size_t>(bytes[0], urb.UrbControlDescriptorRequest.TransferBufferLength);
  for (size_t i = 2; i + 1 < length; i += 2) {
    char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    text->push_back(c);
  }
  return status;
}

// Looks up the alternate's endpoint count in config_ to size a single interface record, which
// always has room for at least one pipe. It builds SELECT_INTERFACE by hand. On success, each
// Stream of the interface gets the first pipe for alternate 1 and no pipe for any other alternate.
NTSTATUS AudioClassDevice::SelectAlternate(uint8_t interface_number, uint8_t alternate,
                                           USBD_STATUS* usbd) {
  ULONG pipes = 0;
  WalkDescriptors(config_, [&](const uint8_t* d, uint8_t length) {
    if (d[1] == kInterfaceType && length >= 9 && d[2] == interface_number && d[3] == alternate)
      pipes = d[4];
  });
  const size_t info_bytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                            std::max<ULONG>(pipes, 1) * sizeof(USBD_PIPE_INFORMATION);
  std::vector<uint8_t> block(offsetof(_URB_SELECT_INTERFACE, Interface) + info_bytes, 0);
  auto* urb = reinterpret_cast<URB*>(block.data());
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = static_cast<USHORT>(block.size());
  urb->UrbSelectInterface.ConfigurationHandle = configuration_handle_;
  USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
  info.Length = static_cast<USHORT>(info_bytes);
  info.InterfaceNumber = interface_number;
  info.AlternateSetting = alternate;
  NTSTATUS status = Submit(urb);
  if (usbd) *usbd = urb->UrbHeader.Status;
  if (NT_SUCCESS(status)) {
    for (Stream& s : streams_)
      if (s.interface_number == interface_number)
        s.pipe = alternate == 1 && info.NumberOfPipes > 0 ? info.Pipes[0].PipeHandle : nullptr;
  }
  return status;
}

// Every class request goes through the vendor/class URB builder, where function selects the
// recipient. transferred receives the byte count the bus wrote back into the URB.
NTSTATUS AudioClassDevice::ClassRequest(USHORT function, uint8_t request, uint16_t value,
                                        uint16_t index, void* data, uint32_t length, bool in,
                                        uint32_t* transferred, USBD_STATUS* usbd) {
  URB urb{};
  UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index, data,
                        nullptr, length, nullptr);
  NTSTATUS status = Submit(&urb);
  if (usbd) *usbd = urb.UrbHeader.Status;
  if (transferred) *transferred = urb.UrbControlVendorClassRequest.TransferBufferLength;
  return status;
}

// wValue 0x0100 puts control selector 1 in its high byte. The rate is sent as 3 little-endian
// bytes; for example, 44100 is 44 AC 00.
NTSTATUS AudioClassDevice::SetSampleRate(uint8_t endpoint, uint32_t rate, USBD_STATUS* usbd) {
  uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                      static_cast<uint8_t>(rate >> 16)};
  return ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, kSetCur, 0x0100, endpoint, bytes, 3, false,
                      nullptr, usbd);
}

NTSTATUS AudioClassDevice::GetSampleRate(uint8_t endpoint, uint32_t* rate, USBD_STATUS* usbd) {
  uint8_t bytes[3] = {};
  NTSTATUS status = ClassRequest(URB_FUNCTION_CLASS_ENDPOINT, kGetCur, 0x0100, endpoint, bytes, 3,
                                 true, nullptr, usbd);
  *rate = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16;
  return status;
}

// wValue holds the control selector high and the channel low; wIndex holds the unit id high and
// interface 0 low. The direction comes from the request's top bit. Example: volume on channel 1
// gives wValue 0x0201.
NTSTATUS AudioClassDevice::UnitRequest(uint8_t request, uint8_t unit, uint8_t control,
                                       uint8_t channel, void* data, uint32_t length,
                                       uint32_t* transferred, USBD_STATUS* usbd) {
  return ClassRequest(
      URB_FUNCTION_CLASS_INTERFACE, request, static_cast<uint16_t>(control << 8 | channel),
      static_cast<uint16_t>(unit << 8), data, length, (request & 0x80) != 0, transferred, usbd);
}

NTSTATUS AudioClassDevice::SetVolume(uint8_t unit, uint8_t channel, int16_t volume,
                                     USBD_STATUS* usbd) {
  uint8_t bytes[2];
  // The signed 16-bit volume is sent as its raw two bytes.
  std::memcpy(bytes, &volume, 2);
  return UnitRequest(kSetCur, unit, kVolumeControl, channel, bytes, 2, nullptr, usbd);
}

// request lets the caller pick which GET request to send for the volume control.
NTSTATUS AudioClassDevice::GetVolume(uint8_t unit, uint8_t channel, uint8_t request,
                                     int16_t* volume, USBD_STATUS* usbd) {
  uint8_t bytes[2] = {};
  NTSTATUS status = UnitRequest(request, unit, kVolumeControl, channel, bytes, 2, nullptr, usbd);
  std::memcpy(volume, bytes, 2);
  return status;
}

NTSTATUS AudioClassDevice::SetMute(uint8_t unit, bool mute, USBD_STATUS* usbd) {
  uint8_t byte = mute ? 1 : 0;
  // Mute is always addressed to channel 0.
  return UnitRequest(kSetCur, unit, kMuteControl, 0, &byte, 1, nullptr, usbd);
}

NTSTATUS AudioClassDevice::GetMute(uint8_t unit, bool* mute, USBD_STATUS* usbd) {
  uint8_t byte = 0;
  NTSTATUS status = UnitRequest(kGetCur, unit, kMuteControl, 0, &byte, 1, nullptr, usbd);
  *mute = byte != 0;
  return status;
}

// ---------------------------------------------------------------------------------------
// The driver.

namespace {

// Device extension of each client filter. device stays null until a start has configured it
// successfully.
struct ClientExtension {
  AudioClassDriver* owner;
  DEVICE_OBJECT* lower;
  AudioClassDevice* device;
};

// Maps each loaded driver object to its AudioClassDriver, because AddDevice receives only the
// DRIVER_OBJECT.
std::mutex g_drivers_lock;
std::map<DRIVER_OBJECT*, AudioClassDriver*>& Drivers() {
  static std::map<DRIVER_OBJECT*, AudioClassDriver*> drivers;
  return drivers;
}

// Only START_DEVICE is handled here; every other minor code is forwarded. After the lower start
// succeeds, the device is configured once. On failure it is deleted and the start IRP completes
// with that error.
NTSTATUS ClientPnp(DEVICE_OBJECT* fdo, IRP* irp) {
  auto* ext = static_cast<ClientExtension*>(fdo->DeviceExtension);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor != IRP_MN_START_DEVICE) return upper::ForwardPnp<ClientExtension>(fdo, irp, minor);
  // The child starts first; the client configures it only once it runs.
  NTSTATUS status = upper::StartLower(ext->lower, irp);
  if (NT_SUCCESS(status) && !ext->device) {
    auto* device = new AudioClassDevice(ext->lower);
    status = device->Configure();
    if (NT_SUCCESS(status)) {
      ext->device = device;
      ext->owner->Arrived(device);
    } else {
      delete device;
    }
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS ClientAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  AudioClassDriver* owner = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_drivers_lock);
    auto it = Drivers().find(driver);
    if (it != Drivers().end()) owner = it->second;
  }
  // owner is null when the driver object is not in the map.
  return upper::AddUpperDevice<ClientExtension>(driver, pdo, owner);
}

NTSTATUS ClientEntry(DRIVER_OBJECT* driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = ClientPnp;
  driver->MajorFunction[IRP_MJ_POWER] = upper::PassPower<ClientExtension>;
  driver->DriverExtension->AddDevice = ClientAddDevice;
  driver->DriverUnload = [](DRIVER_OBJECT*) {};
  return STATUS_SUCCESS;
}

}  // namespace

// Loads a driver instance with ClientEntry and enters it in Drivers() before registering for the
// compatible ID. An AddDevice that comes from that registration therefore finds its owner. If
// loading fails the object does nothing, and neither does its destructor.
AudioClassDriver::AudioClassDriver(WStringView name, Notify arrived, Notify leaving)
    : arrived_(std::move(arrived)), leaving_(std::move(leaving)) {
  driver_ = kernel::LoadDriver(name, ClientEntry);
  if (!driver_) return;
  {
    std::lock_guard<std::mutex> guard(g_drivers_lock);
    Drivers()[driver_] = this;
  }
  kernel::pnp::RegisterDriver(kAudioClassCompatibleId, driver_);
}

// Undoes the constructor in reverse: PnP registration first, then the driver, then the map entry.
AudioClassDriver::~AudioClassDriver() {
  if (!driver_) return;
  kernel::pnp::UnregisterDriver(driver_);
  kernel::UnloadDriver(driver_);
  std::lock_guard<std::mutex> guard(g_drivers_lock);
  Drivers().erase(driver_);
}

}  // namespace vorn::usb
