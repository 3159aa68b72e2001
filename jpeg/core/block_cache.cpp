/*
 * Keeps a thread-local cache of aligned blocks, stored oldest first in a fixed array with a
 * running byte total. TakeBlock first asks the cache for a fitting block and otherwise allocates a
 * new one. ReleaseBlock hands a block back to the cache, which frees it if it is too large. Making
 * room evicts the oldest entries first.
 */
#include "jpeg/core/block_cache.h"

#include "jpeg/primitives/frame/memory.h"

namespace vorn::jpeg {
namespace {

// One thread's blocks, oldest first; freed when the thread ends.
class ThreadBlocks {
 public:
  ~ThreadBlocks() { Clear(); }

  void* Take(int32_t size, int32_t* capacity) {
    int32_t best = -1;
    for (int32_t i = 0; i < count_; ++i) {
      const int64_t c = entries_[i].capacity;
      // Best fit within twice the request: for size 1000, capacities 1000 to 2000 qualify and the
      // smallest wins; 2001 never does.
      if (c >= size && c <= int64_t{size} * 2 && (best < 0 || c < entries_[best].capacity)) {
        best = i;
      }
    }
    if (best < 0) return nullptr;
    void* block = entries_[best].block;
    *capacity = entries_[best].capacity;
    Remove(best);
    return block;
  }

  bool Keep(void* block, int32_t capacity) {
    if (capacity > kLargestCachedBlock || capacity > kCachedBytesPerThread) return false;
    // The early capacity check guarantees an emptied cache has room, so count_ > 0 ends the loop.
    while (count_ > 0 &&
           (count_ == kCachedBlocksPerThread || bytes_ + capacity > kCachedBytesPerThread)) {
      prim::AlignedFree(entries_[0].block);
      Remove(0);
    }
    entries_[count_++] = {block, capacity};
    bytes_ += capacity;
    return true;
  }

  void Clear() {
    for (int32_t i = 0; i < count_; ++i) prim::AlignedFree(entries_[i].block);
    count_ = 0;
    bytes_ = 0;
  }

  int32_t Count() const { return count_; }
  int64_t Bytes() const { return bytes_; }

 private:
  struct Entry {
    void* block;
    int32_t capacity;
  };

  void Remove(int32_t i) {
    bytes_ -= entries_[i].capacity;
    // Shifting rather than swapping keeps oldest-first order, so entries_[0] is always the one to
    // evict.
    for (int32_t j = i + 1; j < count_; ++j) entries_[j - 1] = entries_[j];
    --count_;
  }

  Entry entries_[kCachedBlocksPerThread] = {};
  int32_t count_ = 0;
  int64_t bytes_ = 0;
};

ThreadBlocks& Blocks() {
  thread_local ThreadBlocks blocks;
  return blocks;
}

}  // namespace

void* TakeBlock(int32_t size, int32_t* capacity) {
  *capacity = 0;
  if (size <= 0) return nullptr;
  int32_t cached = 0;
  if (void* block = Blocks().Take(size, &cached)) {
    *capacity = cached;
    return block;
  }
  void* block = prim::AlignedMalloc(size);
  // On failure capacity stays 0, as TakeBlock set it.
  if (block != nullptr) *capacity = size;
  return block;
}

void ReleaseBlock(void* block, int32_t capacity) {
  if (block == nullptr) return;
  if (!Blocks().Keep(block, capacity)) prim::AlignedFree(block);
}

void ReleaseThreadBlocks() { Blocks().Clear(); }

int32_t ThreadCachedBlocks() { return Blocks().Count(); }

int64_t ThreadCachedBytes() { return Blocks().Bytes(); }

}  // namespace vorn::jpeg
