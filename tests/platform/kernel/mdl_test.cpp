// Probing and locking the pages of an MDL: the access each page allows decides the answer, the
// lock shows in the MDL's flags, and an MDL freed while its pages are locked is caught.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/wdm.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace {

using vorn::kernel::testing::KernelTest;

// Pages mapped for the test, each given its own protection, unmapped at the end.
class Pages {
 public:
  explicit Pages(size_t count) : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = static_cast<char*>(
        mmap(nullptr, count * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    count_ = base_ == MAP_FAILED ? 0 : count;
    if (!count_) base_ = nullptr;
    for (size_t i = 0; i < count_ * size_; ++i) base_[i] = static_cast<char>(i * 7 + 1);
  }
  ~Pages() {
    if (base_) munmap(base_, count_ * size_);
  }
  char* page(size_t i) const { return base_ + i * size_; }
  size_t size() const { return size_; }
  bool ok() const { return base_ != nullptr; }
  void Protect(size_t i, int prot) { ASSERT_EQ(mprotect(page(i), size_, prot), 0); }
  // The pages' bytes (each page made readable first).
  std::vector<char> Bytes() {
    for (size_t i = 0; i < count_; ++i) mprotect(page(i), size_, PROT_READ);
    return std::vector<char>(base_, base_ + count_ * size_);
  }

 private:
  size_t size_;
  size_t count_ = 0;
  char* base_ = nullptr;
};

struct ProbeCase {
  const char* name;
  int first;   // protection of the first page
  int second;  // protection of the second
  ULONG offset;
  ULONG length;
  NTSTATUS read;   // IoReadAccess
  NTSTATUS write;  // IoWriteAccess (IoModifyAccess answers the same)
};

class MdlTest : public KernelTest {};

TEST_F(MdlTest, EachPageTheBufferSpansDecidesTheProbe) {
  constexpr int kRw = PROT_READ | PROT_WRITE;
  const ULONG page = static_cast<ULONG>(sysconf(_SC_PAGESIZE));
  const ProbeCase cases[] = {
      {"Writable", kRw, kRw, 100, 2 * page - 200, STATUS_SUCCESS, STATUS_SUCCESS},
      {"ReadOnly", PROT_READ, PROT_READ, 0, page, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
      {"NoAccess", PROT_NONE, kRw, 8, 16, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
      // Only the second page is read-only: the probe reaches it through its boundary.
      {"SecondReadOnly", kRw, PROT_READ, page - 4, 8, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
      {"SecondNoAccess", kRw, PROT_NONE, page - 1, 2, STATUS_ACCESS_VIOLATION,
       STATUS_ACCESS_VIOLATION},
      // Ending at the boundary leaves the second page out.
      {"EndsAtTheBoundary", kRw, PROT_NONE, 1, page - 1, STATUS_SUCCESS, STATUS_SUCCESS},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages(2);
    ASSERT_TRUE(pages.ok());
    pages.Protect(0, c.first);
    pages.Protect(1, c.second);
    for (LOCK_OPERATION op : {IoReadAccess, IoWriteAccess, IoModifyAccess}) {
      SCOPED_TRACE(op);
      PMDL mdl = IoAllocateMdl(pages.page(0) + c.offset, c.length, FALSE, FALSE, nullptr);
      ASSERT_NE(mdl, nullptr);
      const NTSTATUS expected = op == IoReadAccess ? c.read : c.write;
      EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, op), expected);
      if (NT_SUCCESS(expected)) {
        EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
        EXPECT_EQ(!!(mdl->MdlFlags & MDL_WRITE_OPERATION), op != IoReadAccess);
        MmUnlockPages(mdl);
      }
      EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_WRITE_OPERATION), 0);
      IoFreeMdl(mdl);
    }
  }
}

TEST_F(MdlTest, AProbeLeavesThePagesAsTheyWere) {
  Pages pages(3);
  ASSERT_TRUE(pages.ok());
  const std::vector<char> before = pages.Bytes();
  pages.Protect(0, PROT_READ | PROT_WRITE);
  pages.Protect(1, PROT_READ | PROT_WRITE);
  pages.Protect(2, PROT_READ);
  // Three pages, the last read-only: the first two are written back, the third refused.
  PMDL mdl = IoAllocateMdl(pages.page(0) + 3, static_cast<ULONG>(3 * pages.size() - 6), FALSE,
                           FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), STATUS_SUCCESS);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  EXPECT_TRUE(pages.Bytes() == before);
}

TEST_F(MdlTest, ProbesOnSeveralThreadsAnswerEachForItsOwnPages) {
  Pages pages(2);
  ASSERT_TRUE(pages.ok());
  pages.Protect(1, PROT_READ);
  int wrong[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Even threads probe the writable page, odd ones the read-only page.
      char* at = pages.page(t & 1) + t;
      const NTSTATUS expected = (t & 1) ? STATUS_ACCESS_VIOLATION : STATUS_SUCCESS;
      for (int round = 0; round < 200; ++round) {
        PMDL mdl = IoAllocateMdl(at, 1, FALSE, FALSE, nullptr);
        const NTSTATUS status = MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
        if (status != expected) ++wrong[t];
        if (NT_SUCCESS(status)) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(MdlTest, LockedPagesMustBeUnlockedBeforeTheMdlIsFreed) {
  std::vector<char> buffer(64);
  PMDL mdl = IoAllocateMdl(buffer.data(), 64, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer.data());
  auto v = ExpectViolations([&] { IoFreeMdl(mdl); });
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find("locked"), std::string::npos) << v[0];

  // Unlocking pages that are not locked, or locking them twice, is caught too.
  mdl = IoAllocateMdl(buffer.data(), 64, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  v = ExpectViolations([&] { MmUnlockPages(mdl); });
  EXPECT_EQ(v.size(), 1u);
  ASSERT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  v = ExpectViolations([&] { MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess); });
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(mdl->MdlFlags & MDL_WRITE_OPERATION, 0);
  // Unlocked, the MDL frees without a word.
  MmUnlockPages(mdl);
  EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
  IoFreeMdl(mdl);
}

}  // namespace
