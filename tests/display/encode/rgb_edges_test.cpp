// A 24-bit view whose height is not a multiple of 3 (1280 x 1024) on a real device: updates
// at the bottom edge and updates of the whole height reach the monitor to the last row.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/display/display_fixture.h"

namespace vorn::display::testing {
namespace {

using chip::MakeProfile;

class RgbEdgesTest : public DisplayTest {
 protected:
  static constexpr uint32_t kW = 1280, kH = 1024;

  void SetUp() override {
    chip_ = &AddChip(MakeProfile({1, 64, true, true}));
    adapter_ = &AddAdapter(*chip_);
    ASSERT_TRUE(adapter_->Open());
    device_ = adapter_->handle();
    device_->FormatMode = 2;
    ASSERT_EQ(adapter_->Start(), STATUS_SUCCESS);
    display_ = adapter_->HeldDisplay(0);
    ASSERT_NE(display_, nullptr);
    std::vector<TargetMode> modes;
    ASSERT_EQ(adapter_->GetModes(display_, &modes), STATUS_SUCCESS);
    ULONG refresh = 0;
    for (const TargetMode& m : modes)
      if (m.Width == kW && m.Height == kH) refresh = m.RefreshHz;
    ASSERT_NE(refresh, 0u);
    ASSERT_EQ(adapter_->SetMode(display_, kW, kH, refresh), STATUS_SUCCESS);
    desktop_.assign(size_t{kW} * kH * 4, 0);
  }
  void TearDown() override {
    if (!adapter_) return;
    EXPECT_EQ(chip_->violations().Messages(), std::vector<std::string>{});
    EXPECT_EQ(adapter_->Close(), STATUS_SUCCESS);
  }

  void Paint(uint32_t seed, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    std::mt19937 rng(seed);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = x0; x < x1; ++x) {
        uint8_t* p = &desktop_[(size_t{y} * kW + x) * 4];
        p[0] = static_cast<uint8_t>(rng());
        p[1] = static_cast<uint8_t>(rng());
        p[2] = static_cast<uint8_t>(rng());
        p[3] = 0xFF;
      }
  }
  NTSTATUS Present(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    return adapter_->Present(display_, desktop_.data(), kW * 4, {{x0, y0, x1, y1}});
  }
  // The monitor comes to show the desktop (B, G, R compared).
  bool ShowsDesktop() {
    return WaitUntilOnClock([&] {
      auto shown = chip_->frames().Shown(0);
      if (!shown || shown->width != kW || shown->height != kH) return false;
      for (size_t i = 0; i < desktop_.size(); i += 4)
        if (std::memcmp(&shown->bgra[i], &desktop_[i], 3) != 0) return false;
      return true;
    });
  }

  chip::Chip* chip_ = nullptr;
  host::Adapter* adapter_ = nullptr;
  SorvikDevice* device_ = nullptr;
  DisplayInterface* display_ = nullptr;
  std::vector<uint8_t> desktop_;
};

TEST_F(RgbEdgesTest, UpdatesAtTheBottomAndOfTheWholeHeightReachTheLastRow) {
  Paint(1, 0, 0, kW, kH);
  ASSERT_EQ(Present(0, 0, kW, kH), STATUS_SUCCESS);
  ASSERT_TRUE(ShowsDesktop());
  auto full = chip_->frames().LastFull(0);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->format, 9u);

  // The last 32 rows of the left edge: a patch of 33 rows moved up to end on row 1023.
  Paint(2, 0, 992, 64, kH);
  ASSERT_EQ(Present(0, 992, 64, kH), STATUS_SUCCESS);
  EXPECT_TRUE(ShowsDesktop());
  // A strip of the whole height at the right edge (a scroll bar).
  Paint(3, kW - 32, 0, kW, kH);
  ASSERT_EQ(Present(kW - 32, 0, kW, kH), STATUS_SUCCESS);
  EXPECT_TRUE(ShowsDesktop());
}

}  // namespace
}  // namespace vorn::display::testing
