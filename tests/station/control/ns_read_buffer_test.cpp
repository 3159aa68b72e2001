// The NS vendor read answers into the caller's output buffer, which the code's transfer type
// has the system lock for reading only: the station checks that it can write every page of it
// before anything reaches the chip, and refuses a buffer it cannot write.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/kernel/io.h"
#include "protocol/byte_order.h"
#include "protocol/control_codes.h"
#include "protocol/vendor_request.h"
#include "sim/chip/station_passthrough.h"
#include "tests/station/control_fixture.h"

namespace vorn::station::testing {
namespace {

using namespace protocol;

constexpr USHORT kValue = 0x0101;
constexpr USHORT kIndex = 0x0023;

std::vector<UCHAR> NsRequest(USHORT value, USHORT index) {
  std::vector<UCHAR> in(8, 0);
  StoreLe16(in.data(), value);
  StoreLe16(in.data() + 2, index);
  return in;
}

// Two pages of the test's own, filled with a pattern, each with the protection a case asks.
class TwoPages {
 public:
  TwoPages() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map =
        mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<UCHAR*>(map);
    if (base_)
      for (size_t i = 0; i < 2 * size_; ++i) base_[i] = static_cast<UCHAR>(0xA5 ^ i);
  }
  ~TwoPages() {
    if (base_) munmap(base_, 2 * size_);
  }
  bool ok() const { return base_ != nullptr; }
  size_t size() const { return size_; }
  UCHAR* at(size_t offset) const { return base_ + offset; }
  bool Protect(int first, int second) {
    return mprotect(base_, size_, first) == 0 && mprotect(base_ + size_, size_, second) == 0;
  }
  // True when no byte differs from the pattern.
  bool Untouched() const {
    for (size_t i = 0; i < 2 * size_; ++i)
      if (base_[i] != static_cast<UCHAR>(0xA5 ^ i)) return false;
    return true;
  }

 private:
  size_t size_;
  UCHAR* base_ = nullptr;
};

class NsReadBufferTest : public ControlTest {
 protected:
  void StartNs() {
    ASSERT_NE(Start(Profile(8), true), nullptr);
    ASSERT_EQ(ReadFlag(station_->NsMode), 1);
  }
};

TEST_F(NsReadBufferTest, AnOutputTheCallerCannotWriteIsRefusedBeforeTheChipIsAsked) {
  StartNs();
  TwoPages pages;
  ASSERT_TRUE(pages.ok());
  const size_t page = pages.size();
  struct Case {
    const char* name;
    int first, second;
    size_t offset;
    ULONG length;
  };
  const Case cases[] = {
      {"ReadOnlyPage", PROT_READ, PROT_READ, 0, 64},
      {"WholeReadOnlyPage", PROT_READ, PROT_READ | PROT_WRITE, 0, static_cast<ULONG>(page)},
      // The first page is writable; the answer would run on into the read-only second one.
      {"SecondPageReadOnly", PROT_READ | PROT_WRITE, PROT_READ, page - 16, 48},
      {"SecondPageNoAccess", PROT_READ | PROT_WRITE, PROT_NONE, page - 1, 2},
  };
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(kernel::io::Open(Path(u""), &file), STATUS_SUCCESS);
  HANDLE h = Open(u"\\roothub");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<UCHAR> in = NsRequest(kValue, kIndex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pages.Protect(c.first, c.second));
    const size_t sent = chip_->log().CountVendor(ReqNsRead);
    EXPECT_EQ(kernel::io::DeviceControl(file, IOCTL_OP_NS_VENDOR_READ, in.data(), 8,
                                        pages.at(c.offset), c.length),
              STATUS_ACCESS_VIOLATION);
    // The same through the application's call.
    IoctlResult r = Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, pages.at(c.offset), c.length);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, ERROR_NOACCESS);
    EXPECT_EQ(chip_->log().CountVendor(ReqNsRead), sent);
    ASSERT_TRUE(pages.Protect(PROT_READ, PROT_READ));
    EXPECT_TRUE(pages.Untouched());  // not even zeroed
  }
  kernel::io::Close(file);

  // The station still answers a buffer it can write.
  std::vector<UCHAR> back(64, 0xEE);
  ASSERT_TRUE(Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, back.data(), 64).ok);
  EXPECT_EQ(back, chip::NsRegisterBytes({}, kValue, kIndex, 64));
}

TEST_F(NsReadBufferTest, AWritableOutputAcrossAPageBoundaryGetsTheChipsBytes) {
  StartNs();
  TwoPages pages;
  ASSERT_TRUE(pages.ok());
  const size_t page = pages.size();
  HANDLE h = Open(u"");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<UCHAR> in = NsRequest(kValue, kIndex);
  constexpr ULONG kLength = 300;
  const size_t offset = page - 100;
  IoctlResult r = Ioctl(h, IOCTL_OP_NS_VENDOR_READ, in.data(), 8, pages.at(offset), kLength);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, 8u);
  EXPECT_TRUE(std::memcmp(pages.at(offset),
                          chip::NsRegisterBytes({}, kValue, kIndex, kLength).data(), kLength) == 0);
  // Around the buffer nothing changed.
  EXPECT_EQ(*pages.at(offset - 1), static_cast<UCHAR>(0xA5 ^ (offset - 1)));
  EXPECT_EQ(*pages.at(offset + kLength), static_cast<UCHAR>(0xA5 ^ (offset + kLength)));
  std::vector<chip::LoggedRequest> log = chip_->log().VendorRequests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().setup.bRequest, ReqNsRead);
  EXPECT_EQ(log.back().setup.wLength, kLength);
}

}  // namespace
}  // namespace vorn::station::testing
