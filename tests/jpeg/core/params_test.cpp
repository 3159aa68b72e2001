// Parameters, component factors and buffer sizes of the encoder core.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/jpeg/core/core_fixture.h"

namespace vorn::jpeg {
namespace {

using test::Image;

// One expected geometry per width, height and sampling code: MCU size and counts, the padding up
// to whole MCUs, the luma factors, the chroma down-sampling, blocks per MCU, and the coefficient
// buffer size, which in every row equals mcusPerRow * blocksPerMcu * 128.
struct GeometryCase {
  int32_t width, height, sampling;
  int32_t mcuWidth, mcuHeight, mcusPerRow, mcuRows, paddingColumns, paddingRows;
  int32_t lumaH, lumaV, chromaDownH, chromaDownV, blocksPerMcu, coefficientBytes;
};

// Each row is traced from its size and sampling code. Take the first row: code 3 gives 16x16 MCUs,
// so 1920 / 16 = 120 MCUs per row, and 1080 / 16 = 67.5 rounds up to 68 rows with 68 * 16 - 1080 =
// 8 padding rows. Its 4 luma and 2 chroma blocks make 6 per MCU, and one MCU row holds 120 * 6 *
// 128 = 92160 coefficient bytes.
TEST(CoreGeometry, FactorsPaddingAndBufferSizes) {
  const GeometryCase cases[] = {
      // The display path's full frame: 120 x 68 MCUs, 92160 bytes of coefficients.
      {1920, 1080, 3, 16, 16, 120, 68, 0, 8, 2, 2, 2, 2, 6, 92160},
      {8, 8, 3, 16, 16, 1, 1, 8, 8, 2, 2, 2, 2, 6, 768},
      {8, 8, 0, 8, 8, 1, 1, 0, 0, 1, 1, 1, 1, 3, 384},
      {1001, 601, 1, 16, 8, 63, 76, 7, 7, 2, 1, 2, 1, 4, 63 * 4 * 128},
      {1001, 601, 2, 16, 8, 63, 76, 7, 7, 2, 1, 2, 1, 4, 63 * 4 * 128},
      {1366, 768, 0, 8, 8, 171, 96, 2, 0, 1, 1, 1, 1, 3, 171 * 3 * 128},
      {65535, 9, 3, 16, 16, 4096, 1, 1, 7, 2, 2, 2, 2, 6, 4096 * 6 * 128},
  };
  // Code 1 and code 2 give the same 16x8 layout: for 1001 x 601 that is 63 columns (1008 - 1001 =
  // 7 padding) and 76 rows (608 - 601 = 7 padding). Code 0 gives 8x8 MCUs of 3 blocks each.
  for (const GeometryCase& g : cases) {
    SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) + " s" +
                 std::to_string(g.sampling));
    std::vector<uint8_t> pixels(3);
    CJPEGEncoder encoder;
    encoder.SetInterleavedSource8(pixels.data(), 0, g.width, g.height, 3, ColorBgr, 0, 8);
    // The arguments after the sampling are the restart interval (1), the optimisation flag (0) and
    // the quality (95).
    ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, g.sampling, 1, 0, 95, 0), CoreOk);
    // The geometry getters are read only after PrepareBuffers has accepted the parameters.
    ASSERT_EQ(encoder.PrepareBuffers(), CoreOk);
    EXPECT_EQ(encoder.McuWidth(), g.mcuWidth);
    EXPECT_EQ(encoder.McuHeight(), g.mcuHeight);
    EXPECT_EQ(encoder.McusPerRow(), g.mcusPerRow);
    EXPECT_EQ(encoder.McuRows(), g.mcuRows);
    EXPECT_EQ(encoder.PaddingColumns(), g.paddingColumns);
    EXPECT_EQ(encoder.PaddingRows(), g.paddingRows);
    EXPECT_EQ(encoder.BlocksPerMcu(), g.blocksPerMcu);
    EXPECT_EQ(encoder.CoefficientBufferBytes(), g.coefficientBytes);
    ASSERT_EQ(encoder.ComponentCount(), 3);
    const CJPEGColorComponent& y = encoder.Component(0);
    EXPECT_EQ(y.h, g.lumaH);
    EXPECT_EQ(y.v, g.lumaV);
    EXPECT_EQ(y.horizontalDownsampling, 1);
    EXPECT_EQ(y.verticalDownsampling, 1);
    // Luma rows span the padded width, for example 120 * 16 = 1920 samples; a slice is one MCU row
    // of them, 16 * 1920 samples.
    EXPECT_EQ(y.convertedStep, g.mcusPerRow * g.mcuWidth);
    EXPECT_EQ(y.subsampledSlice, g.mcuHeight * g.mcusPerRow * g.mcuWidth);
    for (int32_t i = 1; i < 3; ++i) {
      const CJPEGColorComponent& c = encoder.Component(i);
      EXPECT_EQ(c.identifier, i);
      EXPECT_EQ(c.h, 1);
      EXPECT_EQ(c.v, 1);
      EXPECT_EQ(c.horizontalDownsampling, g.chromaDownH);
      EXPECT_EQ(c.verticalDownsampling, g.chromaDownV);
      // Chroma keeps one row per down-sampled MCU row, for example 16 / 2 = 8 rows of 1920 / 2 =
      // 960 samples in 4:2:0.
      EXPECT_EQ(c.subsampledRows, g.mcuHeight / g.chromaDownV);
      EXPECT_EQ(c.subsampledStep, g.mcusPerRow * g.mcuWidth / g.chromaDownH);
      // Both chroma components share quantisation and Huffman table set 1, while luma keeps set 0.
      EXPECT_EQ(c.quantTableId, 1);
      EXPECT_EQ(c.dcTableId, 1);
      EXPECT_EQ(c.acTableId, 1);
    }
  }
}

// The frame colour decides the component count, not the source's channels (RGB to gray gives 1
// component). Only the transformed frames, YCbCr and YCCK, put their second component on table 1.
TEST(CoreGeometry, ComponentCountsAndTableIdsByColour) {
  struct Case {
    int32_t sourceColor, channels, frameColor, components, firstChromaId;
  };
  const Case cases[] = {
      {ColorBgr, 3, ColorYCbCr, 3, 1},       {ColorBgra, 4, ColorYCbCr, 3, 1},
      {ColorBgra, 4, ColorBgra, 4, 0},       {ColorBgra, 4, ColorUnknown, 4, 0},
      {ColorRgb, 3, ColorRgb, 3, 0},         {ColorRgb, 3, ColorGray, 1, 0},
      {ColorCmyk, 4, ColorYcck, 4, 1},       {ColorCmyk, 4, ColorCmyk, 4, 0},
      {ColorUnknown, 2, ColorUnknown, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceColor) + "->" + std::to_string(c.frameColor));
    std::vector<uint8_t> pixels(16);
    CJPEGEncoder encoder;
    encoder.SetInterleavedSource8(pixels.data(), 64, 16, 16, c.channels, c.sourceColor, 0, 8);
    // Sampling code 0, no restart interval, no optimisation, quality 50.
    ASSERT_EQ(encoder.SetParams(ModeBaseline, c.frameColor, 0, 0, 0, 50, 0), CoreOk);
    EXPECT_EQ(encoder.ComponentCount(), c.components);
    if (c.components > 1) {
      EXPECT_EQ(encoder.Component(1).quantTableId, c.firstChromaId);
    }
    // Initialised() is compared with the id, 0 or 1, so quantisation table 1 is set up exactly
    // when a chroma component uses it.
    EXPECT_EQ(encoder.QuantTable(1).Initialised(), c.firstChromaId);
    // The fourth component (K in YCCK, or the fourth channel) stays on table 0 in every
    // 4-component case.
    if (c.components == 4) {
      EXPECT_EQ(encoder.Component(3).quantTableId, 0);
    }
  }
}

// Each case breaks one rule: sizes outside 1..65535, a mode or precision not allowed, sampling
// outside 0..3, a restart interval outside 0..65535, a channel count that does not match the
// colour, or gray or progressive frames with a subsampled layout.
TEST(CoreParams, RefusedParametersStoreNothing) {
  struct Case {
    const char* what;
    int32_t width, height, channels, sourceColor, precision;
    int32_t mode, frameColor, sampling, restart, optimize;
  };
  const Case cases[] = {
      {"width 0", 0, 8, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"height negative", 8, -8, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"width 65536", 65536, 8, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"height 65536", 8, 65536, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"huge both", 0x40000000, 0x40000000, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"extended mode at 7 bits", 8, 8, 3, ColorBgr, 7, 2, ColorYCbCr, 3, 1, 0},
      {"progressive with 2 components", 8, 8, 2, ColorUnknown, 8, 3, ColorUnknown, 0, 1, 0},
      {"progressive gray with 4:2:0", 8, 8, 1, ColorGray, 8, 3, ColorGray, 3, 1, 0},
      {"lossless mode", 8, 8, 3, ColorBgr, 8, 4, ColorYCbCr, 3, 1, 0},
      {"mode 0", 8, 8, 3, ColorBgr, 8, 0, ColorYCbCr, 3, 1, 0},
      {"extended mode at 10 bits, optimised", 8, 8, 3, ColorBgr, 10, 2, ColorYCbCr, 3, 1, 1},
      {"12-bit source", 8, 8, 3, ColorBgr, 12, 1, ColorYCbCr, 3, 1, 0},
      {"no source", 8, 8, 3, ColorBgr, 0, 1, ColorYCbCr, 3, 1, 0},
      {"sampling 4", 8, 8, 3, ColorBgr, 8, 1, ColorYCbCr, 4, 1, 0},
      {"sampling -1", 8, 8, 3, ColorBgr, 8, 1, ColorYCbCr, -1, 1, 0},
      {"restart 65536", 8, 8, 3, ColorBgr, 8, 1, ColorYCbCr, 3, 65536, 0},
      {"restart negative", 8, 8, 3, ColorBgr, 8, 1, ColorYCbCr, 3, -1, 0},
      {"BGR with 4 channels", 8, 8, 4, ColorBgr, 8, 1, ColorYCbCr, 3, 1, 0},
      {"BGRA with 3 channels", 8, 8, 3, ColorBgra, 8, 1, ColorYCbCr, 3, 1, 0},
      {"no channels", 8, 8, 0, ColorUnknown, 8, 1, ColorUnknown, 0, 1, 0},
      {"gray with 4:2:0", 8, 8, 1, ColorGray, 8, 1, ColorGray, 3, 1, 0},
      {"packed 4:2:2 of odd width", 9, 8, 3, ColorYCbCr, 8, 1, ColorYCbCr, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t pixels[4] = {};
    CJPEGEncoder encoder;
    // The source setter's own status is not checked: whichever call detects the fault, SetParams
    // must return CoreBadParameter.
    encoder.SetInterleavedSource8(pixels, 64, c.width, c.height, c.channels, c.sourceColor, 0,
                                  c.precision);
    EXPECT_EQ(encoder.SetParams(c.mode, c.frameColor, c.sampling, c.restart, c.optimize, 95, 0),
              CoreBadParameter);
    // After a refusal every getter reads zero, as on an encoder that was never configured.
    EXPECT_EQ(encoder.McuWidth(), 0);
    EXPECT_EQ(encoder.ComponentCount(), 0);
    EXPECT_EQ(encoder.RestartInterval(), 0);
    EXPECT_EQ(encoder.QuantTable(0).Initialised(), 0);
    // Without accepted parameters no buffers are prepared and nothing is written.
    EXPECT_EQ(encoder.WriteHeader(), CoreBadParameter);
  }
}

TEST(CoreParams, PlanarSourceChecks) {
  // One 8x8 plane of 8-byte rows backs all four plane pointers.
  uint8_t plane[64] = {};
  const uint8_t* planes[4] = {plane, plane, plane, plane};
  const int32_t steps[4] = {8, 8, 8, 8};
  CJPEGEncoder encoder;
  // Four planes of a colour other than the frame's are refused by the setter itself.
  EXPECT_EQ(encoder.SetPlanarSource8(planes, steps, 8, 8, 4, ColorCmyk, 0, 8), CoreBadParameter);
  // Three YCbCr planes pass the setter; whether a frame can be made from them is decided only by
  // SetParams.
  EXPECT_EQ(encoder.SetPlanarSource8(planes, steps, 8, 8, 3, ColorYCbCr, 0, 8), CoreOk);
  // Three planes of another colour have no conversion.
  EXPECT_EQ(encoder.SetParams(ModeBaseline, ColorRgb, 0, 0, 0, 95, 0), CoreBadParameter);
  EXPECT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 95, 0), CoreOk);
  // The planes are read at the frame's component sizes: full-size planes cannot make a 4:2:0
  // frame, nor 4:2:0 planes (half-size chroma) a 4:4:4 one, whose chroma rows would be read
  // past the planes' ends.
  CJPEGEncoder subsampled;
  // The setter's seventh argument gives the layout the planes are stored in, here chroma planes of
  // half width and half height.
  EXPECT_EQ(subsampled.SetPlanarSource8(planes, steps, 8, 8, 3, ColorYCbCr, Sampling420, 8),
            CoreOk);
  EXPECT_EQ(subsampled.SetParams(ModeBaseline, ColorYCbCr, Sampling444, 0, 0, 95, 0),
            CoreBadParameter);
  EXPECT_EQ(subsampled.SetParams(ModeBaseline, ColorYCbCr, Sampling422, 0, 0, 95, 0),
            CoreBadParameter);
  EXPECT_EQ(subsampled.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 0, 0, 95, 0), CoreOk);
  EXPECT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 0, 0, 95, 0),
            CoreBadParameter);
  // The two codes of 4:2:2 are the same layout.
  CJPEGEncoder halfWidth;
  EXPECT_EQ(halfWidth.SetPlanarSource8(planes, steps, 8, 8, 3, ColorYCbCr, Sampling422Alt, 8),
            CoreOk);
  // Planes declared with the alternative 4:2:2 code are accepted for a frame asked for with
  // Sampling422.
  EXPECT_EQ(halfWidth.SetParams(ModeBaseline, ColorYCbCr, Sampling422, 0, 0, 95, 0), CoreOk);
  // Every component needs its plane.
  const uint8_t* missing[4] = {plane, plane, nullptr, nullptr};
  CJPEGEncoder short_;
  // The setter takes a null third plane; only SetParams, which knows the frame needs three
  // components, refuses it and stores no component.
  EXPECT_EQ(short_.SetPlanarSource8(missing, steps, 8, 8, 3, ColorYCbCr, 0, 8), CoreOk);
  EXPECT_EQ(short_.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 95, 0), CoreBadParameter);
  EXPECT_EQ(short_.ComponentCount(), 0);
  // An interleaved source set later is accepted again.
  EXPECT_EQ(short_.SetInterleavedSource8(plane, 24, 8, 8, 3, ColorBgr, 0, 8), CoreOk);
  EXPECT_EQ(short_.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 95, 0), CoreOk);
}

// Sources the scans would code wrongly, each refused before anything is stored: samples above
// 8 bits in the baseline (interleaved or planar) and progressive modes, the extended mode at a
// precision its 16-bit level shift does not fit, interleaved 12-bit samples that would need a
// colour transform or a down-sampler (both take 8-bit samples), and lossless frames through
// SetParams (any restart interval).
TEST(CoreParams, WideSamplesAndModesNotBuiltAreRefused) {
  // frameColor and sampling default to RGB and 4:4:4, so only the rows that set them test colour
  // transforms or down-sampling.
  struct Case {
    const char* what;
    bool planar;
    int32_t precision, mode, restart;
    int32_t frameColor = ColorRgb;
    int32_t sampling = Sampling444;
  };
  const Case cases[] = {
      {"baseline 12-bit planar", true, 12, ModeBaseline, 0},
      {"baseline 10-bit planar", true, 10, ModeBaseline, 0},
      {"baseline 12-bit interleaved", false, 12, ModeBaseline, 0},
      {"progressive 12-bit", false, 12, ModeProgressive, 0},
      {"progressive 9-bit planar", true, 9, ModeProgressive, 0},
      {"extended 10-bit", false, 10, ModeExtended, 0},
      {"extended 16-bit", false, 16, ModeExtended, 0},
      {"extended 12-bit RGB to YCbCr", false, 12, ModeExtended, 0, ColorYCbCr},
      {"extended 12-bit with 4:2:0", false, 12, ModeExtended, 0, ColorRgb, Sampling420},
      {"extended 12-bit with 4:2:2", false, 12, ModeExtended, 0, ColorRgb, Sampling422},
      {"precision 17", false, 17, ModeExtended, 0},
      {"lossless 16-bit", false, 16, ModeLossless, 0},
      {"lossless, restart of one and a half rows", false, 8, ModeLossless, 12},
      {"lossless, restart of two rows", false, 8, ModeLossless, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows hold 8 samples of 2 bytes in a plane (16-byte step), or 8 pixels of 3 samples in
    // interleaved form (48-byte step).
    uint16_t pixels[8 * 8 * 3] = {};
    const uint16_t* planes[4] = {pixels, pixels, pixels, nullptr};
    const int32_t steps[4] = {16, 16, 16, 0};
    CJPEGEncoder encoder;
    // Both source setters accept every case here, so each refusal must come from SetParams.
    if (c.planar) {
      ASSERT_EQ(encoder.SetPlanarSource16(planes, steps, 8, 8, 3, ColorYCbCr, 0, c.precision),
                CoreOk);
    } else {
      ASSERT_EQ(encoder.SetInterleavedSource16(pixels, 48, 8, 8, 3, ColorRgb, 0, c.precision),
                CoreOk);
    }
    // Planar sources are given a YCbCr frame, the colour of their planes, so the refusal cannot
    // come from a missing conversion.
    EXPECT_EQ(encoder.SetParams(c.mode, c.planar ? ColorYCbCr : c.frameColor, c.sampling, c.restart,
                                1, 95, 0),
              CoreBadParameter);
    // The mode reads ModeBaseline even when a refused case asked for another mode, so nothing of
    // the refused call remains.
    EXPECT_EQ(encoder.Mode(), ModeBaseline);
    EXPECT_EQ(encoder.ComponentCount(), 0);
    EXPECT_EQ(encoder.QuantTable(0).Initialised(), 0);
    // Nothing reaches the buffers: no header, no scan.
    EXPECT_EQ(encoder.PrepareBuffers(), CoreBadParameter);
    EXPECT_EQ(encoder.WriteHeader(), CoreBadParameter);
    EXPECT_EQ(encoder.WriteData(), CoreBadParameter);
  }
}

// Samples are read as 8-bit ones up to 8 bits of precision and as 16-bit ones above: a source
// of the other width, which would be read past its end (8-bit samples read as 16-bit) or as
// other samples, is refused by both parameter setters.
TEST(CoreParams, SampleWidthMustFitThePrecision) {
  // expected is the status of the parameter setter. The source setter's own status is ignored, so
  // the refusal may come from either call.
  struct Case {
    const char* what;
    bool wide, planar;
    int32_t precision, mode;
    JpegCoreStatus expected;
  };
  const Case cases[] = {
      {"8-bit samples at 12 bits", false, false, 12, ModeExtended, CoreBadParameter},
      {"8-bit planes at 12 bits", false, true, 12, ModeExtended, CoreBadParameter},
      {"8-bit samples at 12 bits, lossless", false, false, 12, ModeLossless, CoreBadParameter},
      {"16-bit samples at 8 bits", true, false, 8, ModeBaseline, CoreBadParameter},
      {"16-bit planes at 8 bits", true, true, 8, ModeBaseline, CoreBadParameter},
      {"16-bit samples at 8 bits, lossless", true, false, 8, ModeLossless, CoreBadParameter},
      {"16-bit samples at 12 bits", true, false, 12, ModeExtended, CoreOk},
      {"16-bit planes at 12 bits", true, true, 12, ModeExtended, CoreOk},
      {"8-bit planes at 8 bits", false, true, 8, ModeBaseline, CoreOk},
      {"8-bit planes at 8 bits, progressive", false, true, 8, ModeProgressive, CoreOk},
      {"8-bit samples at 8 bits, extended", false, false, 8, ModeExtended, CoreOk},
      {"8-bit planes at 8 bits, extended", false, true, 8, ModeExtended, CoreOk},
      {"8-bit samples at 7 bits, extended (a frame of 8 or 12)", false, false, 7, ModeExtended,
       CoreBadParameter},
      {"16-bit samples at 12 bits, lossless", true, false, 12, ModeLossless, CoreOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t pixels[8 * 8 * 3] = {};
    const uint16_t* planes16[4] = {pixels, pixels, pixels, nullptr};
    // The same 16-bit buffer is seen as bytes for the 8-bit cases; each 16-byte step then leaves 8
    // spare bytes in a row.
    const uint8_t* planes8[4] = {reinterpret_cast<const uint8_t*>(pixels),
                                 reinterpret_cast<const uint8_t*>(pixels),
                                 reinterpret_cast<const uint8_t*>(pixels), nullptr};
    const int32_t steps[4] = {16, 16, 16, 0};
    CJPEGEncoder encoder;
    if (c.planar && c.wide) {
      encoder.SetPlanarSource16(planes16, steps, 8, 8, 3, ColorRgb, 0, c.precision);
    } else if (c.planar) {
      encoder.SetPlanarSource8(planes8, steps, 8, 8, 3, ColorRgb, 0, c.precision);
    } else if (c.wide) {
      encoder.SetInterleavedSource16(pixels, 48, 8, 8, 3, ColorRgb, 0, c.precision);
    } else {
      // An interleaved 8-bit row of 8 RGB pixels is 8 * 3 = 24 bytes.
      encoder.SetInterleavedSource8(planes8[0], 24, 8, 8, 3, ColorRgb, 0, c.precision);
    }
    // Lossless frames have their own setter; every other mode goes through SetParams with
    // optimisation on.
    const JpegCoreStatus status = c.mode == ModeLossless
                                      ? encoder.SetLosslessParams(ColorRgb, 0, 1)
                                      : encoder.SetParams(c.mode, ColorRgb, 0, 0, 1, 95, 0);
    EXPECT_EQ(status, c.expected);
    // A refusal must also leave no components behind.
    if (c.expected != CoreOk) {
      EXPECT_EQ(encoder.ComponentCount(), 0);
    }
  }
}

TEST(CoreParams, WideSourcesTurnOptimisationOnAboveTenBits) {
  uint16_t pixels[4] = {};
  const uint16_t* planes[4] = {pixels, pixels, pixels, pixels};
  const int32_t steps[4] = {16, 16, 16, 16};
  CJPEGEncoder encoder;
  // At 10 bits the flag stays 0; setting the same encoder's source again at 12 bits turns it on,
  // with no SetParams call involved.
  encoder.SetInterleavedSource16(pixels, 48, 8, 8, 3, ColorRgb, 0, 10);
  EXPECT_EQ(encoder.OptimizeHuffman(), 0);
  encoder.SetInterleavedSource16(pixels, 48, 8, 8, 3, ColorRgb, 0, 12);
  EXPECT_EQ(encoder.OptimizeHuffman(), 1);
  CJPEGEncoder planar;
  // The planar 16-bit setter accepts four CMYK planes at 11 bits and turns optimisation on as
  // well.
  EXPECT_EQ(planar.SetPlanarSource16(planes, steps, 8, 8, 4, ColorCmyk, 0, 11), CoreOk);
  EXPECT_EQ(planar.OptimizeHuffman(), 1);
}

TEST(CoreParams, DensityAndCommentLimits) {
  CJPEGEncoder encoder;
  // Density units 0..2 are accepted; 3 and -1 are refused.
  EXPECT_EQ(encoder.SetDensity(3, 72, 72), CoreBadParameter);
  EXPECT_EQ(encoder.SetDensity(-1, 72, 72), CoreBadParameter);
  EXPECT_EQ(encoder.SetDensity(2, 72, 72), CoreOk);
  // A comment segment's 2-byte length field counts itself, so 65533 text bytes plus 2 reach the
  // field's largest value, 65535; one more byte is refused.
  EXPECT_EQ(encoder.SetComment(65534, "x"), CoreBadParameter);
  EXPECT_EQ(encoder.SetComment(65533, "x"), CoreOk);
  // A zero length with no text is accepted.
  EXPECT_EQ(encoder.SetComment(0, nullptr), CoreOk);
}

TEST(CoreParams, QualityZeroKeepsTheStandardTables) {
  uint8_t pixels[4] = {};
  CJPEGEncoder encoder;
  encoder.SetInterleavedSource8(pixels, 24, 8, 8, 3, ColorBgr, 0, 8);
  // Quality 0 leaves both standard tables unscaled, entry for entry.
  ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 0, 0), CoreOk);
  for (int32_t k = 0; k < 64; ++k) {
    EXPECT_EQ(encoder.QuantTable(0).Raw8()[k], prim::StdLumaQuant[k]);
    EXPECT_EQ(encoder.QuantTable(1).Raw8()[k], prim::StdChromaQuant[k]);
  }
  // A negative quality is refused by the scaling primitive: a table helper failure.
  CJPEGEncoder negative;
  negative.SetInterleavedSource8(pixels, 24, 8, 8, 3, ColorBgr, 0, 8);
  // The failure is CorePrimitiveFailed, not CoreBadParameter, because the table helper rejects the
  // quality.
  EXPECT_EQ(negative.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, -5, 0), CorePrimitiveFailed);
}

// A buffer, once prepared, sets a ceiling. The 16x16 4:2:0 image needs 1 MCU per row * 6 blocks *
// 128 = 768 bytes; 32x32 needs 2 * 6 * 128 = 1536 and is refused with the size kept; 16x16 in
// 4:4:4 needs 2 * 3 * 128 = 768 again, which fits.
TEST(CoreParams, CoefficientBufferIsNotReusedForALargerImage) {
  std::vector<uint8_t> pixels(32 * 32 * 3);
  CMemBuffOutput stream;
  std::vector<uint8_t> out(1 << 16);
  stream.Open(out.data(), static_cast<int32_t>(out.size()));
  CJPEGEncoder encoder;
  encoder.SetOutputStream(&stream);
  encoder.SetInterleavedSource8(pixels.data(), 48, 16, 16, 3, ColorBgr, 0, 8);
  ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 3, 1, 0, 95, 0), CoreOk);
  ASSERT_EQ(encoder.PrepareBuffers(), CoreOk);
  const int32_t kept = encoder.CoefficientBufferBytes();
  encoder.SetInterleavedSource8(pixels.data(), 96, 32, 32, 3, ColorBgr, 0, 8);
  ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 3, 1, 0, 95, 0), CoreOk);
  // The refusal comes from PrepareBuffers, after SetParams has accepted the larger image.
  EXPECT_EQ(encoder.PrepareBuffers(), CoreBadParameter);
  EXPECT_EQ(encoder.CoefficientBufferBytes(), kept);
  // A smaller or equal one still fits.
  encoder.SetInterleavedSource8(pixels.data(), 48, 16, 16, 3, ColorBgr, 0, 8);
  // Sampling code 0 here, so the equal-size case is a different layout that needs the same bytes.
  ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 0, 1, 0, 95, 0), CoreOk);
  EXPECT_EQ(encoder.PrepareBuffers(), CoreOk);
}

// One encode driven step by step: |setup| gives the source and the parameters and returns
// the parameter setter's result; header and data follow whatever it returned.
struct Steps {
  // Every status starts at CoreOk, so a step that is never run reads as Ok.
  JpegCoreStatus params = CoreOk;
  JpegCoreStatus header = CoreOk;
  JpegCoreStatus data = CoreOk;
  // -1 until the stream position after WriteHeader is read; 0 means the header wrote nothing.
  int64_t headerBytes = -1;
  // The output, cut to the stream's final position.
  std::vector<uint8_t> bytes;
};

template <typename Setup>
Steps EncodeSteps(Setup setup) {
  Steps r;
  // A 1 MiB output is enough for every image in these tests.
  std::vector<uint8_t> output(1 << 20);
  CMemBuffOutput stream;
  stream.Open(output.data(), static_cast<int32_t>(output.size()));
  CJPEGEncoder encoder;
  static const char kComment[128] = {};
  // A zero-length comment is set before setup runs, so every encode goes through a SetComment call
  // first.
  encoder.SetComment(0, kComment);
  r.params = setup(encoder);
  // The stream is attached only after setup, so setup's calls happen with no output stream set.
  encoder.SetOutputStream(&stream);
  r.header = encoder.WriteHeader();
  // The header's byte count is read before any data is written.
  stream.Position(&r.headerBytes);
  // WriteData runs only after an accepted header; otherwise data stays CoreOk.
  if (r.header == CoreOk) r.data = encoder.WriteData();
  int64_t length = 0;
  stream.Position(&length);
  // The vector is cut to what the stream wrote, so two encodes can be compared byte for byte.
  output.resize(size_t(length));
  r.bytes = std::move(output);
  return r;
}

// A parameter setter that fails leaves nothing a header could be written from, not even the
// parameters of an earlier call; neither does a source set after the parameters.
TEST(CoreParams, NoHeaderWithoutAcceptedParameters) {
  // The 16x16 noise image is the source in every case.
  const Image image = test::NoiseImage(16, 16, 3, 4);
  auto source = [&](CJPEGEncoder& e) {
    e.SetInterleavedSource8(image.pixels.data(), image.step, 16, 16, 3, ColorBgr, 0, 8);
  };
  struct Case {
    const char* what;
    std::function<JpegCoreStatus(CJPEGEncoder&)> setup;
    JpegCoreStatus params;
  };
  const Case cases[] = {
      {"refused after an accepted call",
       [&](CJPEGEncoder& e) {
         source(e);
         // The first call succeeds; the second, with restart -1, is refused and must also clear
         // what the first stored.
         EXPECT_EQ(e.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 1, 0, 90, 0), CoreOk);
         return e.SetParams(ModeBaseline, ColorYCbCr, Sampling420, -1, 0, 90, 0);
       },
       CoreBadParameter},
      {"a table helper's failure",
       [&](CJPEGEncoder& e) {
         source(e);
         return e.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 1, 0, -5, 0);
       },
       CorePrimitiveFailed},
      {"lossless refused after an accepted call",
       [&](CJPEGEncoder& e) {
         source(e);
         EXPECT_EQ(e.SetLosslessParams(ColorRgb, 0, 0), CoreOk);
         // The same for lossless: a refused second call leaves no lossless parameters behind.
         return e.SetLosslessParams(ColorRgb, 7, 0);
       },
       CoreBadParameter},
      {"a new source after the parameters",
       [&](CJPEGEncoder& e) {
         source(e);
         const JpegCoreStatus s = e.SetParams(ModeBaseline, ColorYCbCr, Sampling420, 1, 0, 90, 0);
         // The new source claims 64x64 on the 16x16 image's pixels; a header must not be written
         // from parameters accepted for the old source.
         e.SetInterleavedSource8(image.pixels.data(), image.step, 64, 64, 3, ColorBgr, 0, 8);
         return s;
       },
       CoreOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Steps r = EncodeSteps(c.setup);
    EXPECT_EQ(r.params, c.params);
    EXPECT_EQ(r.header, CoreBadParameter);
    // Every refused header writes no bytes.
    EXPECT_EQ(r.headerBytes, 0);
  }
}

// Samples at or above 2^precision are refused (not masked) before anything is written, in
// every frame whose samples are wider than its precision; the largest sample that fits codes.
TEST(CoreParams, SamplesBeyondThePrecisionAreRefused) {
  struct Case {
    const char* what;
    int32_t mode, precision, channels, planar, sampling;
    int32_t component;  // of the sample set out of range
  };
  const Case cases[] = {
      {"extended 12-bit gray", ModeExtended, 12, 1, 0, Sampling444, 0},
      {"extended 12-bit RGB, last channel", ModeExtended, 12, 3, 0, Sampling444, 2},
      {"extended 12-bit planes 4:2:0, a chroma plane", ModeExtended, 12, 3, 1, Sampling420, 2},
      {"lossless 12-bit RGB", ModeLossless, 12, 3, 0, Sampling444, 1},
      {"lossless 16-bit gray, nothing beyond", ModeLossless, 16, 1, 0, Sampling444, 0},
      {"lossless 6-bit gray from 8-bit samples", ModeLossless, 6, 1, 0, Sampling444, 0},
  };
  constexpr int32_t kSide = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool wide = c.precision > 8;
    // At precision 12, top is 4095. The values tried are 4095 (it codes), 4096 and 65535 (both
    // refused).
    const uint32_t top = (1u << c.precision) - 1;
    for (uint32_t value : {top, top + 1, 0xFFFFu}) {
      // Values that cannot be stored are skipped: at 16 bits top + 1 = 65536, so only the accepted
      // 65535 is tried, and at 6 bits from 8-bit samples 64 is tried and 65535 skipped.
      if (value > 0xFFFF || (!wide && value > 0xFF)) continue;
      SCOPED_TRACE(value);
      // Samples of the precision, one of them (in the last row) |value|.
      const int32_t cw = c.planar && c.sampling != Sampling444 ? kSide / 2 : kSide;
      const int32_t chh = c.planar && c.sampling == Sampling420 ? kSide / 2 : kSide;
      // Every other sample is top / 3, for example 1365 at 12 bits, which is within range.
      std::vector<uint16_t> samples(size_t(kSide) * kSide * c.channels, uint16_t(top / 3));
      std::vector<uint8_t> narrow(samples.size(), uint8_t(top / 3));
      // In planes, each plane starts kSide * kSide samples apart; the sample is in the plane's
      // last row, column 3, for example 2 * 576 + 11 * 12 + 3 = 1287. Interleaved, it is pixel 5
      // of row 23 in the chosen channel, for example (23 * 24 + 5) * 3 + 2 = 1673.
      const size_t at = c.planar ? size_t(c.component) * kSide * kSide + size_t(chh - 1) * cw + 3
                                 : (size_t(kSide - 1) * kSide + 5) * c.channels + c.component;
      samples[at] = uint16_t(value);
      // The narrow copy truncates, but it is used only when the value fits in 8 bits.
      narrow[at] = uint8_t(value);
      const int32_t color = c.channels == 1 ? ColorGray : ColorRgb;
      const Steps r = EncodeSteps([&](CJPEGEncoder& e) {
        if (c.planar) {
          const uint16_t* planes[4] = {};
          int32_t steps[4] = {};
          for (int32_t k = 0; k < c.channels; ++k) {
            planes[k] = samples.data() + size_t(k) * kSide * kSide;
            // Steps are in bytes: 24 luma samples are 48 bytes, 12 chroma samples 24 bytes.
            steps[k] = (k == 0 ? kSide : cw) * 2;
          }
          e.SetPlanarSource16(planes, steps, kSide, kSide, c.channels, ColorYCbCr, c.sampling,
                              c.precision);
          return e.SetParams(c.mode, ColorYCbCr, c.sampling, 0, 1, 90, 0);
        }
        if (wide) {
          e.SetInterleavedSource16(samples.data(), kSide * c.channels * 2, kSide, kSide, c.channels,
                                   color, 0, c.precision);
        } else {
          e.SetInterleavedSource8(narrow.data(), kSide * c.channels, kSide, kSide, c.channels,
                                  color, 0, c.precision);
        }
        return c.mode == ModeLossless ? e.SetLosslessParams(color, 0, 1)
                                      : e.SetParams(c.mode, color, 0, 0, 1, 90, 0);
      });
      // SetParams accepts every case; the range check on the samples comes at WriteHeader.
      ASSERT_EQ(r.params, CoreOk);
      if (value <= top) {
        EXPECT_EQ(r.header, CoreOk);
        EXPECT_EQ(r.data, CoreOk);
      } else {
        // An out-of-range sample is reported at WriteHeader, before any byte is written.
        EXPECT_EQ(r.header, CoreBadParameter);
        EXPECT_EQ(r.headerBytes, 0);
      }
    }
  }
}

// A frame of more components than the source has channels (which has no conversion) at a
// precision below the samples' width is refused before any sample is read: an image that
// ends where the readable memory ends is read no further.
TEST(CoreParams, PrecisionCheckReadsNoFurtherThanThePixels) {
  struct Case {
    const char* what;
    int32_t channels, sourceColor, frameColor;
  };
  const Case cases[] = {
      {"gray samples, YCbCr frame", 1, ColorGray, ColorYCbCr},
      {"RGB pixels, CMYK frame", 3, ColorRgb, ColorCmyk},
  };
  // Two pages are mapped and the second is made unreadable, so any read past the first page
  // faults.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* const region =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  uint8_t* const base = static_cast<uint8_t*>(region);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  constexpr int32_t kSide = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 4-bit samples, the last one the last readable byte.
    const size_t bytes = size_t(kSide) * kSide * c.channels;
    // The pixels end exactly at the page boundary: 256 bytes for gray and 768 for RGB.
    uint8_t* const pixels = base + page - bytes;
    // 0x07 fits in 4 bits, so the samples themselves are within the precision.
    std::memset(pixels, 0x07, bytes);
    const Steps r = EncodeSteps([&](CJPEGEncoder& e) {
      e.SetInterleavedSource8(pixels, kSide * c.channels, kSide, kSide, c.channels, c.sourceColor,
                              0, 4);
      // The frame has more components than the source has channels, so SetLosslessParams must
      // refuse before reading samples per component.
      return e.SetLosslessParams(c.frameColor, 0, 0);
    });
    EXPECT_EQ(r.params, CoreBadParameter);
    EXPECT_EQ(r.header, CoreBadParameter);
  }
  // The mapping, guard page included, is released after all cases.
  munmap(region, 2 * page);
}

// Rows that run upwards (pixels at the last row in memory, a negative step) code as the same
// picture stored top-down, in every mode and for every kind of conversion; the rule is
// checked before anything is written, so no mode fails after its header.
TEST(CoreParams, UpwardRowsCodeAsTheTopDownPicture) {
  struct Case {
    const char* what;
    int32_t channels, sourceColor, frameColor, sampling;
  };
  const Case cases[] = {
      {"B,G,R to YCbCr 4:2:0", 3, ColorBgr, ColorYCbCr, Sampling420},
      {"R,G,B to YCbCr 4:2:2", 3, ColorRgb, ColorYCbCr, Sampling422},
      {"R,G,B to gray", 3, ColorRgb, ColorGray, Sampling444},
      {"gray", 1, ColorGray, ColorGray, Sampling444},
      {"C,M,Y,K to YCCK", 4, ColorCmyk, ColorYcck, Sampling444},
      {"B,G,R,x to YCbCr 4:2:0", 4, ColorBgra, ColorYCbCr, Sampling420},
      {"B,G,R to R,G,B", 3, ColorBgr, ColorRgb, Sampling444},
  };
  for (const Case& c : cases) {
    // Each conversion case is coded in all four modes.
    for (int32_t mode : {ModeBaseline, ModeExtended, ModeProgressive, ModeLossless}) {
      // Lossless frames take full-resolution components and no colour transform.
      if (mode == ModeLossless && (c.sampling != Sampling444 || c.frameColor == ColorYcck ||
                                   (c.sourceColor == ColorRgb && c.frameColor == ColorGray))) {
        continue;
      }
      SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
      const Image down = test::NoiseImage(21, 19, c.channels, 3);
      // up holds the same rows in reverse: row y of down is row height - 1 - y of up.
      Image up = down;
      for (int32_t y = 0; y < down.height; ++y) {
        std::memcpy(up.At(0, down.height - 1 - y), down.At(0, y), size_t(down.step));
      }
      auto encode = [&](const uint8_t* pixels, int32_t step) {
        return EncodeSteps([&](CJPEGEncoder& e) {
          e.SetInterleavedSource8(pixels, step, down.width, down.height, c.channels, c.sourceColor,
                                  0, 8);
          // Restart interval 1, no optimisation, quality 90.
          return mode == ModeLossless ? e.SetLosslessParams(c.frameColor, 0, 0)
                                      : e.SetParams(mode, c.frameColor, c.sampling, 1, 0, 90, 0);
        });
      };
      const Steps want = encode(down.pixels.data(), down.step);
      // The upward source starts at up's last row in memory and steps back, so it yields the same
      // rows as down.
      const Steps got = encode(up.At(0, up.height - 1), -up.step);
      ASSERT_EQ(want.params, CoreOk);
      ASSERT_EQ(want.data, CoreOk);
      EXPECT_EQ(got.params, CoreOk);
      EXPECT_EQ(got.header, CoreOk);
      EXPECT_EQ(got.data, CoreOk);
      // The streams must be identical, not just both accepted.
      EXPECT_EQ(got.bytes, want.bytes);
    }
  }
}

// Planes whose rows run upwards, and 16-bit samples whose rows do, code as the same samples
// stored top-down in every mode that takes them (lossless frames take no planes): the rule is
// the interleaved 8-bit source's.
TEST(CoreParams, UpwardPlanesAndWideRowsCodeAsTheTopDownPicture) {
  struct Case {
    const char* what;
    int32_t mode, wide, planar, channels, sampling, precision;
  };
  const Case cases[] = {
      {"baseline planes 4:2:0", ModeBaseline, 0, 1, 3, Sampling420, 8},
      {"extended 8-bit planes 4:2:2", ModeExtended, 0, 1, 3, Sampling422, 8},
      {"progressive planes 4:2:0", ModeProgressive, 0, 1, 3, Sampling420, 8},
      {"extended 12-bit planes 4:2:0", ModeExtended, 1, 1, 3, Sampling420, 12},
      {"lossless 16-bit interleaved", ModeLossless, 1, 0, 3, Sampling444, 16},
      {"extended 12-bit interleaved", ModeExtended, 1, 0, 3, Sampling444, 12},
      {"lossless 12-bit interleaved gray", ModeLossless, 1, 0, 1, Sampling444, 12},
  };
  constexpr int32_t kWidth = 21, kHeight = 19;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t bytes = c.wide ? 2 : 1;
    const int32_t planes = c.planar ? c.channels : 1;
    // Every generated sample is masked to at most top, so the range check on samples passes.
    const uint32_t top = (1u << c.precision) - 1;
    // Each plane top-down and upside down, 3 spare samples a row.
    std::vector<std::vector<uint8_t>> down(static_cast<size_t>(planes));
    std::vector<std::vector<uint8_t>> up(static_cast<size_t>(planes));
    int32_t steps[4] = {}, rows[4] = {};
    uint32_t seed = 7;
    for (int32_t k = 0; k < planes; ++k) {
      const bool chroma = c.planar && k > 0;
      const int32_t w = chroma && c.sampling != Sampling444 ? (kWidth + 1) / 2 : kWidth;
      rows[k] = chroma && c.sampling == Sampling420 ? (kHeight + 1) / 2 : kHeight;
      // Each row has 3 spare samples, for example (21 * 3 + 3) * 2 = 132 bytes for 16-bit RGB
      // rows, or 11 + 3 = 14 bytes for 8-bit 4:2:0 chroma.
      steps[k] = (w * (c.planar ? 1 : c.channels) + 3) * bytes;
      down[k].resize(size_t(steps[k]) * rows[k]);
      // The spare samples are filled too, so the upward copy moves whole rows without leaving
      // bytes unset.
      for (size_t i = 0; i < down[k].size(); i += size_t(bytes)) {
        // A linear congruential step; bits from 8 up, masked to the precision, give each sample.
        seed = seed * 1664525u + 1013904223u;
        const uint32_t v = (seed >> 8) & top;
        if (c.wide) {
          const uint16_t w16 = static_cast<uint16_t>(v);
          std::memcpy(&down[k][i], &w16, 2);
        } else {
          down[k][i] = static_cast<uint8_t>(v);
        }
      }
      up[k] = down[k];
      // The reversed copy swaps whole rows, spare samples included.
      for (int32_t y = 0; y < rows[k]; ++y) {
        std::memcpy(&up[k][size_t(rows[k] - 1 - y) * steps[k]], &down[k][size_t(y) * steps[k]],
                    size_t(steps[k]));
      }
    }
    auto encode = [&](bool upward) {
      return EncodeSteps([&](CJPEGEncoder& e) {
        const uint8_t* first[4] = {};
        int32_t step[4] = {};
        for (int32_t k = 0; k < planes; ++k) {
          // Upward sources point at the last row in memory and use the negated step.
          first[k] = upward ? &up[k][size_t(rows[k] - 1) * steps[k]] : down[k].data();
          step[k] = upward ? -steps[k] : steps[k];
        }
        const int32_t color = c.planar ? ColorYCbCr : (c.channels == 1 ? ColorGray : ColorRgb);
        if (c.planar && c.wide) {
          const uint16_t* p16[4] = {};
          for (int32_t k = 0; k < planes; ++k) p16[k] = reinterpret_cast<const uint16_t*>(first[k]);
          e.SetPlanarSource16(p16, step, kWidth, kHeight, c.channels, color, c.sampling,
                              c.precision);
        } else if (c.planar) {
          e.SetPlanarSource8(first, step, kWidth, kHeight, c.channels, color, c.sampling,
                             c.precision);
        } else {
          // Interleaved cases here all have 16-bit samples, so one pointer with its step is
          // enough.
          e.SetInterleavedSource16(reinterpret_cast<const uint16_t*>(first[0]), step[0], kWidth,
                                   kHeight, c.channels, color, 0, c.precision);
        }
        if (c.mode == ModeLossless) return e.SetLosslessParams(color, 0, 1);
        // Only planes take a layout code; interleaved sources are coded with code 0.
        return e.SetParams(c.mode, color, c.planar ? c.sampling : 0, 1, 1, 90, 0);
      });
    };
    const Steps want = encode(false);
    const Steps got = encode(true);
    ASSERT_EQ(want.params, CoreOk);
    ASSERT_EQ(want.header, CoreOk);
    ASSERT_EQ(want.data, CoreOk);
    EXPECT_EQ(got.params, CoreOk);
    EXPECT_EQ(got.header, CoreOk);
    EXPECT_EQ(got.data, CoreOk);
    // Both directions must produce the same bytes, so the row order does not change the coded
    // picture.
    EXPECT_EQ(got.bytes, want.bytes);
  }
}

}  // namespace
}  // namespace vorn::jpeg
