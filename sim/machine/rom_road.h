// The ROM road of the simulated machine: the station driver's automatic ROM update. The image
// is put in the file the firmware key of the adapter's project names, the station machine
// binds the driver to a simulated adapter, and the update is followed step by step through the
// station's registry values (RomState, RomError, each block's RomResult) until the chip is
// reset; then the chip's ROM is compared with the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::sim {

// The image code the adapter reports; an image of a later version is burnt.
inline constexpr uint32_t kRomChipImageCode = 0x16080000;
// The ROM the adapter reports and holds; a larger image cannot be burnt whole.
inline constexpr uint32_t kRomRoadMiB = 16;

struct RomRoadSettings {
  std::vector<uint8_t> image;
  uint32_t block_bytes = 64 * 1024;  // RomMaxBlockSize (0: the whole image in one block)
  uint32_t progress_reports = 3;     // the chip's progress reports per block
  // Each step the station writes (RomState), the step it failed at (RomError), and each
  // block's result once blocks are being written (bytes burnt, status).
  std::function<void(uint32_t step)> step;
  std::function<void(uint32_t step)> failed;
  std::function<void(uint32_t burnt, uint8_t status)> burnt;
  // When set, the chip's traffic is written to this file from before the adapter attaches.
  std::string capture;
};

struct RomRoadResult {
  // The station driver did not load, or the capture file could not be made (|error| says
  // which); nothing else ran.
  bool loaded = false;
  std::string error;
  bool verified = false;  // the chip's ROM holds the image
  size_t blocks = 0;      // blocks the chip burnt
  uint32_t resets = 0;    // times the chip was reset
  // What the station left behind once taken apart, and the kernel rules it broke.
  std::vector<std::string> leftovers, problems;
  // The capture's records, and whether every one reached the file.
  uint64_t capture_records = 0;
  bool capture_complete = true;
};

RomRoadResult RunRomStation(const RomRoadSettings& settings);

}  // namespace vorn::sim
