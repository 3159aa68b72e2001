#include "tools/vorn-sim/audio_road.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/audio/tone_analysis.h"
#include "sim/audio/wav_writer.h"
#include "sim/machine/audio_road.h"
#include "tools/vorn-sim/audio_picture.h"
#include "tools/vorn-sim/output_folder.h"

namespace vorn::sim {
namespace {

// The station's capture ring starts its reader this far behind the writer.
constexpr uint32_t kCapturePreloadMs = 40;

// Reports one direction; true when its tone came through whole and its file was written. The
// played tone must come through sample for sample. A recording holds its latency instead:
// where the microphone's audio came late it puts silence in and drops as much once it comes,
// and it drops a fast microphone's excess; so it may lose (or skip) up to the silence it put
// in, the microphone's excess, two preloads and what the chip's queue dropped, and nothing may
// be changed.
bool Report(const char* what, bool recorded, int32_t drift_ppm, uint64_t chip_lost,
            const audio::Tone& tone, const std::vector<uint8_t>& pcm, const std::string& path,
            bool quiet) {
  const bool written = audio::WriteWav(path, {tone.format.rate, 2, 16}, pcm.data(), pcm.size());
  const uint32_t rate = tone.format.rate;
  bool whole = true;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const audio::ToneAnalysis a =
        audio::AnalyseTone(tone, ch, audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch));
    const char* side = ch ? "right" : "left";
    std::printf("audio: %s %s: %s\n", what, side, a.Summary(rate).c_str());
    const double ms = 1000.0 / rate;
    const double excess = a.samples * (std::max(drift_ppm, 0) / 1e6);
    // Besides, the chip model drops what its full queue cannot keep while the station's reads
    // stall, as a chip would.
    const double allowed = a.silence_samples + excess + 2.0 * rate * kCapturePreloadMs / 1000 +
                           static_cast<double>(chip_lost);
    if (!a.found) {
      std::printf("audio: %s %s: not whole: the tone never came\n", what, side);
    } else if (a.changed) {
      std::printf("audio: %s %s: not whole: %llu samples changed\n", what, side,
                  static_cast<unsigned long long>(a.changed));
    } else if (!recorded && (!a.Whole() || a.silence_samples)) {
      std::printf(
          "audio: %s %s: not whole: %.1f ms of silence put in, %.1f ms lost and %.1f ms "
          "repeated inside the tone\n",
          what, side, a.silence_samples * ms, a.lost * ms, a.repeated * ms);
    } else if (recorded && static_cast<double>(a.lost + a.repeated) > allowed) {
      std::printf(
          "audio: %s %s: not whole: %.1f ms lost or skipped, where the silence put in "
          "(%.1f ms), the microphone's excess at %d ppm, two preloads and the chip's queue allow "
          "%.1f ms\n",
          what, side, (a.lost + a.repeated) * ms, a.silence_samples * ms, drift_ppm, allowed * ms);
    } else {
      if (recorded && (a.silence_samples || a.lost || a.repeated) && !quiet)
        std::printf(
            "audio: %s %s: the capture held its latency: %.1f ms of silence put in where the "
            "microphone's audio came late, %.1f ms dropped or skipped\n",
            what, side, a.silence_samples * ms, (a.lost + a.repeated) * ms);
      continue;
    }
    whole = false;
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
  // Less than one frame of audio carries no tone to find, and would pass as whole.
  if (o.seconds * o.rate < 1) {
    std::fprintf(stderr, "vorn-sim: --seconds: at least one frame of audio (1/%u s)\n", o.rate);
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
      std::printf("audio: playing and recording %g s at %u Hz, clock at %.0fx\n", o.seconds, o.rate,
                  o.speed);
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
    if (!r.done) std::printf("audio: the streams did not carry %g s in time\n", o.seconds);
    const bool played = Report("played", false, o.drift_ppm, 0, r.tone, r.played,
                               o.output + "/played.wav", o.quiet);
    const bool back = Report("recorded", true, o.drift_ppm, r.microphone_lost, r.tone, r.recorded,
                             o.output + "/recorded.wav", o.quiet);
    // What was measured, as a picture.
    const std::string picture = o.output + "/audio.png";
    std::string error;
    const bool drawn = WriteAudioPicture(picture, r.tone, r.played, r.recorded, &error);
    if (!drawn)
      std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
    else if (!o.quiet)
      std::printf(
          "audio: picture written to %s (played above, recorded below: the first 5 ms of "
          "each, the level and the slip against the tone over the run)\n",
          picture.c_str());
    whole = r.done && played && back;
    std::printf("audio: %s\n",
                whole ? "both tones came through whole" : "not every tone came through whole");
    whole = whole && drawn;
  }
  // The station went with the adapter, and must leave nothing behind.
  for (const std::string& l : r.leftovers) std::printf("audio: left behind: %s\n", l.c_str());
  for (const std::string& p : r.problems) std::printf("audio: problem: %s\n", p.c_str());
  if (!o.capture.empty()) {
    std::printf("audio: capture: %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(r.capture_records),
                r.capture_complete ? "" : " (a write failed, the file is incomplete)");
    // The error stream says so too, as for every file a run cannot write.
    if (!r.capture_complete)
      std::fprintf(stderr, "vorn-sim: --capture %s: a write failed, the file is incomplete\n",
                   o.capture.c_str());
  }
  return whole && r.leftovers.empty() && r.problems.empty() && r.capture_complete ? 0 : 1;
}

}  // namespace vorn::sim
