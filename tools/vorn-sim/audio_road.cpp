#include "tools/vorn-sim/audio_road.h"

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

// The station's capture ring starts its reader this far behind the writer, and when the
// microphone's clock drifts it puts in silence (or drops captured bytes) this much at a time to
// keep the two apart.
constexpr uint32_t kCapturePreloadMs = 40;

// How many samples of one channel a direction may slip against its tone (silence put in plus
// samples lost) and still count as whole: none when both ends run on one clock; with a
// drifting microphone, the drift's worth over the run, rounded up to the station's steps, and
// one step more.
uint64_t AllowedSlip(bool recorded, int32_t drift_ppm, uint64_t samples, uint32_t rate) {
  if (!recorded || drift_ppm == 0) return 0;
  const uint64_t step = uint64_t{rate} * kCapturePreloadMs / 1000;
  const uint64_t drift =
      (samples * static_cast<uint64_t>(std::abs(drift_ppm)) + 999'999) / 1'000'000;
  return (drift + step - 1) / step * step + step;
}

// Reports one direction; true when its tone came through whole and its file was written.
bool Report(const char* what, bool recorded, int32_t drift_ppm, const audio::Tone& tone,
            const std::vector<uint8_t>& pcm, const std::string& path, bool quiet) {
  const bool written = audio::WriteWav(path, {tone.format.rate, 2, 16}, pcm.data(), pcm.size());
  const uint32_t rate = tone.format.rate;
  bool whole = true;
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const audio::ToneAnalysis a =
        audio::AnalyseTone(tone, ch, audio::ChannelSamples(pcm.data(), pcm.size(), 2, ch));
    const char* side = ch ? "right" : "left";
    std::printf("audio: %s %s: %s\n", what, side, a.Summary(rate).c_str());
    // Silence put in inside the tone is a gap in what was heard, as much as samples lost are.
    const uint64_t slip = a.silence_samples + a.lost;
    const uint64_t allowed = AllowedSlip(recorded, drift_ppm, a.samples, rate);
    if (!a.found) {
      std::printf("audio: %s %s: not whole: the tone never came\n", what, side);
    } else if (a.repeated || a.changed) {
      std::printf("audio: %s %s: not whole: %llu samples repeated, %llu changed\n", what, side,
                  static_cast<unsigned long long>(a.repeated),
                  static_cast<unsigned long long>(a.changed));
    } else if (slip > allowed) {
      std::printf(
          "audio: %s %s: not whole: %.1f ms of silence put in and %.1f ms lost inside the tone, "
          "where the microphone's clock at %d ppm allows %.1f ms\n",
          what, side, a.silence_samples * 1000.0 / rate, a.lost * 1000.0 / rate, drift_ppm,
          allowed * 1000.0 / rate);
    } else {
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
    const bool played =
        Report("played", false, o.drift_ppm, r.tone, r.played, o.output + "/played.wav", o.quiet);
    const bool back = Report("recorded", true, o.drift_ppm, r.tone, r.recorded,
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
  if (!o.capture.empty())
    std::printf("audio: capture: %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(r.capture_records),
                r.capture_complete ? "" : " (a write failed, the file is incomplete)");
  return whole && r.leftovers.empty() && r.problems.empty() && r.capture_complete ? 0 : 1;
}

}  // namespace vorn::sim
