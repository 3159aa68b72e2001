// vorn-sim audio: a tone played through the station driver's audio child and one recorded
// back (the road itself is sim/machine/audio_road.h). Both are written as WAV files, and each
// is analysed against the tone it should carry: frequency, level, samples lost or repeated,
// silence put in and the drift that makes; the run fails too when the station left anything
// behind.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::sim {

struct AudioRoadOptions {
  double seconds = 5;     // of audio each way
  uint32_t rate = 48000;  // 48000 or 44100
  double speed = 10;      // the clock's speed against real time
  int32_t drift_ppm = 0;  // the microphone's clock against the station's
  std::string output = "vorn-sim-out";
  std::string capture;  // the chip's traffic goes to this file when set
  bool quiet = false;
};

// 0 when both tones came through whole, 1 when not, 2 for bad options.
int RunAudioRoad(const AudioRoadOptions& options);

}  // namespace vorn::sim
