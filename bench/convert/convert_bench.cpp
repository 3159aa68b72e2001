// The pixel converters on a 1920x1080 frame against libyuv, in the same run and on the same
// pixels: BgraToYCbCr420Interleaved against ARGBToNV12 (Y plus interleaved UV 4:2:0; libyuv's
// ARGB is our B,G,R,x byte order), BgraToRgb24 against ARGBToRGB24 and Rgb565ToRgb32 against
// RGB565ToARGB. After the runs each comparison is printed as
//   ratio <what> <ours/theirs>
// (below 1: ours is faster), for the dispatched build and for each build forced. The "cold"
// pair converts each time one of six frames in turn (48 MB, more than the processor's cache),
// as the encode thread meets a frame Present has just written out to memory.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_report.h"
#include "display/convert/convert.h"
#include "jpeg/primitives/frame/cpu.h"
#include "jpeg/primitives/frame/dispatch.h"

namespace {

using namespace vorn::display;
using namespace vorn::bench;
using vorn::jpeg::prim::BuildRunsHere;
using vorn::jpeg::prim::kProcessorSlots;

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

// Buffers for one 1920x1080 frame in each layout: src is B,G,R,x at 4 bytes a pixel (8,294,400
// bytes) and src16 is 2 bytes a pixel. y is the full-resolution plane. uv has 540 rows of 1920
// bytes, which is 960 interleaved pairs a row. Ours and libyuv write into the same outputs.
struct Frame {
  std::vector<uint8_t> src = std::vector<uint8_t>(size_t{4} * kWidth * kHeight);
  std::vector<uint8_t> src16 = std::vector<uint8_t>(size_t{2} * kWidth * kHeight);
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t{kWidth} * kHeight);
  std::vector<uint8_t> uv = std::vector<uint8_t>(size_t{kWidth} * kHeight / 2);
  std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t{3} * kWidth * kHeight);
  std::vector<uint8_t> wide = std::vector<uint8_t>(size_t{4} * kWidth * kHeight);
  Frame() {
    // A fixed seed gives every run and every contender the same pixels. Random bytes in src16
    // reach every 16-bit pixel value.
    std::mt19937 rng(7);
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : src16) b = static_cast<uint8_t>(rng());
  }
};

// A function-local static is built on the first call. Each benchmark calls this before its timed
// loop, so filling the frame is never timed.
Frame& TheFrame() {
  static Frame frame;
  return frame;
}

void OursNv12(benchmark::State& state, int32_t slot) {
  Frame& f = TheFrame();
  // A negative slot takes the dispatched entry point. Any other slot calls that slot's table entry
  // directly and bypasses the dispatch.
  const auto fn = slot < 0 ? BgraToYCbCr420Interleaved : kBgraToYCbCr420InterleavedTable.slot[slot];
  for (auto _ : state) {
    fn({f.src.data(), kHeight, kWidth, 4 * kWidth}, {f.y.data(), kHeight, kWidth, kWidth},
       {f.uv.data(), kHeight / 2, kWidth / 2, kWidth});
    // ClobberMemory makes the written planes count as observed, so the compiler cannot drop the
    // conversion.
    benchmark::ClobberMemory();
  }
}

// Six source frames of random pixels, together larger than the last-level cache.
std::vector<std::vector<uint8_t>>& ColdSources() {
  // Six frames of 8,294,400 bytes come to 49,766,400 bytes. The seed differs from TheFrame's, so
  // these pixels are not a copy of src.
  static std::vector<std::vector<uint8_t>> sources = [] {
    std::vector<std::vector<uint8_t>> v(6, std::vector<uint8_t>(size_t{4} * kWidth * kHeight));
    std::mt19937 rng(11);
    for (auto& frame : v)
      for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return sources;
}

void OursNv12Cold(benchmark::State& state) {
  Frame& f = TheFrame();
  auto& sources = ColdSources();
  // turn cycles through 0..5, so each frame is read again only after the other five, about 41 MB
  // later. Only the source is cold; the y and uv outputs stay the same hot buffers.
  size_t turn = 0;
  for (auto _ : state) {
    BgraToYCbCr420Interleaved(
        {sources[turn++ % sources.size()].data(), kHeight, kWidth, 4 * kWidth},
        {f.y.data(), kHeight, kWidth, kWidth}, {f.uv.data(), kHeight / 2, kWidth / 2, kWidth});
    benchmark::ClobberMemory();
  }
}

void TheirsNv12Cold(benchmark::State& state) {
  Frame& f = TheFrame();
  auto& sources = ColdSources();
  size_t turn = 0;
  for (auto _ : state) {
    // The arguments are source and stride, Y plane and stride, UV plane and stride, then width and
    // height in pixels. These are the same geometry as OursNv12Cold.
    benchmark::DoNotOptimize(libyuv::ARGBToNV12(sources[turn++ % sources.size()].data(), 4 * kWidth,
                                                f.y.data(), kWidth, f.uv.data(), kWidth, kWidth,
                                                kHeight));
    benchmark::ClobberMemory();
  }
}

void OursRgb24(benchmark::State& state, int32_t slot) {
  Frame& f = TheFrame();
  const auto fn = slot < 0 ? BgraToRgb24 : kBgraToRgb24Table.slot[slot];
  for (auto _ : state) {
    // Our converters take the destination first, then the source, then both strides in bytes (3
    // and 4 bytes a pixel), then width and height.
    fn(f.rgb.data(), f.src.data(), 3 * kWidth, 4 * kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}

void OursRgb565(benchmark::State& state, int32_t slot) {
  Frame& f = TheFrame();
  const auto fn = slot < 0 ? Rgb565ToRgb32 : kRgb565ToRgb32Table.slot[slot];
  for (auto _ : state) {
    fn(f.wide.data(), f.src16.data(), 4 * kWidth, 2 * kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}

void TheirsNv12(benchmark::State& state) {
  Frame& f = TheFrame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(libyuv::ARGBToNV12(f.src.data(), 4 * kWidth, f.y.data(), kWidth,
                                                f.uv.data(), kWidth, kWidth, kHeight));
    benchmark::ClobberMemory();
  }
}

void TheirsRgb24(benchmark::State& state) {
  Frame& f = TheFrame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        libyuv::ARGBToRGB24(f.src.data(), 4 * kWidth, f.rgb.data(), 3 * kWidth, kWidth, kHeight));
    benchmark::ClobberMemory();
  }
}

void TheirsRgb565(benchmark::State& state) {
  Frame& f = TheFrame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(libyuv::RGB565ToARGB(f.src16.data(), 2 * kWidth, f.wide.data(),
                                                  4 * kWidth, kWidth, kHeight));
    benchmark::ClobberMemory();
  }
}

// main joins these names with "ours/" and "libyuv/" to look up results. Each string must match a
// name passed to Register exactly, or its ratio finds no result.
struct Pair {
  const char* ours;
  const char* theirs;
};
constexpr Pair kPairs[] = {{"BgraToYCbCr420Interleaved", "ARGBToNV12"},
                           {"BgraToRgb24", "ARGBToRGB24"},
                           {"Rgb565ToRgb32", "RGB565ToARGB"}};

}  // namespace

int main(int argc, char** argv) {
  vorn::jpeg::prim::InitPrimitives();
  InitializeBenchmarks(argc, argv, benchmark::kMicrosecond);
  // A slot of -1 registers the dispatched build, which is what callers get.
  Register("ours/BgraToYCbCr420Interleaved", OursNv12, -1);
  Register("ours/BgraToRgb24", OursRgb24, -1);
  Register("ours/Rgb565ToRgb32", OursRgb565, -1);
  // Each distinct build this machine runs, forced.
  std::vector<int32_t> slots;
  for (int32_t s = 0; s < kProcessorSlots; ++s) {
    if (!BuildRunsHere(s)) continue;
    // A slot whose BgraToRgb24 entry equals the entry of the slot just before it is skipped. For
    // example, if slots 2 and 3 hold one function, only slot 2 is timed. Only neighbouring slots
    // are compared.
    if (s > 0 && kBgraToRgb24Table.slot[s] == kBgraToRgb24Table.slot[s - 1]) continue;
    // slots keeps exactly the slots registered here, so the ratio loop below asks only for names
    // that exist.
    slots.push_back(s);
    // This gives names like "ours/BgraToRgb24/<slot name>", which the ratio loop rebuilds as ours
    // + "/" + kSlotNames[s].
    const std::string suffix = std::string("/") + kSlotNames[s];
    Register("ours/BgraToYCbCr420Interleaved" + suffix, OursNv12, s);
    Register("ours/BgraToRgb24" + suffix, OursRgb24, s);
    Register("ours/Rgb565ToRgb32" + suffix, OursRgb565, s);
  }
  Register("libyuv/ARGBToNV12", TheirsNv12);
  Register("libyuv/ARGBToRGB24", TheirsRgb24);
  Register("libyuv/RGB565ToARGB", TheirsRgb565);
  Register("ours/BgraToYCbCr420Interleaved/cold", OursNv12Cold);
  Register("libyuv/ARGBToNV12/cold", TheirsNv12Cold);

  // The reporter gathers each result during the run. Ratios are read from it only after every
  // benchmark has finished.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const Pair& p : kPairs) {
    const std::string ours = std::string("ours/") + p.ours,
                      theirs = std::string("libyuv/") + p.theirs;
    reporter.PrintRatio(std::string(p.ours) + "/" + p.theirs, ours, theirs);
    // Every forced build is divided by the same libyuv time as the dispatched one.
    for (const int32_t s : slots) {
      reporter.PrintRatio(std::string(p.ours) + "[" + kSlotNames[s] + "]/" + p.theirs,
                          ours + "/" + kSlotNames[s], theirs);
    }
  }
  // The cold pair has "/cold" after the function name, so it does not fit the kPairs pattern and
  // is printed on its own.
  reporter.PrintRatio("BgraToYCbCr420Interleaved[cold]/ARGBToNV12[cold]",
                      "ours/BgraToYCbCr420Interleaved/cold", "libyuv/ARGBToNV12/cold");
  PrintDispatchedSlot();
  return 0;
}
