// Packets of frames and patches at the edges of odd geometry: the planes a planar frame of odd
// height is converted into against the planes its descriptor names, and 24-bit patches at the
// bottom of frames whose height is not a multiple of 3.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "display/convert/convert.h"
#include "display/frames/frame_packet.h"
#include "display/region/region_encoders.h"
#include "jpeg/primitives/color/color.h"

namespace vorn::display {
namespace {

TEST(PlanarEdgeTest, OddHeightPutsChromaWhereTheDescriptorPutsIt) {
  // 64 x 9: Y stride 64, chroma stride 32, five chroma rows per plane (the last for the odd
  // ninth row); the descriptor puts Cr 5 x 32 = 160 bytes after Cb.
  const uint32_t w = 64, h = 9;
  std::vector<uint8_t> bgra(size_t{4} * w * h);
  std::mt19937 rng(9);
  for (uint8_t& b : bgra) b = static_cast<uint8_t>(rng());
  const uint32_t length = static_cast<uint32_t>(RawMessageLength(kFormatYuv420Planar, w, h));
  std::vector<uint8_t> message(length, 0);
  ASSERT_EQ(80 + BgraToYuv420Planar(bgra.data(), int32_t(4 * w), message.data() + 80, int32_t(w),
                                    int32_t(h)),
            length);
  FrameMessage m{};
  m.Format = kFormatYuv420Planar;
  m.Width = w;
  m.Height = h;
  m.Slot = 0x100000;
  m.SlotCapacity = 0x100000;
  m.Length = length;
  FramePlanes placed{};
  ASSERT_EQ(FillFullFrame(message.data(), m, &placed), STATUS_SUCCESS);
  EXPECT_EQ(placed.Plane[2] - placed.Plane[1], 160u);

  std::vector<uint8_t> y(size_t{w} * h), cb(32 * 4), cr(32 * 4);
  uint8_t* const planes[3] = {y.data(), cb.data(), cr.data()};
  const int32_t steps[3] = {int32_t(w), 32, 32};
  jpeg::prim::BgraToYCbCr420Planes(bgra.data(), int32_t(4 * w), planes, steps, int32_t(w),
                                   int32_t(h));
  // The payload's first byte stands at Plane1 in device memory.
  auto at = [&](uint32_t address) { return message.data() + 80 + (address - placed.Plane[0]); };
  for (uint32_t row = 0; row < 4; ++row) {
    EXPECT_EQ(0, std::memcmp(at(placed.Plane[1] + row * 32), &cb[row * 32], 32)) << row;
    EXPECT_EQ(0, std::memcmp(at(placed.Plane[2] + row * 32), &cr[row * 32], 32)) << row;
  }
}

TEST(Patch9EdgeTest, PatchMovedUpAtTheBottomStillEndsOnTheLastRow) {
  // A 1024-row frame: rows 992-1023 grow to 33 rows, which must still hold row 1023, so they
  // start at 991; rows 1020-1023 grow to 6 at 1018.
  struct Case {
    int32_t y, h, fh;
    uint32_t y2, h2;
  };
  const Case cases[] = {
      {992, 32, 1024, 991, 33}, {1020, 4, 1024, 1018, 6}, {1021, 1, 1022, 1019, 3},
      {768, 32, 800, 767, 33},  {0, 30, 1080, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + " in " + std::to_string(c.fh));
    uint32_t p[kPatchParamCount];
    AlignRectForPatch9(0, c.y, 64, c.h, 1280, c.fh, p);
    EXPECT_EQ(p[1], c.y2);
    EXPECT_EQ(p[3], c.h2);
    EXPECT_LE(p[1], uint32_t(c.y));
    EXPECT_GE(p[1] + p[3], uint32_t(c.y + c.h));
    EXPECT_EQ(p[7], p[1] * p[4]);
    EXPECT_EQ(p[8], p[7] + p[6] * p[4]);
  }
}

}  // namespace
}  // namespace vorn::display
