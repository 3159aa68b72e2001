#include "tools/vorn-sim/audio_road.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/audio/tone_analysis.h"
#include "sim/audio/wav_writer.h"
#include "sim/machine/audio_road.h"

namespace vorn::sim {
namespace {

// Reports one direction; true when its tone came through whole. A recording (|drift_ppm| of
// its microphone given) holds its latency instead: it may lose the excess of a fast
// microphone and as much as the silence it put in where the microphone's messages stalled,
// within two preloads (40 ms each), and nothing may be changed.
bool Report(const char* what, const audio::Tone& tone, const std::vector<uint8_t>& pcm,
            const std::string& path, bool quiet, const int32_t* drift_ppm = nullptr) {
  const bool written = audio::WriteWav(path, {tone.format.rate, 2, 16}, pcm.data(), pcm.size());
  bool whole = true;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const audio::ToneAnalysis a =
        audio::AnalyseTone(tone, ch, audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch));
    if (drift_ppm) {
      const double excess = a.samples * (std::max(*drift_ppm, 0) / 1e6);
      const double preload = tone.format.rate * 40.0 / 1000;
      whole = whole && a.found && a.changed == 0 &&
              a.lost + a.repeated <= a.silence_samples + excess + 2 * preload;
    } else {
      whole = whole && a.Whole();
    }
    std::printf("audio: %s %s: %s\n", what, ch ? "right" : "left",
                a.Summary(tone.format.rate).c_str());
  }
  if (!quiet || !written)
    std::printf("audio: %s %s %s\n", what, written ? "written to" : "could not be written to",
                path.c_str());
  return whole && written;
}

}  // namespace

int RunAudioRoad(const AudioRoadOptions& o) {
  if (o.rate != 48000 && o.rate != 44100) {
    std::fprintf(stderr, "vorn-sim: --audio-rate: 48000 or 44100\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.output, ec);

  AudioRoadSettings settings;
  settings.seconds = o.seconds;
  settings.rate = o.rate;
  settings.speed = o.speed;
  settings.drift_ppm = o.drift_ppm;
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
    const int32_t drift = o.drift_ppm;
    const bool back =
        Report("recorded", r.tone, r.recorded, o.output + "/recorded.wav", o.quiet, &drift);
    whole = r.done && played && back;
  }
  // The station went with the adapter, and must leave nothing behind.
  for (const std::string& l : r.leftovers) std::printf("audio: left behind: %s\n", l.c_str());
  for (const std::string& p : r.problems) std::printf("audio: problem: %s\n", p.c_str());
  return whole && r.leftovers.empty() && r.problems.empty() ? 0 : 1;
}

int RunAudioRoadFromArgs(int argc, char** argv) {
  AudioRoadOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--audio") continue;
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    char* end = nullptr;
    const double v = value ? std::strtod(value, &end) : 0;
    const bool number = value && end && !*end;
    if (a == "--seconds" && number && v > 0 && v <= 600) {
      o.seconds = v;
    } else if (a == "--audio-rate" && number && (v == 48000 || v == 44100)) {
      o.rate = static_cast<uint32_t>(v);
    } else if (a == "--speed" && number && v >= 1 && v <= 100) {
      o.speed = v;
    } else if (a == "--drift-ppm" && number && v >= -20000 && v <= 20000) {
      o.drift_ppm = static_cast<int32_t>(v);
    } else if (a == "--output" && value) {
      o.output = value;
    } else {
      std::fprintf(stderr,
                   "vorn-sim --audio: '%s' %s (--seconds 0-600, --audio-rate 48000|44100, "
                   "--speed 1-100, --drift-ppm -20000-20000, --output DIR, --quiet)\n",
                   a.c_str(), value ? "is out of range" : "is unknown or lacks its value");
      return 2;
    }
  }
  return RunAudioRoad(o);
}

}  // namespace vorn::sim
