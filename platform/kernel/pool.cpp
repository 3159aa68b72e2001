/*
 * Emulates the kernel pool on the host heap. Each block is a malloc'd region: a 32-byte header
 * holds a marker, size, tag and pool type, and the caller gets the memory just after it. One
 * process-wide state under a single mutex keeps per-tag counts of outstanding blocks and bytes,
 * counts of allocation attempts, and failure settings made by FailNthAllocation and
 * FailAllAllocations. Frees check the header marker and the tag and look for a live timer or DPC
 * in the block before the counts drop. The query functions read the same counts under that lock.
 */
#include "platform/kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/violations.h"

namespace {

// FreeBlock and BlockSize compare the header's marker with these two values to tell a live block
// from a returned one or from a pointer that did not come from this pool.
constexpr uint64_t kLiveMagic = 0x4C4F4F5056494C45ull;  // block in use
constexpr uint64_t kFreeMagic = 0x4C4F4F5046524545ull;  // block given back
// Blocks not asked for zeroed are filled with this byte, so memory that was never written does not
// read back as zeros.
constexpr uint8_t kFillByte = 0xCD;

// Sits in front of every block; 32 bytes keep the caller's block 16-byte aligned.
struct BlockHeader {
  uint64_t magic;
  uint64_t size;
  ULONG tag;
  POOL_TYPE type;
  uint64_t reserved;
};
static_assert(sizeof(BlockHeader) == 32);

// allocations counts every attempt, injected failures included; count covers only blocks that
// succeeded and are not yet freed.
struct TagState {
  vorn::kernel::pool::TagCount count;
  int64_t allocations = 0;
  int fail_at = 0;  // allocation number (1-based from the request) that fails
  // Value of allocations when FailNthAllocation was called; fail_at is measured from it.
  int64_t fail_base = 0;
  bool fail_all = false;
};

struct PoolState {
  std::mutex lock;
  std::map<ULONG, TagState> tags;
  bool fail_any = false;
};

// Heap-allocated and never destroyed, so the state stays valid even during static destruction.
PoolState& State() {
  static PoolState* s = new PoolState;
  return *s;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
  // Bit 0 of the pool type marks paged pool. A paged request at DISPATCH_LEVEL or above is
  // reported but still served.
  bool paged = (type & 1) != 0;
  if (paged && KeGetCurrentIrql() >= DISPATCH_LEVEL)
    vorn::kernel::ReportViolation("paged pool allocation (tag %s) at IRQL %d",
                                  vorn::kernel::pool::TagName(tag).c_str(), KeGetCurrentIrql());
  PoolState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // operator[] creates the tag's entry on its first use.
    TagState& t = s.tags[tag];
    // Counted before the failure checks, so failed attempts also advance the number that fail_at
    // is compared against.
    ++t.allocations;
    if (s.fail_any || t.fail_all) return nullptr;
    // Example: FailNthAllocation(tag, 3) when allocations is 10 sets fail_base to 10; the 13th
    // attempt gives 13 - 10 == 3 and fails, and fail_at is then cleared so it fails just once.
    if (t.fail_at > 0 && t.allocations - t.fail_base == t.fail_at) {
      t.fail_at = 0;
      return nullptr;
    }
    ++t.count.blocks;
    t.count.bytes += static_cast<int64_t>(size);
  }
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  header->magic = kLiveMagic;
  header->size = size;
  header->tag = tag;
  header->type = type;
  void* block = header + 1;
  std::memset(block, (type & POOL_ZERO_ALLOCATION) ? 0 : kFillByte, size);
  return block;
}

static void FreeBlock(PVOID block, ULONG tag, bool check_tag) {
  if (!block) {
    vorn::kernel::ReportViolation("pool free of a null block");
    return;
  }
  // Assumes block came from ExAllocatePoolWithTag and reads the header that sits just before it.
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    vorn::kernel::ReportViolation(header->magic == kFreeMagic ? "pool block %p freed twice"
                                                              : "pool free of %p, not a pool block",
                                  block);
    return;
  }
  // ExFreePool passes check_tag false, so it skips this comparison.
  if (check_tag && header->tag != tag)
    vorn::kernel::ReportViolation("pool block of tag %s freed with tag %s",
                                  vorn::kernel::pool::TagName(header->tag).c_str(),
                                  vorn::kernel::pool::TagName(tag).c_str());
  vorn::kernel::internal::CheckNoTimerOrDpcIn(block, header->size);
  PoolState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Accounting uses the tag recorded in the header, so a free with the wrong tag still balances
    // the tag that was charged.
    TagState& t = s.tags[header->tag];
    --t.count.blocks;
    t.count.bytes -= static_cast<int64_t>(header->size);
  }
  header->magic = kFreeMagic;
  std::free(header);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, tag, true); }
void ExFreePool(PVOID block) { FreeBlock(block, 0, false); }

namespace vorn::kernel::pool {

// Reads the tag's four bytes from low to high and turns non-printable ones into '.'; 0x41424344
// gives "DCBA".
std::string TagName(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  }
  return s;
}

TagCount Outstanding(ULONG tag) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.tags.find(tag);
  return it == s.tags.end() ? TagCount{} : it->second.count;
}

std::map<ULONG, TagCount> AllOutstanding() {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::map<ULONG, TagCount> out;
  for (auto& [tag, t] : s.tags)
    if (t.count.blocks != 0 || t.count.bytes != 0) out[tag] = t.count;
  return out;
}

// n is 1-based and counted from this call; n of 0 or less disarms it. Each call replaces any
// pending setting for the tag.
void FailNthAllocation(ULONG tag, int n) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  TagState& t = s.tags[tag];
  t.fail_at = n;
  t.fail_base = t.allocations;
}

void FailAllAllocations(ULONG tag, bool on) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Tag 0 fails every tag at once, on top of any per-tag setting.
  if (tag == 0)
    s.fail_any = on;
  else
    s.tags[tag].fail_all = on;
}

size_t BlockSize(const void* block) {
  if (!block) return 0;
  auto* header = static_cast<const BlockHeader*>(block) - 1;
  // Returns 0 for a block already freed or one not from this pool.
  return header->magic == kLiveMagic ? header->size : 0;
}

int64_t AllocationCount(ULONG tag) {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.tags.find(tag);
  return it == s.tags.end() ? 0 : it->second.allocations;
}

std::map<ULONG, int64_t> AllocationCounts() {
  PoolState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  std::map<ULONG, int64_t> out;
  for (auto& [tag, t] : s.tags)
    if (t.allocations) out[tag] = t.allocations;
  return out;
}

}  // namespace vorn::kernel::pool
