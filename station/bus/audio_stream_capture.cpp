// Capture: the chip's captured audio arrives on the bulk-IN pipe in pieces that the read
// handler writes into the capture ring, one preload ahead of the reader; each isochronous IN
// URB gets its packet lengths and start frame when it arrives and takes its bytes out of the
// ring when that frame is due. The ring's offsets are shared by the read handler and the
// pump, so both sides work under the stream lock.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "station/bus/audio_stream_internal.h"
#include "station/bus/audio_stream_ring.h"
#include "station/device/station_extension.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {

NTSTATUS AudioCaptureIsoIn(AudioChild* a, AudioStream* s, IRP* irp, URB* urb, bool* pending,
                           PVOID buffer) {
  auto& u = urb->UrbIsochronousTransfer;
  if (!s->Present || s->AlternateSetting == 0) {
    SetUrbStatus(urb, USBD_STATUS_ISOCH_REQUEST_FAILED);
    return STATUS_UNSUCCESSFUL;
  }
  // The packet descriptors are the caller's: they must lie inside its URB and describe its
  // buffer before anything is copied by them.
  const ULONG packets = u.NumberOfPackets;
  const size_t needed = offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                        size_t{packets} * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  if (!s->Ring || !buffer || urb->UrbHeader.Length < needed ||
      !CapturePacketsValid(u.IsoPacket, packets, u.TransferBufferLength)) {
    SetUrbStatus(urb, USBD_STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  // The record that holds the URB is taken before the stream's timing counts the URB: one
  // refused for want of it takes none of the stream's frames.
  AudioRequest* held = TakeAudioRequest(a, kAudioCaptureUrb);
  if (!held) {
    SetUrbStatus(urb, USBD_STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG now = AudioNow(a);
  KIRQL irql;
  KeAcquireSpinLock(&s->Lock, &irql);
  const bool fresh = s->StartFrame == 0 && s->AcceptedBytes == 0 && s->AcceptedMs == 0;
  if (fresh || now > s->ExpectedFrame + kAudioRestartSlackMs) {
    s->AcceptedBytes = 0;
    s->AcceptedMs = 0;
    s->ReadOffset = 0;
    // The reader starts a preload behind the writer; what the ring held there from before
    // the restart is not this stream's any more, so the reader gets silence.
    const ULONG preload = std::min(s->PreloadBytes, s->RingBytes);
    std::memset(s->Ring, 0, preload);
    s->WriteOffset = preload % s->RingBytes;
    s->RestartTime = now;
    s->StartFrame = now + s->StartOffset;
    s->LeastWaiting = kNoLeastWaiting;
    s->LagWindowMs = 0;
  }
  // Each packet is one 1 ms frame, whatever the URB's length, and carries that frame's
  // samples: the URB's frames follow those of the URBs accepted since the restart.
  s->ExpectedFrame = s->StartFrame + s->AcceptedMs;
  u.StartFrame = s->ExpectedFrame;
  const ULONG laid = LayCapturePackets(u.IsoPacket, packets, s->FormatRate, s->SampleBytes,
                                       s->AcceptedMs, u.TransferBufferLength);
  u.TransferBufferLength = laid;
  s->AcceptedBytes += laid;
  s->AcceptedMs += packets;
  KeReleaseSpinLock(&s->Lock, irql);

  SetUrbStatus(urb, USBD_STATUS_SUCCESS);
  return HoldAudioUrb(a, s, kAudioCaptureUrb, irp, urb, buffer, u.StartFrame, pending, held);
}

void AudioCaptureData(PVOID, PVOID data, const protocol::BusMessageHeader*, const UCHAR* payload,
                      ULONG, ULONG length) {
  auto* s = static_cast<AudioStream*>(data);
  if (!s || !payload || length == 0) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->Lock, &irql);
  if (s->Ring && s->RingBytes) {
    CorrectCaptureDrift(s->Ring, s->RingBytes, s->ReadOffset, &s->WriteOffset, s->PreloadBytes);
    // A piece that does not fit beside what waits (the station's reads stalled longer than the
    // ring holds) comes round onto the reader: what the reader now finds waiting is all that
    // is left of both.
    const ULONGLONG before = RingGap(s->ReadOffset, s->WriteOffset, s->RingBytes);
    RingWrite(s->Ring, s->RingBytes, &s->WriteOffset, payload, length);
    s->CaptureDroppedBytes +=
        before + length - RingGap(s->ReadOffset, s->WriteOffset, s->RingBytes);
  }
  KeReleaseSpinLock(&s->Lock, irql);
}

void CompleteCaptureUrb(AudioChild* a, AudioStream* s, IRP* irp, URB* urb, PVOID buffer) {
  NTSTATUS status;
  USBD_STATUS usbd;
  if (!ClearAudioCancelRoutine(irp)) {
    // Cancelled while out of its queue: the cancel routine found nothing to complete.
    status = STATUS_CANCELLED;
    usbd = USBD_STATUS_CANCELED;
  } else if (!ReadFlag(a->Started) || ReadFlag(a->Gone)) {
    status = STATUS_DEVICE_NOT_CONNECTED;
    usbd = USBD_STATUS_DEVICE_GONE;
  } else if (s->AlternateSetting == 1) {
    auto& u = urb->UrbIsochronousTransfer;
    auto* out = static_cast<UCHAR*>(buffer);
    KIRQL irql;
    KeAcquireSpinLock(&s->Lock, &irql);
    // A microphone running fast would leave ever more waiting: the latency is held near one
    // preload by dropping what stood waiting beyond it through a whole window of reads (the
    // slow side is the writer's correction).
    s->LeastWaiting =
        std::min(s->LeastWaiting, RingGap(s->ReadOffset, s->WriteOffset, s->RingBytes));
    s->LagWindowMs += u.NumberOfPackets;
    if (s->LagWindowMs >= kCaptureLagWindowMs) {
      const ULONG preloads = s->PreloadBytes   ? s->LeastWaiting / s->PreloadBytes
                             : s->LeastWaiting ? kCaptureStandingKinds - 1
                                               : 0;
      ++s->CaptureStandingWindows[std::min(preloads, kCaptureStandingKinds - 1)];
      s->CaptureDroppedBytes += BoundCaptureLag(s->Ring, s->RingBytes, &s->ReadOffset,
                                                s->LeastWaiting, s->PreloadBytes, s->SampleBytes);
      s->LeastWaiting = kNoLeastWaiting;
      s->LagWindowMs = 0;
    }
    for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
      // The reader never passes the writer: bytes not captured yet are silence, and the
      // next piece then lands a preload further on (drift correction) instead of behind
      // the reader, where it would be lost until the ring came round again.
      const USBD_ISO_PACKET_DESCRIPTOR& p = u.IsoPacket[i];
      const ULONG have = std::min(p.Length, RingGap(s->ReadOffset, s->WriteOffset, s->RingBytes));
      RingTake(s->Ring, s->RingBytes, &s->ReadOffset, out + p.Offset, have);
      std::memset(out + p.Offset + have, 0, p.Length - have);
    }
    KeReleaseSpinLock(&s->Lock, irql);
    status = STATUS_SUCCESS;
    usbd = USBD_STATUS_SUCCESS;
  } else {
    status = STATUS_CANCELLED;
    usbd = USBD_STATUS_CANCELED;
  }
  SetUrbStatus(urb, usbd);
  CompleteIrp(irp, status, 0);
}

}  // namespace vorn::station
