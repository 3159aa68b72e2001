// vorn-sim: runs the display road of the driver package on a simulated machine. It loads the
// display plug-in into the display host, binds the station driver to a simulated adapter with
// one or two monitors and opens the plug-in on the station's display child (or, with
// --road direct, on the adapter itself),
// plays a desktop scene on them (windows moving, text scrolling, a photo region playing, a
// pointer on its path) for the time asked, and at the end writes a PNG per monitor with the
// desktop on the left and what the monitor shows on the right, and prints a summary: messages
// by kind and format, bytes sent, which messages were acknowledged, messages and full frames
// per second and the difference between each desktop and its monitor. --capture writes the
// traffic the chip received to a file. --swap-monitor unplugs a monitor while the desktop
// plays and plugs another one (with another EDID) into its output once the plug-in has let
// the first go, and lists every acquire and release the host saw.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "display/device/sorvik_interface.h"
#include "display/device/trace_messages.h"
#include "platform/nt/clock.h"
#include "platform/win32/trace_sink.h"
#include "sim/chip/chip.h"
#include "sim/chip/edid_blob.h"
#include "sim/chip/monitor_plug.h"
#include "sim/host/display_host.h"
#include "sim/host/pointer.h"
#include "sim/machine/session.h"
#ifdef VORN_SIM_ROM
#include "sim/machine/rom_road.h"
#endif
#include "tools/vorn-sim/audio_road.h"
#include "tools/vorn-sim/command_packets.h"
#include "tools/vorn-sim/output_folder.h"
#include "tools/vorn-sim/panel_step.h"
#include "tools/vorn-sim/png_file.h"
#include "tools/vorn-sim/rom_update.h"

namespace {
constexpr const char* kVersion = "0.2.0";
constexpr UCHAR kTraceLevelInfo = 4;
constexpr ULONG kTraceAllAreas = 0xFFFF;
constexpr uint8_t kLargeMemoryMiB = 255;  // the most the adapter's memory query can report

struct Options {
  vorn::sim::SessionOptions session;
  double seconds = 3;
  uint32_t rate = 60;  // desktop steps per second
  std::string output = "vorn-sim-out";
  std::string capture;
  bool quiet = false;
  double swap_at = -1;  // seconds into play; negative: no swap
  bool command_packets = false;
};

std::string PluginPath() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../lib/libmarrel.so";
}

const char* KindName(uint32_t type, uint32_t kind) {
  if (type == 7) return "two-plane patch";
  switch (kind) {
    case 1:
      return "rectangle 0";
    case 2:
      return "rectangle 1";
    case 3:
      return "full frame 0";
    case 4:
      return "full frame 1";
    case 7:
      return "JPEG patch";
  }
  return "other";
}

const char* SurfaceName(uint32_t format) {
  switch (format) {
    case 4:
      return "planar YUV 4:2:0";
    case 6:
      return "Y + CbCr 4:2:0";
    case 9:
      return "24-bit RGB";
    case 13:
      return "JPEG";
  }
  return "?";
}

// The desktop and the monitor side by side, 8 grey pixels between them.
std::vector<uint8_t> SideBySide(const vorn::host::Desktop& d, const vorn::chip::Picture* shown,
                                uint32_t* width) {
  const uint32_t w = d.width(), h = d.height(), gap = 8;
  *width = 2 * w + gap;
  std::vector<uint8_t> out(size_t{*width} * h * 4, 0x80);
  for (uint32_t y = 0; y < h; ++y) {
    std::memcpy(&out[size_t{y} * *width * 4], d.data() + size_t{y} * d.pitch(), size_t{w} * 4);
    if (shown && shown->width == w && shown->height == h)
      std::memcpy(&out[(size_t{y} * *width + w + gap) * 4], &shown->bgra[size_t{y} * w * 4],
                  size_t{w} * 4);
    else
      std::memset(&out[(size_t{y} * *width + w + gap) * 4], 0, size_t{w} * 4);
  }
  return out;
}

// The monitor name of an EDID (its 0xFC descriptor), or "?".
std::string MonitorName(const std::vector<uint8_t>& edid) {
  for (size_t d = 54; d + 18 <= 126 && d + 18 <= edid.size(); d += 18) {
    if (edid[d] || edid[d + 1] || edid[d + 2] || edid[d + 3] != 0xFC) continue;
    std::string name;
    for (size_t i = d + 5; i < d + 18 && edid[i] != 0x0A; ++i) name += static_cast<char>(edid[i]);
    return name;
  }
  return "?";
}

// The monitor swap of --swap-monitor, one step at a time from the play loop.
class MonitorSwap {
 public:
  MonitorSwap(vorn::sim::Session& session, vorn::chip::Chip& chip, double at, bool quiet)
      : session_(session), chip_(chip), at_(at), quiet_(quiet) {}
  bool Wanted() const { return at_ >= 0; }
  bool Finished() const { return state_ == kDone || state_ == kFailed; }
  bool Failed() const { return state_ == kFailed; }

  void Step(double played) {
    if (!Wanted() || Finished()) return;
    vorn::host::Adapter& a = *session_.adapter();
    const size_t view = session_.views().size() - 1;
    const DisplayInterface* display = session_.views()[view].display;
    if (state_ == kWaiting && played >= at_) {
      output_ = display->ViewIndex;
      acquires_ = Records(a, display).size();
      session_.Suspend(view);
      vorn::chip::UnplugMonitor(chip_, static_cast<int>(output_));
      Say(played, "unplugged");
      state_ = kUnplugged;
    } else if (state_ == kUnplugged) {
      const auto r = Records(a, display);
      if (!r.empty() && r.back().released) {
        Say(played, "released by the plug-in");
        edid_ = vorn::chip::MakeCommonEdid("Vorn Swap", false);
        vorn::chip::PlugMonitor(chip_, static_cast<int>(output_), edid_);
        Say(played, "another monitor (\"Vorn Swap\") plugged in");
        state_ = kPlugged;
      }
    } else if (state_ == kPlugged) {
      const auto r = Records(a, display);
      if (r.size() > acquires_ && r.back().context && !r.back().released) {
        std::string error;
        DisplayInterface* live = const_cast<DisplayInterface*>(r.back().live);
        if (!session_.Resume(view, live, &error)) {
          std::fprintf(stderr, "vorn-sim: the new monitor: %s\n", error.c_str());
          state_ = kFailed;
          return;
        }
        Say(played, "handed over again by the plug-in");
        state_ = kDone;
      }
    }
  }

 private:
  enum State { kWaiting, kUnplugged, kPlugged, kDone, kFailed };
  static std::vector<vorn::host::DisplayRecord> Records(const vorn::host::Adapter& a,
                                                        const DisplayInterface* display) {
    std::vector<vorn::host::DisplayRecord> out;
    for (const auto& r : a.Displays())
      if (r.live == display) out.push_back(r);
    return out;
  }
  void Say(double played, const char* what) const {
    if (!quiet_) std::printf("  %5.1f s: output %u: %s\n", played, output_, what);
    std::fflush(stdout);
  }

  vorn::sim::Session& session_;
  vorn::chip::Chip& chip_;
  double at_;
  bool quiet_;
  State state_ = kWaiting;
  unsigned output_ = 0;
  size_t acquires_ = 0;
  std::vector<uint8_t> edid_;
};

int Run(const Options& o) {
  using Clock = std::chrono::steady_clock;
  std::string error;
  if (!vorn::sim::MakeOutputFolder(o.output, &error)) {
    std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
    return 1;
  }
  auto host = vorn::host::DisplayHost::Load(PluginPath(), nullptr);
  if (!host) {
    std::string error;
    vorn::host::DisplayHost::Load(PluginPath(), &error);
    std::fprintf(stderr, "vorn-sim: cannot load the display plug-in: %s\n", error.c_str());
    return 1;
  }
  vorn::win32::EnableTraceProvider(vorn::display::kTraceControlGuid, kTraceLevelInfo,
                                   kTraceAllAreas);
  vorn::chip::Chip chip(o.command_packets ? vorn::sim::CommandPacketProfile(o.session)
                                          : vorn::sim::SessionProfile(o.session));
  if (!o.capture.empty()) {
    if (!chip.capture().Open(o.capture, &error)) {
      std::fprintf(stderr, "vorn-sim: cannot capture: %s\n", error.c_str());
      return 1;
    }
  }
  std::printf(
      "vorn-sim %s: %d monitor(s), USB %d, format %s, %.1f s, %u MiB frame memory, %s road\n",
      kVersion, o.session.monitors, o.session.usb3 ? 3 : 2, vorn::sim::FormatName(o.session.format),
      o.seconds, o.session.memory_mib, vorn::sim::RoadName(o.session.road));
  vorn::sim::Session session(*host, chip, o.session);
  const int64_t opened_ns = vorn::clock::NowNs();
  if (!session.BringUp(&error)) {
    std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < session.views().size(); ++i) {
    const auto& v = session.views()[i];
    if (v.width == o.session.width && v.height == o.session.height)
      std::printf("  monitor %u: %ux%u\n", v.display->ViewIndex, v.width, v.height);
    else
      std::printf(
          "  monitor %u: %ux%u set; %ux%u was asked for, which the adapter does not offer "
          "(the nearest offered mode was set)\n",
          v.display->ViewIndex, v.width, v.height, o.session.width, o.session.height);
  }

  // The hardware pointer of each monitor: a shape of its own each second, moving every step.
  std::vector<vorn::host::Pointer> pointers;
  const vorn::host::PointerShape shapes[] = {vorn::host::ArrowPointer(), vorn::host::HandPointer(),
                                             vorn::host::RingPointer()};
  if (o.session.hardware_cursor)
    for (auto& v : session.views()) {
      pointers.emplace_back(*session.adapter(), v.display);
      pointers.back().SetShape(shapes[0], 0, 0);
    }
  auto move_pointers = [&](uint64_t step) {
    for (size_t i = 0; i < pointers.size(); ++i) {
      const auto& v = session.views()[i];
      if (step % o.rate == 0)
        pointers[i].SetShape(shapes[(step / o.rate) % 3], pointers[i].x(), pointers[i].y());
      // Back and forth across the screen, and slower up and down.
      const uint32_t tx = static_cast<uint32_t>(step * 9 % (2 * v.width));
      const uint32_t ty = static_cast<uint32_t>(step * 4 % (2 * v.height));
      pointers[i].MoveTo(static_cast<int32_t>(tx < v.width ? tx : 2 * v.width - tx),
                         static_cast<int32_t>(ty < v.height ? ty : 2 * v.height - ty));
    }
  };

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  auto next_report = start + std::chrono::seconds(1);
  uint64_t steps = 0;
  bool present_ok = true;
  MonitorSwap swap(session, chip, o.swap_at, o.quiet);
  // A swap not finished when the play time is over gets 20 s more from its start.
  const auto swap_end =
      std::max<Clock::time_point>(std::chrono::time_point_cast<Clock::duration>(end),
                                  start +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(o.swap_at, 0.0))) +
                                      std::chrono::seconds(20));
  while (Clock::now() < end || (swap.Wanted() && !swap.Finished() && Clock::now() < swap_end)) {
    swap.Step(std::chrono::duration<double>(Clock::now() - start).count());
    present_ok = session.Step() && present_ok;
    move_pointers(steps);
    ++steps;
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(steps) / o.rate));
    const bool swapping = swap.Wanted() && !swap.Finished();
    std::this_thread::sleep_until(due < end || swapping ? due : end);
    if (!o.quiet && Clock::now() >= next_report) {
      next_report += std::chrono::seconds(1);
      uint64_t bytes = 0;
      for (const auto& [k, c] : chip.traffic().Counts()) bytes += c.bytes;
      std::printf("  %5.1f s: %llu steps, %llu messages, %.1f MB, %llu acknowledged\n",
                  std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<unsigned long long>(steps),
                  static_cast<unsigned long long>(chip.traffic().Messages()), bytes / 1e6,
                  static_cast<unsigned long long>(session.Acks()));
      std::fflush(stdout);
    }
  }
  const double played = std::chrono::duration<double>(Clock::now() - start).count();
  const double min_psnr = o.session.format == vorn::sim::Format::kJpeg ? 28.0 : 30.0;
  const bool settled = session.Settle(10000, min_psnr);

  // Pictures; one that cannot be written fails the run.
  bool pictures_written = true;
  for (size_t i = 0; i < session.views().size(); ++i) {
    const auto& v = session.views()[i];
    // The monitor's picture with the device's cursor over it.
    auto shown = chip.Screen(static_cast<int>(v.display->ViewIndex));
    uint32_t w = 0;
    const std::vector<uint8_t> both = SideBySide(*v.desktop, shown ? &*shown : nullptr, &w);
    const std::string path = o.output + "/monitor-" + std::to_string(v.display->ViewIndex) + ".png";
    if (!vorn::sim::WritePng(path, both.data(), w, v.height, w * 4, &error)) {
      std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
      pictures_written = false;
    } else {
      std::printf("wrote %s (desktop left, monitor right%s)\n", path.c_str(),
                  o.session.hardware_cursor ? " with the device's cursor" : "");
    }
  }

  // Summary.
  std::printf("summary after %.2f s, %llu desktop steps per monitor:\n", played,
              static_cast<unsigned long long>(steps));
  uint64_t bytes = 0, frames = 0, jpeg_bytes = 0, jpeg_pixels = 0;
  for (const auto& [k, c] : chip.traffic().Counts()) {
    if (k.type == 0 && k.format == 13) {
      jpeg_bytes += c.bytes;
      jpeg_pixels += c.pixels;
      // Full frames that fill their view carry no size of their own: they are the view's mode.
      if ((k.kind == 3 || k.kind == 4) && c.pixels == 0) {
        for (const auto& v : session.views())
          if (v.display->ViewIndex == k.kind - 3) jpeg_pixels += c.messages * v.width * v.height;
      }
    }
    std::printf("  %-16s %-17s %8llu messages %12llu bytes\n", KindName(k.type, k.kind),
                SurfaceName(k.format), static_cast<unsigned long long>(c.messages),
                static_cast<unsigned long long>(c.bytes));
    bytes += c.bytes;
    frames += c.messages;
  }
  if (jpeg_bytes != 0)
    std::printf("  compression:      %.1f : 1 (JPEG messages against 24-bit pixels)\n",
                3.0 * static_cast<double>(jpeg_pixels) / static_cast<double>(jpeg_bytes));
  const uint64_t display_messages = session.DisplayMessages();
  uint64_t full_frames = 0;
  for (const auto& [k, c] : chip.traffic().Counts())
    if (k.type == 0 && (k.kind == 3 || k.kind == 4)) full_frames += c.messages;
  std::printf("  bytes sent:       %llu (%.1f MB/s)\n", static_cast<unsigned long long>(bytes),
              bytes / 1e6 / played);
  // Only display messages carry a sequence the chip acknowledges; two-plane patches carry none.
  std::printf(
      "  acknowledged:     %llu of %llu display messages (the only messages with a "
      "sequence to acknowledge)%s\n",
      static_cast<unsigned long long>(session.Acks()),
      static_cast<unsigned long long>(display_messages),
      session.Acks() == display_messages ? "" : ", some missing");
  if (frames != display_messages)
    std::printf("  not acknowledged: %llu two-plane patches (they carry no sequence)\n",
                static_cast<unsigned long long>(frames - display_messages));
  std::printf("  messages/second:  %.1f (all %llu messages over the time played)\n",
              frames / played, static_cast<unsigned long long>(frames));
  std::printf("  full frames/s:    %.1f (%llu full-frame messages)\n", full_frames / played,
              static_cast<unsigned long long>(full_frames));
  for (size_t i = 0; i < session.views().size(); ++i) {
    const vorn::sim::Difference d = session.DifferenceOf(i);
    const unsigned view = session.views()[i].display->ViewIndex;
    if (!d.shown) {
      std::printf("  monitor %u:        shows no picture of the desktop's size\n", view);
      continue;
    }
    // With the device's cursor the monitor's frames are compared without it (the desktop has
    // no pointer then); the picture written shows the cursor over them.
    const bool cursor = o.session.hardware_cursor;
    const char* compared = cursor ? "its frames (the device's cursor not drawn)"
                                  : "its picture (the pointer drawn into both)";
    if (d.pixels == 0)
      std::printf("  monitor %u:        %s %s the desktop\n", view, compared,
                  cursor ? "equal" : "equals");
    else
      std::printf(
          "  monitor %u:        %s and the desktop: %llu pixels differ, at most %u per channel, "
          "PSNR %.1f dB\n",
          view, compared, static_cast<unsigned long long>(d.pixels), d.max_channel, d.psnr);
  }
  if (swap.Wanted()) {
    std::printf("  the host saw (seconds since the adapter was opened):\n");
    for (const vorn::host::DisplayRecord& r : session.adapter()->Displays()) {
      std::printf("    %6.2f s  acquire  output %u, context 0x%llx, EDID %u bytes (\"%s\")\n",
                  (r.acquired_ns - opened_ns) / 1e9, r.block.ViewIndex,
                  static_cast<unsigned long long>(r.context), r.block.EdidSize,
                  MonitorName(r.edid).c_str());
      if (r.released)
        std::printf("    %6.2f s  release  output %u, context 0x%llx\n",
                    (r.released_ns - opened_ns) / 1e9, r.block.ViewIndex,
                    static_cast<unsigned long long>(r.context));
    }
    if (!swap.Finished()) std::printf("  the monitor swap did not finish\n");
  }
  const size_t violations = chip.violations().Count();
  std::printf("  protocol violations: %zu\n", violations);
  for (const std::string& m : chip.violations().Messages()) std::printf("    %s\n", m.c_str());
  bool captured = true;
  if (!o.capture.empty()) {
    const bool ok = chip.capture().Close();
    captured = ok;
    std::printf("  capture:          %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(chip.capture().Records()),
                ok ? "" : " (a write failed, the file is incomplete)");
    // The error stream says so too, as for every file a run cannot write.
    if (!ok)
      std::fprintf(stderr, "vorn-sim: --capture %s: a write failed, the file is incomplete\n",
                   o.capture.c_str());
  }
  const NTSTATUS closed = session.Close();
  if (!NT_SUCCESS(closed)) std::printf("close: %s\n", StatusName(closed).c_str());
  // The station was removed with the adapter: what it left behind, and what went wrong in it.
  bool station_clean = true;
  if (session.OnStationRoad()) {
    uint64_t slices = 0;
    for (uint32_t c = 0; c < vorn::chip::StationBulkOut::kChannels; ++c)
      slices += chip.station_bulk_out().Completed(c);
    std::printf("  station:          %llu messages put together from its slices, removed",
                static_cast<unsigned long long>(slices));
    const std::vector<std::string> left = session.StationLeftovers();
    const std::vector<std::string> problems = session.StationProblems();
    std::printf("%s\n", left.empty() && problems.empty() ? " leaving nothing behind" : "");
    for (const std::string& l : left) std::printf("    left behind: %s\n", l.c_str());
    for (const std::string& p : problems) std::printf("    %s\n", p.c_str());
    station_clean = left.empty() && problems.empty();
  }
  if (!settled) std::printf("the monitors did not catch up with the desktops\n");
  const bool swapped = !swap.Wanted() || (swap.Finished() && !swap.Failed());
  return settled && present_ok && swapped && violations == 0 && NT_SUCCESS(closed) &&
                 station_clean && pictures_written && captured
             ? 0
             : 1;
}

// The old spellings of the runs, kept as aliases of the subcommands for one release.
struct ModeAlias {
  const char* flag;
  const char* subcommand;
};
constexpr ModeAlias kModeAliases[] = {{"--rom", "rom"}, {"--audio", "audio"}, {"--panel", "panel"}};

bool IsSubcommand(const std::string& a) {
  return a == "play" || a == "rom" || a == "audio" || a == "panel";
}

// The arguments as CLI11 reads them: a line without a subcommand is the play, and an old
// --rom, --audio or --panel becomes its subcommand. False with |error| when two runs are named.
bool Normalise(int argc, char** argv, std::vector<std::string>* out, std::string* error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode;
  const char* mode_flag = nullptr;
  for (auto it = args.begin(); it != args.end();) {
    const ModeAlias* alias = nullptr;
    for (const ModeAlias& m : kModeAliases)
      if (*it == m.flag) alias = &m;
    if (!alias) {
      ++it;
      continue;
    }
    if (!mode.empty() && mode != alias->subcommand) {
      *error = std::string(mode_flag) + " and " + alias->flag + " are two runs: choose one";
      return false;
    }
    mode = alias->subcommand;
    mode_flag = alias->flag;
    it = args.erase(it);
  }
  const bool named = !args.empty() && IsSubcommand(args[0]);
  if (!mode.empty() && named && args[0] != mode) {
    *error =
        std::string(mode_flag) + " and the subcommand " + args[0] + " are two runs: choose one";
    return false;
  }
  if (!named && !args.empty() && !args[0].empty() && args[0][0] != '-') {
    *error = "'" + args[0] + "' is not a subcommand: play (the default), rom, audio or panel";
    return false;
  }
  if (!named) {
    // The top level keeps --help and --version of its own (and reports an unknown word).
    const bool top = !args.empty() && (args[0] == "--help" || args[0] == "-h" ||
                                       args[0] == "--version" || args[0] == "--help-all");
    if (!mode.empty() || !top) args.insert(args.begin(), mode.empty() ? "play" : mode);
  }
  out->clear();
  out->push_back(argv[0]);
  out->insert(out->end(), args.begin(), args.end());
  return true;
}

// CLI11 checks of the options' text.
std::string CheckSeconds(const std::string& s, double most) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (!end || *end || end == s.c_str() || !(v > 0 && v <= most)) {
    char text[64];
    std::snprintf(text, sizeof text, "a time in seconds above 0 and at most %.0f", most);
    return text;
  }
  return "";
}

// A number from |lo| to |hi|, said as plainly as the user would write it.
CLI::Validator NumberIn(double lo, double hi) {
  char range[64];
  std::snprintf(range, sizeof range, "%g-%g", lo, hi);
  return CLI::Validator(
      [lo, hi](std::string& s) {
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (end && !*end && end != s.c_str() && v >= lo && v <= hi) return std::string();
        char text[80];
        std::snprintf(text, sizeof text, "a number from %g to %g", lo, hi);
        return std::string(text);
      },
      range);
}

// A value that names something: an empty one (a file name, a number) would otherwise be taken
// as no file at all, or as 0.
const CLI::Validator kNotEmpty(
    [](std::string& s) { return s.empty() ? std::string("an empty value") : std::string(); }, "");

bool ParseSize(const std::string& s, uint32_t* w, uint32_t* h) {
  const size_t x = s.find('x');
  if (x == std::string::npos) return false;
  auto side = [](const std::string& t, uint32_t* v) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(t.c_str(), &end, 10);
    if (t.empty() || !end || *end || t[0] == '-' || n < 64 || n > 8192) return false;
    *v = static_cast<uint32_t>(n);
    return true;
  };
  return side(s.substr(0, x), w) && side(s.substr(x + 1), h);
}

struct Shared {
  std::string capture;
  bool quiet = false;
};

// --capture and --quiet, which every run takes and which mean the same in each.
void AddShared(CLI::App* sub, Shared* shared) {
  sub->add_option("--capture", shared->capture,
                  "write the chip's traffic to this file (records BLKO, CTRL, INTI, RSET)")
      ->type_name("FILE")
      ->check(kNotEmpty);
  sub->add_flag("--quiet", shared->quiet, "no progress lines");
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string alias_error;
  if (!Normalise(argc, argv, &args, &alias_error)) {
    std::fprintf(stderr, "vorn-sim: %s\n", alias_error.c_str());
    return 2;
  }

  // Runs this build cannot make: the station driver (and for panel the panel library) is
  // built on x86-64 only.
  struct Lacking {
    const char* name;
    bool built;
  };
  const Lacking runs[] = {
#ifdef VORN_SIM_ROM
      {"rom", true},
#else
      {"rom", false},
#endif
#ifdef VORN_SIM_AUDIO
      {"audio", true},
#else
      {"audio", false},
#endif
#ifdef VORN_SIM_PANEL
      {"panel", true},
#else
      {"panel", false},
#endif
  };
  for (const Lacking& r : runs)
    if (args.size() > 1 && args[1] == r.name && !r.built) {
      std::fprintf(stderr, "vorn-sim: %s needs the station driver%s, which this build lacks\n",
                   r.name, std::strcmp(r.name, "panel") == 0 ? " and the panel library" : "");
      return 2;
    }

  CLI::App app{"vorn-sim " + std::string(kVersion) +
                   ": the Vorn driver package on a simulated machine. Without a subcommand, "
                   "vorn-sim plays (vorn-sim --help-all lists every subcommand's options).",
               "vorn-sim"};
  app.set_version_flag("--version", std::string("vorn-sim ") + kVersion);
  app.set_help_all_flag("--help-all", "every subcommand's options");
  app.require_subcommand(1, 1);
  app.get_formatter()->column_width(28);

  // play: the desktop through the display plug-in.
  Options o;
  o.session.road =
      vorn::sim::StationRoadBuilt() ? vorn::sim::Road::kStation : vorn::sim::Road::kDirect;
  Shared play_shared;
  std::string road, format, size, cursor;
  uint32_t monitors = 2, usb = 3;
  CLI::App* play = app.add_subcommand(
      "play",
      "(the default) plays a changing desktop on the monitors of a simulated adapter through "
      "the display plug-in, then writes a picture of each desktop beside its monitor (PNG) and "
      "a summary");
  CLI::Option* road_opt =
      play->add_option("--road", road,
                       "station (default): the plug-in runs on the display child of the station "
                       "driver; direct: on the adapter itself")
          ->check(CLI::IsMember({"station", "direct"}));
  CLI::Option* format_opt =
      play->add_option("--format", format,
                       "rgb24 (default), yuv420 (Y + interleaved CbCr), yuv420p (planar), jpeg")
          ->check(CLI::IsMember({"rgb24", "yuv420", "yuv420p", "jpeg"}));
  CLI::Option* monitors_opt =
      play->add_option("--monitors", monitors, "1 or 2 (default 2)")->check(CLI::Range(1, 2));
  play->add_option("--usb", usb, "2 or 3 (default 3)")->check(CLI::Range(2, 3));
  play->add_option("--seconds,--duration", o.seconds, "how long the desktop changes (default 3)")
      ->type_name("S")
      ->check(CLI::Validator([](std::string& s) { return CheckSeconds(s, 3600); }, "0-3600"));
  play->add_option("--size", size,
                   "the mode to ask for, each side 64 to 8192 (default 1920x1080); the nearest "
                   "offered mode is set")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [](std::string& s) {
            uint32_t w = 0, h = 0;
            return ParseSize(s, &w, &h) ? std::string()
                                        : std::string("WIDTHxHEIGHT, each side 64 to 8192");
          },
          ""));
  play->add_option("--rate", o.rate, "desktop steps per second (default 60)")
      ->check(CLI::Range(1, 1000));
  play->add_option("--output", o.output, "where the pictures go (default vorn-sim-out)")
      ->type_name("DIR")
      ->check(kNotEmpty);
  play->add_option("--seed", o.session.seed, "the desktop scene's seed (default 1)")
      ->check(kNotEmpty);
  CLI::Option* swap_opt =
      play->add_option("--swap-monitor", o.swap_at,
                       "S seconds into play, unplug the last monitor and, once the plug-in has let "
                       "it go, plug another monitor (another EDID) into its output")
          ->type_name("S")
          ->check(NumberIn(0, 3600));
  CLI::Option* cursor_opt =
      play->add_option("--cursor", cursor,
                       "software (default: the desktop draws the pointer) or hardware (the host "
                       "moves the device's cursor and changes its shape each second)")
          ->check(CLI::IsMember({"software", "hardware"}));
  CLI::Option* packets_opt =
      play->add_flag(vorn::sim::kCommandPacketsOption, o.command_packets,
                     "an adapter with the command-packet endpoint 0x04 on the direct road: one "
                     "monitor, JPEG frames, the hardware cursor as command packets");
  packets_opt->excludes(format_opt);
  packets_opt->excludes(monitors_opt);
  // The command-packet adapter's one view follows no monitor status: no swap would finish.
  packets_opt->excludes(swap_opt);
  AddShared(play, &play_shared);

#ifdef VORN_SIM_ROM
  vorn::sim::RomUpdateOptions rom;
  Shared rom_shared;
  CLI::App* rom_cmd = app.add_subcommand(
      "rom",
      "the station driver's automatic ROM update of a simulated adapter, step by step with "
      "each block's burn result (alias --rom)");
  CLI::Option* image_opt = rom_cmd
                               ->add_option("--rom-image", rom.image_file,
                                            "the image file to write (default: a "
                                            "built one)")
                               ->type_name("FILE")
                               ->check(kNotEmpty);
  CLI::Option* rom_size_opt =
      rom_cmd
          ->add_option("--rom-size", rom.image_kib,
                       "the built image's size in KiB, a multiple of 64 up to the adapter's "
                       "16 MiB ROM (default 256)")
          ->type_name("K")
          ->check(CLI::Range(128u, vorn::sim::kRomRoadMiB * 1024))
          ->check(CLI::Validator(
              [](std::string& s) {
                return std::strtoul(s.c_str(), nullptr, 10) % 64 ? std::string("a multiple of 64")
                                                                 : std::string();
              },
              ""));
  rom_size_opt->excludes(image_opt);
  rom_cmd
      ->add_option("--rom-block", rom.block_kib,
                   "the largest block in KiB, 0 for one block (default 64)")
      ->type_name("K")
      ->check(CLI::Range(0u, 65536u));
  AddShared(rom_cmd, &rom_shared);
#endif

#ifdef VORN_SIM_AUDIO
  vorn::sim::AudioRoadOptions audio;
  Shared audio_shared;
  CLI::App* audio_cmd = app.add_subcommand(
      "audio",
      "a tone played through the station driver's audio child and one recorded back, written "
      "as WAV files with their frequency, level, samples lost or repeated and drift (alias "
      "--audio)");
  audio_cmd->add_option("--seconds", audio.seconds, "of audio each way (default 5)")
      ->type_name("S")
      ->check(CLI::Validator([](std::string& s) { return CheckSeconds(s, 600); }, "0-600"));
  audio_cmd->add_option("--audio-rate", audio.rate, "48000 (default) or 44100")
      ->check(CLI::IsMember({48000u, 44100u}));
  audio_cmd->add_option("--speed", audio.speed, "the clock's speed, 1 to 100 (default 10)")
      ->type_name("N")
      ->check(NumberIn(1, 100));
  audio_cmd
      ->add_option("--drift-ppm", audio.drift_ppm,
                   "the microphone's clock against the station's (default 0)")
      ->type_name("P")
      ->check(CLI::Range(-20000, 20000));
  audio_cmd
      ->add_option("--output", audio.output,
                   "where played.wav, recorded.wav and audio.png go (default vorn-sim-out)")
      ->type_name("DIR")
      ->check(kNotEmpty);
  AddShared(audio_cmd, &audio_shared);
#endif

#ifdef VORN_SIM_PANEL
  vorn::sim::PanelStepOptions panel;
  Shared panel_shared;
  CLI::App* panel_cmd = app.add_subcommand(
      "panel",
      "an application on the panel library sets brightness, rotation and night light on a "
      "simulated adapter's station; each result and what the chip received (alias --panel)");
  panel_cmd->add_option("--brightness", panel.brightness, "0 to 100 (default 70)")
      ->check(CLI::Range(0u, 100u));
  panel_cmd->add_option("--rotation", panel.rotation, "the rotation state, 1 to 4 (default 2)")
      ->check(CLI::Range(1u, 4u));
  AddShared(panel_cmd, &panel_shared);
#endif

  try {
    std::vector<const char*> raw;
    for (const std::string& a : args) raw.push_back(a.c_str());
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --help-all, --version
  } catch (const CLI::ParseError& e) {
    // One line: which subcommand, what was wrong, where to look.
    const auto chosen = app.get_subcommands();
    const std::string name = chosen.empty() ? "vorn-sim" : "vorn-sim " + chosen[0]->get_name();
    std::string what = e.what();
    // An argument left over: name the first option among them, which another run may take.
    if (dynamic_cast<const CLI::ExtrasError*>(&e) && !chosen.empty()) {
      for (const std::string& left : chosen[0]->remaining())
        if (left.size() > 1 && left[0] == '-') {
          what = "'" + left + "' is not an option of " + name;
          break;
        }
    }
    std::fprintf(stderr, "%s: %s (see %s --help)\n", name.c_str(), what.c_str(), name.c_str());
    return 2;
  }

  const auto bad = [](const char* what) {
    std::fprintf(stderr, "vorn-sim: %s\n", what);
    return 2;
  };
#ifdef VORN_SIM_ROM
  if (rom_cmd->parsed()) {
    rom.quiet = rom_shared.quiet;
    rom.capture = rom_shared.capture;
    return vorn::sim::RunRomUpdate(rom);
  }
#endif
#ifdef VORN_SIM_AUDIO
  if (audio_cmd->parsed()) {
    audio.quiet = audio_shared.quiet;
    audio.capture = audio_shared.capture;
    return vorn::sim::RunAudioRoad(audio);
  }
#endif
#ifdef VORN_SIM_PANEL
  if (panel_cmd->parsed()) {
    panel.quiet = panel_shared.quiet;
    panel.capture = panel_shared.capture;
    return vorn::sim::RunPanelStep(panel);
  }
#endif
  if (!play->parsed()) {
    // A subcommand this build lacks never gets here: CLI11 does not know it.
    return bad("no run chosen");
  }

  o.quiet = play_shared.quiet;
  o.capture = play_shared.capture;
  if (!road.empty()) {
    vorn::sim::ParseRoad(road, &o.session.road);
    if (o.session.road == vorn::sim::Road::kStation && !vorn::sim::StationRoadBuilt())
      return bad("--road station: this build has no station driver: only direct");
  }
  if (!format.empty()) vorn::sim::ParseFormat(format, &o.session.format);
  o.session.monitors = static_cast<int>(monitors);
  o.session.usb3 = usb == 3;
  if (!size.empty()) ParseSize(size, &o.session.width, &o.session.height);
  o.session.hardware_cursor = cursor == "hardware";
  // A mode above 2560x1440 needs an adapter with the memory for 3840x2160 frames.
  if (uint64_t{o.session.width} * o.session.height > uint64_t{2560} * 1440)
    o.session.memory_mib = kLargeMemoryMiB;
  if (o.command_packets) {
    // The station's display child offers the bulk and interrupt endpoints only, so an adapter
    // with the command-packet endpoint runs the plug-in on the adapter itself.
    if (road_opt->count() && o.session.road == vorn::sim::Road::kStation)
      return bad(
          "--command-packets runs on the direct road only: the station's display child has no "
          "endpoint 0x04");
    // The command packets carry the device's cursor: without it none would be sent.
    if (cursor_opt->count() && !o.session.hardware_cursor)
      return bad(
          "--command-packets sends the device's cursor as command packets: --cursor software "
          "leaves none to send");
    o.session.hardware_cursor = true;
    o.session.road = vorn::sim::Road::kDirect;
    vorn::sim::UseCommandPackets(&o.session);
  }
  return Run(o);
}
}  // namespace

// Whatever a run throws (a file system error, a stream that failed) ends it with one line and
// exit 1 rather than an abort.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-sim: %s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "vorn-sim: the run stopped on an unexpected error\n");
  }
  return 1;
}
