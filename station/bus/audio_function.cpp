// The audio function module: the audio child (function 3) and the stand-alone microphone
// child (function 8) look like USB Audio Class 1.0 devices. This file is the module itself:
// its settings, its vendor requests to the chip, a child's creation and end, its strings and
// interfaces and the dispatch of its class requests. At creation the module reads the chip's
// audio records (audio_records.cpp) and builds the class descriptors from them
// (audio_descriptors.cpp); the class requests for sampling rate, volume and mute are answered
// in audio_class_requests.cpp. The isochronous data path lives in audio_stream*.cpp.
#include <algorithm>
#include <cstring>

#include "station/bus/audio_child.h"
#include "station/bus/audio_function_internal.h"
#include "station/bus/child_pdo_extension.h"
#include "station/bus/display_child_module.h"
#include "station/bus/function_modules.h"
#include "station/bus/urb_handlers.h"
#include "station/device/station_extension.h"
#include "station/driver/kernel_utils.h"
#include "station/driver/os_version.h"
#include "station/driver/registry.h"

namespace vorn::station {

AudioSettings g_AudioSettings;

namespace {

StationServiceTable g_Services;

// Both modules answer GetDeviceDescriptor from the same place of their objects.
static_assert(offsetof(AudioChild, DeviceDescriptor) == offsetof(DisplayChild, DeviceDescriptor));

constexpr ULONG kDirectionOut = 0;
constexpr ULONG kMaxPreloadTime = 1000;  // ms; the ring holds two seconds of the largest format
// ms; a start further off is no use to a stream, and one near the frame counter's range would
// wrap it: every URB would be due at once and restart the stream.
constexpr ULONG kMaxStartOffset = 1000;
constexpr ULONG kChildKeyFunction = 0xFF;  // the low byte of a child key is its function
// wIndex of a request to a feature unit: the interface in its low byte, the unit in its high.
constexpr USHORT kIndexInterface = 0x00FF;
constexpr unsigned kIndexUnitShift = 8;

constexpr WCHAR kConfigurationText[] = u"Vorn USB Audio Configuration\0\0";
constexpr WCHAR kUnknownText[] = u"Unknown String\0\0";

AudioChild* Object(PVOID ctx) { return static_cast<AudioChild*>(ctx); }

const UCHAR* GetDeviceDescriptor(PVOID ctx) { return Object(ctx)->DeviceDescriptor; }

const UCHAR* GetConfigDescriptor(PVOID ctx, UCHAR index) {
  return index == 0 ? Object(ctx)->ConfigDescriptor : nullptr;
}

void NoOp(PVOID, PVOID) {}
bool AllowRemove(PVOID, IRP*) { return true; }

}  // namespace

void LoadAudioSettings(AudioSettings* settings, ULONG os_version) {
  *settings = AudioSettings{};
  settings->RenderStartOffset = kAudioDefaultStartOffset;
  settings->CaptureStartOffset = kAudioDefaultStartOffset;
  settings->RenderPreloadTime = kAudioDefaultPreloadTime;
  settings->CapturePreloadTime = kAudioDefaultPreloadTime;
  settings->DumpInterval = kAudioDefaultDumpInterval;
  settings->ServiceMode = kAudioServiceTimer;
  settings->RenderConsumeMode = 0;
  settings->RenderSwVolume =
      os_version < MakeOsVersion(6, 0, 0) ? kVolumeLinearGain : kVolumeLogGain;
  ReadParameter(u"AudioRenderStartOffset", REG_DWORD, 4, &settings->RenderStartOffset);
  ReadParameter(u"AudioCaptureStartOffset", REG_DWORD, 4, &settings->CaptureStartOffset);
  ReadParameter(u"AudioRenderPreloadTime", REG_DWORD, 4, &settings->RenderPreloadTime);
  ReadParameter(u"AudioCapturePreloadTime", REG_DWORD, 4, &settings->CapturePreloadTime);
  ReadParameter(u"AudioDumpInterval", REG_DWORD, 4, &settings->DumpInterval);
  ReadParameter(u"AudioServiceMode", REG_BINARY, 1, &settings->ServiceMode);
  ReadParameter(u"AudioRenderConsumeMode", REG_BINARY, 1, &settings->RenderConsumeMode);
  ReadParameter(u"AudioSwVolume", REG_BINARY, 1, &settings->RenderSwVolume);
  ReadParameter(u"AudioRenderSwVolume", REG_BINARY, 1, &settings->RenderSwVolume);
}

void InitAudioQueue(AudioRequestQueue* q, ULONG kind) {
  KeInitializeSpinLock(&q->Lock);
  InitializeListHead(&q->FreeList);
  InitializeListHead(&q->PendingList);
  q->Kind = kind;
  q->PendingCount = 0;
}

NTSTATUS AudioDeviceRequest(AudioChild* a, ULONG direction, UCHAR request, USHORT value,
                            USHORT index, ULONG length, PVOID buffer, ULONG* transferred) {
  ULONG usbd = 0;
  ULONG done = 0;
  NTSTATUS status =
      g_Services.ControlTransfer(a->Child, direction, URB_FUNCTION_VENDOR_DEVICE, request, value,
                                 index, length, buffer, &done, nullptr, &usbd);
  if (transferred) *transferred = NT_SUCCESS(status) ? done : 0;
  if (NT_SUCCESS(status) && UsbdFailed(usbd)) return STATUS_UNSUCCESSFUL;
  return status;
}

NTSTATUS AudioSetFeature(AudioChild* a, AudioStream* s, UCHAR unit_index,
                         const AudioFeatureRecord* record) {
  if (a->VendorCmdVersion == 0) return STATUS_SUCCESS;
  AudioFeatureRecord copy = *record;
  return AudioDeviceRequest(a, kDirectionOut, kReqSetAudioFeature, unit_index, s->JackIndex,
                            sizeof copy, &copy, nullptr);
}

NTSTATUS AudioSetStreamState(AudioChild* a, AudioStream* s, const AudioStreamStateRecord* record) {
  if (a->VendorCmdVersion <= 1) return STATUS_SUCCESS;
  AudioStreamStateRecord copy = *record;
  NTSTATUS status = AudioDeviceRequest(a, kDirectionOut, kReqSetAudioStreamState, 0, s->JackIndex,
                                       sizeof copy, &copy, nullptr);
  if (NT_SUCCESS(status)) s->LastState = *record;
  return status;
}

void SetStreamFormat(AudioChild*, AudioStream* s, ULONG rate, ULONG bits, ULONG channels) {
  const ULONG per_second = rate * (bits / 8) * channels;
  // Under the stream's lock: the capture data of the bulk-IN pipe may arrive at any time and
  // reads the preload there.
  KIRQL irql;
  KeAcquireSpinLock(&s->Lock, &irql);
  s->FormatRate = rate;
  s->SampleBytes = (bits / 8) * channels;
  s->BytesPer10Ms = per_second / 100;
  s->BytesPerMs = per_second / 1000;
  s->FractionalMs = per_second % 1000 != 0 ? 1 : 0;
  // Whole frames: the preload's silence goes in front of the data and its length moves the
  // capture writer, so a part of a frame would shift every later sample into the next channel.
  const ULONG preload = static_cast<ULONG>(ULONGLONG{per_second} * s->PreloadTime / 1000);
  s->PreloadBytes = s->SampleBytes ? preload - preload % s->SampleBytes : preload;
  KeReleaseSpinLock(&s->Lock, irql);
}

void ResetAudioStreamTiming(AudioStream* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->Lock, &irql);
  s->AcceptedBytes = 0;
  s->AcceptedMs = 0;
  s->RestartTime = 0;
  s->ExpectedFrame = 0;
  s->StartFrame = 0;
  s->ReadOffset = 0;
  s->PreloadPending = 0;
  s->LeastWaiting = kNoLeastWaiting;
  s->LagWindowMs = 0;
  // Render bytes the bulk-OUT pipe still sends are read in place from the ring: while any are
  // out, the ring and the write offset stay, so that the next URB is laid after them.
  if (__atomic_load_n(&s->RenderBytesOut, __ATOMIC_SEQ_CST) == 0) {
    s->WriteOffset = 0;
    if (s->Ring) std::memset(s->Ring, 0, s->RingBytes);
  }
  KeReleaseSpinLock(&s->Lock, irql);
}

NTSTATUS ReadAudioCapabilities(AudioChild* a, const JackRecord* jacks) {
  ULONG version = 0, got = 0;
  NTSTATUS status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadDeviceValue, 0,
                                       kDeviceValueCmdVersion, sizeof version, &version, &got);
  if (!NT_SUCCESS(status)) return status;
  if (got < sizeof version) return STATUS_UNSUCCESSFUL;
  a->VendorCmdVersion = version;

  const ULONG function = a->ChildKey & kChildKeyFunction;
  const bool standalone_mic = g_StationGlobals && g_StationGlobals->StandaloneMic;
  for (ULONG i = 0; i < kAudioStreamCount; ++i) {
    if (i == kRenderStream && version < 2) continue;
    if (i == kCaptureStream && version < 5) continue;
    if (standalone_mic) {
      if (i == kRenderStream && function != kFunctionAudio) continue;
      if (i == kCaptureStream && function != kFunctionMicrophone) continue;
    }
    status = ReadAudioStreamRecords(a, i, jacks);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS AudioCreate(PVOID* out, const ModuleCreateInfo* info) {
  if (!out || !info || !info->Child || !g_Services.GetModuleContext || !g_Services.GetTime ||
      !g_Services.ControlTransfer || !g_Services.WriteAndWait || !g_Services.WriteAsync ||
      !g_Services.WaitInterruptMessage || !g_Services.SetReadHandler || !g_Services.FlushChannel)
    return STATUS_INVALID_PARAMETER;
  auto* a =
      static_cast<AudioChild*>(AllocatePool(NonPagedPoolNx, sizeof(AudioChild), kTagAudioChild));
  if (!a) return STATUS_INSUFFICIENT_RESOURCES;
  a->Child = info->Child;
  a->ChildKey = info->ChildKey;
  a->ManufacturerString = info->Manufacturer;
  a->ManufacturerLength = info->Manufacturer ? info->ManufacturerBytes : 0;
  a->ProductString = info->Product;
  a->ProductLength = info->Product ? info->ProductBytes : 0;
  KeInitializeMutex(&a->StateMutex, 0);
  for (ULONG k = 0; k < kAudioQueueCount; ++k) InitAudioQueue(&a->Queues[k], k);
  KeInitializeDpc(&a->TimerDpc, AudioTimerDpc, a);
  KeInitializeTimer(&a->Timer);
  for (ULONG i = 0; i < kAudioStreamCount; ++i) {
    AudioStream& s = a->Streams[i];
    const bool render = i == kRenderStream;
    KeInitializeEvent(&s.StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&s.WorkEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&s.Lock);
    s.ThreadRoutine = render ? AudioRenderThread : AudioCaptureThread;
    s.PreloadTime =
        std::min(render ? g_AudioSettings.RenderPreloadTime : g_AudioSettings.CapturePreloadTime,
                 kMaxPreloadTime);
    s.StartOffset =
        std::min(render ? g_AudioSettings.RenderStartOffset : g_AudioSettings.CaptureStartOffset,
                 kMaxStartOffset);
    s.VolumeMode = render ? g_AudioSettings.RenderSwVolume : kVolumeChip;
    s.StreamIndex = static_cast<UCHAR>(i);
    s.JackIndex = static_cast<UCHAR>(i);
    for (LONG& gain : s.Gains) gain = kAudioUnityGain;
  }

  const JackRecord* jacks =
      info->Jacks && info->JacksBytes >= kJackCount * sizeof(JackRecord) ? info->Jacks : nullptr;
  NTSTATUS status = ReadAudioCapabilities(a, jacks);
  UCHAR next_interface = 1;
  for (ULONG i = 0; NT_SUCCESS(status) && i < kAudioStreamCount; ++i) {
    AudioStream& s = a->Streams[i];
    if (!s.Present) continue;
    status = SetUpAudioStream(a, &s, next_interface);
    if (s.Present) ++next_interface;
  }
  if (NT_SUCCESS(status) && !a->Streams[0].Present && !a->Streams[1].Present)
    status = STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) status = BuildAudioDescriptors(a, info);
  if (!NT_SUCCESS(status)) {
    AudioDestroy(a);
    return status;
  }
  a->Initialized = 1;

  AudioStream& render = a->Streams[kRenderStream];
  if (render.Present && render.VolumeMode != kVolumeChip) {
    // The chip plays at the unit's own level while the gain does the work; a chip that
    // refuses it keeps its level, which is not worth losing the device over.
    AudioFeatureRecord& r = render.Features[kUnitRenderVolume];
    r.ChannelMask = AudioChannelMask(render.MaxChannels);
    for (LONG& value : r.Values) value = RenderInitialValue(render.Units[kUnitRenderVolume]);
    AudioSetFeature(a, &render, render.Units[kUnitRenderVolume].UnitIndex, &r);
  }
  *out = a;
  return STATUS_SUCCESS;
}

void AudioDestroy(PVOID ctx) {
  AudioChild* a = Object(ctx);
  if (!a) return;
  if (a->Initialized) AudioStop(a);
  KeRemoveQueueDpc(&a->TimerDpc);
  for (AudioStream& s : a->Streams) {
    if (s.Ring) ExFreePoolWithTag(s.Ring, kTagAudioChild);
    if (s.Formats) ExFreePoolWithTag(s.Formats, kTagAudioChild);
    if (s.Rates) ExFreePoolWithTag(s.Rates, kTagAudioChild);
  }
  if (a->InterfaceList) {
    for (ULONG i = 0; i < a->InterfaceInfoCount; ++i)
      ExFreePoolWithTag(a->InterfaceList[i], kTagAudioChild);
    ExFreePoolWithTag(a->InterfaceList, kTagAudioChild);
  }
  if (a->ConfigDescriptor) ExFreePoolWithTag(a->ConfigDescriptor, kTagAudioChild);
  ExFreePoolWithTag(a, kTagAudioChild);
}

NTSTATUS AudioGetString(PVOID ctx, ULONG* usbd_status, UCHAR index, USHORT, const WCHAR** text,
                        ULONG* byte_length) {
  AudioChild* a = Object(ctx);
  switch (index) {
    case 1:
      *text = a->ManufacturerString;
      *byte_length = a->ManufacturerLength;
      break;
    case 2:
      *text = a->ProductString;
      *byte_length = a->ProductLength;
      break;
    case 3:
      *text = kConfigurationText;
      *byte_length = static_cast<ULONG>(std::size(kConfigurationText) * sizeof(WCHAR));
      break;
    default:
      *text = kUnknownText;
      *byte_length = static_cast<ULONG>(std::size(kUnknownText) * sizeof(WCHAR));
      *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
      return STATUS_NOT_SUPPORTED;
  }
  *usbd_status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

USBD_INTERFACE_INFORMATION** AudioGetInterfaceList(PVOID ctx, UCHAR configuration_index,
                                                   UCHAR* count) {
  AudioChild* a = Object(ctx);
  if (configuration_index != 0) {
    *count = 0;
    return nullptr;
  }
  *count = a->InterfaceInfoCount;
  return a->InterfaceList;
}

NTSTATUS AudioSelectInterface(PVOID ctx, ULONG* usbd_status, UCHAR interface_number,
                              UCHAR alternate_setting) {
  AudioChild* a = Object(ctx);
  *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
  // Interface 0 is the control interface: it has no stream and nothing to do, also when a
  // stream is absent and its interface number field reads 0.
  if (interface_number == 0) {
    if (alternate_setting != 0) return STATUS_NOT_SUPPORTED;
    *usbd_status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  AudioStream* s = nullptr;
  for (AudioStream& candidate : a->Streams)
    if (candidate.Present && candidate.InterfaceNumber == interface_number) s = &candidate;
  if (!s) return STATUS_NOT_SUPPORTED;
  if (alternate_setting == 0) {
    __atomic_store_n(&s->AlternateSetting, UCHAR{0}, __ATOMIC_SEQ_CST);
    AudioStreamStateRecord record{};
    record.Active = 0;
    record.FormatIndex = s->CurrentFormat;
    record.StreamTag = s->Record.StreamTag;
    NTSTATUS status = AudioSetStreamState(a, s, &record);
    if (!NT_SUCCESS(status)) return status;
  } else if (alternate_setting == 1) {
    SetStreamFormat(a, s, s->CurrentRate, s->CurrentBits, s->CurrentChannels);
    ResetAudioStreamTiming(s);
    __atomic_store_n(&s->AlternateSetting, UCHAR{1}, __ATOMIC_SEQ_CST);
    // A stream whose rate was set before plays again at once: the chip was told it stopped
    // when alternate 0 was selected, and a class driver need not set an unchanged rate again.
    // Before any rate was set nothing is sent yet; the first SET_CUR activates the stream.
    if (s->RateSet && !s->LastState.Active) {
      AudioStreamStateRecord record = s->LastState;
      record.Active = 1;
      record.FormatIndex = s->CurrentFormat;
      NTSTATUS status = AudioSetStreamState(a, s, &record);
      if (!NT_SUCCESS(status)) return status;
    }
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  *usbd_status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS AudioPipeRequest(PVOID, ULONG* usbd_status, USBD_INTERFACE_INFORMATION*,
                          USBD_PIPE_INFORMATION* pipe, UCHAR*) {
  if (pipe &&
      (pipe->EndpointAddress == kRenderEndpoint || pipe->EndpointAddress == kCaptureEndpoint)) {
    *usbd_status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS AudioClassRequest(PVOID ctx, ULONG* usbd_status, ULONG transfer_flags, USHORT urb_function,
                           UCHAR request, USHORT value, USHORT index, USHORT, PVOID buffer,
                           ULONG length, ULONG* transferred) {
  AudioChild* a = Object(ctx);
  *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
  const bool in = transfer_flags & USBD_TRANSFER_DIRECTION_IN;
  auto* data = static_cast<UCHAR*>(buffer);
  ULONG done = 0;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (urb_function == URB_FUNCTION_CLASS_ENDPOINT) {
    AudioStream* s = nullptr;
    if (index == kRenderEndpoint || index == kCaptureEndpoint)
      s = StreamOfEndpoint(a, static_cast<UCHAR>(index));
    if (!s || !s->Present) return STATUS_NOT_SUPPORTED;
    status = AudioSamplingRateRequest(a, s, in, request, value, data, length, &done, usbd_status);
  } else if (urb_function == URB_FUNCTION_CLASS_INTERFACE) {
    if ((index & kIndexInterface) != 0) return STATUS_NOT_SUPPORTED;
    const UCHAR unit = static_cast<UCHAR>(index >> kIndexUnitShift);
    AudioStream* s = nullptr;
    if (unit == kRenderFeatureUnit) s = &a->Streams[kRenderStream];
    if (unit == kCaptureFeatureUnit) s = &a->Streams[kCaptureStream];
    if (!s || !s->Present) {
      // A unit the descriptors do not announce: a SET changes nothing and succeeds, a GET
      // has nothing to answer with.
      if (request & kAudioGetRequest) return STATUS_NOT_SUPPORTED;
      *usbd_status = USBD_STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    status = AudioFeatureUnitRequest(a, s, unit == kRenderFeatureUnit, in, request,
                                     static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value),
                                     data, length, &done);
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  if (!NT_SUCCESS(status)) return status;
  if (transferred) *transferred = done;
  *usbd_status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS AudioFunctionInit(UCHAR version, UCHAR* registered, const StationServiceTable* services,
                           FunctionModuleOps* ops) {
  if (registered) *registered = 1;
  if (version != kFunctionModuleVersion) return STATUS_UNSUCCESSFUL;
  if (!services || !ops) return STATUS_INVALID_PARAMETER;
  g_Services = *services;
  LoadAudioSettings(&g_AudioSettings, GetOsVersion());
  *ops = FunctionModuleOps{};
  ops->Unload = NoOp;
  ops->Create = AudioCreate;
  ops->Destroy = AudioDestroy;
  ops->Start = AudioStart;
  ops->Stop = AudioStop;
  ops->QueryRemove = AllowRemove;
  ops->PipeRequest = AudioPipeRequest;
  ops->GetDeviceDescriptor = GetDeviceDescriptor;
  ops->GetConfigDescriptor = GetConfigDescriptor;
  ops->GetStringDescriptor = AudioGetString;
  ops->GetInterfaceList = AudioGetInterfaceList;
  ops->SelectInterface = AudioSelectInterface;
  ops->ControlRequest = AudioClassRequest;
  ops->IsochTransfer = AudioIsochTransfer;
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
