// Render: each isochronous OUT URB's data is copied once, with the stream's gain, into the
// render ring and handed at once to the bulk-OUT pipe as type-3 messages read from the ring
// in place; the URB itself completes at its start frame. After a restart of the timing a
// preload of silence goes in front of the data.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "station/bus/audio_stream_internal.h"
#include "station/bus/audio_stream_ring.h"
#include "station/bus/station_services.h"
#include "station/device/station_extension.h"
#include "station/pipes/device_gone.h"

namespace vorn::station {
namespace {

// Takes a send request that the bulk-OUT pipe no longer holds off the in-flight list; its
// ring bytes may be written again.
void EndRenderSend(AudioChild* a, AudioRequest* r) {
  __atomic_sub_fetch(&a->Streams[kRenderStream].RenderBytesOut, r->Hold.Header.TotalLength,
                     __ATOMIC_SEQ_CST);
  AudioRequestQueue* q = &a->Queues[kAudioRenderSend];
  KIRQL irql;
  KeAcquireSpinLock(&q->Lock, &irql);
  RemoveEntryList(&r->PendingLink);
  InitializeListHead(&r->PendingLink);
  KeReleaseSpinLock(&q->Lock, irql);
  CountAudioRequestDone(a, kAudioRenderSend);
  ReturnAudioRequest(a, r);
}

// Sends |n| ring bytes at |at| as one type-3 message. The request is counted in flight
// before the pipe sees it, as its completion may run before the write returns.
NTSTATUS SendRingBytes(AudioChild* a, AudioStream* s, AudioRequest* r, ULONG at, ULONG n) {
  r->Hold.Header = protocol::BusMessageHeader{};
  r->Hold.Header.Type = protocol::ToWire(protocol::BusMessageType::Audio);
  r->Hold.Header.TotalLength = n;
  r->Hold.Header.Slice.SliceLength = n;
  QueueAudioRequest(a, r);
  __atomic_add_fetch(&s->RenderBytesOut, n, __ATOMIC_SEQ_CST);
  ULONG id = 0;
  const NTSTATUS status = SvcWriteAsync(a->Child, kBulkOutEndpointCode, &r->Hold.Header,
                                        protocol::kBusMessageHeaderSize, s->Ring + at, n, &id,
                                        AudioRenderSendDone, a, reinterpret_cast<IRP*>(r));
  if (status != STATUS_PENDING) {
    EndRenderSend(a, r);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Lays |count| bytes into the ring at |at|: first what is left of the preload's silence, then
// the URB's data with the gain.
void LayRenderBytes(AudioStream* s, ULONG at, ULONG count, ULONG* silence, const UCHAR** data) {
  const ULONG zeros = std::min(*silence, count);
  std::memset(s->Ring + at, 0, zeros);
  *silence -= zeros;
  ApplyStreamGain(s, s->Ring + at + zeros, *data, count - zeros);
  *data += count - zeros;
}

// The URB's |length| bytes (with the preload in front when one is due) into the ring and to
// the chip: one message, or two where the bytes cross the ring's end. The preload is
// shortened so that preload and data together never outgrow the ring; the caller has made
// sure the data alone fits. |data_sent| receives how many of the URB's bytes went to the chip:
// all of them on success; on a failure none, or those of the first message when the pipe
// refused the second.
NTSTATUS SendRender(AudioChild* a, AudioStream* s, const UCHAR* data, ULONG length,
                    ULONG* data_sent) {
  *data_sent = 0;
  ULONG silence = 0;
  if (s->PreloadPending) {
    s->PreloadPending = 0;
    silence = std::min(s->PreloadBytes, s->RingBytes - length);
  }
  const ULONG total = silence + length;
  // The pipe still reads the bytes before the write offset that it has not given back: a
  // chip that takes the stream slower than it comes must not have them overwritten under the
  // transfer. The URB is refused (the class driver sees the stream fall behind) and nothing
  // of it is laid.
  if (total > s->RingBytes - __atomic_load_n(&s->RenderBytesOut, __ATOMIC_SEQ_CST)) {
    if (silence) s->PreloadPending = 1;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG at = s->WriteOffset % s->RingBytes;
  const ULONG first = std::min(total, s->RingBytes - at);
  // Both send records are taken before a byte goes: a URB refused for want of one must have
  // sent nothing, or the chip would hold part of a URB that reports failure (and play it twice
  // when the URB is sent again).
  AudioRequest* sends[2] = {TakeAudioRequest(a, kAudioRenderSend),
                            total > first ? TakeAudioRequest(a, kAudioRenderSend) : nullptr};
  if (!sends[0] || (total > first && !sends[1])) {
    for (AudioRequest* r : sends)
      if (r) ReturnAudioRequest(a, r);
    if (silence) s->PreloadPending = 1;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG preload = silence;
  LayRenderBytes(s, at, first, &silence, &data);
  NTSTATUS status = SendRingBytes(a, s, sends[0], at, first);
  if (!NT_SUCCESS(status)) {
    if (sends[1]) ReturnAudioRequest(a, sends[1]);
    if (preload) s->PreloadPending = 1;  // nothing went
    return status;
  }
  *data_sent = first - std::min(preload, first);
  at = (at + first) % s->RingBytes;
  s->WriteOffset = at;
  if (total > first) {
    const ULONG second = total - first;  // from the ring's start
    LayRenderBytes(s, 0, second, &silence, &data);
    status = SendRingBytes(a, s, sends[1], 0, second);
    if (!NT_SUCCESS(status)) return status;
    s->WriteOffset = second % s->RingBytes;
  }
  *data_sent = length;
  return STATUS_SUCCESS;
}

}  // namespace

void ApplyStreamGain(const AudioStream* s, UCHAR* destination, const UCHAR* source, ULONG bytes) {
  AudioGain g;
  g.VolumeMode = s->VolumeMode;
  g.Mute = __atomic_load_n(&s->Mute, __ATOMIC_RELAXED);
  g.Channels = s->CurrentChannels;
  g.BytesPerFrame = s->BytesPerFrame;
  g.Gain0 = __atomic_load_n(&s->Gains[0], __ATOMIC_RELAXED);
  g.Gain1 = __atomic_load_n(&s->Gains[1], __ATOMIC_RELAXED);
  ApplyGain(g, destination, source, bytes);
}

NTSTATUS AudioRenderIsoOut(AudioChild* a, AudioStream* s, IRP* irp, URB* urb, bool* pending,
                           PVOID buffer) {
  auto& u = urb->UrbIsochronousTransfer;
  if (!s->Present || s->AlternateSetting == 0) {
    SetUrbStatus(urb, USBD_STATUS_ISOCH_REQUEST_FAILED);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG length = u.TransferBufferLength;
  // The packet descriptors are the caller's: they must lie inside its URB before their
  // statuses are written.
  const ULONG packets = u.NumberOfPackets;
  const size_t needed = offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                        size_t{packets} * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
  // Played in place from the ring, a URB must fit it whole.
  if (!s->Ring || !buffer || length == 0 || length > s->RingBytes || packets == 0 ||
      urb->UrbHeader.Length < needed) {
    SetUrbStatus(urb, USBD_STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG now = AudioNow(a);
  const bool fresh = s->StartFrame == 0 && s->AcceptedBytes == 0;
  if (fresh || now > s->ExpectedFrame + kAudioRestartSlackMs) {
    // The write offset stays where it is: the bytes before it may still be on their way to
    // the chip, read in place from the ring, and must not be overwritten by the new start.
    s->AcceptedBytes = 0;
    s->AcceptedMs = 0;
    s->PreloadPending = s->PreloadBytes != 0;
    s->RestartTime = now;
    s->StartFrame = now + s->StartOffset;
  }
  s->ExpectedFrame = s->StartFrame + s->AcceptedMs;
  u.StartFrame = s->ExpectedFrame;

  // The record that will hold the URB is taken first: once its data has gone to the chip, the
  // URB can no longer be refused for want of one.
  AudioRequest* held = TakeAudioRequest(a, kAudioRenderUrb);
  if (!held) {
    SetUrbStatus(urb, USBD_STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG sent = length;
  if (!g_AudioSettings.RenderConsumeMode) {
    // Once part of the URB has gone, it cannot be taken back: the URB is then accepted, and
    // only its packets that did not go report the refusal.
    const NTSTATUS status = SendRender(a, s, static_cast<const UCHAR*>(buffer), length, &sent);
    if (!NT_SUCCESS(status) && sent == 0) {
      ReturnAudioRequest(a, held);
      SetUrbStatus(urb, USBD_STATUS_INSUFFICIENT_RESOURCES);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  s->AcceptedBytes += length;
  s->AcceptedMs = BytesToMs(s, s->AcceptedBytes);

  // Every packet that went is played: each reports success, as the URB does.
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG end = i + 1 < packets ? u.IsoPacket[i + 1].Offset : length;
    u.IsoPacket[i].Status = end <= sent ? USBD_STATUS_SUCCESS : USBD_STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  SetUrbStatus(urb, USBD_STATUS_SUCCESS);
  return HoldAudioUrb(a, s, kAudioRenderUrb, irp, urb, buffer, u.StartFrame, pending, held);
}

void AudioRenderSendDone(PVOID context, IRP* irp, ULONG, ULONG, ULONG, NTSTATUS status,
                         ULONG usbd_status) {
  AudioChild* a = AudioObject(context);
  auto* r = reinterpret_cast<AudioRequest*>(irp);
  if (!a || !r) return;
  // Only a device that left ends the child: a stall or a transport error of one still attached
  // costs this send (the station resets the endpoint) and the stream goes on.
  if (IsDeviceGoneStatus(status, usbd_status)) WriteFlag(a->Gone, 1);
  EndRenderSend(a, r);
}

}  // namespace vorn::station
