// What the files of the audio function module share: the constants its records and class
// requests both use, and the steps of a child's creation and of its class requests that each
// file serves: the chip's audio records (audio_records.cpp), the class descriptors built from
// them (audio_descriptors.cpp) and the class requests for sampling rate, volume and mute
// (audio_class_requests.cpp). The module itself (creation, strings, interfaces, the request
// dispatch) is audio_function.cpp.
#pragma once

#include <algorithm>

#include "station/bus/audio_child.h"

namespace vorn::station {

// The channel number of a request for every channel at once, and the feature record's mask
// for all of them.
inline constexpr UCHAR kAudioAllChannels = 0xFF;
// A software gain of 1.0 (16.16 fixed point).
inline constexpr LONG kAudioUnityGain = 0x10000;
// The bit of a class request code that makes it a GET (GET_CUR, GET_MIN...); SET_CUR has none.
inline constexpr UCHAR kAudioGetRequest = 0x80;

// The mask of the first |channels| channels (at most kAudioMaxChannels).
inline UCHAR AudioChannelMask(ULONG channels) {
  return static_cast<UCHAR>((1u << std::min<ULONG>(channels, kAudioMaxChannels)) - 1);
}

// Reads the records of stream |i| from the jack records discovery kept (|jacks|) or from the
// chip: the stream, its formats, its units and their values. A stream the chip does not
// report stays absent (Present 0).
NTSTATUS ReadAudioStreamRecords(AudioChild* a, ULONG i, const JackRecord* jacks);
// Rates, maxima, the current format and the ring of one present stream; a stream whose
// formats cannot be announced is left out (Present 0).
NTSTATUS SetUpAudioStream(AudioChild* a, AudioStream* s, UCHAR interface_number);

// The device and configuration descriptors and the interface list of the child's streams.
NTSTATUS BuildAudioDescriptors(AudioChild* a, const ModuleCreateInfo* info);

// A volume or mute request of a feature unit. |in|: the request is a GET.
NTSTATUS AudioFeatureUnitRequest(AudioChild* a, AudioStream* s, bool is_render, bool in,
                                 UCHAR request, UCHAR control, UCHAR channel, UCHAR* data,
                                 ULONG length, ULONG* transferred);
// The sampling rate request of a stream's endpoint.
NTSTATUS AudioSamplingRateRequest(AudioChild* a, AudioStream* s, bool in, UCHAR request,
                                  USHORT value, UCHAR* data, ULONG length, ULONG* transferred,
                                  ULONG* usbd_status);

}  // namespace vorn::station
