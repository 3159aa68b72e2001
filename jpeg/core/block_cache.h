// Aligned blocks kept by each thread between encoders. An encoder allocates its work buffers
// when it prepares a frame and releases them with itself; a thread that codes frame after
// frame would hand the same few hundred kilobytes back to the C runtime every time, which
// returns them to the system once the top of its heap passes the trim threshold, and fault
// the pages in again on the next frame. Released blocks go into this thread's cache instead
// and the next encoder on the thread takes them back; what the cache holds is freed when the
// thread ends (or by ReleaseThreadBlocks).
#pragma once

#include <cstdint>

namespace vorn::jpeg {

// Limits of one thread's cache: how many blocks, their total size, and the largest block
// kept. A block larger than the last limit, or one that does not fit, goes back to the C
// runtime (oldest cached blocks are given up first to make room for a newer one).
constexpr int32_t kCachedBlocksPerThread = 24;
constexpr int64_t kCachedBytesPerThread = int64_t{8} << 20;
constexpr int32_t kLargestCachedBlock = 4 << 20;

// A 64-byte aligned block of at least |size| bytes (AlignedMalloc's alignment), not cleared:
// a cached block of this thread when one fits (its capacity at most twice |size|), else a new
// one. *capacity receives the block's real size, to be passed back to ReleaseBlock. Null (and
// capacity 0) for size <= 0 or when memory runs out.
void* TakeBlock(int32_t size, int32_t* capacity);
// Gives a block of TakeBlock back: kept in this thread's cache or freed. Null is ignored.
void ReleaseBlock(void* block, int32_t capacity);

// Frees every block this thread's cache holds.
void ReleaseThreadBlocks();
// Blocks and bytes this thread's cache holds now.
int32_t ThreadCachedBlocks();
int64_t ThreadCachedBytes();

}  // namespace vorn::jpeg
