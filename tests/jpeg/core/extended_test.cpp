// Extended frames (SOF1) of 12-bit samples, interleaved and planar: the header they carry,
// and every quantised coefficient of the stream, read back by the test's own decoder, against
// a double-precision evaluation of the DCT of the same samples divided by the quantiser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "jpeg/core/encoder.h"
#include "jpeg/stream/membuff_output.h"
#include "tests/jpeg/core/core_fixture.h"
#include "tests/jpeg/core/sequential_decoder.h"
#include "tests/jpeg/core/wide_samples.h"

namespace vorn::jpeg {
namespace {

using test::MakeSamples;
using test::Pattern;
using test::Samples;

struct WideResult {
  JpegCoreStatus params = CoreOk;
  JpegCoreStatus header = CoreOk;
  JpegCoreStatus data = CoreOk;
  bool wroteBeyondCapacity = false;
  std::vector<uint8_t> bytes;
};

// One extended frame of interleaved 16-bit samples.
WideResult EncodeExtended(const Samples& s, int32_t sourceColor, int32_t frameColor,
                          int32_t quality, int32_t restartInterval, int32_t optimize,
                          int32_t capacity = 0) {
  // The encode the other tests drive: it passes a row step of width * channels * 2 bytes, so
  // source rows are packed 16-bit samples with no spare ones, and uses 4:4:4 for both source and
  // frame. WriteHeader runs only after SetParams succeeds, and WriteData only after the header
  // does. A status whose step never ran stays CoreOk, which is why callers assert params first.
  WideResult result;
  CJPEGEncoder encoder;
  encoder.SetInterleavedSource16(s.values.data(), s.width * s.channels * 2, s.width, s.height,
                                 s.channels, sourceColor, Sampling444, s.precision);
  result.params = encoder.SetParams(ModeExtended, frameColor, Sampling444, restartInterval,
                                    optimize, quality, 0);
  // The default room is eight bytes a sample plus 8192 for the header. For example, 37 x 21 x 1
  // gives 6216 + 8192 = 14408 bytes.
  if (capacity == 0) capacity = s.width * s.height * s.channels * 8 + 8192;
  // Sixty-four guard bytes of 0xEE follow the capacity, and the stream is opened over the capacity
  // alone. Any guard byte that changes proves a write past the end.
  std::vector<uint8_t> output(size_t(capacity) + 64, 0xEE);
  CMemBuffOutput stream;
  stream.Open(output.data(), capacity);
  encoder.SetComment(0, "");
  encoder.SetOutputStream(&stream);
  if (result.params == CoreOk) {
    result.header = encoder.WriteHeader();
    if (result.header == CoreOk) result.data = encoder.WriteData();
  }
  // The |= keeps the flag set once any single guard byte differs.
  for (size_t i = size_t(capacity); i < output.size(); ++i) {
    result.wroteBeyondCapacity |= output[i] != 0xEE;
  }
  int64_t length = 0;
  // The stream position is the count of bytes written, and the buffer is trimmed to it.
  stream.Position(&length);
  output.resize(size_t(length));
  result.bytes = std::move(output);
  return result;
}

// The JPEG forward DCT of one block (natural order, u vertical), in double precision, of the
// samples of channel |channel| with the image edge repeated into the padding.
void ReferenceDct(const Samples& s, int32_t channel, int32_t bx, int32_t by, double out[64]) {
  const double pi = std::acos(-1.0);
  double block[8][8];
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      // Clamping repeats the last column and row into the padding. With width 37, block bx = 4
      // covers x 32..39, so columns 37..39 all read column 36.
      const int32_t sx = std::min(bx * 8 + x, s.width - 1);
      const int32_t sy = std::min(by * 8 + y, s.height - 1);
      // The 2048 shift centres 12-bit samples (0..4095) on zero; both callers pass 12-bit samples.
      block[y][x] = s.At(sx, sy, channel) - 2048.0;
    }
  }
  // u runs down the rows (y) and v across the columns (x), and out[8 * u + v] stores the result in
  // natural order.
  for (int32_t u = 0; u < 8; ++u) {
    for (int32_t v = 0; v < 8; ++v) {
      double sum = 0;
      for (int32_t y = 0; y < 8; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
          sum += block[y][x] * std::cos((2 * x + 1) * v * pi / 16) *
                 std::cos((2 * y + 1) * u * pi / 16);
        }
      }
      // At index zero the factor is sqrt(0.5), with 0.25 overall. A flat block of level a
      // therefore gives DC 0.25 * 0.5 * 64a = 8a.
      const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
      const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
      out[8 * u + v] = 0.25 * cu * cv * sum;
    }
  }
}

struct ExtendedCase {
  const char* name;
  int32_t width, height, channels;
  int32_t sourceColor, frameColor;
  int32_t quality, restartInterval, optimize;
  Pattern pattern;
};

// gtest prints a failing parameter through PrintTo, so it shows the case's name instead of raw
// bytes.
void PrintTo(const ExtendedCase& c, std::ostream* os) { *os << c.name; }

class ExtendedFrame : public testing::TestWithParam<ExtendedCase> {};

// Each case is encoded, parsed by the test's sequential decoder, checked for its header fields,
// and then every coefficient is compared with ReferenceDct divided by its quantiser.
TEST_P(ExtendedFrame, CoefficientsMatchTheDoublePrecisionTransform) {
  const ExtendedCase& c = GetParam();
  const Samples s = MakeSamples(c.width, c.height, c.channels, 12, c.pattern);
  const WideResult r =
      EncodeExtended(s, c.sourceColor, c.frameColor, c.quality, c.restartInterval, c.optimize);
  ASSERT_EQ(r.params, CoreOk);
  ASSERT_EQ(r.header, CoreOk);
  ASSERT_EQ(r.data, CoreOk);
  EXPECT_FALSE(r.wroteBeyondCapacity);
  const test::SequentialDecoded d = test::DecodeSequential(r.bytes);
  ASSERT_TRUE(d.ok) << d.error;
  // 0xC1 is SOF1, the extended sequential frame.
  EXPECT_EQ(d.sofMarker, 0xC1);
  EXPECT_EQ(d.precision, 12);
  EXPECT_EQ(d.width, c.width);
  EXPECT_EQ(d.height, c.height);
  ASSERT_EQ(d.components, c.channels);
  // 16-bit quantisers; one DC and one AC table a component, built for the image whatever the
  // caller asked for (the mode has no standard tables).
  ASSERT_TRUE(d.quantPresent[0]);
  // A precision of 1 is Pq = 1, meaning 64 16-bit entries a table.
  EXPECT_EQ(d.quantPrecision[0], 1);
  std::vector<int32_t> tables;
  // The expected DHT order is DC table k followed by AC table 0x10 | k for each component in turn.
  // With three channels that is 0x00, 0x10, 0x01, 0x11, 0x02, 0x12.
  for (int32_t k = 0; k < c.channels; ++k) {
    tables.push_back(k);
    tables.push_back(0x10 | k);
    EXPECT_EQ(d.dcTableOf[k], k);
    EXPECT_EQ(d.acTableOf[k], k);
    EXPECT_EQ(d.h[k], 1);
    EXPECT_EQ(d.v[k], 1);
  }
  EXPECT_EQ(d.dhtIds, tables);
  const int32_t mcus = d.mcusPerRow * d.mcuRows;
  EXPECT_EQ(d.restartInterval, c.restartInterval);
  // No RST follows the last interval, so the count is the number of intervals minus one. For 41 x
  // 17 at interval 1 that is 6 x 3 = 18 MCUs and 17 markers, numbered 0..7 and wrapping. For 16 x
  // 9 at interval 3 it is 4 MCUs, 2 intervals and 1 marker.
  if (c.restartInterval != 0) {
    EXPECT_EQ(static_cast<int32_t>(d.restartNumbers.size()),
              (mcus + c.restartInterval - 1) / c.restartInterval - 1);
    for (size_t i = 0; i < d.restartNumbers.size(); ++i) {
      EXPECT_EQ(d.restartNumbers[i], static_cast<int32_t>(i & 7));
    }
  }

  // A BGR source coded as an RGB frame stores source channel 2 as component 0, so the reference
  // reads channel 2 - k.
  const bool reversed = c.sourceColor == ColorBgr;
  double worst = 0;
  for (int32_t k = 0; k < d.components; ++k) {
    const uint16_t* q = d.quant[d.quantTableOf[k]];
    for (int32_t by = 0; by < d.blocksHigh[k]; ++by) {
      for (int32_t bx = 0; bx < d.blocksWide[k]; ++bx) {
        double exact[64];
        ReferenceDct(s, reversed ? 2 - k : k, bx, by, exact);
        const int16_t* coded = d.Block(k, bx, by);
        for (int32_t i = 0; i < 64; ++i) {
          // Rounding alone keeps the coded value within 0.5 of the exact quotient, and 0.51 leaves
          // slack for floating-point error.
          const double error = std::fabs(coded[i] - exact[i] / q[i]);
          worst = std::max(worst, error);
          ASSERT_LE(error, 0.51) << "component " << k << " block " << bx << "," << by
                                 << " coefficient " << i << ": " << coded[i] << " for "
                                 << exact[i] / q[i];
        }
      }
    }
  }
  // The rounding of the quantised values, not a coarser transform, makes the difference.
  EXPECT_GT(worst, 0.3);
}

// The name generator turns each case's name into its test name, so a case is filtered and reported
// by that name.
INSTANTIATE_TEST_SUITE_P(
    Frames, ExtendedFrame,
    testing::Values(
        ExtendedCase{"gray_noise_q90", 37, 21, 1, ColorGray, ColorGray, 90, 0, 1, Pattern::kNoise},
        ExtendedCase{"gray_checker_q100_every_quantiser_1", 16, 16, 1, ColorGray, ColorGray, 100, 0,
                     1, Pattern::kChecker},
        ExtendedCase{"rgb_ramp_restart_2", 24, 16, 3, ColorRgb, ColorRgb, 75, 2, 1, Pattern::kRamp},
        ExtendedCase{"bgr_to_rgb_noise_restart_1_wraps_rst7", 41, 17, 3, ColorBgr, ColorRgb, 95, 1,
                     1, Pattern::kNoise},
        ExtendedCase{"cmyk_checker_q50", 16, 9, 4, ColorCmyk, ColorCmyk, 50, 3, 1,
                     Pattern::kChecker},
        ExtendedCase{"unknown3_noise_optimisation_not_asked", 9, 9, 3, ColorUnknown, ColorUnknown,
                     80, 0, 0, Pattern::kNoise}),
    [](const testing::TestParamInfo<ExtendedCase>& info) { return std::string(info.param.name); });

// An output that ends inside the coded data: -5 from the scan, nothing past the capacity.
TEST(ExtendedFrameOutput, FullOutputStopsTheScan) {
  const Samples s = MakeSamples(64, 48, 3, 12, Pattern::kNoise);
  const WideResult whole = EncodeExtended(s, ColorRgb, ColorRgb, 90, 0, 1);
  ASSERT_EQ(whole.data, CoreOk);
  // With 100 bytes less room than the whole stream needs, the header still fits but the coded data
  // cannot.
  const WideResult cut = EncodeExtended(s, ColorRgb, ColorRgb, 90, 0, 1,
                                        static_cast<int32_t>(whole.bytes.size()) - 100);
  EXPECT_EQ(cut.header, CoreOk);
  EXPECT_EQ(cut.data, CoreOutputFull);
  EXPECT_FALSE(cut.wroteBeyondCapacity);
  // The bytes written before the output ran out must be a prefix of the complete stream.
  ASSERT_LE(cut.bytes.size(), whole.bytes.size());
  EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.end(), whole.bytes.begin()));
}

// One extended frame of 16-bit planes (one a component, rows with 6 spare samples).
WideResult EncodeExtendedPlanar(const std::vector<Samples>& planes, int32_t width, int32_t height,
                                int32_t color, int32_t sampling, int32_t restartInterval) {
  // Each plane is copied into rows of width + 6 samples, with the spare samples filled with
  // 0xFFFF. A read of the padding would then bring in a value above the 12-bit range.
  WideResult result;
  std::vector<std::vector<uint16_t>> data;
  const uint16_t* pointers[4] = {};
  int32_t steps[4] = {};
  for (const Samples& p : planes) {
    const int32_t step = p.width + 6;
    std::vector<uint16_t> rows(size_t(step) * p.height, 0xFFFF);
    for (int32_t y = 0; y < p.height; ++y) {
      for (int32_t x = 0; x < p.width; ++x) rows[size_t(y) * step + x] = p.At(x, y, 0);
    }
    // The step is given in bytes, two per sample. It is stored before push_back so that
    // data.size() is still this plane's index. The pointer stays valid as data grows, because
    // moving a vector keeps its heap buffer.
    steps[data.size()] = step * 2;
    data.push_back(std::move(rows));
    pointers[data.size() - 1] = data.back().data();
  }
  CJPEGEncoder encoder;
  // The same sampling goes to the source and to the frame. Quality 90 with optimised tables
  // matches what StreamEqualsTheInterleavedEncode passes to EncodeExtended.
  encoder.SetPlanarSource16(pointers, steps, width, height, static_cast<int32_t>(planes.size()),
                            color, sampling, 12);
  result.params = encoder.SetParams(ModeExtended, color, sampling, restartInterval, 1, 90, 0);
  // The room is 32 bytes a luminance pixel plus 8192, enough for every plane whatever the
  // sampling.
  const int32_t capacity = width * height * 32 + 8192;
  std::vector<uint8_t> output(size_t(capacity) + 64, 0xEE);
  CMemBuffOutput stream;
  stream.Open(output.data(), capacity);
  encoder.SetComment(0, "");
  encoder.SetOutputStream(&stream);
  if (result.params == CoreOk) {
    result.header = encoder.WriteHeader();
    if (result.header == CoreOk) result.data = encoder.WriteData();
  }
  for (size_t i = size_t(capacity); i < output.size(); ++i) {
    result.wroteBeyondCapacity |= output[i] != 0xEE;
  }
  int64_t length = 0;
  stream.Position(&length);
  output.resize(size_t(length));
  result.bytes = std::move(output);
  return result;
}

// The channels of |s| as planes of one channel each.
std::vector<Samples> PlanesOf(const Samples& s) {
  // Each plane copies channel c of every pixel into a packed one-channel Samples of the same size
  // and precision.
  std::vector<Samples> planes;
  for (int32_t c = 0; c < s.channels; ++c) {
    Samples p{s.width, s.height, 1, s.precision, {}};
    for (int32_t y = 0; y < s.height; ++y) {
      for (int32_t x = 0; x < s.width; ++x) p.values.push_back(s.At(x, y, c));
    }
    planes.push_back(std::move(p));
  }
  return planes;
}

// Planar and interleaved sources with the same samples, colour, quality, table optimisation and
// restart interval must give byte-identical streams.
TEST(ExtendedFramePlanar, StreamEqualsTheInterleavedEncode) {
  struct Case {
    int32_t width, height, channels, color, restart;
  };
  for (const Case& c :
       {Case{23, 11, 3, ColorRgb, 2}, Case{8, 17, 1, ColorGray, 0}, Case{19, 9, 4, ColorCmyk, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " x" << c.channels);
    const Samples s = MakeSamples(c.width, c.height, c.channels, 12, Pattern::kNoise, 9);
    const WideResult interleaved = EncodeExtended(s, c.color, c.color, 90, c.restart, 1);
    const WideResult planar =
        EncodeExtendedPlanar(PlanesOf(s), c.width, c.height, c.color, Sampling444, c.restart);
    ASSERT_EQ(interleaved.data, CoreOk);
    ASSERT_EQ(planar.params, CoreOk);
    ASSERT_EQ(planar.header, CoreOk);
    ASSERT_EQ(planar.data, CoreOk);
    EXPECT_FALSE(planar.wroteBeyondCapacity);
    EXPECT_EQ(planar.bytes, interleaved.bytes);
  }
}

// 4:2:0 planes of 12-bit samples (chroma at ceil(w / 2) x ceil(h / 2)): every coefficient of
// every component, in the two-by-two luminance blocks of each MCU, against the transform of
// its own plane with the plane's edge repeated.
TEST(ExtendedFramePlanar, SubsampledPlanesMatchTheDoublePrecisionTransform) {
  constexpr int32_t kWidth = 37, kHeight = 21;
  const std::vector<Samples> planes = {
      MakeSamples(kWidth, kHeight, 1, 12, Pattern::kNoise, 1),
      MakeSamples((kWidth + 1) / 2, (kHeight + 1) / 2, 1, 12, Pattern::kRamp, 2),
      MakeSamples((kWidth + 1) / 2, (kHeight + 1) / 2, 1, 12, Pattern::kChecker, 3)};
  // These are 37 x 21 luminance and 19 x 11 chroma planes, coded as YCbCr 4:2:0 with a restart
  // after every MCU.
  const WideResult r = EncodeExtendedPlanar(planes, kWidth, kHeight, ColorYCbCr, Sampling420, 1);
  ASSERT_EQ(r.params, CoreOk);
  ASSERT_EQ(r.header, CoreOk);
  ASSERT_EQ(r.data, CoreOk);
  const test::SequentialDecoded d = test::DecodeSequential(r.bytes);
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.components, 3);
  EXPECT_EQ(d.sofMarker, 0xC1);
  EXPECT_EQ(d.h[0], 2);
  EXPECT_EQ(d.v[0], 2);
  EXPECT_EQ(d.quantTableOf[1], 1);
  EXPECT_EQ(d.quantPrecision[1], 1);
  // The MCUs are 16 x 16, so ceil(37 / 16) x ceil(21 / 16) = 3 x 2 = 6 MCUs, which with interval 1
  // gives 5 markers.
  EXPECT_EQ(d.restartNumbers.size(), 5u);  // 3 x 2 MCUs, interval 1
  for (int32_t k = 0; k < 3; ++k) {
    // Block counts are padded to whole MCUs. Luminance has 6 x 4 blocks, though 37 x 21 needs only
    // 5 x 3; chroma has 3 x 2. Blocks lying wholly past the plane's edge, such as luminance bx = 5
    // over x 40..47, repeat its last column, as ReferenceDct's clamp does.
    ASSERT_EQ(d.blocksWide[k], k == 0 ? 6 : 3);
    ASSERT_EQ(d.blocksHigh[k], k == 0 ? 4 : 2);
    const uint16_t* q = d.quant[d.quantTableOf[k]];
    for (int32_t by = 0; by < d.blocksHigh[k]; ++by) {
      for (int32_t bx = 0; bx < d.blocksWide[k]; ++bx) {
        double exact[64];
        // Each component is checked against the DCT of its own plane, always channel 0, at that
        // plane's own size.
        ReferenceDct(planes[size_t(k)], 0, bx, by, exact);
        const int16_t* coded = d.Block(k, bx, by);
        for (int32_t i = 0; i < 64; ++i) {
          ASSERT_LE(std::fabs(coded[i] - exact[i] / q[i]), 0.51)
              << "component " << k << " block " << bx << "," << by << " coefficient " << i;
        }
      }
    }
  }
}

#if VORN_HAVE_LIBJPEG
// The test's decoder reads the 8-bit baseline streams as the stock library does, so what it
// reads from the 12-bit ones can be trusted.
TEST(SequentialTestDecoder, AgreesWithTheStockLibraryOnBaselineStreams) {
  struct Case {
    int32_t width, height, sampling, restart;
  };
  for (const Case& c :
       {Case{37, 21, Sampling420, 1}, Case{24, 9, Sampling422, 3}, Case{17, 17, Sampling444, 0}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " s" << c.sampling);
    test::EncodeConfig config;
    config.sampling = c.sampling;
    config.restartInterval = c.restart;
    config.optimizeHuffman = 1;
    const test::EncodeResult r = test::Encode(test::RampImage(c.width, c.height, 3), config);
    ASSERT_TRUE(r.Ok());
    const std::vector<std::vector<int16_t>> stock = test::ReadCoefficients(r.bytes);
    const test::SequentialDecoded d = test::DecodeSequential(r.bytes);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(stock.size(), 3u);
    // Luminance carries the largest sampling factors in every case here, so h[0] and v[0] serve as
    // the maxima.
    const int32_t hMax = d.h[0], vMax = d.v[0];
    for (int32_t k = 0; k < 3; ++k) {
      // A component spans ceil(width * h / hMax) samples. For 37 wide at 4:2:0 chroma that is (37
      // + 1) / 2 = 19 samples, or 3 blocks; the stock arrays hold only these blocks and not the
      // MCU padding.
      const int32_t compWidth = (c.width * d.h[k] + hMax - 1) / hMax;
      const int32_t compHeight = (c.height * d.v[k] + vMax - 1) / vMax;
      const int32_t wide = (compWidth + 7) / 8, high = (compHeight + 7) / 8;
      ASSERT_EQ(stock[k].size(), size_t(wide) * high * 64);
      for (int32_t by = 0; by < high; ++by) {
        for (int32_t bx = 0; bx < wide; ++bx) {
          // The test decoder is indexed by block position, while the stock planes are row-major at
          // (by * wide + bx) * 64.
          ASSERT_TRUE(std::equal(d.Block(k, bx, by), d.Block(k, bx, by) + 64,
                                 &stock[k][(size_t(by) * wide + bx) * 64]))
              << "component " << k << " block " << bx << "," << by;
        }
      }
    }
  }
}
#endif

// Extended frames of 8-bit samples: the 8-bit transform and quantisers of a baseline frame,
// one table pair a component built for the image. A grey frame is the optimised baseline
// frame byte for byte but for its SOF marker; colour frames hold exactly the baseline
// frame's coefficients.
TEST(ExtendedFrame8, IsTheBaselineFrameUnderSof1) {
  struct Case {
    int32_t width, height, channels, sourceColor, frameColor, sampling, restart, quality;
  };
  const Case cases[] = {
      {37, 21, 1, ColorGray, ColorGray, Sampling444, 0, 95},
      {40, 24, 1, ColorGray, ColorGray, Sampling444, 3, 50},
      {61, 37, 3, ColorBgr, ColorYCbCr, Sampling420, 1, 85},
      {33, 17, 4, ColorBgra, ColorYCbCr, Sampling422, 0, 100},
      {24, 16, 3, ColorRgb, ColorRgb, Sampling444, 2, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " colour " << c.frameColor
                                    << " sampling " << c.sampling);
    const test::Image image = test::NoiseImage(c.width, c.height, c.channels, 9);
    test::EncodeConfig config;
    config.sourceColor = c.sourceColor;
    config.frameColor = c.frameColor;
    config.sampling = c.sampling;
    config.restartInterval = c.restart;
    config.quality = c.quality;
    config.optimizeHuffman = 1;
    // The baseline reference uses optimised tables, because the extended encode builds its tables
    // for the image even when asked not to.
    const test::EncodeResult baseline = test::Encode(image, config);
    config.mode = ModeExtended;
    config.optimizeHuffman = 0;  // the mode builds its tables whatever is asked
    const test::EncodeResult extended = test::Encode(image, config);
    ASSERT_TRUE(baseline.Ok());
    ASSERT_TRUE(extended.Ok()) << extended.setParams << " " << extended.header << " "
                               << extended.data;
    const test::SequentialDecoded d = test::DecodeSequential(extended.bytes);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.sofMarker, 0xC1);
    EXPECT_EQ(d.precision, 8);
    EXPECT_EQ(d.quantPrecision[0], 0);
    for (int32_t k = 0; k < d.components; ++k) {
      EXPECT_EQ(d.dcTableOf[k], k);
      EXPECT_EQ(d.acTableOf[k], k);
    }
    const test::SequentialDecoded b = test::DecodeSequential(baseline.bytes);
    ASSERT_TRUE(b.ok) << b.error;
    // The decoded coefficient blocks of the two frames must be equal in full, whatever the tables.
    EXPECT_EQ(d.blocks, b.blocks);
    if (c.channels == 1) {
      std::vector<uint8_t> expected = baseline.bytes;
      size_t sof = 0;
      // The walk starts after SOI at offset 2 and jumps segment by segment using the big-endian
      // length at i + 2..i + 3, stopping at SOF0 (0xC0).
      for (size_t i = 2; i + 1 < expected.size();
           i += 2 + ((size_t(expected[i + 2]) << 8) | expected[i + 3])) {
        if (expected[i + 1] == 0xC0) {
          sof = i;
          break;
        }
      }
      // Offset 0 holds SOI, so a zero offset here means no SOF0 was found.
      ASSERT_NE(sof, 0u);
      expected[sof + 1] = 0xC1;
      EXPECT_EQ(extended.bytes, expected);
    }
#if VORN_HAVE_LIBJPEG
    // ReadCoefficients is empty when the library refuses a stream or warns, so a non-empty result
    // first shows that the baseline decodes cleanly.
    const auto want = test::ReadCoefficients(baseline.bytes);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(test::ReadCoefficients(extended.bytes), want);
#endif
  }
}

}  // namespace
}  // namespace vorn::jpeg
