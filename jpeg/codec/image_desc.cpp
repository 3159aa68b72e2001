/*
 * Describes a source image for the JPEG encoder layer and maps the layer's colour and sampling
 * values to the core's. ImageGeometry holds the size, the channel count and one sampling factor
 * per channel; SamplingPresets fills those factors, and SamplingFromFactors reads them back as a
 * sampling value. ImageDesc::Fill deep-copies a geometry, the plane pointers, the steps and the
 * per-channel ranges into arrays it owns. Clear, which Fill and the destructor also run, frees
 * those arrays, while the plane data itself stays the caller's.
 */
#include "jpeg/codec/image_desc.h"

#include <cstdlib>

#include "jpeg/codec/uic_array.h"

namespace vorn::jpeg::ImageCodec {
namespace {

// JpegColor of each UicColor (unknown for the values the layer does not name).
constexpr int32_t kUicToJpegColor[kUicColorCount] = {0, 1, 0, 2, 3, 8, 7, 0, 0, 0, 4, 5, 0, 6};
// The layer's sampling values are the core's.
constexpr int32_t kUicToJpegSampling[5] = {0, 1, 2, 3, 4};
constexpr int32_t kOtherSampling = 4;

// Channel 0's factors of presets 1 to 3; the other channels take (1, 1).
constexpr SamplingFactor kPresetLumaFactors[4] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
constexpr SamplingFactor kUnitFactor = {1, 1};

// Counts right shifts until the value is spent: 0xFF starts the loop at 127 and takes seven shifts
// to reach 0, giving 7; 1 gives 0.
int32_t HighestBit(int64_t value) {
  int32_t bit = 0;
  for (uint64_t v = static_cast<uint64_t>(value) >> 1; v != 0; v >>= 1) ++bit;
  return bit;
}

bool SameFactor(const SamplingFactor& a, const SamplingFactor& b) {
  return a.horizontal == b.horizontal && a.vertical == b.vertical;
}

}  // namespace

int32_t UicToJpegColor(int32_t color) {
  // The unsigned cast turns negative values into large ones, so one comparison refuses both ends;
  // -1 and 14 both give 0.
  return static_cast<uint32_t>(color) < static_cast<uint32_t>(kUicColorCount)
             ? kUicToJpegColor[color]
             : 0;
}

int32_t UicToJpegSampling(int32_t sampling) {
  // Uses the same single comparison; anything outside 0 to 4 counts as another layout.
  return static_cast<uint32_t>(sampling) < 5u ? kUicToJpegSampling[sampling] : kOtherSampling;
}

ValueRange ValueRange::Of(int64_t minimum, int64_t maximum) {
  ValueRange range;
  range.minimum = minimum;
  range.maximum = maximum;
  // A maximum of 0 or below gives depth 0; SetSourceImage uses channel 0's bitDepth + 1 as
  // precision, so 0xFF gives 8.
  range.bitDepth = maximum > 0 ? HighestBit(maximum) : 0;
  return range;
}

// std::free of null does nothing, so a plane the caller owns is not freed.
PlaneBuffer::~PlaneBuffer() { std::free(owned); }

ImageGeometry::~ImageGeometry() { UicArrayDelete(factors); }

int32_t ImageGeometry::Set(int32_t x, int32_t y, int32_t w, int32_t h, int32_t channelCount) {
  // The geometry is emptied before the count is checked, so a failed call leaves no factors and
  // every size at 0.
  UicArrayDelete(factors);
  factors = nullptr;
  originX = originY = width = height = channels = 0;
  if (channelCount < 1) return -1;
  factors = UicArrayNew<SamplingFactor>(static_cast<size_t>(channelCount));
  if (factors == nullptr) return -1;
  originX = x;
  originY = y;
  width = w;
  height = h;
  channels = channelCount;
  return 0;
}

int32_t SamplingPresets(ImageGeometry* geometry, int32_t preset) {
  if (geometry == nullptr || geometry->factors == nullptr) return -1;
  const int32_t channels = geometry->channels;
  // Preset 0 works for any channel count.
  if (preset == 0) {
    for (int32_t c = 0; c < channels; ++c) geometry->factors[c] = kUnitFactor;
    return 0;
  }
  // Presets 1 to 3 index kPresetLumaFactors directly; preset 3 with 4 channels gives (2,2), (1,1),
  // (1,1), (2,2), which SamplingFromFactors reads back as 3.
  if (preset < 1 || preset > 3 || (channels != 3 && channels != 4)) return -1;
  geometry->factors[0] = kPresetLumaFactors[preset];
  geometry->factors[1] = kUnitFactor;
  geometry->factors[2] = kUnitFactor;
  if (channels == 4) geometry->factors[3] = kPresetLumaFactors[preset];
  return 0;
}

int32_t SamplingFromFactors(const SamplingFactor* factors, int32_t channels) {
  // A single channel counts as 4:4:4 whatever its factor.
  if (channels == 1) return 0;
  if (factors == nullptr || (channels != 3 && channels != 4)) return kOtherSampling;
  // A fourth channel must match channel 0, and channels 1 and 2 must match each other; otherwise
  // the result is 4.
  if (channels == 4 && !SameFactor(factors[3], factors[0])) return kOtherSampling;
  const SamplingFactor& y = factors[0];
  if (!SameFactor(factors[1], factors[2])) return kOtherSampling;
  const SamplingFactor& c = factors[1];
  const bool sameWidth = y.horizontal == c.horizontal;
  const bool sameHeight = y.vertical == c.vertical;
  const bool doubleWidth = y.horizontal == 2 * c.horizontal;
  const bool doubleHeight = y.vertical == 2 * c.vertical;
  // Channel 0 is weighed against the chroma: (2,1) over (1,1) doubles the width only and gives 1,
  // (1,2) gives 2, and (4,1) matches no case and gives 4.
  if (sameWidth && sameHeight) return 0;
  if (sameWidth && doubleHeight) return 2;
  if (doubleWidth && sameHeight) return 1;
  if (doubleWidth && doubleHeight) return 3;
  return kOtherSampling;
}

ImageDesc::~ImageDesc() { Clear(); }

void ImageDesc::Clear() {
  UicArrayDelete(planeBuffers_);
  UicArrayDelete(planeData_);
  UicArrayDelete(lineSteps_);
  UicArrayDelete(pixelSteps_);
  UicArrayDelete(factors_);
  UicArrayDelete(ranges_);
  // Each pointer is nulled after deletion, so a later Clear or the destructor does not delete it a
  // second time.
  planeBuffers_ = nullptr;
  planeData_ = nullptr;
  lineSteps_ = nullptr;
  pixelSteps_ = nullptr;
  factors_ = nullptr;
  ranges_ = nullptr;
  sampleType_ = kSampleType8;
  planeCount_ = 0;
  originX_ = originY_ = width_ = height_ = 0;
  channelCount_ = 0;
  color_ = UicColorUnknown;
}

int32_t ImageDesc::Fill(const ImageGeometry& geometry, int32_t sampleType, int32_t planeCount,
                        const uint8_t* const* planeData, const int32_t* lineSteps,
                        const int32_t* pixelSteps, const ValueRange* ranges, int32_t color) {
  // Clearing first means a refused or failed Fill leaves an empty description.
  Clear();
  const int32_t channels = geometry.channels;
  // One interleaved plane may hold every channel, but there can be no more planes than channels;
  // ranges must hold one entry per channel.
  if (planeCount < 1 || channels < 1 || planeCount > channels || geometry.factors == nullptr ||
      planeData == nullptr || lineSteps == nullptr || pixelSteps == nullptr || ranges == nullptr) {
    return -1;
  }
  const size_t planes = static_cast<size_t>(planeCount);
  const size_t perChannel = static_cast<size_t>(channels);
  // Per-plane arrays are sized by planeCount and per-channel ones by the geometry's channel count;
  // EncodeFrameJpeg, for example, passes one plane of 4 B,G,R,x channels.
  planeBuffers_ = UicArrayNew<PlaneBuffer>(planes);
  planeData_ = UicArrayNew<const uint8_t*>(planes);
  lineSteps_ = UicArrayNew<int32_t>(planes);
  pixelSteps_ = UicArrayNew<int32_t>(planes);
  factors_ = UicArrayNew<SamplingFactor>(perChannel);
  ranges_ = UicArrayNew<ValueRange>(perChannel);
  if (planeBuffers_ == nullptr || planeData_ == nullptr || lineSteps_ == nullptr ||
      pixelSteps_ == nullptr || factors_ == nullptr || ranges_ == nullptr) {
    // A partial set of arrays is released, so none is left half-filled.
    Clear();
    return -1;
  }
  for (size_t p = 0; p < planes; ++p) {
    // owned stays null, so the PlaneBuffer's destructor leaves the caller's plane alone.
    planeBuffers_[p].data = planeData[p];  // the caller's plane: nothing owned
    planeData_[p] = planeData[p];
    lineSteps_[p] = lineSteps[p];
    pixelSteps_[p] = pixelSteps[p];
  }
  for (size_t c = 0; c < perChannel; ++c) {
    factors_[c] = geometry.factors[c];
    ranges_[c] = ranges[c];
  }
  sampleType_ = sampleType;
  planeCount_ = planeCount;
  originX_ = geometry.originX;
  originY_ = geometry.originY;
  width_ = geometry.width;
  height_ = geometry.height;
  channelCount_ = channels;
  color_ = color;
  return 0;
}

}  // namespace vorn::jpeg::ImageCodec
