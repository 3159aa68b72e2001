// The audio road of the simulated machine: a tone played through the station driver's audio
// child and one recorded back. The station machine binds the driver to an adapter with
// speaker and microphone jacks, the audio class client takes the audio child, and then, on
// the 1 ms clock held to the streams' pace: the client streams a tone to the render endpoint,
// which the chip plays; the chip's microphone captures a tone that the client reads from the
// capture endpoint. What was played and recorded is handed back, with what the station left
// behind, for the caller to analyse and write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/audio/tone.h"

namespace vorn::sim {

struct AudioRoadSettings {
  double seconds = 5;     // of audio each way
  uint32_t rate = 48000;  // 48000 or 44100
  double speed = 10;      // the clock's speed against real time
  int32_t drift_ppm = 0;  // the microphone's clock against the station's
  // Told once the streams are set and the tones about to go.
  std::function<void()> streaming;
  // When set, the chip's traffic is written to this file from before the adapter attaches.
  std::string capture;
};

struct AudioRoadResult {
  // The station driver did not load, or the capture file could not be made (|error| says
  // which); nothing else ran.
  bool loaded = false;
  // The streams ran; when false, |error| says which step failed.
  bool streamed = false;
  std::string error;
  // Both streams carried the whole length in time.
  bool done = false;
  audio::Tone tone;                             // the tone both ways carry
  std::vector<uint8_t> played, recorded;        // 16-bit stereo
  uint64_t late_played = 0, late_recorded = 0;  // URBs sent late
  uint64_t microphone_lost = 0;                 // frames the microphone lost
  // What the station left behind once taken apart, and the kernel rules it broke.
  std::vector<std::string> leftovers, problems;
  // The capture's records, and whether every one reached the file.
  uint64_t capture_records = 0;
  bool capture_complete = true;
};

AudioRoadResult RunAudioStation(const AudioRoadSettings& settings);

}  // namespace vorn::sim
