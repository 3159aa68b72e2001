#include "tools/vorn-sim/rom_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "sim/firmware/fwimage.h"
#include "sim/machine/rom_road.h"

namespace vorn::sim {
namespace {

const char* StepName(uint32_t step) {
  switch (step) {
    case 1:
      return "reply channels armed";
    case 2:
      return "cleaned up";
    case 3:
      return "automatic update started";
    case 5:
      return "file size";
    case 6:
      return "size check";
    case 7:
      return "header read";
    case 8:
      return "project code check";
    case 9:
      return "version check";
    case 10:
      return "header check";
    case 11:
      return "buffer allocated";
    case 12:
      return "file read";
    case 13:
      return "checksum and end mark";
    case 14:
      return "descriptor section";
    case 15:
      return "sending a block";
    case 16:
      return "block transfer timed out";
    case 17:
      return "block transfer short";
    case 18:
      return "block transferred";
    case 19:
      return "ROM interface registered";
    case 20:
      return "ROM interface enabled";
    case 21:
      return "burn timed out";
    case 22:
      return "burn failed";
    case 23:
      return "chip reset";
    case 24:
      return "image written";
    default:
      return "a step this program does not know";
  }
}

// The image file given, read whole; false with one line in |error|. Only a regular file of at
// most kMaxImageBytes is read, so a folder, a device or a huge file is refused up front.
constexpr uint64_t kMaxImageBytes = 64u << 20;

bool ReadImage(const std::string& path, std::vector<uint8_t>* image, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    *error = "--rom-image " + path + ": no such file";
    return false;
  }
  if (!fs::is_regular_file(st)) {
    *error = "--rom-image " + path + ": not a regular file";
    return false;
  }
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxImageBytes) {
    *error = "--rom-image " + path + ": " +
             (ec ? ec.message() : std::string("larger than 64 MiB, more than any ROM holds"));
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "--rom-image " + path + ": " + std::strerror(errno);
    return false;
  }
  image->resize(static_cast<size_t>(size));
  const size_t got = image->empty() ? 0 : std::fread(image->data(), 1, image->size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || got != image->size()) {
    *error = "--rom-image " + path + ": the file could not be read whole";
    return false;
  }
  return true;
}

}  // namespace

int RunRomUpdate(const RomUpdateOptions& o) {
  std::vector<uint8_t> image;
  if (!o.image_file.empty()) {
    std::string error;
    if (!ReadImage(o.image_file, &image, &error)) {
      // A file that cannot be read fails the run, as every other run's files do.
      std::fprintf(stderr, "vorn-sim: %s\n", error.c_str());
      return 1;
    }
  } else {
    if (o.image_kib < 128 || o.image_kib % 64) {
      std::fprintf(stderr, "vorn-sim: --rom-size: a multiple of 64 KiB from 128\n");
      return 2;
    }
    fwimage::ImageOptions io;
    io.version = kRomChipImageCode + 1;
    io.image_size = o.image_kib * 1024;
    io.data_size = io.image_size - io.code_size - fwimage::kBlock / 2;
    image = fwimage::BuildImage(io);
  }

  RomRoadSettings settings;
  settings.image = image;
  settings.block_bytes = o.block_kib * 1024;
  settings.progress_reports = o.progress_reports;
  settings.capture = o.capture;
  settings.step = [&o](uint32_t step) {
    if (!o.quiet) std::printf("rom: step %2u %s\n", step, StepName(step));
  };
  uint32_t failed_at = 0;
  settings.failed = [&failed_at](uint32_t step) {
    failed_at = step;
    std::printf("rom: the station stopped the update at step %u (%s)\n", step, StepName(step));
  };
  settings.burnt = [&o, &image](uint32_t burnt, uint8_t status) {
    if (!o.quiet)
      std::printf("rom: burnt %u of %zu bytes (%u%%), status 0x%02X\n", burnt, image.size(),
                  image.empty() ? 0u : static_cast<unsigned>(uint64_t{burnt} * 100 / image.size()),
                  status);
  };
  // The machine keeps the image in a file under the temporary folder, which must be there.
  std::error_code ec;
  if (std::filesystem::temp_directory_path(ec).empty() || ec) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::fprintf(stderr, "vorn-sim: no temporary folder for the image file (TMPDIR %s): %s\n",
                 tmpdir ? tmpdir : "not set", ec.message().c_str());
    return 1;
  }
  if (!o.quiet)
    std::printf(
        "rom: writing a %zu-byte image in %s\n", image.size(),
        o.block_kib ? ("blocks of " + std::to_string(o.block_kib) + " KiB").c_str() : "one block");
  const RomRoadResult r = RunRomStation(settings);
  if (!r.loaded) {
    std::fprintf(stderr, "vorn-sim: %s\n", r.error.c_str());
    return 1;
  }
  // The image counts as written only when the station finished without an error and the ROM
  // holds every byte of it (an empty image equals an empty ROM, which proves nothing).
  const bool written = r.verified && failed_at == 0 && !image.empty();
  std::printf("rom: %s, %zu blocks burnt, %u chip reset%s\n",
              written     ? "the chip's ROM holds the image"
              : failed_at ? "the update failed, the chip's ROM does not hold the image"
                          : "the chip's ROM does not hold the image",
              r.blocks, r.resets, r.resets == 1 ? "" : "s");
  // The station went with the adapter, and must leave nothing behind.
  for (const std::string& l : r.leftovers) std::printf("rom: left behind: %s\n", l.c_str());
  for (const std::string& p : r.problems) std::printf("rom: problem: %s\n", p.c_str());
  if (!o.capture.empty()) {
    std::printf("rom: capture: %s, %llu records%s\n", o.capture.c_str(),
                static_cast<unsigned long long>(r.capture_records),
                r.capture_complete ? "" : " (a write failed, the file is incomplete)");
    // The error stream says so too, as for every file a run cannot write.
    if (!r.capture_complete)
      std::fprintf(stderr, "vorn-sim: --capture %s: a write failed, the file is incomplete\n",
                   o.capture.c_str());
  }
  return written && r.resets == 1 && r.leftovers.empty() && r.problems.empty() && r.capture_complete
             ? 0
             : 1;
}

}  // namespace vorn::sim
