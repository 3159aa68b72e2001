// The thread's cache of work buffers: an encoder's blocks outlive it on its thread, so the
// next frame finds them in place even after the C runtime trimmed its heap; the cache keeps
// to its limits, a thread's blocks are its own, and reused blocks change no stream.
#include "jpeg/core/block_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tests/jpeg/core/core_fixture.h"

namespace vorn::jpeg {
namespace {

using test::EncodeConfig;
using test::Image;

// Whether every page inside [p, p + bytes) is mapped and resident.
bool Resident(const void* p, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (last <= first) return false;
  std::vector<unsigned char> pages((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, pages.data()) != 0) return false;
  for (unsigned char v : pages) {
    if ((v & 1) == 0) return false;
  }
  return true;
}

// A display frame (1920x1080 B,G,R,x, 4:2:0) through the core, as the frame encoder drives it.
struct FrameRun {
  std::vector<uint8_t> bytes;
  const void* coefficients = nullptr;
  int32_t coefficientBytes = 0;
};

FrameRun EncodeDisplayFrame(const Image& image) {
  FrameRun run;
  std::vector<uint8_t> output(size_t(4) << 20);
  CMemBuffOutput stream;
  stream.Open(output.data(), static_cast<int32_t>(output.size()));
  CJPEGEncoder encoder;
  static const char kComment[128] = {};
  encoder.SetInterleavedSource8(image.pixels.data(), image.step, image.width, image.height, 4,
                                ColorBgra, 0, 8);
  EXPECT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 1, 0, 85, 1), CoreOk);
  encoder.SetComment(0, kComment);
  encoder.SetOutputStream(&stream);
  EXPECT_EQ(encoder.WriteHeader(), CoreOk);
  EXPECT_EQ(encoder.WriteData(), CoreOk);
  run.coefficients = encoder.CoefficientBuffer();
  run.coefficientBytes = encoder.CoefficientBufferBytes();
  int64_t length = 0;
  stream.Position(&length);
  output.resize(size_t(length));
  run.bytes = std::move(output);
  return run;
}

TEST(BlockCache, BuffersOfAFrameStayInPlaceThroughATrimmedHeap) {
  const Image image = test::NoiseImage(1920, 1080, 4, 21);
  ReleaseThreadBlocks();
  const FrameRun first = EncodeDisplayFrame(image);
  ASSERT_GT(first.coefficientBytes, 64 * 1024);
  // The encoder is gone; its blocks are not: the C runtime returns no page of them.
  malloc_trim(0);
  EXPECT_TRUE(Resident(first.coefficients, size_t(first.coefficientBytes)));
  EXPECT_GE(ThreadCachedBytes(), first.coefficientBytes);
  // The next frame takes them back and codes the same stream.
  const FrameRun second = EncodeDisplayFrame(image);
  EXPECT_EQ(second.coefficients, first.coefficients);
  EXPECT_EQ(second.bytes, first.bytes);
  ReleaseThreadBlocks();
  EXPECT_EQ(ThreadCachedBlocks(), 0);
  EXPECT_EQ(ThreadCachedBytes(), 0);
}

// Blocks left by a frame of other content, sizes and modes change no later stream: each
// stream equals the one coded on a thread whose cache starts empty.
TEST(BlockCache, ReusedBlocksChangeNoStream) {
  struct Case {
    int32_t width, height, channels, sourceColor, frameColor, sampling, mode, optimize;
  };
  const Case cases[] = {
      {61, 37, 3, ColorBgr, ColorYCbCr, Sampling420, ModeBaseline, 0},
      {64, 48, 3, ColorBgr, ColorYCbCr, Sampling420, ModeProgressive, 0},
      {37, 21, 1, ColorGray, ColorGray, Sampling444, ModeBaseline, 1},
      {33, 17, 4, ColorBgra, ColorYCbCr, Sampling422, ModeExtended, 1},
      {61, 37, 3, ColorBgr, ColorYCbCr, Sampling420, ModeBaseline, 0},
  };
  auto encode = [](const Case& c, uint32_t seed) {
    const Image image = test::NoiseImage(c.width, c.height, c.channels, seed);
    EncodeConfig config;
    config.sourceColor = c.sourceColor;
    config.frameColor = c.frameColor;
    config.sampling = c.sampling;
    config.mode = c.mode;
    config.optimizeHuffman = c.optimize;
    return test::Encode(image, config).bytes;
  };
  std::vector<std::vector<uint8_t>> fresh;
  for (const Case& c : cases) {
    std::thread worker([&] { fresh.push_back(encode(c, 5)); });
    worker.join();
  }
  // On this thread, every case after frames of every other kind (and of other pixels).
  for (const Case& c : cases) encode(c, 99);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encode(cases[i], 5), fresh[i]);
    EXPECT_FALSE(fresh[i].empty());
  }
  ReleaseThreadBlocks();
}

TEST(BlockCache, KeepsToItsLimitsAndToItsThread) {
  ReleaseThreadBlocks();
  // More blocks than it keeps: the oldest go, the newest stay.
  std::vector<void*> blocks;
  for (int32_t i = 0; i < kCachedBlocksPerThread + 5; ++i) {
    int32_t capacity = 0;
    void* block = TakeBlock(1000 + i, &capacity);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(capacity, 1000 + i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    blocks.push_back(block);
  }
  for (size_t i = 0; i < blocks.size(); ++i) ReleaseBlock(blocks[i], 1000 + int32_t(i));
  EXPECT_EQ(ThreadCachedBlocks(), kCachedBlocksPerThread);
  EXPECT_LE(ThreadCachedBytes(), kCachedBytesPerThread);
  // A fitting request takes the smallest cached block at least as large; one that would
  // waste more than half a block gets a new one.
  int32_t capacity = 0;
  void* reused = TakeBlock(1010, &capacity);
  EXPECT_EQ(capacity, 1010);
  EXPECT_EQ(reused, blocks[10]);
  void* fresh = TakeBlock(400, &capacity);
  EXPECT_EQ(capacity, 400);
  ReleaseBlock(fresh, capacity);
  ReleaseBlock(reused, 1010);
  // A block above the largest kept size goes back to the C runtime.
  const int32_t before = ThreadCachedBlocks();
  void* large = TakeBlock(kLargestCachedBlock + 64, &capacity);
  ASSERT_NE(large, nullptr);
  ReleaseBlock(large, capacity);
  EXPECT_EQ(ThreadCachedBlocks(), before);
  // Blocks reach as many bytes as the limit at most, however large each one is.
  for (int32_t i = 0; i < 4; ++i) {
    void* big = TakeBlock(kLargestCachedBlock, &capacity);
    ASSERT_NE(big, nullptr);
    ReleaseBlock(big, capacity);
  }
  EXPECT_LE(ThreadCachedBytes(), kCachedBytesPerThread);
  // Another thread has its own cache, empty at its start and freed at its end.
  const int64_t mine = ThreadCachedBytes();
  int64_t theirs = -1;
  std::thread worker([&] {
    theirs = ThreadCachedBytes();
    int32_t c = 0;
    ReleaseBlock(TakeBlock(5000, &c), c);
  });
  worker.join();
  EXPECT_EQ(theirs, 0);
  EXPECT_EQ(ThreadCachedBytes(), mine);
  EXPECT_EQ(TakeBlock(0, &capacity), nullptr);
  EXPECT_EQ(capacity, 0);
  ReleaseBlock(nullptr, 0);
  ReleaseThreadBlocks();
  EXPECT_EQ(ThreadCachedBytes(), 0);
}

}  // namespace
}  // namespace vorn::jpeg
