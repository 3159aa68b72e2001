// Preparation of one MCU row of an interleaved source: colour conversion or channel split
// into the converted buffers, then edge padding and chroma down-sampling into the
// subsampled buffers that the transform reads; and of a planar source, copied plane by plane
// straight into the subsampled buffers.
#include <climits>
#include <cstring>

#include "jpeg/core/encoder.h"
#include "jpeg/primitives/color/color.h"
#include "jpeg/primitives/movement/movement.h"
#include "jpeg/primitives/sampling/downsample.h"

namespace vorn::jpeg {
namespace {

bool Failed(prim::PrimitiveStatus status) { return status != prim::StatusOk; }

}  // namespace

// Converts the 8-bit source rows of one MCU row into each component's converted rows in slot; wide
// sources go to ConvertWideMcuRow instead. The last MCU row converts only its image rows, so
// mcuHeight_ 16 with paddingRows_ 12 converts 4, and the padding rows are filled later. The source
// offset row·mcuHeight_·step is computed in 64 bits so the product cannot overflow int32.
JpegCoreStatus CJPEGEncoder::ConvertMcuRow(int32_t row, int32_t slot) {
  const bool lastRow = row == mcuRows_ - 1;
  const int32_t rows = lastRow ? mcuHeight_ - paddingRows_ : rowsPerMcuRow_;
  const int32_t step = sourceSteps_[0];
  // The 8-bit conversions take the source only up to 8 bits of precision.
  const uint8_t* src = nullptr;
  if (sourcePrecision_ <= 8 && sourcePlanes_[0] != nullptr) {
    src = sourcePlanes_[0] + static_cast<ptrdiff_t>(static_cast<int64_t>(row) * mcuHeight_ * step);
  }
  const int32_t dstStep = components_[0].convertedStep;
  uint8_t* dst[4] = {};
  // Entries past componentCount_ stay null.
  for (int32_t i = 0; i < componentCount_; ++i) dst[i] = components_[i].ConvertedRows(slot);
  if (sourcePrecision_ > 8) return ConvertWideMcuRow(row, slot, rows);
  // Rows that run upwards (a step of 0 or less) go one at a time: the colour conversions of
  // 3-byte, gray and CMYK pixels walk rows downwards only, and every mode takes such sources.
  if (step > 0 || src == nullptr) return ConvertRows(src, step, dst, dstStep, rows);
  // Each row is addressed as src + r·step, so a negative step moves upwards through the source
  // while the destination rows still go downwards by dstStep.
  for (int32_t r = 0; r < rows; ++r) {
    uint8_t* line[4] = {};
    for (int32_t i = 0; i < componentCount_; ++i) {
      line[i] = dst[i] + static_cast<ptrdiff_t>(r) * dstStep;
    }
    // One row: the step only has to be one the conversions take.
    const JpegCoreStatus status = ConvertRows(
        src + static_cast<ptrdiff_t>(static_cast<int64_t>(r) * step), INT32_MAX, line, dstStep, 1);
    if (status != CoreOk) return status;
  }
  return CoreOk;
}

// Dispatches on the pair of source and target colour packed as sourceColor_·16 + color_, which
// stays unique while both values are below 16. Every case writes rows rows of width_ pixels into
// the planes in dst with one shared dstStep. Pairs without a case return CoreNoConversion before
// anything is written.
JpegCoreStatus CJPEGEncoder::ConvertRows(const uint8_t* src, int32_t step, uint8_t* const dst[4],
                                         int32_t dstStep, int32_t rows) {
  const int32_t width = width_;
  prim::PrimitiveStatus status = prim::StatusOk;
  switch (sourceColor_ * 16 + color_) {
    case ColorUnknown * 16 + ColorUnknown:
      // With no colour model on either side, the channels are split by component count alone;
      // counts other than 1, 3 and 4 cannot be split.
      if (componentCount_ == 1) {
        status = prim::CopyImage8(src, step, dst[0], dstStep, width, rows);
      } else if (componentCount_ == 3) {
        status = prim::SplitImage3Channels8(src, step, dst, dstStep, width, rows);
      } else if (componentCount_ == 4) {
        status = prim::SplitImage4Channels8(src, step, dst, dstStep, width, rows);
      } else {
        return CoreNoConversion;
      }
      break;
    case ColorGray * 16 + ColorGray:
      status = prim::CopyImage8(src, step, dst[0], dstStep, width, rows);
      break;
    case ColorRgb * 16 + ColorGray:
      status = prim::RgbToGray(src, step, dst[0], dstStep, width, rows);
      break;
    case ColorRgb * 16 + ColorRgb:
      status = prim::SplitImage3Channels8(src, step, dst, dstStep, width, rows);
      break;
    case ColorRgb * 16 + ColorYCbCr:
      status = prim::RgbToYCbCrPlanes(src, step, dst, dstStep, width, rows);
      break;
    case ColorBgr * 16 + ColorRgb: {
      // Splitting B, G, R into reversed planes puts R in dst[0] and B in dst[2], which is RGB
      // order.
      uint8_t* const reversed[3] = {dst[2], dst[1], dst[0]};
      status = prim::SplitImage3Channels8(src, step, reversed, dstStep, width, rows);
      break;
    }
    case ColorBgr * 16 + ColorYCbCr:
      status = prim::BgrToYCbCrPlanes(src, step, dst, dstStep, width, rows);
      break;
    case ColorYCbCr * 16 + ColorYCbCr: {
      // Packed YCbCr is taken only as 4:2:2 into 4:2:2. Its chroma planes come out at half width,
      // and DownsampleMcuRow later copies them instead of halving them.
      if (sourceSampling_ != Sampling422 || sampling_ != Sampling422) return CoreNoConversion;
      const int32_t steps[3] = {dstStep, dstStep, dstStep};
      status = prim::Packed422ToPlanes(src, step, dst, steps, width, rows);
      break;
    }
    case ColorCmyk * 16 + ColorCmyk:
      status = prim::SplitImage4Channels8(src, step, dst, dstStep, width, rows);
      break;
    case ColorCmyk * 16 + ColorYcck:
      status = prim::CmykToYcckPlanes(src, step, dst, dstStep, width, rows);
      break;
    case ColorBgra * 16 + ColorYCbCr:
      status = prim::BgraToYCbCrPlanes(src, step, dst, dstStep, width, rows);
      break;
    case ColorRgba * 16 + ColorYCbCr:
      status = prim::RgbaToYCbCrPlanes(src, step, dst, dstStep, width, rows);
      break;
    default:
      return CoreNoConversion;
  }
  // Any primitive error is reported as CorePrimitiveFailed.
  return Failed(status) ? CorePrimitiveFailed : CoreOk;
}

// The 16-bit counterpart of ConvertRows: samples are only copied, split or reordered, width_ per
// row, and the source step is passed on as given.
JpegCoreStatus CJPEGEncoder::ConvertWideMcuRow(int32_t row, int32_t slot, int32_t rows) {
  const int32_t step = sourceSteps_[0];
  const int16_t* src = nullptr;
  if (sourcePlanes_[0] != nullptr) {
    src = reinterpret_cast<const int16_t*>(
        sourcePlanes_[0] + static_cast<ptrdiff_t>(static_cast<int64_t>(row) * mcuHeight_ * step));
  }
  const int32_t dstStep = components_[0].convertedStep;
  int16_t* dst[4] = {};
  for (int32_t i = 0; i < componentCount_; ++i) {
    dst[i] = reinterpret_cast<int16_t*>(components_[i].ConvertedRows(slot));
  }
  prim::PrimitiveStatus status = prim::StatusOk;
  switch (sourceColor_ * 16 + color_) {
    case ColorUnknown * 16 + ColorUnknown:
      if (componentCount_ == 1) {
        status = prim::CopyImage16(src, step, dst[0], dstStep, width_, rows);
      } else if (componentCount_ == 3) {
        status = prim::SplitImage3Channels16(src, step, dst, dstStep, width_, rows);
      } else if (componentCount_ == 4) {
        status = prim::SplitImage4Channels16(src, step, dst, dstStep, width_, rows);
      } else {
        return CoreNoConversion;
      }
      break;
    case ColorGray * 16 + ColorGray:
      status = prim::CopyImage16(src, step, dst[0], dstStep, width_, rows);
      break;
    case ColorRgb * 16 + ColorRgb:
      status = prim::SplitImage3Channels16(src, step, dst, dstStep, width_, rows);
      break;
    case ColorBgr * 16 + ColorRgb: {
      int16_t* const reversed[3] = {dst[2], dst[1], dst[0]};
      status = prim::SplitImage3Channels16(src, step, reversed, dstStep, width_, rows);
      break;
    }
    case ColorCmyk * 16 + ColorCmyk:
      status = prim::SplitImage4Channels16(src, step, dst, dstStep, width_, rows);
      break;
    default:
      // The colour transforms take 8-bit samples only.
      return CoreNoConversion;
  }
  return Failed(status) ? CorePrimitiveFailed : CoreOk;
}

// Pads the converted rows of one MCU row out to their full buffer and prepares the rows each
// component's transform reads. Full-resolution components are read where they were converted,
// while down-sampled ones are reduced into their subsampled rows. Padding repeats edge samples, so
// blocks past the image edge continue its last column and row.
JpegCoreStatus CJPEGEncoder::DownsampleMcuRow(int32_t row, int32_t slot) {
  const bool lastRow = row == mcuRows_ - 1;
  // A packed 4:2:2 source arrives with its chroma already at half width.
  const bool packedChroma = sourceColor_ == ColorYCbCr && sourceSampling_ == Sampling422;
  for (int32_t i = 0; i < componentCount_; ++i) {
    CJPEGColorComponent& c = components_[i];
    uint8_t* converted = c.ConvertedRows(slot);
    uint8_t* subsampled = c.SubsampledRows(slot);
    const bool halfWidth = packedChroma && c.horizontalDownsampling == 2;
    // Repeat the last image column into the padding columns.
    const int32_t filled = halfWidth ? width_ / 2 : width_;
    // With width_ 100 and an 8-bit convertedStep of 112, sample 99 is copied into samples 100 to
    // 111. Packed chroma at half width keeps 50 samples and is padded only up to subsampledStep,
    // since that is all that gets copied.
    if (sourcePrecision_ > 8) {
      // convertedStep counts bytes, so a 16-bit row holds half as many samples.
      const int32_t rowLength = c.convertedStep / 2;
      // The loop does not run when the image already fills the row.
      for (int32_t y = 0; y < c.convertedRows && filled < rowLength; ++y) {
        uint16_t* line =
            reinterpret_cast<uint16_t*>(converted + static_cast<intptr_t>(y) * c.convertedStep);
        for (int32_t x = filled; x < rowLength; ++x) line[x] = line[filled - 1];
      }
    } else {
      const int32_t rowLength = halfWidth ? c.subsampledStep : c.convertedStep;
      for (int32_t y = 0; y < c.convertedRows && filled < rowLength; ++y) {
        uint8_t* line = converted + static_cast<intptr_t>(y) * c.convertedStep;
        std::memset(line + filled, line[filled - 1], rowLength - filled);
      }
    }
    // Repeat the last image row into the padding rows.
    if (lastRow && paddingRows_ > 0) {
      // last indexes the last image row inside this MCU row; mcuHeight_ 16 and paddingRows_ 12
      // give 3, so rows 4 up to convertedRows − 1 copy it. Whole rows are copied after the column
      // padding, so the padding rows carry padded columns too.
      const int32_t last = mcuHeight_ - paddingRows_ - 1;
      const uint8_t* lastLine = converted + static_cast<intptr_t>(last) * c.convertedStep;
      for (int32_t y = last + 1; y < c.convertedRows; ++y) {
        if (Failed(prim::CopyBytes(lastLine, converted + static_cast<intptr_t>(y) * c.convertedStep,
                                   c.convertedStep))) {
          return CorePrimitiveFailed;
        }
      }
    }
    prim::PrimitiveStatus status = prim::StatusOk;
    const bool fullResolution = c.horizontalDownsampling == 1 && c.verticalDownsampling == 1;
    // The down-samplers take 8-bit samples.
    if (sourcePrecision_ > 8 && !fullResolution) return CorePrimitiveFailed;
    // A full-resolution component is transformed where it was converted; the others from
    // their subsampled rows.
    c.transformRows = fullResolution ? converted : subsampled;
    c.transformStep = fullResolution ? c.convertedStep : c.subsampledStep;
    // For 2×1, each converted row is halved into the subsampled row of the same index. Packed
    // half-width chroma is already halved, so it is copied subsampledStep bytes wide instead.
    if (c.horizontalDownsampling == 2 && c.verticalDownsampling == 1) {
      if (halfWidth) {
        status = prim::CopyImage8(converted, c.convertedStep, subsampled, c.subsampledStep,
                                  c.subsampledStep, c.convertedRows);
      } else {
        for (int32_t y = 0; y < c.convertedRows && !Failed(status); ++y) {
          status = prim::DownsampleRow2x1(converted + static_cast<intptr_t>(y) * c.convertedStep,
                                          c.convertedStep,
                                          subsampled + static_cast<intptr_t>(y) * c.subsampledStep);
        }
      }
    } else if (c.horizontalDownsampling == 2 && c.verticalDownsampling == 2) {
      // For 2×2, converted rows 2k and 2k+1 make subsampled row k, so 16 converted rows give 8
      // subsampled rows.
      for (int32_t k = 0; k < c.subsampledRows && !Failed(status); ++k) {
        const uint8_t* upper = converted + static_cast<intptr_t>(2 * k) * c.convertedStep;
        status = prim::DownsampleRows2x2(upper, upper + c.convertedStep, c.convertedStep,
                                         subsampled + static_cast<intptr_t>(k) * c.subsampledStep);
      }
    }
    if (Failed(status)) return CorePrimitiveFailed;
  }
  return CoreOk;
}

// For an 8-bit BGRA source coded as YCbCr with full-resolution luma and both chroma components at
// 2×2, one fused primitive turns each pair of source rows into two luma rows plus one Cb and one
// Cr row. This skips the converted chroma buffers. Every other layout goes through ConvertMcuRow
// and then DownsampleMcuRow.
JpegCoreStatus CJPEGEncoder::ConvertAndDownsampleMcuRow(int32_t row, int32_t slot) {
  const bool bgraTo420 = sourceColor_ == ColorBgra && color_ == ColorYCbCr &&
                         sourcePrecision_ <= 8 && componentCount_ == 3 &&
                         components_[0].horizontalDownsampling == 1 &&
                         components_[0].verticalDownsampling == 1;
  bool chromaHalved = bgraTo420;
  // Checks components 1 and 2; any other chroma sampling makes chromaHalved false and takes the
  // general path.
  for (int32_t i = 1; i < componentCount_ && chromaHalved; ++i) {
    chromaHalved =
        components_[i].horizontalDownsampling == 2 && components_[i].verticalDownsampling == 2;
  }
  if (!chromaHalved) {
    const JpegCoreStatus status = ConvertMcuRow(row, slot);
    if (status != CoreOk) return status;
    return DownsampleMcuRow(row, slot);
  }
  const bool lastRow = row == mcuRows_ - 1;
  const int32_t rows = lastRow ? mcuHeight_ - paddingRows_ : rowsPerMcuRow_;
  const int32_t step = sourceSteps_[0];
  CJPEGColorComponent& luma = components_[0];
  CJPEGColorComponent& blue = components_[1];
  CJPEGColorComponent& red = components_[2];
  uint8_t* const y = luma.ConvertedRows(slot);
  uint8_t* const cb = blue.SubsampledRows(slot);
  uint8_t* const cr = red.SubsampledRows(slot);
  // Rows below the image repeat its last row, as DownsampleMcuRow pads them.
  auto sourceRow = [&](int32_t r) -> const uint8_t* {
    if (sourcePlanes_[0] == nullptr) return nullptr;
    // With rows 5 in the last MCU row, r 5 to 15 all read source line row·mcuHeight_ + 4.
    const int64_t line = static_cast<int64_t>(row) * mcuHeight_ + (r < rows ? r : rows - 1);
    return sourcePlanes_[0] + static_cast<ptrdiff_t>(line * step);
  };
  // Each step consumes two source rows, so blue.subsampledRows steps cover the MCU row's luma
  // rows; Cb and Cr share the row index k.
  for (int32_t k = 0; k < blue.subsampledRows; ++k) {
    const prim::PrimitiveStatus status =
        prim::BgraToYCbCrRows2x2(sourceRow(2 * k), sourceRow(2 * k + 1), width_, luma.convertedStep,
                                 y + static_cast<intptr_t>(2 * k) * luma.convertedStep,
                                 y + static_cast<intptr_t>(2 * k + 1) * luma.convertedStep,
                                 cb + static_cast<intptr_t>(k) * blue.subsampledStep,
                                 cr + static_cast<intptr_t>(k) * red.subsampledStep);
    if (Failed(status)) return CorePrimitiveFailed;
  }
  // Set here as DownsampleMcuRow would set them, since that function is not called on this path.
  luma.transformRows = y;
  luma.transformStep = luma.convertedStep;
  blue.transformRows = cb;
  blue.transformStep = blue.subsampledStep;
  red.transformRows = cr;
  red.transformStep = red.subsampledStep;
  return CoreOk;
}

// Copies a planar source, whose planes already have each component's resolution, into the
// subsampled rows of slot, then pads columns and rows with edge samples. Every component,
// full-resolution or not, is transformed from these rows.
JpegCoreStatus CJPEGEncoder::CopyPlanarMcuRow(int32_t row, int32_t slot) {
  const bool wide = sourcePrecision_ > 8;
  const int32_t sampleBytes = wide ? 2 : 1;
  for (int32_t k = 0; k < componentCount_; ++k) {
    CJPEGColorComponent& c = components_[k];
    // The plane's size: half the image, rounded up, along a down-sampled direction.
    const int32_t planeWidth = c.horizontalDownsampling == 2 ? (width_ + 1) / 2 : width_;
    // With height_ 101 and vertical down-sampling 2, the plane has 51 rows.
    const int32_t planeHeight = c.verticalDownsampling == 2 ? (height_ + 1) / 2 : height_;
    const int32_t rowLength = c.subsampledStep / sampleBytes;
    // This MCU row's plane rows start at row·subsampledRows. With a 51-row plane and 8 rows per
    // MCU row, row 6 starts at 48 and copies 3 rows, and buffer rows 3 to 7 then repeat row 2.
    const int64_t firstRow = static_cast<int64_t>(row) * c.subsampledRows;
    const int64_t left = planeHeight - firstRow;
    const int32_t rows = left < c.subsampledRows ? static_cast<int32_t>(left) : c.subsampledRows;
    // Fails when the MCU row starts past the plane's last row or the plane is wider than a buffer
    // row.
    if (rows < 1 || planeWidth > rowLength) return CorePrimitiveFailed;
    const uint8_t* src =
        sourcePlanes_[k] == nullptr
            ? nullptr
            : sourcePlanes_[k] + static_cast<ptrdiff_t>(firstRow * sourceSteps_[k]);
    uint8_t* dst = c.SubsampledRows(slot);
    c.transformRows = dst;
    c.transformStep = c.subsampledStep;
    const prim::PrimitiveStatus status =
        wide
            ? prim::CopyImage16(reinterpret_cast<const int16_t*>(src), sourceSteps_[k],
                                reinterpret_cast<int16_t*>(dst), c.subsampledStep, planeWidth, rows)
            : prim::CopyImage8(src, sourceSteps_[k], dst, c.subsampledStep, planeWidth, rows);
    if (Failed(status)) return CorePrimitiveFailed;
    // The last column into the padding columns, the last row into the rows below it.
    for (int32_t y = 0; y < rows && planeWidth < rowLength; ++y) {
      uint8_t* line = dst + static_cast<intptr_t>(y) * c.subsampledStep;
      if (wide) {
        uint16_t* samples = reinterpret_cast<uint16_t*>(line);
        for (int32_t x = planeWidth; x < rowLength; ++x) samples[x] = samples[planeWidth - 1];
      } else {
        std::memset(line + planeWidth, line[planeWidth - 1], rowLength - planeWidth);
      }
    }
    const uint8_t* lastLine = dst + static_cast<intptr_t>(rows - 1) * c.subsampledStep;
    for (int32_t y = rows; y < c.subsampledRows; ++y) {
      if (Failed(prim::CopyBytes(lastLine, dst + static_cast<intptr_t>(y) * c.subsampledStep,
                                 c.subsampledStep))) {
        return CorePrimitiveFailed;
      }
    }
  }
  return CoreOk;
}

}  // namespace vorn::jpeg
