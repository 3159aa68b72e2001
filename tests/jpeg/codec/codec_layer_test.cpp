// The codec layer under the frame encoder: sampling factors and presets, value ranges, the
// image description's copies and arrays, and the encoder's forwarding to its core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jpeg/codec/image_desc.h"
#include "jpeg/codec/jpeg_encoder.h"
#include "jpeg/codec/uic_array.h"
#include "jpeg/core/encoder.h"
#include "jpeg/stream/membuff_output.h"

namespace vorn::jpeg::ImageCodec {
namespace {

TEST(CodecLayer, SamplingFactorsNameTheirLayout) {
  struct Case {
    int32_t channels;
    SamplingFactor f[4];
    int32_t sampling;
  } cases[] = {
      {1, {{2, 2}}, 0},
      {3, {{1, 1}, {1, 1}, {1, 1}}, 0},
      {3, {{2, 1}, {1, 1}, {1, 1}}, 1},
      {3, {{1, 2}, {1, 1}, {1, 1}}, 2},
      {3, {{2, 2}, {1, 1}, {1, 1}}, 3},
      {3, {{4, 4}, {2, 2}, {2, 2}}, 3},
      {3, {{3, 1}, {1, 1}, {1, 1}}, 4},
      {3, {{2, 2}, {1, 1}, {2, 1}}, 4},
      {4, {{2, 2}, {1, 1}, {1, 1}, {2, 2}}, 3},
      {4, {{2, 2}, {1, 1}, {1, 1}, {1, 1}}, 4},
      {2, {{1, 1}, {1, 1}}, 4},
      {5, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SamplingFromFactors(c.f, c.channels), c.sampling)
        << c.channels << " channels, " << c.f[0].horizontal << "x" << c.f[0].vertical;
  }
  // Every preset gives back its own sampling value.
  for (const int32_t channels : {3, 4}) {
    for (int32_t preset = 0; preset <= 3; ++preset) {
      ImageGeometry g;
      ASSERT_EQ(g.Set(0, 0, 16, 16, channels), 0);
      ASSERT_EQ(SamplingPresets(&g, preset), 0);
      EXPECT_EQ(SamplingFromFactors(g), preset == 2 ? 2 : preset) << channels << " " << preset;
    }
  }
  // Presets other than 0 need 3 or 4 channels, unknown presets fail: nothing changes.
  ImageGeometry two;
  ASSERT_EQ(two.Set(0, 0, 8, 8, 2), 0);
  EXPECT_EQ(SamplingPresets(&two, 3), -1);
  EXPECT_EQ(two.factors[0].horizontal, 1);
  EXPECT_EQ(SamplingPresets(&two, 0), 0);
  ImageGeometry three;
  ASSERT_EQ(three.Set(0, 0, 8, 8, 3), 0);
  ASSERT_EQ(SamplingPresets(&three, 3), 0);
  EXPECT_EQ(SamplingPresets(&three, 4), -1);
  EXPECT_EQ(SamplingPresets(&three, -1), -1);
  EXPECT_EQ(three.factors[0].horizontal, 2);
  EXPECT_EQ(SamplingPresets(nullptr, 0), -1);
}

TEST(CodecLayer, ValueRangesKeepTheHighestBit) {
  EXPECT_EQ(ValueRange::Of(0, 0xFF).bitDepth, 7);
  EXPECT_EQ(ValueRange::Of(0, 0x100).bitDepth, 8);
  EXPECT_EQ(ValueRange::Of(0, 0xFFF).bitDepth, 11);
  EXPECT_EQ(ValueRange::Of(0, 1).bitDepth, 0);
  EXPECT_EQ(ValueRange::Of(0, 0).bitDepth, 0);
  EXPECT_EQ(ValueRange::Of(0, -5).bitDepth, 0);
  EXPECT_EQ(UicToJpegColor(UicColorBgra), ColorBgra);
  EXPECT_EQ(UicToJpegColor(UicColorYCbCr), ColorYCbCr);
  EXPECT_EQ(UicToJpegColor(UicColorYcck), ColorYcck);
  EXPECT_EQ(UicToJpegColor(2), ColorUnknown);
  EXPECT_EQ(UicToJpegColor(14), ColorUnknown);
  EXPECT_EQ(UicToJpegColor(-1), ColorUnknown);
  EXPECT_EQ(UicToJpegSampling(3), Sampling420);
  EXPECT_EQ(UicToJpegSampling(9), SamplingOther);
}

// Counts how many of its kind are alive, so a test sees an array release its elements.
struct Tracked {
  static int alive;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};
int Tracked::alive = 0;

TEST(CodecLayer, ArraysKnowTheirCountAndReleaseTheirElements) {
  Tracked* t = UicArrayNew<Tracked>(5);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(UicArrayCount(t), 5u);
  EXPECT_EQ(Tracked::alive, 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % alignof(Tracked), 0u);
  UicArrayDelete(t);
  EXPECT_EQ(Tracked::alive, 0);
  UicArrayDelete<Tracked>(nullptr);
  EXPECT_EQ(UicArrayCount<Tracked>(nullptr), 0u);
  EXPECT_EQ(UicArrayNew<uint64_t>(SIZE_MAX / 4), nullptr);  // the size would overflow
}

TEST(CodecLayer, DescriptionCopiesWhatItIsFilledFrom) {
  uint8_t pixels[64 * 3] = {};
  ImageGeometry g;
  ASSERT_EQ(g.Set(2, 3, 8, 8, 3), 0);
  ASSERT_EQ(SamplingPresets(&g, 3), 0);
  const uint8_t* planes[1] = {pixels};
  int32_t lineSteps[1] = {24};
  int32_t pixelSteps[1] = {3};
  ValueRange ranges[3] = {ValueRange::Of(0, 255), ValueRange::Of(0, 255), ValueRange::Of(0, 255)};
  ImageDesc d;
  ASSERT_EQ(d.Fill(g, kSampleType8, 1, planes, lineSteps, pixelSteps, ranges, UicColorBgr), 0);
  lineSteps[0] = 99;
  ranges[0] = ValueRange::Of(0, 1);
  ASSERT_EQ(SamplingPresets(&g, 0), 0);
  EXPECT_EQ(d.LineSteps()[0], 24);
  EXPECT_EQ(d.Ranges()[0].bitDepth, 7);
  EXPECT_EQ(d.Factors()[0].horizontal, 2);
  EXPECT_EQ(d.PlaneData()[0], pixels);
  EXPECT_EQ(d.OriginX(), 2);
  EXPECT_EQ(d.OriginY(), 3);
  EXPECT_EQ(d.ChannelCount(), 3);
  // More planes than channels, or none, is refused and leaves the description empty.
  EXPECT_EQ(d.Fill(g, kSampleType8, 4, planes, lineSteps, pixelSteps, ranges, UicColorBgr), -1);
  EXPECT_EQ(d.PlaneCount(), 0);
  EXPECT_EQ(d.Fill(g, kSampleType8, 0, planes, lineSteps, pixelSteps, ranges, UicColorBgr), -1);
}

TEST(CodecLayer, EncoderForwardsToItsCoreAndReducesFailuresToMinusOne) {
  JPEGEncoder e;
  // Nothing works before Init.
  EXPECT_EQ(e.Core(), nullptr);
  EXPECT_EQ(e.WriteHeader(), -1);
  EXPECT_EQ(e.SetParams(JPEGEncoderParamsBAS{}), -1);
  ASSERT_EQ(e.Init(), 0);
  const CJPEGEncoder* core = e.Core();
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(e.Init(), 0);
  EXPECT_EQ(e.Core(), core);  // a second Init keeps the core
  EXPECT_EQ(e.SetThreadCount(8), 1);
  EXPECT_EQ(e.ThreadCount(), 1);
  EXPECT_EQ(e.ReservedQuery4(), 0);
  EXPECT_EQ(e.ReservedQuery8(), 0);
  EXPECT_EQ(e.ReservedQuery11(), 0);
  const CodecVersionInfo* v = e.GetVersion();
  EXPECT_EQ(v->build, 1);
  EXPECT_EQ(std::string(v->name), "Marrel Codec JPEG Encoder");
  EXPECT_EQ(std::string(v->version), "v0.0.1.0 alpha");
  EXPECT_EQ(std::string(v->buildDate), "May 15 2013");

  uint8_t pixels[16 * 16 * 4] = {};
  ImageGeometry g;
  ASSERT_EQ(g.Set(0, 0, 16, 16, 4), 0);
  ASSERT_EQ(SamplingPresets(&g, 0), 0);
  const uint8_t* planes[1] = {pixels};
  const int32_t lineSteps[1] = {64}, pixelSteps[1] = {4};
  const ValueRange r = ValueRange::Of(0, 255);
  const ValueRange ranges[4] = {r, r, r, r};
  ImageDesc d;
  // Sample types other than 8 and 16 bits are refused.
  ASSERT_EQ(d.Fill(g, 1, 1, planes, lineSteps, pixelSteps, ranges, UicColorBgra), 0);
  EXPECT_EQ(e.SetSourceImage(&d), -1);
  EXPECT_EQ(e.SetSourceImage(nullptr), -1);
  ASSERT_EQ(d.Fill(g, kSampleType8, 1, planes, lineSteps, pixelSteps, ranges, UicColorBgra), 0);
  ASSERT_EQ(e.SetSourceImage(&d), 0);
  EXPECT_EQ(core->Width(), 16);

  // A refused core parameter (a restart interval beyond 16 bits) comes back as -1; so does a
  // bad density, which is set after the parameters.
  JPEGEncoderParamsBAS p;
  p.color = UicColorYCbCr;
  p.sampling = 3;
  p.restartInterval = 65536;
  EXPECT_EQ(e.SetParams(p), -1);
  p.restartInterval = 0;
  p.densityUnits = 3;
  EXPECT_EQ(e.SetParams(p), -1);
  p.densityUnits = 0;
  p.restartInterval = 1;
  ASSERT_EQ(e.SetParams(p), 0);
  EXPECT_EQ(core->McuWidth(), 16);
  EXPECT_EQ(core->McuHeight(), 16);
  EXPECT_EQ(core->RestartInterval(), 1);

  // The header before an output stream fails; with one it fits, and so does the data.
  std::vector<uint8_t> out(4096);
  CMemBuffOutput stream;
  ASSERT_EQ(stream.Open(out.data(), static_cast<int32_t>(out.size())), 0);
  ASSERT_EQ(e.SetOutputStream(&stream), 0);
  char comment[128] = {};
  ASSERT_EQ(e.SetComment(0, comment), 0);
  EXPECT_EQ(e.SetComment(70000, comment), -1);
  EXPECT_EQ(e.WriteData(), -1);  // no header yet
  ASSERT_EQ(e.WriteHeader(), 0);
  ASSERT_EQ(e.WriteData(), 0);
  int64_t length = 0;
  stream.Position(&length);
  EXPECT_GT(length, 686);
  EXPECT_EQ(out[length - 1], 0xD9);
}

// One whole encode through the layer: the status of the first failing step (-102 when the
// encoder or its output cannot be set up), 0 and the stream when all pass.
struct LayerEncode {
  int32_t status = 0;
  std::vector<uint8_t> bytes;
};
LayerEncode EncodeThroughLayer(const ImageDesc& d, const JPEGEncoderParamsBAS& p) {
  LayerEncode result;
  JPEGEncoder e;
  std::vector<uint8_t> out(16384);
  CMemBuffOutput stream;
  char comment[128] = {};
  if (e.Init() != 0 || stream.Open(out.data(), static_cast<int32_t>(out.size())) != 0 ||
      e.SetOutputStream(&stream) != 0 || e.SetComment(0, comment) != 0) {
    return {-102, {}};
  }
  if ((result.status = e.SetSourceImage(&d)) != 0) return result;
  if ((result.status = e.SetParams(p)) != 0) return result;
  if ((result.status = e.WriteHeader()) != 0) return result;
  if ((result.status = e.WriteData()) != 0) return result;
  int64_t length = 0;
  stream.Position(&length);
  out.resize(size_t(length));
  result.bytes = std::move(out);
  return result;
}

// A three-plane YCbCr picture whose planes have the sizes |factors| give them, through the
// layer.
LayerEncode EncodePlanes(const SamplingFactor (&factors)[3], int32_t sampling,
                         const uint8_t* const (&planes)[3], const int32_t (&steps)[3]) {
  ImageGeometry g;
  if (g.Set(0, 0, 16, 16, 3) != 0) return {-100, {}};
  for (int32_t c = 0; c < 3; ++c) g.factors[c] = factors[c];
  const int32_t pixelSteps[3] = {1, 1, 1};
  const ValueRange r = ValueRange::Of(0, 255);
  const ValueRange ranges[3] = {r, r, r};
  ImageDesc d;
  if (d.Fill(g, kSampleType8, 3, planes, steps, pixelSteps, ranges, UicColorYCbCr) != 0) {
    return {-101, {}};
  }
  JPEGEncoderParamsBAS p;
  p.color = UicColorYCbCr;
  p.sampling = sampling;
  return EncodeThroughLayer(d, p);
}

TEST(CodecLayer, PlanesAreReadNoFurtherThanTheirFactorsMakeThem) {
  // Chroma planes as the factors describe them, each followed by bytes that are not part of
  // the picture; two encodes differ only in those bytes.
  struct Case {
    SamplingFactor factors[3];
    int32_t sampling;  // of the stream, the layer's value the factors name
    int32_t chromaWidth, chromaHeight;
    bool accepted;
  } cases[] = {
      {{{2, 2}, {1, 1}, {1, 1}}, 3, 8, 8, true},
      {{{2, 1}, {1, 1}, {1, 1}}, 1, 8, 16, true},
      // Twice as high only: no plane layout of the core keeps chroma at full width and half
      // height, so the description is refused rather than read as half-width planes.
      {{{1, 2}, {1, 1}, {1, 1}}, 2, 16, 8, false},
  };
  for (const Case& c : cases) {
    const size_t chromaBytes = size_t(c.chromaWidth) * c.chromaHeight;
    std::vector<uint8_t> luma(256);
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(i * 7);
    LayerEncode encodes[2];
    for (int32_t run = 0; run < 2; ++run) {
      std::vector<uint8_t> cb(chromaBytes * 2, run == 0 ? 0x00 : 0xFF);
      std::vector<uint8_t> cr(chromaBytes * 2, run == 0 ? 0x00 : 0xFF);
      for (size_t i = 0; i < chromaBytes; ++i) {
        cb[i] = uint8_t(100 + i % 13);
        cr[i] = uint8_t(140 - i % 11);
      }
      const uint8_t* const planes[3] = {luma.data(), cb.data(), cr.data()};
      const int32_t steps[3] = {16, c.chromaWidth, c.chromaWidth};
      encodes[run] = EncodePlanes(c.factors, c.sampling, planes, steps);
    }
    if (c.accepted) {
      ASSERT_EQ(encodes[0].status, 0) << c.sampling;
      EXPECT_EQ(encodes[0].bytes, encodes[1].bytes) << c.sampling;
    } else {
      // Refused where the planes are handed over, before any of them is read.
      EXPECT_EQ(encodes[0].status, -1) << c.sampling;
      EXPECT_TRUE(encodes[0].bytes.empty()) << c.sampling;
      EXPECT_EQ(encodes[0].bytes, encodes[1].bytes) << c.sampling;
    }
  }
}

TEST(CodecLayer, PixelStepsMustBeTheSamplesTheCoreReads) {
  // An interleaved 8 x 8 picture whose rows end where |pixelStep| bytes a pixel say, followed
  // by bytes that are not part of it; two encodes differ only in those bytes.
  struct Case {
    int32_t channels, color, sampleType, pixelStep;
    bool accepted;
  } cases[] = {
      {4, UicColorBgra, kSampleType8, 4, true},
      {3, UicColorBgr, kSampleType8, 3, true},
      {4, UicColorBgra, kSampleType8, 3, false},  // rows would be read a quarter too long
      {3, UicColorBgr, kSampleType8, 4, false},   // pixels would be read out of place
  };
  for (const Case& c : cases) {
    const int32_t width = 8, height = 8;
    const size_t pictureBytes = size_t(width) * c.pixelStep * height;
    LayerEncode encodes[2];
    for (int32_t run = 0; run < 2; ++run) {
      std::vector<uint8_t> pixels(pictureBytes * 2, run == 0 ? 0x00 : 0xFF);
      for (size_t i = 0; i < pictureBytes; ++i) pixels[i] = uint8_t(i * 5);
      ImageGeometry g;
      ASSERT_EQ(g.Set(0, 0, width, height, c.channels), 0);
      ASSERT_EQ(SamplingPresets(&g, 0), 0);
      const uint8_t* planes[1] = {pixels.data()};
      const int32_t lineSteps[1] = {width * c.pixelStep}, pixelSteps[1] = {c.pixelStep};
      const ValueRange r = ValueRange::Of(0, 255);
      const ValueRange ranges[4] = {r, r, r, r};
      ImageDesc d;
      ASSERT_EQ(d.Fill(g, c.sampleType, 1, planes, lineSteps, pixelSteps, ranges, c.color), 0);
      JPEGEncoderParamsBAS p;
      p.color = UicColorYCbCr;
      encodes[run] = EncodeThroughLayer(d, p);
    }
    EXPECT_EQ(encodes[0].status, c.accepted ? 0 : -1) << c.channels << " " << c.pixelStep;
    EXPECT_EQ(encodes[0].bytes, encodes[1].bytes) << c.channels << " " << c.pixelStep;
  }
}

TEST(CodecLayer, PixelsOfMoreThanFourChannelsAreNotReadAsFourChannelOnes) {
  // The same 8 x 8 picture of unknown colour once with a fifth channel in every pixel and once
  // without it: a frame of at most four components must not code the first from pixels read
  // four bytes apart.
  auto encode = [](int32_t channels) {
    std::vector<uint8_t> pixels(size_t(64) * channels);
    for (int32_t i = 0; i < 64; ++i) {
      for (int32_t c = 0; c < channels; ++c) {
        pixels[size_t(i) * channels + c] = uint8_t(c < 4 ? i * (c + 3) + c * 40 : 0xEE);
      }
    }
    ImageGeometry g;
    if (g.Set(0, 0, 8, 8, channels) != 0 || SamplingPresets(&g, 0) != 0)
      return LayerEncode{-100, {}};
    const uint8_t* planes[1] = {pixels.data()};
    const int32_t lineSteps[1] = {8 * channels}, pixelSteps[1] = {channels};
    const ValueRange r = ValueRange::Of(0, 255);
    const ValueRange ranges[5] = {r, r, r, r, r};
    ImageDesc d;
    if (d.Fill(g, kSampleType8, 1, planes, lineSteps, pixelSteps, ranges, UicColorUnknown) != 0) {
      return LayerEncode{-101, {}};
    }
    JPEGEncoderParamsBAS p;
    p.color = UicColorUnknown;
    return EncodeThroughLayer(d, p);
  };
  const LayerEncode four = encode(4);
  ASSERT_EQ(four.status, 0);
  const LayerEncode five = encode(5);
  if (five.status == 0) {
    EXPECT_EQ(five.bytes, four.bytes);
  } else {
    EXPECT_EQ(five.status, -1);
  }
}

}  // namespace
}  // namespace vorn::jpeg::ImageCodec
