// The audio function module's records: the chip's audio records of each stream (stream,
// formats, units and their values), read at a child's creation, and the stream set up from
// them (rates, maxima, current format and ring).
#include <algorithm>
#include <cstring>

#include "platform/kernel/debug.h"
#include "station/bus/audio_function_internal.h"
#include "station/device/station_extension.h"
#include "station/driver/kernel_utils.h"

namespace vorn::station {
namespace {

constexpr ULONG kMaxDescriptorRate = 0xFFFFFF;  // three bytes in the format type descriptor
// The child's endpoints carry one packet of kAudioPacketBytes a millisecond, so a ring never
// needs more than two seconds of packets, whatever format a chip's record names.
constexpr ULONG kMaxRingBytes = 2 * 1000 * kAudioPacketBytes;

// The spatial locations of a stream's channels (wChannelConfig of its terminals).
constexpr USHORT kLeftFront = 0x0001;
constexpr USHORT kRightFront = 0x0002;
constexpr USHORT kCenterFront = 0x0004;
constexpr USHORT kLowFrequency = 0x0008;
constexpr USHORT kLeftSurround = 0x0010;
constexpr USHORT kRightSurround = 0x0020;
constexpr USHORT kSideLeft = 0x0200;
constexpr USHORT kSideRight = 0x0400;
constexpr USHORT kStereo = kLeftFront | kRightFront;
constexpr USHORT kQuad = kStereo | kLeftSurround | kRightSurround;
constexpr USHORT kFivePointOne = kQuad | kCenterFront | kLowFrequency;
constexpr USHORT kSevenPointOne = kFivePointOne | kSideLeft | kSideRight;
static_assert(kStereo == 0x0003 && kQuad == 0x0033 && kFivePointOne == 0x003F &&
              kSevenPointOne == 0x063F);

}  // namespace

NTSTATUS ReadAudioStreamRecords(AudioChild* a, ULONG i, const JackRecord* jacks) {
  AudioStream& s = a->Streams[i];
  const USHORT jack = static_cast<USHORT>(i);
  if (jacks) {
    if (!jacks[i].Exists) return STATUS_SUCCESS;
    std::memcpy(&s.Record, jacks[i].Info, sizeof s.Record);
  } else {
    ULONG got = 0;
    NTSTATUS status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadJackInfo, 0, jack,
                                         sizeof s.Record, &s.Record, &got);
    if (!NT_SUCCESS(status)) return status;
    if (got == 0) return STATUS_SUCCESS;
    if (got < sizeof s.Record)
      std::memset(reinterpret_cast<UCHAR*>(&s.Record) + got, 0, sizeof s.Record - got);
  }
  const AudioStreamRecord& r = s.Record;
  if (r.StreamIndex > 1 || r.FormatCount == 0 || r.StreamTag == 0) {
    s.Record = AudioStreamRecord{};
    return STATUS_SUCCESS;
  }
  if (r.DefaultFormat >= r.FormatCount) return STATUS_UNSUCCESSFUL;
  // The format request's length is a 16-bit count of bytes.
  if (r.FormatCount > kAudioMaxFormats) return STATUS_INSUFFICIENT_RESOURCES;

  const ULONG format_bytes = ULONG{r.FormatCount} * sizeof(AudioFormatRecord);
  s.Formats =
      static_cast<AudioFormatRecord*>(AllocatePool(NonPagedPoolNx, format_bytes, kTagAudioChild));
  if (!s.Formats) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG got = 0;
  NTSTATUS status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadAudioFormats, 0, jack,
                                       format_bytes, s.Formats, &got);
  if (!NT_SUCCESS(status)) return status;
  if (got < format_bytes) return STATUS_UNSUCCESSFUL;
  for (ULONG f = 0; f < r.FormatCount; ++f) {
    const AudioFormatRecord& fr = s.Formats[f];
    if (fr.SampleRate == 0 || fr.SampleRate > kMaxDescriptorRate || fr.BitsPerSample == 0 ||
        fr.Channels < 1 || fr.Channels > kAudioMaxChannels)
      return STATUS_INSUFFICIENT_RESOURCES;
  }

  ULONG units = r.UnitCount;
  if (units > kAudioMaxUnits) {
    DbgPrint("hollin: audio stream %u: %u units announced, the first %u read\n", i, units,
             kAudioMaxUnits);
    units = kAudioMaxUnits;
  }
  for (ULONG k = 0; k < units; ++k) {
    AudioUnitRecord unit{};
    status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadAudioUnit,
                                static_cast<USHORT>(k), jack, sizeof unit, &unit, &got);
    if (!NT_SUCCESS(status)) return status;
    // A unit is kept only as the chip describes it whole: a short answer would leave a unit
    // of kind 0 (render volume) or with made-up values that the volume requests then use.
    if (got < sizeof unit) return STATUS_UNSUCCESSFUL;
    AudioFeatureRecord feature{};
    feature.ChannelMask = kAudioAllChannels;
    status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadAudioUnitValues,
                                static_cast<USHORT>(k), jack, sizeof feature, &feature, &got);
    if (!NT_SUCCESS(status)) return status;
    if (unit.Kind >= kAudioUnitKinds) return STATUS_UNSUCCESSFUL;
    unit.UnitIndex = static_cast<UCHAR>(k);
    s.Units[unit.Kind] = unit;
    s.Features[unit.Kind] = feature;
  }

  if (!jacks) {
    UCHAR state[16] = {};
    status = AudioDeviceRequest(a, USBD_TRANSFER_DIRECTION_IN, kReqReadJackState, 0, jack,
                                sizeof state, state, &got);
    if (!NT_SUCCESS(status)) return status;
  }
  s.Present = 1;
  return STATUS_SUCCESS;
}

namespace {

// The bytes of the fullest 1 ms frame of |f|: what one packet of the endpoint must carry.
ULONGLONG FormatPacketBytes(const AudioFormatRecord& f) {
  return (ULONGLONG{f.SampleRate} + 999) / 1000 * (f.BitsPerSample / 8) * f.Channels;
}
bool FormatFits(const AudioFormatRecord& f) { return FormatPacketBytes(f) <= kAudioPacketBytes; }

}  // namespace

NTSTATUS SetUpAudioStream(AudioChild* a, AudioStream* s, UCHAR interface_number) {
  const USHORT count = s->Record.FormatCount;
  ULONG max_rate = 0, max_bits = 0, max_channels = 0;
  s->Rates = static_cast<ULONG*>(
      AllocatePool(NonPagedPoolNx, kAudioMaxDescriptorRates * sizeof(ULONG), kTagAudioChild));
  if (!s->Rates) return STATUS_INSUFFICIENT_RESOURCES;
  s->RateCount = 0;
  // The format streamed: the chip's default when its packets fit the endpoint's, else the
  // first record whose packets do. The descriptor announces that format's channels and bits,
  // with the rates of the records that share them and fit; the stream runs it, so the class
  // driver's data and the stream's byte arithmetic agree.
  ULONG chosen = s->Record.DefaultFormat;
  if (!FormatFits(s->Formats[chosen])) {
    chosen = count;
    for (ULONG f = 0; f < count && chosen == count; ++f)
      if (FormatFits(s->Formats[f])) chosen = f;
  }
  if (chosen == count) {
    DbgPrint("hollin: audio stream %u: no format fits a %u-byte packet; not offered\n",
             s->StreamIndex, kAudioPacketBytes);
    s->Present = 0;
    return STATUS_SUCCESS;
  }
  const AudioFormatRecord& streamed = s->Formats[chosen];
  for (ULONG f = 0; f < count; ++f) {
    const AudioFormatRecord& fr = s->Formats[f];
    if (!FormatFits(fr) || fr.BitsPerSample != streamed.BitsPerSample ||
        fr.Channels != streamed.Channels) {
      DbgPrint("hollin: audio stream %u: format %u (%u Hz, %u bits, %u channels) not offered\n",
               s->StreamIndex, f, fr.SampleRate, fr.BitsPerSample, fr.Channels);
      continue;
    }
    max_rate = std::max<ULONG>(max_rate, fr.SampleRate);
    bool known = false;
    for (ULONG r = 0; r < s->RateCount; ++r) known |= s->Rates[r] == fr.SampleRate;
    // The format type descriptor's length is one byte: rates past the 82nd are not announced.
    if (!known && s->RateCount < kAudioMaxDescriptorRates) s->Rates[s->RateCount++] = fr.SampleRate;
  }
  max_bits = streamed.BitsPerSample;
  max_channels = streamed.Channels;
  if (max_channels < 1 || max_channels > kAudioMaxChannels || max_bits < 1 || max_bits > 32 ||
      max_rate == 0) {
    s->Present = 0;
    return STATUS_SUCCESS;
  }
  s->MaxChannels = static_cast<UCHAR>(max_channels);
  s->MaxBits = static_cast<UCHAR>(max_bits);
  s->MaxRate = max_rate;
  switch (max_channels) {
    case 2:
      s->ChannelConfig = kStereo;
      break;
    case 4:
      s->ChannelConfig = kQuad;
      break;
    case 6:
      s->ChannelConfig = kFivePointOne;
      break;
    case 8:
      s->ChannelConfig = kSevenPointOne;
      break;
    default:
      s->ChannelConfig = 0;
      break;
  }
  const AudioFormatRecord& current = streamed;
  s->CurrentFormat = static_cast<USHORT>(chosen);
  s->CurrentRate = current.SampleRate;
  s->CurrentBits = current.BitsPerSample;
  s->CurrentChannels = current.Channels;
  s->BytesPerFrame = static_cast<UCHAR>(current.BitsPerSample * current.Channels / 8);
  s->InterfaceNumber = interface_number;

  const ULONG max_frame = max_bits * max_channels / 8;
  ULONGLONG ring = ULONGLONG{max_rate} * max_frame * 2;
  // Beyond what the packets carry the ring is cut to whole frames of the largest format.
  if (ring > kMaxRingBytes) ring = kMaxRingBytes / max_frame * max_frame;
  if (ring == 0) return STATUS_INSUFFICIENT_RESOURCES;
  s->RingBytes = static_cast<ULONG>(ring);
  s->Ring = static_cast<UCHAR*>(AllocatePool(NonPagedPoolNx, s->RingBytes, kTagAudioChild));
  if (!s->Ring) return STATUS_INSUFFICIENT_RESOURCES;
  SetStreamFormat(a, s, s->CurrentRate, s->CurrentBits, s->CurrentChannels);
  return STATUS_SUCCESS;
}

}  // namespace vorn::station
