#include "tools/vorn-sim/rom_update.h"

#include <cstdio>
#include <fstream>
#include <iterator>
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
    case 18:
      return "block transferred";
    case 19:
      return "ROM interface registered";
    case 20:
      return "ROM interface enabled";
    case 23:
      return "chip reset";
    case 24:
      return "image written";
    default:
      return "?";
  }
}

}  // namespace

int RunRomUpdate(const RomUpdateOptions& o) {
  std::vector<uint8_t> image;
  if (!o.image_file.empty()) {
    std::ifstream in(o.image_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "vorn-sim: cannot read %s\n", o.image_file.c_str());
      return 2;
    }
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  settings.step = [&o](uint32_t step) {
    if (!o.quiet) std::printf("rom: step %2u %s\n", step, StepName(step));
  };
  settings.failed = [](uint32_t step) { std::printf("rom: failed at step %u\n", step); };
  settings.burnt = [&o, &image](uint32_t burnt, uint8_t status) {
    if (!o.quiet)
      std::printf("rom: burnt %u of %zu bytes (%u%%), status 0x%02X\n", burnt, image.size(),
                  static_cast<unsigned>(uint64_t{burnt} * 100 / image.size()), status);
  };
  if (!o.quiet)
    std::printf("rom: writing a %zu KiB image in blocks of %u KiB\n", image.size() / 1024,
                o.block_kib);
  const RomRoadResult r = RunRomStation(settings);
  if (!r.loaded) {
    std::fprintf(stderr, "vorn-sim: %s\n", r.error.c_str());
    return 1;
  }
  std::printf(
      "rom: %s, %zu blocks, %u chip reset%s\n",
      r.verified ? "the chip's ROM holds the image" : "the chip's ROM does not hold the image",
      r.blocks, r.resets, r.resets == 1 ? "" : "s");
  // The station went with the adapter, and must leave nothing behind.
  for (const std::string& l : r.leftovers) std::printf("rom: left behind: %s\n", l.c_str());
  for (const std::string& p : r.problems) std::printf("rom: problem: %s\n", p.c_str());
  return r.verified && r.resets == 1 && r.leftovers.empty() && r.problems.empty() ? 0 : 1;
}

}  // namespace vorn::sim
