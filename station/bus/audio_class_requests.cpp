// The audio function module's class requests: sampling rate, volume and mute of the feature
// units, turning volumes into software gains or into the chip's steps and sending every change
// to the chip as a vendor request. Volumes outside the range the feature units announce
// (-96 dB to 0 dB, or the capture unit's own range) are clamped to it, so no value can wrap a
// gain or pick a wrong step.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "station/bus/audio_function_internal.h"

namespace vorn::station {
namespace {

// Class request codes.
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kGetMin = 0x82;
constexpr UCHAR kGetMax = 0x83;
constexpr UCHAR kGetRes = 0x84;
constexpr UCHAR kMuteControl = 1;
constexpr UCHAR kVolumeControl = 2;
constexpr USHORT kSamplingFrequencyControl = 0x0100;

// The range every render feature unit announces, in 1/256 dB.
constexpr SHORT kVolumeMin = -0x6000;  // -96 dB (0xA000)
constexpr SHORT kVolumeMax = 0;
constexpr SHORT kVolumeRes = 0x0080;  // 0.5 dB

// The chip's volume steps: step 0 is -127 dB, step s (1-31) is 20 log10(s / 31) dB.
struct StepTable {
  SHORT level[32];
};
StepTable MakeStepTable() {
  StepTable t{};
  t.level[0] = -32512;
  for (int s = 1; s < 32; ++s)
    t.level[s] = static_cast<SHORT>(std::trunc(256.0 * 20.0 * std::log10(s / 31.0)));
  return t;
}
const StepTable& Steps() {
  static const StepTable table = MakeStepTable();
  return table;
}

bool HasUnit(const AudioStream& s, UCHAR kind) {
  // The kept copy of a unit carries its kind; an unread slot is zero (kind 0).
  return s.Units[kind].Kind == kind && kind != kUnitRenderVolume;
}

void StoreGain(AudioStream* s, ULONG channel, LONG gain) {
  __atomic_store_n(&s->Gains[channel], gain, __ATOMIC_RELAXED);
}

// Render volume |v| (already in range) for channel index |c| (0-based) in |s|'s mode; in
// chip mode the step goes into the kind-0 feature record.
void ApplyRenderVolume(AudioStream* s, ULONG c, SHORT v) {
  s->Volumes[c] = v;
  switch (s->VolumeMode) {
    case kVolumeLogGain: {
      LONG gain = v == 0 ? kAudioUnityGain
                  : v <= kVolumeMin
                      ? 0
                      : static_cast<LONG>(std::trunc(std::pow(10.0, v / 5120.0) * 65536.0));
      StoreGain(s, c, gain);
      break;
    }
    case kVolumeLinearGain: {
      LONG gain = v == 0            ? kAudioUnityGain
                  : v <= kVolumeMin ? 0
                                    : static_cast<LONG>((LONGLONG{v} + 0x6000) * 65536 / 0x6000);
      StoreGain(s, c, gain);
      break;
    }
    default: {
      LONG step = 0;
      for (LONG i = 0; i < 32; ++i)
        if (Steps().level[i] <= v) step = i;
      s->Features[kUnitRenderVolume].Values[c] = step;
      break;
    }
  }
}

bool ChipVolumeMode(const AudioStream& s) {
  return s.VolumeMode != kVolumeLogGain && s.VolumeMode != kVolumeLinearGain;
}

SHORT Clamp(LONG v, SHORT lo, SHORT hi) { return static_cast<SHORT>(std::clamp<LONG>(v, lo, hi)); }

SHORT LoadI16(const void* p) {
  SHORT v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreI16(void* p, SHORT v) { std::memcpy(p, &v, sizeof v); }

// The capture unit's announced range, from its kind-3 unit record when there is one.
void CaptureRange(const AudioStream& s, SHORT* lo, SHORT* hi, SHORT* res) {
  *lo = kVolumeMin;
  *hi = kVolumeMax;
  *res = kVolumeRes;
  if (HasUnit(s, kUnitCaptureVolume)) {
    *lo = CaptureMinimum(s.Units[kUnitCaptureVolume]);
    *hi = CaptureMaximum(s.Units[kUnitCaptureVolume]);
    *res = CaptureResolution(s.Units[kUnitCaptureVolume]);
  }
}

}  // namespace

NTSTATUS AudioFeatureUnitRequest(AudioChild* a, AudioStream* s, bool is_render, bool in,
                                 UCHAR request, UCHAR control, UCHAR channel, UCHAR* data,
                                 ULONG length, ULONG* transferred) {
  const bool get = request & kAudioGetRequest;
  if (get != in || !data) return STATUS_NOT_SUPPORTED;
  const UCHAR all = AudioChannelMask(s->MaxChannels);

  if (control == kMuteControl) {
    if (channel != 0 || length != 1) return STATUS_NOT_SUPPORTED;
    if (request == kGetCur) {
      data[0] = s->Mute;
      *transferred = 1;
      return STATUS_SUCCESS;
    }
    if (request != kSetCur) return STATUS_NOT_SUPPORTED;
    const UCHAR mute = data[0];
    const UCHAR before = s->Mute;
    NTSTATUS sent = STATUS_SUCCESS;
    __atomic_store_n(&s->Mute, mute, __ATOMIC_RELAXED);
    *transferred = 1;
    if (HasUnit(*s, kUnitMute)) {
      AudioFeatureRecord& r = s->Features[kUnitMute];
      r.ChannelMask = all;
      for (LONG& value : r.Values) value = mute;
      sent = AudioSetFeature(a, s, s->Units[kUnitMute].UnitIndex, &r);
    } else if (is_render) {
      AudioFeatureRecord r = s->Features[kUnitRenderVolume];
      r.ChannelMask = all;
      if (mute)
        for (LONG& value : r.Values) value = RenderMutedValue(s->Units[kUnitRenderVolume]);
      sent = AudioSetFeature(a, s, s->Units[kUnitRenderVolume].UnitIndex, &r);
    } else if (HasUnit(*s, kUnitCaptureVolume)) {
      AudioFeatureRecord r = s->Features[kUnitCaptureVolume];
      r.ChannelMask = all;
      for (ULONG c = 0; c < kAudioMaxChannels; ++c)
        r.Values[c] = static_cast<LONG>(static_cast<USHORT>(
            mute ? CaptureMinimum(s->Units[kUnitCaptureVolume]) : s->Volumes[c]));
      sent = AudioSetFeature(a, s, s->Units[kUnitCaptureVolume].UnitIndex, &r);
    }
    // The chip refusing the change fails the request: the class driver is not told of a
    // change the chip never made, and the stream keeps its former setting.
    if (!NT_SUCCESS(sent)) __atomic_store_n(&s->Mute, before, __ATOMIC_RELAXED);
    return sent;
  }
  if (control != kVolumeControl) return STATUS_NOT_SUPPORTED;

  const ULONG channels = is_render ? s->MaxChannels : 2;
  SHORT lo = kVolumeMin, hi = kVolumeMax, res = kVolumeRes;
  if (!is_render) CaptureRange(*s, &lo, &hi, &res);

  if (get) {
    if (channel < 1 || channel > channels || length != 2) return STATUS_NOT_SUPPORTED;
    switch (request) {
      case kGetCur:
        StoreI16(data, s->Volumes[channel - 1]);
        break;
      case kGetMin:
        StoreI16(data, lo);
        break;
      case kGetMax:
        StoreI16(data, hi);
        break;
      case kGetRes:
        StoreI16(data, res);
        break;
      default:
        return STATUS_NOT_SUPPORTED;
    }
    *transferred = 2;
    return STATUS_SUCCESS;
  }
  if (request != kSetCur) return STATUS_NOT_SUPPORTED;

  ULONG first = 0, count = 0;
  if (channel == kAudioAllChannels) {
    const bool fits =
        is_render ? length >= 2 && length <= 2 * channels && length % 2 == 0 : length == 4;
    if (!fits) return STATUS_NOT_SUPPORTED;
    count = length / 2;
  } else {
    if (channel < 1 || channel > channels || length != 2) return STATUS_NOT_SUPPORTED;
    first = channel - 1u;
    count = 1;
  }
  // A chip whose announced range is reversed gets no clamping beyond the type's.
  if (lo > hi) std::swap(lo, hi);
  // What a change the chip refuses puts back.
  const UCHAR kind = is_render ? kUnitRenderVolume : kUnitCaptureVolume;
  const AudioFeatureRecord former_feature = s->Features[kind];
  SHORT former_volumes[kAudioMaxChannels];
  std::memcpy(former_volumes, s->Volumes, sizeof former_volumes);
  UCHAR mask = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG c = first + i;
    const SHORT v = Clamp(LoadI16(data + 2 * i), lo, hi);
    mask |= static_cast<UCHAR>(1u << c);
    if (is_render) {
      ApplyRenderVolume(s, c, v);
    } else {
      s->Volumes[c] = v;
      s->Features[kUnitCaptureVolume].Values[c] = static_cast<LONG>(static_cast<USHORT>(v));
    }
  }
  *transferred = length;
  if (s->Mute) return STATUS_SUCCESS;
  NTSTATUS sent = STATUS_SUCCESS;
  if (is_render && ChipVolumeMode(*s)) {
    AudioFeatureRecord& r = s->Features[kUnitRenderVolume];
    r.ChannelMask = mask;
    sent = AudioSetFeature(a, s, s->Units[kUnitRenderVolume].UnitIndex, &r);
  } else if (!is_render && HasUnit(*s, kUnitCaptureVolume)) {
    AudioFeatureRecord& r = s->Features[kUnitCaptureVolume];
    r.ChannelMask = mask;
    sent = AudioSetFeature(a, s, s->Units[kUnitCaptureVolume].UnitIndex, &r);
  }
  // Only the chip's own volumes are sent (the software gains never are): a refusal puts back
  // the volumes and the chip's record.
  if (!NT_SUCCESS(sent)) {
    std::memcpy(s->Volumes, former_volumes, sizeof former_volumes);
    s->Features[kind] = former_feature;
  }
  return sent;
}

NTSTATUS AudioSamplingRateRequest(AudioChild* a, AudioStream* s, bool in, UCHAR request,
                                  USHORT value, UCHAR* data, ULONG length, ULONG* transferred,
                                  ULONG* usbd_status) {
  if (value != kSamplingFrequencyControl || length != 3 || !data) return STATUS_NOT_SUPPORTED;
  if (request == kGetCur && in) {
    data[0] = static_cast<UCHAR>(s->CurrentRate);
    data[1] = static_cast<UCHAR>(s->CurrentRate >> 8);
    data[2] = static_cast<UCHAR>(s->CurrentRate >> 16);
    *transferred = 3;
    return STATUS_SUCCESS;
  }
  if (request != kSetCur || in) return STATUS_NOT_SUPPORTED;
  const ULONG rate = ULONG{data[0]} | ULONG{data[1]} << 8 | ULONG{data[2]} << 16;
  // The rate must be one the descriptors announce, with a format record for the current
  // sample size and channels; nothing changes otherwise.
  bool announced = false;
  for (ULONG r = 0; r < s->RateCount; ++r) announced |= s->Rates[r] == rate;
  ULONG index = s->Record.FormatCount;
  for (ULONG f = 0; announced && f < s->Record.FormatCount; ++f) {
    const AudioFormatRecord& fr = s->Formats[f];
    if (fr.SampleRate == rate && fr.BitsPerSample == s->CurrentBits &&
        fr.Channels == s->CurrentChannels) {
      index = f;
      break;
    }
  }
  if (index == s->Record.FormatCount) return STATUS_NOT_SUPPORTED;
  const ULONG former_rate = s->CurrentRate;
  const USHORT former_format = s->CurrentFormat;
  const UCHAR former_set = s->RateSet;
  if (rate != former_rate) {
    // The URBs accepted so far keep the frames their bytes took at the former rate: the start
    // frame moves past them, so the URBs that follow are timed from there at the new rate
    // instead of the bytes of the whole run being timed again at it.
    KIRQL irql;
    KeAcquireSpinLock(&s->Lock, &irql);
    s->StartFrame += s->AcceptedMs;
    s->AcceptedBytes = 0;
    s->AcceptedMs = 0;
    KeReleaseSpinLock(&s->Lock, irql);
  }
  s->CurrentRate = rate;
  s->CurrentFormat = static_cast<USHORT>(index);
  s->RateSet = 1;
  SetStreamFormat(a, s, rate, s->CurrentBits, s->CurrentChannels);
  *transferred = 3;
  const UCHAR active = s->AlternateSetting != 0 ? 1 : 0;
  if (s->LastState.FormatIndex == index && s->LastState.Active == active) return STATUS_SUCCESS;
  AudioStreamStateRecord record = s->LastState;
  record.Active = active;
  record.FormatIndex = static_cast<USHORT>(index);
  record.StreamTag = s->Record.StreamTag;
  NTSTATUS status = AudioSetStreamState(a, s, &record);
  if (!NT_SUCCESS(status)) {
    // The chip refused the new format and plays on in the former one: so does the stream.
    s->CurrentRate = former_rate;
    s->CurrentFormat = former_format;
    s->RateSet = former_set;
    SetStreamFormat(a, s, former_rate, s->CurrentBits, s->CurrentChannels);
    *usbd_status = static_cast<ULONG>(USBD_STATUS_NOT_SUPPORTED);
    return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
