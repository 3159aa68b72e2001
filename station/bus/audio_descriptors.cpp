// The audio function module's descriptors: the device and configuration descriptors of a USB
// Audio Class 1.0 device with the child's present streams, and the interface list the child
// selects from.
#include <cstring>
#include <initializer_list>

#include "station/bus/audio_function_internal.h"
#include "station/bus/function_modules.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {
namespace {

// Writes descriptor bytes to |out_| when it is set and only counts them when it is null. This lets
// one writing routine first size a buffer and then fill it, and both passes give the same total.
class ByteWriter {
 public:
  explicit ByteWriter(UCHAR* out) : out_(out) {}
  void Put(std::initializer_list<UCHAR> bytes) {
    for (UCHAR b : bytes) Byte(b);
  }
  // The count advances even in the counting pass, so Size() and every offset taken from it agree
  // between the two passes.
  void Byte(ULONG b) {
    if (out_) out_[n_] = static_cast<UCHAR>(b);
    ++n_;
  }
  // Low byte first, the order of USB descriptor fields: 0x0102 is written as 02 01.
  void Word(ULONG w) {
    Byte(w & 0xFF);
    Byte(w >> 8 & 0xFF);
  }
  // A three-byte sampling frequency, low byte first: 48000 (0x00BB80) is written as 80 BB 00.
  void Rate(ULONG r) {
    Byte(r & 0xFF);
    Byte(r >> 8 & 0xFF);
    Byte(r >> 16 & 0xFF);
  }
  ULONG Size() const { return n_; }
  // Null in the counting pass, so patches made through it are skipped there.
  UCHAR* At(ULONG offset) { return out_ ? out_ + offset : nullptr; }

 private:
  UCHAR* out_;
  ULONG n_ = 0;
};

// Fills in a 16-bit length once the bytes it covers have been written; it does nothing when only
// counting.
void PatchWord(ByteWriter& w, ULONG offset, ULONG value) {
  if (UCHAR* p = w.At(offset)) {
    p[0] = static_cast<UCHAR>(value);
    p[1] = static_cast<UCHAR>(value >> 8);
  }
}

// Writes the whole configuration descriptor set (|out| null: only counts its bytes).
ULONG WriteConfiguration(const AudioChild* a, UCHAR* out) {
  const AudioStream& render = a->Streams[kRenderStream];
  const AudioStream& capture = a->Streams[kCaptureStream];
  const UCHAR streams = static_cast<UCHAR>(render.Present + capture.Present);
  ByteWriter w(out);
  // The configuration descriptor: its total length at bytes 2–3 stays 0 until the end, and its
  // interface count is the control interface plus one per present stream.
  w.Put({0x09, 0x02, 0x00, 0x00, static_cast<UCHAR>(1 + streams), 0x01, 0x03, 0x80, 0x32});
  w.Put({0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});

  // Where the class-specific header starts; its own total length, at offset 5, is patched once
  // every unit after it has been written.
  const ULONG class_start = w.Size();
  // The header is 8 bytes plus one interface number per present stream, e.g. 10 bytes with both
  // streams.
  w.Put({static_cast<UCHAR>(8 + streams), 0x24, 0x01, 0x00, 0x01, 0x00, 0x00, streams});
  // Render's interface number comes before capture's, and only streams that are present are
  // listed.
  for (const AudioStream* s : {&render, &capture})
    if (s->Present) w.Byte(s->InterfaceNumber);
  if (render.Present) {
    const UCHAR ch = render.MaxChannels;
    w.Put({0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, ch});
    w.Word(render.ChannelConfig);
    w.Put({0x00, 0x00});
    w.Put({0x09, 0x24, 0x03, 0x06, 0x01, 0x03, 0x00, 0x09, 0x00});
    // The feature unit is 7 fixed bytes, one control byte per channel and a closing string index.
    // With 2 channels that is 10 bytes. Its master control is mute and each channel has volume,
    // which matches the mute requests on channel 0 and the volume requests on channels 1 to n.
    w.Put({static_cast<UCHAR>(ch + 8), 0x24, 0x06, kRenderFeatureUnit, 0x01, 0x01, 0x01});
    for (ULONG c = 0; c < ch; ++c) w.Byte(0x02);
    w.Byte(0x00);
  }
  if (capture.Present) {
    const UCHAR ch = capture.MaxChannels;
    w.Put({0x0C, 0x24, 0x02, 0x02, 0x01, 0x02, 0x00, ch});
    w.Word(capture.ChannelConfig);
    w.Put({0x00, 0x00});
    w.Put({0x09, 0x24, 0x03, 0x07, 0x01, 0x01, 0x00, 0x08, 0x00});
    w.Put({0x07, 0x24, 0x05, 0x08, 0x01, kCaptureFeatureUnit, 0x00});
    w.Put({static_cast<UCHAR>(ch + 8), 0x24, 0x06, kCaptureFeatureUnit, 0x02, 0x01, 0x01});
    for (ULONG c = 0; c < ch; ++c) w.Byte(0x02);
    w.Byte(0x00);
  }
  PatchWord(w, class_start + 5, w.Size() - class_start);

  for (ULONG i = 0; i < kAudioStreamCount; ++i) {
    const AudioStream& s = a->Streams[i];
    if (!s.Present) continue;
    const UCHAR n = s.InterfaceNumber;
    const bool is_render = i == kRenderStream;
    // Alternate 0 has no endpoint and alternate 1 has one. These match the idle and streaming
    // records that BuildAudioDescriptors makes for each stream.
    w.Put({0x09, 0x04, n, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
    w.Put({0x09, 0x04, n, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
    w.Put({0x07, 0x24, 0x01, static_cast<UCHAR>(is_render ? 1 : 7), 0x01, 0x01, 0x00});
    // The length grows by 3 bytes per rate: with 2 rates it is 14.
    w.Put({static_cast<UCHAR>(8 + 3 * s.RateCount), 0x24, 0x02, 0x01, s.MaxChannels,
           static_cast<UCHAR>(s.MaxBits / 8), s.MaxBits, static_cast<UCHAR>(s.RateCount)});
    for (ULONG r = 0; r < s.RateCount; ++r) w.Rate(s.Rates[r]);
    // Both endpoints are isochronous; render is declared synchronous and capture asynchronous.
    if (is_render)
      w.Put({0x09, 0x05, kRenderEndpoint, 0x0D, 0xC8, 0x00, 0x01, 0x00, 0x00});
    else
      w.Put({0x09, 0x05, kCaptureEndpoint, 0x05, 0xC8, 0x00, 0x01, 0x00, 0x00});
    w.Put({0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});
  }
  // Written last, once every byte has been counted.
  PatchWord(w, 2, w.Size());
  return w.Size();
}

// |bytes| can exceed the fixed header, so there is room for the pipe record of a streaming
// interface. The record starts with no pipes, and null is returned when allocation fails.
USBD_INTERFACE_INFORMATION* NewInterfaceInfo(USHORT bytes, UCHAR number, UCHAR alternate,
                                             UCHAR subclass) {
  auto* info =
      static_cast<USBD_INTERFACE_INFORMATION*>(AllocatePool(NonPagedPoolNx, bytes, kTagAudioChild));
  if (!info) return nullptr;
  info->Length = bytes;
  info->InterfaceNumber = number;
  info->AlternateSetting = alternate;
  info->Class = 0x01;
  info->SubClass = subclass;
  info->Protocol = 0;
  // The record's own address serves as its handle.
  info->InterfaceHandle = info;
  info->NumberOfPipes = 0;
  return info;
}

}  // namespace

NTSTATUS BuildAudioDescriptors(AudioChild* a, const ModuleCreateInfo* info) {
  const UCHAR device[18] = {0x12,
                            0x01,
                            0x10,
                            0x01,
                            0x01,
                            0x00,
                            0x00,
                            0x40,
                            static_cast<UCHAR>(info->VendorId),
                            static_cast<UCHAR>(info->VendorId >> 8),
                            static_cast<UCHAR>(info->ProductId),
                            static_cast<UCHAR>(info->ProductId >> 8),
                            0x01,
                            0x00,
                            0x01,
                            0x02,
                            0x00,
                            0x01};
  std::memcpy(a->DeviceDescriptor, device, sizeof device);

  // The same writer runs twice, first to measure and then to fill, so the allocation matches
  // exactly what is written.
  const ULONG total = WriteConfiguration(a, nullptr);
  // Both the descriptor's total-length field and ConfigTotalLength are 16 bits wide.
  if (total > 0xFFFF) return STATUS_INSUFFICIENT_RESOURCES;
  a->ConfigDescriptor = static_cast<UCHAR*>(AllocatePool(NonPagedPoolNx, total, kTagAudioChild));
  if (!a->ConfigDescriptor) return STATUS_INSUFFICIENT_RESOURCES;
  WriteConfiguration(a, a->ConfigDescriptor);
  a->ConfigTotalLength = static_cast<USHORT>(total);

  const UCHAR streams = static_cast<UCHAR>(a->Streams[0].Present + a->Streams[1].Present);
  a->InterfaceCount = static_cast<UCHAR>(1 + streams);
  // One control record plus an idle and a streaming record per stream: two streams give 5 records
  // and 3 interfaces.
  const UCHAR records = static_cast<UCHAR>(1 + 2 * streams);
  a->InterfaceList = static_cast<USBD_INTERFACE_INFORMATION**>(
      AllocatePool(NonPagedPoolNx, records * sizeof(USBD_INTERFACE_INFORMATION*), kTagAudioChild));
  if (!a->InterfaceList) return STATUS_INSUFFICIENT_RESOURCES;
  // Counted as they are made, so AudioDestroy frees exactly those that exist.
  USBD_INTERFACE_INFORMATION* control = NewInterfaceInfo(kAudioInterfaceInfoBytes, 0, 0, 0x01);
  if (!control) return STATUS_INSUFFICIENT_RESOURCES;
  a->InterfaceList[a->InterfaceInfoCount++] = control;
  for (ULONG i = 0; i < kAudioStreamCount; ++i) {
    const AudioStream& s = a->Streams[i];
    if (!s.Present) continue;
    USBD_INTERFACE_INFORMATION* idle =
        NewInterfaceInfo(kAudioInterfaceInfoBytes, s.InterfaceNumber, 0, 0x02);
    if (!idle) return STATUS_INSUFFICIENT_RESOURCES;
    a->InterfaceList[a->InterfaceInfoCount++] = idle;
    USBD_INTERFACE_INFORMATION* streaming =
        NewInterfaceInfo(kAudioStreamingInfoBytes, s.InterfaceNumber, 1, 0x02);
    if (!streaming) return STATUS_INSUFFICIENT_RESOURCES;
    a->InterfaceList[a->InterfaceInfoCount++] = streaming;
    // Set only after the record is in the list, so a failure above still leaves it counted for
    // freeing.
    streaming->NumberOfPipes = 1;
    USBD_PIPE_INFORMATION& pipe = streaming->Pipes[0];
    pipe.MaximumPacketSize = kAudioPacketBytes;
    pipe.EndpointAddress = i == kRenderStream ? kRenderEndpoint : kCaptureEndpoint;
    pipe.Interval = 1;
    pipe.PipeType = UsbdPipeTypeIsochronous;
    // As with the interface handle, the pipe record's own address is its handle.
    pipe.PipeHandle = &pipe;
    pipe.MaximumTransferSize = 0x400000;
    pipe.PipeFlags = 0;
  }
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
