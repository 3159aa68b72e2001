// vorn-sim rom: the station driver's automatic ROM update on a simulated machine (the road
// itself is sim/machine/rom_road.h). A firmware image is built (or read from a file), and
// vorn-sim prints the update step by step (RomState, each block's burn result) until the chip
// is reset, and checks that the chip's ROM holds the image and the station left nothing
// behind.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::sim {

struct RomUpdateOptions {
  std::string image_file;         // empty: a built image
  uint32_t image_kib = 256;       // the built image's size
  uint32_t block_kib = 64;        // RomMaxBlockSize (0: the whole image in one block)
  uint32_t progress_reports = 3;  // the chip's progress reports per block
  std::string capture;            // the chip's traffic goes to this file when set
  bool quiet = false;
};

// 0 when the image was written and verified, 1 when the update failed, 2 for bad options.
int RunRomUpdate(const RomUpdateOptions& options);

}  // namespace vorn::sim
