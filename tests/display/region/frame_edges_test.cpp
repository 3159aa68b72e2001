// Packets of frames at the edges of odd geometry: the planes a planar frame of odd height is
// converted into against the planes its descriptor names.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "display/convert/convert.h"
#include "display/frames/frame_packet.h"
#include "display/region/region_encoders.h"
#include "jpeg/primitives/color/color.h"

namespace vorn::display {
namespace {

TEST(PlanarEdgeTest, OddHeightPutsChromaWhereTheDescriptorPutsIt) {
  // 64 x 9: Y stride 64, chroma stride 32, four chroma rows per plane; the descriptor puts
  // Cr (32 x 9) / 2 = 144 bytes after Cb.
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
  EXPECT_EQ(placed.Plane[2] - placed.Plane[1], 144u);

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

}  // namespace
}  // namespace vorn::display
