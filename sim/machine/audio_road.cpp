#include "sim/machine/audio_road.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/kernel/registry.h"
#include "platform/usb/upper/audio_class_client.h"
#include "platform/usb/upper/audio_class_stream.h"
#include "sim/audio/stream_pacer.h"
#include "sim/chip/audio_pcm_source.h"
#include "sim/chip/chip.h"
#include "sim/machine/station_machine.h"

namespace vorn::sim {
namespace {

namespace reg = kernel::registry;

constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
constexpr uint32_t kPreloadMs = 40;  // the station's render preload by default
constexpr int kWaitSeconds = 120;    // real time, for each step

struct Received {
  std::mutex lock;
  std::vector<uint8_t> pcm;
  // Where the first sound came: the recording starts with silence, at least the capture
  // ring's preload and more while a slow microphone's audio is late.
  size_t sound_at = SIZE_MAX;
  // The bytes recorded from the first sound on.
  size_t Sounded() {
    std::lock_guard<std::mutex> guard(lock);
    return sound_at == SIZE_MAX ? 0 : pcm.size() - sound_at;
  }
};

// The audio class client's view of the audio child: the device it holds, if any.
struct Held {
  std::mutex lock;
  usb::AudioClassDevice* device = nullptr;
  usb::AudioClassDevice* Get() {
    std::lock_guard<std::mutex> guard(lock);
    return device;
  }
};

// The streams, once the client holds the audio child: set to the rate, run until both carried
// the whole length, and stopped.
void Stream(const AudioRoadSettings& o, chip::Chip& chip, usb::AudioClassDevice* d,
            AudioRoadResult& r, const StationMachine& machine) {
  const usb::AudioClassDevice::Stream* render = d->StreamOf(0x01);
  const usb::AudioClassDevice::Stream* capture = d->StreamOf(0x82);
  bool ready = render && capture;
  for (const auto* s : {render, capture}) {
    if (!ready) break;
    ready = d->SelectAlternate(s->interface_number, 1) == STATUS_SUCCESS &&
            d->SetSampleRate(s->endpoint, o.rate) == STATUS_SUCCESS;
  }
  if (!ready) {
    r.error = "the audio child's streams could not be set to " + std::to_string(o.rate) + " Hz";
    return;
  }
  r.streamed = true;
  if (o.streaming) o.streaming();
  audio::Tone& tone = r.tone;
  uint64_t frames = 0;
  usb::IsochStream out, in;
  usb::IsochStreamSettings s;
  s.target = d->lower();
  s.rate = o.rate;
  s.frame_bytes = kFrameBytes;
  s.depth = 32;
  s.lead_ms = 300;
  s.query_bus_time = [d](ULONG* f) { return d->QueryBusTime(f); };
  s.pipe = d->StreamOf(0x01)->pipe;
  s.source = [&](uint8_t* buffer, uint32_t bytes) {
    audio::RenderTone(tone, frames, bytes / kFrameBytes, buffer);
    frames += bytes / kFrameBytes;
  };
  chip::AudioPcmSource mic(chip);
  chip::AudioSourceSettings mic_settings;
  mic_settings.tone = tone;
  mic_settings.drift_ppm = o.drift_ppm;
  mic_settings.wait_for_host = true;  // the paced clock cannot wait for the host's reads
  Received received;
  usb::IsochStreamSettings c = s;
  c.source = nullptr;
  c.in = true;
  c.pipe = d->StreamOf(0x82)->pipe;
  c.sink = [&](const uint8_t* buffer, const USBD_ISO_PACKET_DESCRIPTOR* p, uint32_t n,
               NTSTATUS st) {
    if (!NT_SUCCESS(st)) return;
    std::lock_guard<std::mutex> guard(received.lock);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* first = buffer + p[i].Offset;
      const uint8_t* last = first + p[i].Length;
      if (received.sound_at == SIZE_MAX) {
        const uint8_t* sound = std::find_if(first, last, [](uint8_t b) { return b != 0; });
        if (sound != last) received.sound_at = received.pcm.size() + (sound - first);
      }
      received.pcm.insert(received.pcm.end(), first, last);
    }
  };
  const uint64_t bytes = static_cast<uint64_t>(o.seconds * o.rate) * kFrameBytes;
  // Both ways begin with silence: the render preload in front of the first message, and the
  // capture ring's reader behind its writer. A run carries the whole length after it, so that
  // a short one holds its tone too.
  const uint64_t render_preload = uint64_t{o.rate} * kFrameBytes * kPreloadMs / 1000;
  // The clock waits for the streams, so that a loaded machine cannot make them late.
  audio::StreamPacer pacer;
  audio::StreamPaceSettings pace;
  pace.frame = [d] {
    ULONG f = 0;
    d->QueryBusTime(&f);
    return f;
  };
  pace.render = &out;
  pace.speaker = &chip.audio_out();
  pace.render_bytes_per_ms = o.rate * kFrameBytes / 1000;
  pace.render_preload_bytes = o.rate * kFrameBytes * kPreloadMs / 1000;
  pace.capture = &in;
  const bool started = pacer.Start(pace) && mic.Start(mic_settings) && out.Start(s) && in.Start(c);
  r.done = started && machine.Wait([&] {
    return chip.audio_out().PlayedBytes() >= render_preload + bytes && received.Sounded() >= bytes;
  });
  out.Stop();
  in.Stop();
  mic.Stop();
  pacer.Stop();
  r.late_played = out.Counts().late;
  r.late_recorded = in.Counts().late;
  r.microphone_lost = mic.LostFrames();
  r.played = chip.audio_out().Played();
  std::lock_guard<std::mutex> guard(received.lock);
  r.recorded = received.pcm;
}

}  // namespace

AudioRoadResult RunAudioStation(const AudioRoadSettings& o) {
  AudioRoadResult r;
  r.tone.format = {o.rate, 2};

  MachineOptions options;
  options.speed = o.speed;
  options.wait_seconds = kWaitSeconds;
  // One station, both audio streams on one audio child.
  options.parameters = [] {
    reg::SetDword(StationParametersPath(), u"SupportPDOs", 0x108);
    const uint8_t one_child = 0;
    reg::SetValue(StationParametersPath(), u"StandaloneMic", REG_BINARY, &one_child, 1);
  };
  StationMachine machine(std::move(options));

  chip::ChipProfile profile = chip::MakeProfile({});
  profile.device_values[chip::kDeviceValueCmdVersion] = 8;
  chip::Chip chip(std::move(profile));
  chip.UseStationBulkOut(true);
  chip.functions().SetFunction(3, 0x1D5C, 0x3000, u"Audio");
  chip.functions().SetJack(0, true, true, 1);
  chip.functions().SetJack(1, true, true, 1);
  chip.audio().SetStream(0, chip::RenderSetup({48000, 44100}));
  chip.audio().SetStream(1, chip::CaptureSetup({48000, 44100}));
  chip.SetJackState(0x41);
  if (!o.capture.empty()) {
    std::string error;
    if (!chip.capture().Open(o.capture, &error)) {
      r.error = "cannot capture: " + error;
      return r;
    }
  }

  const NTSTATUS status = machine.Load();
  if (!machine.driver()) {
    char text[64];
    std::snprintf(text, sizeof text, "the station driver did not load (0x%08X)",
                  static_cast<unsigned>(status));
    r.error = text;
    return r;
  }
  r.loaded = true;
  machine.Bind(chip.profile().vendor_id, chip.profile().product_id);

  auto held = std::make_shared<Held>();
  machine.AddUpper(std::make_unique<usb::AudioClassDriver>(
      u"audioclient",
      [held](usb::AudioClassDevice* d) {
        std::lock_guard<std::mutex> guard(held->lock);
        if (!held->device) held->device = d;
      },
      [held](usb::AudioClassDevice* d) {
        std::lock_guard<std::mutex> guard(held->lock);
        if (held->device == d) held->device = nullptr;
      }));
  const int adapter = machine.Attach(chip);
  if (!machine.Wait([&] { return held->Get() != nullptr; }))
    r.error = "the audio class client never got the audio child";
  else
    Stream(o, chip, held->Get(), r, machine);
  machine.Detach(adapter);
  machine.Shutdown();
  r.leftovers = machine.Leftovers();
  r.problems = machine.KernelProblems();
  if (chip.capture().IsOpen()) {
    r.capture_complete = chip.capture().Close();
    r.capture_records = chip.capture().Records();
  }
  return r;
}

}  // namespace vorn::sim
