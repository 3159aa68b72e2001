// The picture vorn-sim audio writes beside its WAV files, for those who would rather look than
// read a drift figure. One band per stream, the played one above the recorded one, each of
// three panels one over the other, the left channel in blue and the right in orange:
// - the waveform of the first 5 ms from where the tone begins (a few periods), over the tone
//   as it should be there in grey;
// - the level of each 10 ms over the whole run, 0 dBFS at the top and -60 at the bottom, so
//   silence put in shows as a drop;
// - the slip against the tone over the whole run, in ms (the middle line is none; the panel
//   spans at least 50 ms each way): a piece lost, repeated or a run of silence put in shows as
//   a step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/audio/tone.h"

namespace vorn::sim {

// Writes the picture of |played| and |recorded| (interleaved 16-bit PCM of |tone|'s format)
// to |path| as a PNG; false with one line in |error| when it cannot be written.
bool WriteAudioPicture(const std::string& path, const audio::Tone& tone,
                       const std::vector<uint8_t>& played, const std::vector<uint8_t>& recorded,
                       std::string* error);

// For each 10 ms of |samples| (one channel of |tone|), how far the stream stands behind (< 0)
// or ahead of (> 0) the tone, in samples, taking the tone's place at the first sample that is
// not silence as the start. Silent pieces keep the slip before them.
std::vector<int64_t> ToneSlips(const audio::Tone& tone, uint32_t channel,
                               const std::vector<int16_t>& samples);

}  // namespace vorn::sim
