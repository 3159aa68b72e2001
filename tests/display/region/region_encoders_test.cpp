// The region encoders on a real view of a device over the chip model: each format's packet
// against the converters and the JPEG encoder, the room and lengths, the format-9 snapping,
// the space bound, the 16-bit path, and the rotated copy at rotations 1-3.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "display/convert/convert.h"
#include "display/frames/frame_packet.h"
#include "display/region/region_encoders.h"
#include "jpeg/codec/encode_frame_jpeg.h"
#include "tests/display/display_fixture.h"

namespace vorn::display::testing {
namespace {

using chip::MakeProfile;

// Seeds a Mersenne Twister with |seed| and keeps the low 8 bits of each draw, so the same seed
// always yields the same bytes and a failing case can be rerun; UseMode seeds with w * 7 + h, so
// each mode gets its own picture.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Fills the 64 bytes Encode puts after the space it hands the encoder; any other value there
// afterwards means the encoder wrote beyond |room|.
constexpr uint8_t kGuard = 0xA5;

// Opens an adapter over a chip profile and works on the first view. UseMode points that view at
// frame_, a vector the fixture owns, so SetUp keeps the view's modes and system frame and TearDown
// puts them back before closing the adapter.
class RegionTest : public DisplayTest {
 protected:
  void SetUp() override {
    adapter_ = &Opened(MakeProfile({2, 64, true}));
    device_ = adapter_->handle();
    ASSERT_NE(device_, nullptr);
    view_ = &device_->Views[0];
    saved_ = view_->Modes;
    savedFrame_ = view_->SystemFrame;
    savedFrameSize_ = view_->SystemFrameSize;
  }
  void TearDown() override {
    view_->Modes = saved_;
    view_->SystemFrame = savedFrame_;
    view_->SystemFrameSize = savedFrameSize_;
    EXPECT_EQ(adapter_->Close(), STATUS_SUCCESS);
  }

  // A mode of |w| x |h| at |bpp| and |rotation| over a frame of random pixels.
  void UseMode(uint32_t w, uint32_t h, uint32_t bpp = 32, uint8_t rotation = 0) {
    ViewModes& m = view_->Modes;
    m.Width = w;
    m.Height = h;
    m.BitsPerPixel = bpp;
    m.Rotation = rotation;
    // Pitch is the width rounded up to 16 pixels times the bytes per pixel: 1366 at 32 bpp gives
    // 1376 * 4 = 5504, and 64 at 16 bpp gives 128.
    m.SystemFramePitch = (w + 15) / 16 * 16 * (bpp / 8);
    frame_ = Noise(size_t{m.SystemFramePitch} * h, w * 7 + h);
    view_->SystemFrame = frame_.data();
    view_->SystemFrameSize = static_cast<uint32_t>(frame_.size());
    // source_ is the scratch the encoders take beside the packet, sized for BGRA rows of the width
    // rounded up to 32 pixels: 1366 gives 4 * 1376 bytes a row.
    source_.assign(size_t{4} * ((w + 31) & ~31u) * h, 0);
  }
  // Steps 4 bytes per pixel, so it fits only 32-bit modes; the 16-bit test reads frame_ directly.
  const uint8_t* At(int32_t x, int32_t y) const {
    return frame_.data() + size_t(y) * view_->Modes.SystemFramePitch + size_t(x) * 4;
  }

  // rect starts as the requested rectangle and ends as the encoder leaves it, whether clipped,
  // snapped or turned to device orientation; patch receives the patch parameters.
  struct Result {
    NTSTATUS status;
    uint32_t length;
    RegionRect rect;
    uint32_t patch[kPatchParamCount];
  };
  Result Encode(RegionRect r, uint32_t format, bool full, uint32_t space = 0, bool rotated = false,
                uint8_t quality = 90, bool timing = false) {
    // By default the space is twice a BGRA frame of the mode plus 4096, enough for any packet
    // here; a nonzero |space| sets the exact room, so refusals at the boundary can be tested.
    const uint32_t room = space ? space : 2 * 4 * view_->Modes.Width * view_->Modes.Height + 4096;
    packet_.assign(room + 64, kGuard);
    Result res{};
    res.rect = r;
    // No encoder here produces this value, so a refused call can be seen to leave the length
    // unwritten.
    res.length = 0xDEADBEEF;
    // Both encoders take the same arguments, so the flag only picks which one runs.
    res.status = (rotated ? EncodeRegionRotated : EncodeRegion)(
        view_, source_.data(), packet_.data(), room, &res.length, &res.rect, format, quality, full,
        timing, res.patch);
    for (size_t k = room; k < packet_.size(); ++k) {
      if (packet_[k] != kGuard) {
        ADD_FAILURE() << "written past the space at " << k;
        break;
      }
    }
    return res;
  }

  host::Adapter* adapter_ = nullptr;
  SorvikDevice* device_ = nullptr;
  ViewContext* view_ = nullptr;
  ViewModes saved_{};
  uint8_t* savedFrame_ = nullptr;
  uint32_t savedFrameSize_ = 0;
  std::vector<uint8_t> frame_, source_, packet_;
};

// Rows are the width rounded up to 32 pixels, times 3 bytes: 1376 * 3 = 4128. Of these, 1366 * 3 =
// 4098 carry pixels after the 80-byte header, and the last 30 must be zero.
TEST_F(RegionTest, Rgb24FullFrameOf1366HasRowsOf4128Bytes) {
  UseMode(1366, 768);
  const Result r = Encode({0, 0, 1366, 768}, kFormatRgb24, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.length, 80u + 768 * 4128);
  // Filled with the guard, but only the 4098 pixel bytes of each row are compared, so what the
  // converter does with the row ends does not matter here.
  std::vector<uint8_t> want(size_t{4128} * 768, kGuard);
  BgraToRgb24(want.data(), frame_.data(), 4128, static_cast<int32_t>(view_->Modes.SystemFramePitch),
              1366, 768);
  for (int row = 0; row < 768; ++row) {
    ASSERT_EQ(0, std::memcmp(packet_.data() + 80 + size_t(row) * 4128,
                             want.data() + size_t(row) * 4128, 1366 * 3))
        << row;
    for (int k = 1366 * 3; k < 4128; ++k) ASSERT_EQ(packet_[80 + size_t(row) * 4128 + k], 0) << row;
  }
}

TEST(Patch9Test, Snapping) {
  struct Case {
    int32_t x, y, w, h, fw, fh;
    uint32_t x2, y2, w2, h2;
  };
  // Every expected height is a multiple of 3 (30, 12, 33, 1080), and no expected rectangle leaves
  // the frame: the last case keeps 1080, the largest multiple of 3 within 1081 rows.
  const Case cases[] = {
      {100, 0, 20, 30, 1920, 1080, 96, 0, 68, 30},     // x snapped down, width grows by 48
      {96, 0, 20, 30, 1920, 1080, 96, 0, 20, 30},      // x on the grid keeps its width
      {0, 1075, 64, 10, 1920, 1080, 0, 1068, 64, 12},  // height to 12, moved up inside
      {1900, 0, 64, 32, 1920, 1080, 1872, 0, 48, 33},  // width clipped at the frame edge
      {0, 0, 64, 1082, 1920, 1081, 0, 0, 64, 1080},    // taller than the frame
  };
  for (const Case& c : cases) {
    uint32_t p[kPatchParamCount];
    AlignRectForPatch9(c.x, c.y, c.w, c.h, c.fw, c.fh, p);
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(p[0], c.x2);
    EXPECT_EQ(p[1], c.y2);
    EXPECT_EQ(p[2], c.w2);
    EXPECT_EQ(p[3], c.h2);
    // The frame's row in bytes: the width rounded up to 32 pixels, 3 bytes each; 1920 gives 60 *
    // 96 = 5760.
    const uint32_t stride = (uint32_t(c.fw) + 31) / 32 * 96;
    EXPECT_EQ(p[4], stride);
    EXPECT_EQ(p[5], 3 * c.w2);
    EXPECT_EQ(p[6], c.h2 / 3 * 2);
    // p[7] is the byte offset of the patch's first pixel in such a frame; x 96 at row 0 gives 288.
    // p[8] lies p[6] rows of the stride past it, with p[6] two thirds of the height: 20 for a
    // height of 30.
    EXPECT_EQ(p[7], 3 * c.x2 + c.y2 * stride);
    EXPECT_EQ(p[8], p[7] + p[6] * stride);
  }
}

TEST_F(RegionTest, Rgb24PatchIsSnappedAndPacked) {
  UseMode(1920, 1080);
  const Result r = Encode({100, 1075, 120, 1085}, kFormatRgb24, false);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Clipped to bottom 1080 (height 5), snapped to x 96 width 68, height 6 at y 1074.
  EXPECT_EQ(r.patch[0], 96u);
  EXPECT_EQ(r.patch[1], 1074u);
  EXPECT_EQ(r.patch[2], 68u);
  EXPECT_EQ(r.patch[3], 6u);
  EXPECT_EQ(r.rect.left, 96);
  EXPECT_EQ(r.rect.top, 1074);
  EXPECT_EQ(r.rect.right, 164);
  EXPECT_EQ(r.rect.bottom, 1080);
  // A patch has a 32-byte header and tightly packed rows of 68 * 3 = 204 bytes, 32 + 1224 = 1256
  // in all, unlike the padded rows of a full frame.
  EXPECT_EQ(r.length, 32u + 6 * 68 * 3);
  for (int row = 0; row < 6; ++row) {
    for (int x = 0; x < 68; ++x) {
      const uint8_t* p = At(96 + x, 1074 + row);
      const uint8_t* q = packet_.data() + 32 + size_t(row) * 204 + 3 * x;
      // The packet keeps the first three bytes of each frame pixel in their order and drops the
      // fourth.
      ASSERT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << row << "," << x;
    }
  }
}

TEST_F(RegionTest, YCbCrPatchAndBandLengthsAndBytes) {
  UseMode(1920, 1080);
  struct Case {
    uint32_t flipMode;
    bool full;
    uint32_t room, stride, length;
  };
  // 64 x 32: as a patch rows of 64 at 32; as a band or full frame at 80 (align16(64) = 64).
  const Case cases[] = {
      {0, false, 32, 64, 3104}, {3, false, 80, 64, 3152}, {0, true, 80, 64, 3152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flipMode);
    // FlipMode 3 gives a patch the same 80-byte header as a full frame, and 0 keeps the 32-byte
    // patch header. The lengths are 32 + 2048 Y + 1024 CbCr = 3104, or 3152 with 80.
    device_->FlipMode = c.flipMode;
    const Result r = Encode({64, 96, 128, 128}, kFormatYCbCr420, c.full);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.length, c.length);
    std::vector<uint8_t> y(64 * 32), cbcr(64 * 16);
    // The expected planes come from the converter itself: 32 Y rows of 64, then 16 rows of 32
    // interleaved Cb/Cr pairs at a step of 64. The packet must hold this layout right after its
    // header.
    BgraToYCbCr420Interleaved(
        {At(64, 96), 32, 64, static_cast<int32_t>(view_->Modes.SystemFramePitch)},
        {y.data(), 32, 64, 64}, {cbcr.data(), 16, 32, 64});
    EXPECT_EQ(0, std::memcmp(packet_.data() + c.room, y.data(), y.size()));
    EXPECT_EQ(0, std::memcmp(packet_.data() + c.room + y.size(), cbcr.data(), cbcr.size()));
  }
  // TearDown does not restore FlipMode, so it is set back here.
  device_->FlipMode = 0;
}

TEST_F(RegionTest, YCbCrBandOfUnalignedWidthUsesAlignedRows) {
  UseMode(1920, 1080);
  device_->FlipMode = 3;
  // 40 wide: rows of 48 bytes, 32 columns converted per row.
  const Result r = Encode({0, 0, 40, 32}, kFormatYCbCr420, false);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Y 48 * 32 = 1536 and CbCr 48 * 16 = 768 after the 80-byte header: 2384.
  EXPECT_EQ(r.length, 80u + 48 * 32 + 48 * 16);
  device_->FlipMode = 0;
}

TEST_F(RegionTest, PlanarFullFrame) {
  UseMode(1366, 768);
  const Result r = Encode({0, 0, 1366, 768}, kFormatYuv420Planar, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Y rows are 1366 rounded up to 16, 1376, over 768 rows. The two chroma planes are 683 rounded
  // up to 16, 688, over 384 rows each: 688 * 768 together.
  const uint32_t planes = 768 * 1376 + 688 * 768;
  EXPECT_EQ(r.length, 80 + planes);
  std::vector<uint8_t> want(planes, kGuard);  // the row ends stay as they were
  BgraToYuv420Planar(frame_.data(), static_cast<int32_t>(view_->Modes.SystemFramePitch),
                     want.data(), 1366, 768);
  // packet_ also starts as guard bytes, so its unwritten row ends match want's.
  EXPECT_EQ(0, std::memcmp(packet_.data() + 80, want.data(), planes));
}

// Frames and rectangles of an odd height (and, in the planar format, an odd width) leave no
// sample of the pixels they carry to whatever the staging space held: the last row and column
// of Y, and the chroma of an odd last column where its chroma row holds it.
TEST_F(RegionTest, OddEdgesOfYuvPacketsAreConverted) {
  struct Case {
    const char* what;
    uint32_t w, h, format;
    RegionRect rect;
    bool full;
  };
  // Only the planar cases have odd widths, so the odd-column checks below run for those alone; the
  // interleaved cases test the odd last row.
  const Case cases[] = {
      {"interleaved full frame", 1024, 767, kFormatYCbCr420, {0, 0, 1024, 767}, true},
      {"interleaved patch at the bottom", 1024, 767, kFormatYCbCr420, {64, 736, 128, 767}, false},
      {"planar full frame, odd both ways", 1023, 767, kFormatYuv420Planar, {0, 0, 1023, 767}, true},
      {"planar full frame, odd width", 1025, 768, kFormatYuv420Planar, {0, 0, 1025, 768}, true},
      {"planar full frame, odd height", 1366, 767, kFormatYuv420Planar, {0, 0, 1366, 767}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseMode(c.w, c.h);
    const Result r = Encode(c.rect, c.format, c.full);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const uint32_t w = uint32_t(c.rect.right - c.rect.left),
                   h = uint32_t(c.rect.bottom - c.rect.top);
    const bool planar = c.format == kFormatYuv420Planar;
    // Full frames carry the 80-byte header and patches the 32-byte one.
    const uint32_t room = c.full ? 80 : 32;
    // Full-frame Y rows are rounded up to 16 bytes (1023 to 1024, 1025 to 1040, 1366 to 1376);
    // patch rows are exactly their width.
    const uint32_t ys = c.full ? (w + 15) & ~15u : w;
    const uint8_t* y = packet_.data() + room;
    // For the expected Y of one pixel, the planar path weights blue, green and red by 7471, 38470
    // and 19595 (sum 65536) and rounds with 32768 before a 16-bit shift. The interleaved path uses
    // 29, 150 and 76, with 128 and an 8-bit shift.
    auto luma = [&](uint32_t x, uint32_t row) {
      const uint8_t* p = At(c.rect.left + int32_t(x), c.rect.top + int32_t(row));
      return planar ? (7471 * p[0] + 38470 * p[1] + 19595 * p[2] + 32768) >> 16
                    : (76 * p[2] + 150 * p[1] + 29 * p[0] + 128) >> 8;
    };
    if (h % 2) {
      for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(y[size_t(h - 1) * ys + x], luma(x, h - 1)) << x;
    }
    if (h % 2 && c.full) {
      // The last chroma row, of the last row's pixels taken twice, where the descriptor puts
      // it, inside the message.
      FrameMessage m{};
      m.Format = c.format;
      m.Width = w;
      m.Height = h;
      m.Slot = 0x100000;
      m.SlotCapacity = 0x1000000;
      m.Length = r.length;
      FramePlanes placed{};
      ASSERT_EQ(FillFullFrame(packet_.data(), m, &placed), STATUS_SUCCESS);
      // Turns a device address from the descriptor into a packet index. Plane[0] is the payload's
      // first byte, which follows the 80-byte header, and the expectation keeps each read inside
      // the packet.
      auto at = [&](uint32_t address) {
        EXPECT_LT(address - placed.Plane[0] + 80, r.length);
        return packet_[address - placed.Plane[0] + 80];
      };
      // Chroma row h / 2 is fed by the odd last luma row alone: 767 rows give row 383 of 384.
      const uint32_t row = (h / 2) * placed.Stride[1];
      // One chroma sample per pair of columns, (w + 1) / 2 of them; planar frames also stop at the
      // chroma stride.
      for (uint32_t j = 0; j < (w + 1) / 2 && (!planar || j < placed.Stride[1]); ++j) {
        const uint8_t* p = At(int32_t(2 * j), int32_t(h - 1));
        // An odd last column has no right neighbour, so its own pixel stands in for it.
        const uint8_t* q = 2 * j + 1 < w ? p + 4 : p;
        // Each sum holds four samples: the two columns taken twice, since the last row counts
        // again for the missing row below it.
        const int32_t sb = 2 * (p[0] + q[0]), sg = 2 * (p[1] + q[1]), sr = 2 * (p[2] + q[2]);
        // Planar weights are scaled by 65536 and each sum holds four samples, so the 18-bit shift
        // averages them; adding 32768 rounds.
        if (planar) {
          ASSERT_EQ(at(placed.Plane[1] + row + j),
                    128 + ((32768 * sb - 21709 * sg - 11059 * sr + 32768) >> 18))
              << j;
          ASSERT_EQ(at(placed.Plane[2] + row + j),
                    128 + ((32768 * sr - 27439 * sg - 5329 * sb + 32768) >> 18))
              << j;
        } else {
          // Interleaved weights are scaled by 32768, hence the 17-bit shift. 0x1010000 is 128 <<
          // 17 plus half a step, so it adds the 128 offset and rounds; the result is then clamped
          // to a byte.
          auto clamp = [](int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
          // Cb and Cr alternate in one plane, so pair j sits at bytes 2j and 2j + 1 of the row.
          ASSERT_EQ(at(placed.Plane[1] + row + 2 * j),
                    clamp((16384 * sb - 10854 * sg - 5529 * sr + 0x1010000) >> 17))
              << j;
          ASSERT_EQ(at(placed.Plane[1] + row + 2 * j + 1),
                    clamp((16384 * sr - 13719 * sg - 2664 * sb + 0x1010000) >> 17))
              << j;
        }
      }
    }
    if (w % 2) {
      // The chroma stride is half the width, rounded up, then rounded up to 16: 1023 gives 512,
      // and 1025 gives 528.
      const uint32_t cs = ((w + 1) / 2 + 15) & ~15u;
      // Cb starts after the Y plane, whose row count is the height rounded up to 16, so 767 rows
      // take 768 rows of space; Cr follows (h + 1) / 2 rows of Cb.
      const uint8_t* cb = y + size_t((h + 15) & ~15u) * ys;
      const uint8_t* cr = cb + size_t(cs) * ((h + 1) / 2);
      for (uint32_t row = 0; row < h; ++row)
        ASSERT_EQ(y[size_t(row) * ys + w - 1], luma(w - 1, row)) << row;
      // The odd last column's chroma comes from that column in two rows, doubled because there is
      // no right neighbour. Only whole row pairs are checked here; the odd last row is covered
      // above.
      for (uint32_t i = 0; i < h / 2; ++i) {
        const uint8_t* p = At(int32_t(w - 1), int32_t(2 * i));
        const uint8_t* q = At(int32_t(w - 1), int32_t(2 * i + 1));
        const int32_t sb = 2 * (p[0] + q[0]), sg = 2 * (p[1] + q[1]), sr = 2 * (p[2] + q[2]);
        // Index w / 2 is the last chroma column, e.g. 511 for a width of 1023.
        ASSERT_EQ(cb[size_t(i) * cs + w / 2],
                  128 + ((32768 * sb - 21709 * sg - 11059 * sr + 32768) >> 18))
            << i;
        ASSERT_EQ(cr[size_t(i) * cs + w / 2],
                  128 + ((32768 * sr - 27439 * sg - 5329 * sb + 32768) >> 18))
            << i;
      }
    }
  }
}

// The stream the JPEG encoder makes of |w| x |h| pixels at (x, y) of the frame.
std::vector<uint8_t> DirectJpeg(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h,
                                int32_t quality, int32_t sampling) {
  // Room for the raw pixels plus 4096; the vector is cut to the stream's length afterwards.
  std::vector<uint8_t> out(size_t{4} * w * h + 4096);
  jpeg::JpegEncodeRequest q;
  q.width = w;
  q.height = h;
  q.pixelFormat = jpeg::PixelFormatBgrx32;
  q.pixels = pixels.data();
  // The callers build packed pixels, 4 bytes each with no row padding.
  q.stride = static_cast<int32_t>(4 * w);
  q.quality = quality;
  q.sampling = sampling;
  q.output = out.data();
  q.outputCapacity = static_cast<int32_t>(out.size());
  EXPECT_EQ(jpeg::EncodeFrameJpeg(&q), jpeg::JpegEncodeOk);
  out.resize(static_cast<size_t>(q.outputLength));
  return out;
}

TEST_F(RegionTest, JpegPacketCarriesTheStreamAndAZeroTail) {
  UseMode(320, 240);
  // Copies the 96 x 64 rectangle at (32, 32) row by row out of the padded frame, so the direct
  // encoder sees the same pixels as the region encoder.
  std::vector<uint8_t> rect;
  for (int row = 0; row < 64; ++row)
    rect.insert(rect.end(), At(32, 32 + row), At(32, 32 + row) + 4 * 96);
  const std::vector<uint8_t> stream = DirectJpeg(rect, 96, 64, 90, device_->JpegSampling);
  const uint32_t n = static_cast<uint32_t>(stream.size());

  view_->JpegTimeCount = 0;
  const Result r = Encode({32, 32, 128, 96}, kFormatJpeg, false, 0, false, 90, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // The packet is the stream after the 80-byte header, rounded up to 1024 and then 1024 more. For
  // n = 5000, (5000 + 2127) & ~1023 = 7168: 5080 rounded up to 6144, plus 1024.
  EXPECT_EQ(r.length, (n + 2127) & ~1023u);
  EXPECT_EQ(0, std::memcmp(packet_.data() + 80, stream.data(), n));
  for (uint32_t k = 80 + n; k < r.length; ++k) ASSERT_EQ(packet_[k], 0) << k;
  EXPECT_EQ(view_->JpegTimeCount, 0u);  // not a full frame: not timed

  // A full frame with the timing flag is timed.
  ASSERT_EQ(Encode({0, 0, 320, 240}, kFormatJpeg, true, 0, false, 90, true).status, STATUS_SUCCESS);
  EXPECT_EQ(view_->JpegTimeCount, 1u);
  ASSERT_EQ(Encode({0, 0, 320, 240}, kFormatJpeg, true, 0, false, 90, false).status,
            STATUS_SUCCESS);
  EXPECT_EQ(view_->JpegTimeCount, 1u);

  // The rounded packet must fit the space: exactly enough works, 1 byte less fails.
  const uint32_t need = (n + 2127) & ~1023u;
  EXPECT_EQ(Encode({32, 32, 128, 96}, kFormatJpeg, false, need, false, 90).status, STATUS_SUCCESS);
  EXPECT_EQ(Encode({32, 32, 128, 96}, kFormatJpeg, false, need - 1, false, 90).status,
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Encode({32, 32, 128, 96}, kFormatJpeg, false, 500, false, 90).status,
            STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(RegionTest, RawPacketsNeverPassTheSpace) {
  UseMode(1920, 1080);
  struct Case {
    uint32_t format;
    bool full;
    uint32_t length;
  };
  // Each length is the exact packet: 80 + 64 rows of 192 bytes for a full RGB frame, and 32 + Y
  // 4096 + CbCr 2048 for an interleaved patch. A planar patch still has the 80-byte header, then Y
  // 4096 and two 32-wide chroma planes of 32 rows.
  const Case cases[] = {
      {kFormatRgb24, true, 80 + 64 * 192},
      {kFormatYCbCr420, false, 32 + 64 * 64 + 64 * 32},
      {kFormatYuv420Planar, false, 80 + 64 * 64 + 32 * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Exactly the length succeeds; one byte less is refused and leaves the length as Encode preset
    // it.
    EXPECT_EQ(Encode({0, 0, 64, 64}, c.format, c.full, c.length).status, STATUS_SUCCESS);
    const Result r = Encode({0, 0, 64, 64}, c.format, c.full, c.length - 1);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.length, 0xDEADBEEFu);
  }
}

TEST_F(RegionTest, RectanglesAreClippedToTheMode) {
  UseMode(128, 64);
  // Clipped to the 128 x 64 mode: 64 rows of 128 * 3 = 384 bytes.
  const Result r = Encode({-32, -32, 160, 96}, kFormatRgb24, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.length, 80u + 64 * 384);
  // A rectangle starting at the right edge is empty after clipping and refused, as is the unknown
  // format 7.
  EXPECT_EQ(Encode({128, 0, 160, 64}, kFormatRgb24, true).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Encode({0, 0, 64, 64}, 7, true).status, STATUS_INVALID_PARAMETER);
}

TEST_F(RegionTest, SixteenBitSurfacesGoAsJpeg) {
  UseMode(64, 32, 16);
  std::vector<uint8_t> wide(size_t{4} * 64 * 32);
  // The 64-pixel 16-bit rows widen to packed rows of 256 bytes, the input DirectJpeg expects.
  Rgb565ToRgb32(wide.data(), frame_.data(), 256,
                static_cast<int32_t>(view_->Modes.SystemFramePitch), 64, 32);
  const std::vector<uint8_t> stream =
      DirectJpeg(wide, 64, 32, static_cast<int32_t>(device_->JpegQuality), device_->JpegSampling);
  // Whatever the format asked for, at the device's quality.
  const Result r = Encode({0, 0, 64, 32}, kFormatRgb24, true, 0, false, 10);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.length, (uint32_t(stream.size()) + 2127) & ~1023u);
  EXPECT_EQ(0, std::memcmp(packet_.data() + 80, stream.data(), stream.size()));

  // At 24 bits the encoder refuses even an explicit JPEG request, with a status different from the
  // parameter errors.
  view_->Modes.BitsPerPixel = 24;
  EXPECT_EQ(Encode({0, 0, 64, 32}, kFormatJpeg, true).status, STATUS_UNSUCCESSFUL);
}

TEST_F(RegionTest, RotatedCopyTurnsIntoDeviceOrientation) {
  constexpr int32_t W = 48, H = 32;
  for (uint8_t rotation : {1, 2, 3}) {
    SCOPED_TRACE(int(rotation));
    UseMode(W, H, 32, rotation);
    // A host rectangle (8, 4, 40, 20): its device rectangle per rotation.
    const RegionRect want[4] = {
        {}, {H - 20, 8, H - 4, 40}, {W - 40, H - 20, W - 8, H - 4}, {4, W - 40, 20, W - 8}};
    const Result r = Encode({8, 4, 40, 20}, kFormatRgb24, true, 0, true);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const RegionRect d = want[rotation];
    EXPECT_EQ(r.rect.left, d.left);
    EXPECT_EQ(r.rect.top, d.top);
    EXPECT_EQ(r.rect.right, d.right);
    EXPECT_EQ(r.rect.bottom, d.bottom);
    const int32_t w = d.right - d.left, h = d.bottom - d.top;
    // Rows are the device width rounded up to 32 pixels, 3 bytes each: rotation 1 turns the
    // 32-wide rectangle into one 16 wide, still 96 bytes a row.
    const uint32_t stride = (uint32_t(w) + 31) / 32 * 96;
    EXPECT_EQ(r.length, 80 + uint32_t(h) * stride);
    for (int32_t dy = d.top; dy < d.bottom; ++dy) {
      for (int32_t dx = d.left; dx < d.right; ++dx) {
        int32_t hx = 0, hy = 0;
        // Traces each device pixel back to the host pixel it came from: rotation 2 flips both
        // axes, and rotations 1 and 3 turn a quarter each way.
        if (rotation == 1) hx = dy, hy = H - 1 - dx;
        if (rotation == 2) hx = W - 1 - dx, hy = H - 1 - dy;
        if (rotation == 3) hx = W - 1 - dy, hy = dx;
        const uint8_t* p = At(hx, hy);
        const uint8_t* q = packet_.data() + 80 + size_t(dy - d.top) * stride + 3 * (dx - d.left);
        ASSERT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << dx << "," << dy;
      }
    }
    // The other formats read the same turned pixels.
    const Result y = Encode({0, 0, W, H}, kFormatYCbCr420, true, 0, true);
    ASSERT_EQ(y.status, STATUS_SUCCESS);
    // YCbCr rows are the device width rounded up to 16, over the Y rows plus half as many chroma
    // rows: at rotation 1, 32 wide and 48 high give 80 + 32 * 72 = 2384.
    const int32_t dw = rotation == 2 ? W : H;
    const int32_t dh = rotation == 2 ? H : W;
    EXPECT_EQ(y.length, 80u + uint32_t((dw + 15) & ~15) * (dh + dh / 2));
    EXPECT_EQ(Encode({0, 0, W, H}, kFormatJpeg, true, 0, true).status, STATUS_SUCCESS);
  }
}

TEST_F(RegionTest, RotatedRgbPatchIsSnappedInDeviceOrientation) {
  UseMode(64, 128, 32, 1);  // device frame 128 x 64
  // Host (0, 100, 20, 110) at rotation 1 is device (18, 0, 28, 20); snapped: x 0, width 58,
  // height 21.
  const Result r = Encode({0, 100, 20, 110}, kFormatRgb24, false, 0, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.patch[0], 0u);
  EXPECT_EQ(r.patch[2], 58u);
  EXPECT_EQ(r.patch[3], 21u);
  // The stride follows the 128-wide device frame: 128 * 3 = 384.
  EXPECT_EQ(r.patch[4], 384u);
  EXPECT_EQ(r.rect.left, 0);
  EXPECT_EQ(r.rect.right, 58);
  EXPECT_EQ(r.rect.bottom, 21);
  // A 32-byte header and packed rows: 32 + 21 * 174 = 3686.
  EXPECT_EQ(r.length, 32u + 21 * 58 * 3);
}

TEST_F(RegionTest, RotatedRefusals) {
  UseMode(64, 48, 32, 0);
  // The rotated encoder refuses rotation 0, an unknown format, an empty rectangle and a 16-bit
  // surface, whereas the unrotated encoder sends 16-bit surfaces as JPEG.
  EXPECT_EQ(Encode({0, 0, 64, 48}, kFormatRgb24, true, 0, true).status, STATUS_INVALID_PARAMETER);
  UseMode(64, 48, 32, 2);
  EXPECT_EQ(Encode({0, 0, 64, 48}, 7, true, 0, true).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Encode({64, 0, 64, 48}, kFormatRgb24, true, 0, true).status, STATUS_INVALID_PARAMETER);
  UseMode(64, 48, 16, 2);
  EXPECT_EQ(Encode({0, 0, 64, 48}, kFormatRgb24, true, 0, true).status, STATUS_INVALID_PARAMETER);
}

TEST_F(RegionTest, AlignRectForRotationMovesTheGrid) {
  struct Case {
    uint8_t rotation;
    uint32_t w, h;
    RegionRect in, out;
  };
  // 1366 % 32 = 22, 768 % 32 = 0, 1050 % 32 = 26.
  const Case cases[] = {
      {0, 1366, 1050, {32, 32, 64, 64}, {32, 32, 64, 64}},
      {3, 1366, 768, {32, 32, 64, 64}, {22, 32, 86, 64}},
      {3, 1366, 768, {0, 0, 1366, 64}, {0, 0, 1366, 64}},
      {1, 1366, 768, {32, 32, 64, 64}, {32, 32, 64, 64}},
      {1, 1680, 1050, {32, 32, 64, 64}, {32, 26, 64, 90}},
      {2, 1366, 1050, {32, 32, 64, 64}, {22, 26, 86, 90}},
  };
  for (const Case& c : cases) {
    // The modes are set directly here, without UseMode; TearDown restores them.
    view_->Modes.Rotation = c.rotation;
    view_->Modes.Width = c.w;
    view_->Modes.Height = c.h;
    RegionRect r = c.in;
    // Bounds are the whole mode. Rotation 3 moves only the horizontal grid, to start at width %
    // 32; rotation 1 moves only the vertical grid, to height % 32; rotation 2 moves both. At width
    // 1366, left 32 becomes 22 and right 64 becomes 86, and a rectangle already at the bounds
    // stays.
    EXPECT_EQ(AlignRectForRotation(view_, &r, 0, 0, int32_t(c.w), int32_t(c.h)), STATUS_SUCCESS);
    EXPECT_TRUE(r.left == c.out.left && r.top == c.out.top && r.right == c.out.right &&
                r.bottom == c.out.bottom)
        << int(c.rotation) << ": " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

}  // namespace
}  // namespace vorn::display::testing
