#include <gtest/gtest.h>

#include <vector>

#include "display/views/present.h"
#include "tests/display/views/views_fixture.h"

namespace vorn::display::testing {
namespace {

constexpr uint32_t kW = 64, kH = 32, kBpp = 4;
constexpr uint32_t kFramePitch = kW * kBpp;

// A view set to a 64 x 32 mode by hand, over the system frame the start allocated.
class PresentPitchTest : public ViewsTest {
 protected:
  void SetUp() override {
    Started(chip::MakeProfile({.views = 1}));
    view_ = View();
    ASSERT_NE(view_->SystemFrame, nullptr);
    view_->Modes.Width = kW;
    view_->Modes.Height = kH;
    view_->Modes.BitsPerPixel = 32;
    view_->Modes.SystemFramePitch = kFramePitch;
    display_ = adapter_->HeldDisplay();
    ASSERT_NE(display_, nullptr);
  }

  bool FrameIsZero() const {
    for (uint32_t i = 0; i < view_->SystemFrameSize; ++i)
      if (view_->SystemFrame[i] != 0) return false;
    return true;
  }

  ViewContext* view_ = nullptr;
  DisplayInterface* display_ = nullptr;
};

// The host's surface holds |pitch| bytes a row and as many rows as the rectangle reaches. A
// pitch that cannot hold the rectangle's row, or one that is negative read as signed, names no
// surface the copy can read: nothing is read from it and the frame stays as it was.
TEST_F(PresentPitchTest, APitchThatCannotHoldTheRowCopiesNothing) {
  struct Case {
    const char* name;
    ULONG pitch;
    HostRect rect;
  };
  const Case cases[] = {
      {"zero", 0, {0, 0, 8, 4}},
      {"one pixel short of the right edge", 8 * kBpp - 1, {0, 0, 8, 4}},
      {"half a row", kW * kBpp / 2, {0, 0, kW, kH}},
      {"short of a clipped right edge", 10 * kBpp, {2, 0, 1000, 2}},
      {"negative", static_cast<ULONG>(-static_cast<int32_t>(kW * kBpp)), {0, 1, 4, 3}},
      {"largest", 0xFFFFFFFFu, {0, 2, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the bytes a surface of this pitch holds for the rectangle's rows (at least one).
    const size_t rows = c.rect.Bottom < kH ? c.rect.Bottom : kH;
    const size_t bytes = c.pitch > 0x7FFFFFFFu ? kW * kBpp : size_t{c.pitch} * rows;
    std::vector<uint8_t> surface(bytes ? bytes : 1, 0xA5);
    std::fill_n(view_->SystemFrame, view_->SystemFrameSize, 0);
    EXPECT_EQ(adapter_->Present(display_, surface.data(), c.pitch, {c.rect}), STATUS_SUCCESS);
    EXPECT_TRUE(FrameIsZero());
  }
}

// A surface exactly as wide as the rectangle reaches is copied whole.
TEST_F(PresentPitchTest, APitchHoldingTheRowIsCopied) {
  constexpr uint32_t kPitch = 8 * kBpp;
  std::vector<uint8_t> surface(size_t{kPitch} * 4);
  for (size_t i = 0; i < surface.size(); ++i) surface[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(adapter_->Present(display_, surface.data(), kPitch, {{0, 0, 8, 4}}), STATUS_SUCCESS);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t b = 0; b < kPitch; ++b)
      ASSERT_EQ(view_->SystemFrame[y * kFramePitch + b], surface[y * kPitch + b]) << y << "," << b;
}

}  // namespace
}  // namespace vorn::display::testing
