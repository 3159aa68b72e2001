#include "tools/vorn-sim/audio_road.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/audio/tone_analysis.h"
#include "sim/audio/wav_writer.h"
#include "sim/machine/audio_road.h"
#include "tools/vorn-sim/output_folder.h"

namespace vorn::sim {
namespace {

// Reports one direction; true when its tone came through whole.
bool Report(const char* what, const audio::Tone& tone, const std::vector<uint8_t>& pcm,
            const std::string& path, bool quiet) {
  const bool written = audio::WriteWav(path, {tone.format.rate, 2, 16}, pcm.data(), pcm.size());
  bool whole = true;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const audio::ToneAnalysis a =
        audio::AnalyseTone(tone, ch, audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch));
    whole = whole && a.Whole();
    std::printf("audio: %s %s: %s\n", what, ch ? "right" : "left",
                a.Summary(tone.format.rate).c_str());
  }
  if (!written)
    std::fprintf(stderr, "vorn-sim: the %s tone could not be written to %s\n", what, path.c_str());
  else if (!quiet)
    std::printf("audio: %s written to %s\n", what, path.c_str());
  return whole && written;
}

}  // namespace

int RunAudioRoad(const AudioRoadOptions& o) {
  if (o.rate != 48000 && o.rate != 44100) {
    std::fprintf(stderr, "vorn-sim: --audio-rate: 48000 or 44100\n");
    return 2;
  }
  std::string error;
  if (!MakeOutputFolder(o.output, &error)) {
    std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
    return 1;
  }

  AudioRoadSettings settings;
  settings.seconds = o.seconds;
  settings.rate = o.rate;
  settings.speed = o.speed;
  settings.drift_ppm = o.drift_ppm;
  settings.capture = o.capture;
  settings.streaming = [&o] {
    if (!o.quiet)
      std::printf("audio: playing and recording %.1f s at %u Hz, clock at %.0fx\n", o.seconds,
                  o.rate, o.speed);
  };
  const AudioRoadResult r = RunAudioStation(settings);
  if (!r.loaded) {
    std::fprintf(stderr, "vorn-sim: %s\n", r.error.c_str());
    return 1;
  }
  bool whole = false;
  if (!r.streamed) {
    std::printf("audio: %s\n", r.error.c_str());
  } else {
    std::printf("audio: URBs sent late: %llu played, %llu recorded; microphone frames lost: %llu\n",
                static_cast<unsigned long long>(r.late_played),
                static_cast<unsigned long long>(r.late_recorded),
                static_cast<unsigned long long>(r.microphone_lost));
    if (!r.done) std::printf("audio: the streams did not carry %.1f s in time\n", o.seconds);
    const bool played = Report("played", r.tone, r.played, o.output + "/played.wav", o.quiet);
    const bool back = Report("recorded", r.tone, r.recorded, o.output + "/recorded.wav", o.quiet);
    whole = r.done && played && back;
  }
  // The station went with the adapter, and must leave nothing behind.
  for (const std::string& l : r.leftovers) std::printf("audio: left behind: %s\n", l.c_str());
  for (const std::string& p : r.problems) std::printf("audio: problem: %s\n", p.c_str());
  if (!o.capture.empty())
    std::printf("audio: capture: %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(r.capture_records),
                r.capture_complete ? "" : " (a write failed, the file is incomplete)");
  return whole && r.leftovers.empty() && r.problems.empty() && r.capture_complete ? 0 : 1;
}

}  // namespace vorn::sim
