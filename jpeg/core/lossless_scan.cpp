// Lossless frames: each image row is converted, widened to 16-bit samples, turned into
// differences against the prediction from its neighbours and coded with the DC table of its
// component, the components interleaved sample by sample. Restart intervals are whole rows;
// the row after each restart is predicted as a first row.
#include <cstring>

#include "jpeg/core/encoder.h"
#include "jpeg/core/marker_writer.h"
#include "jpeg/primitives/huffman/huffman.h"
#include "jpeg/primitives/huffman/huffman_optimal.h"
#include "jpeg/primitives/lossless/lossless.h"
#include "jpeg/primitives/movement/movement.h"

namespace vorn::jpeg {

// Sizes the int16 difference buffer. With optimized tables, every row's differences are kept from
// the statistics pass for the coding pass; otherwise one row is rebuilt and reused. For example,
// width_ 640, 3 components and height_ 480 give 480·3·640·2 = 1,843,200 bytes optimized and 3,840
// bytes not.
int64_t CJPEGEncoder::LosslessDifferenceBytes() const {
  const int64_t rows = optimizeHuffman_ ? height_ : 1;
  return rows * componentCount_ * width_ * static_cast<int64_t>(sizeof(int16_t));
}

// Converts one image row into slot 0. For each component it widens or copies the row into
// currentRow, applies the point transform and writes width_ differences at diffs + k·width_, so a
// stored row is laid out component after component. The row buffers are swapped afterwards so the
// next call predicts from this row's shifted samples, which means calls must come in row order.
JpegCoreStatus CJPEGEncoder::LosslessRowDifferences(int32_t row, int16_t* diffs) {
  JpegCoreStatus status = ConvertMcuRow(row, 0);
  if (status != CoreOk) return status;
  // A row right after a restart is predicted without the row above, exactly like row 0.
  const bool firstRow = row == 0 || firstRowOfInterval_;
  for (int32_t k = 0; k < componentCount_; ++k) {
    CJPEGColorComponent& c = components_[k];
    const uint8_t* converted = c.ConvertedRows(0);
    int16_t* cur = reinterpret_cast<int16_t*>(c.currentRow);
    int16_t* dst = diffs + static_cast<ptrdiff_t>(k) * width_;
    prim::PrimitiveStatus result =
        sourcePrecision_ <= 8
            ? prim::WidenImage8To16(converted, c.convertedStep, cur, c.convertedStep, width_, 1)
            : prim::CopyWords16(reinterpret_cast<const int16_t*>(converted), cur, width_);
    // The shift comes before the prediction, so both the differences and the row kept for the next
    // prediction use the reduced samples.
    if (result == prim::StatusOk && pointTransform_ != 0) {
      result = prim::ShiftRightWords16InPlace(pointTransform_, cur, width_);
    }
    if (result == prim::StatusOk) {
      // The first-row predictor uses no previous row and gets precision_ and pointTransform_
      // instead; later rows use predictor_ with previousRow.
      result =
          firstRow
              ? prim::LosslessDiffFirstRow(c.currentRow, dst, width_, precision_, pointTransform_)
              : prim::LosslessDiffRow(c.currentRow, c.previousRow, dst, width_, predictor_);
    }
    if (result != prim::StatusOk) return CorePrimitiveFailed;
    uint16_t* swap = c.currentRow;
    c.currentRow = c.previousRow;
    c.previousRow = swap;
  }
  // Cleared only after the loop, so every component of the row sees the same first-row choice.
  firstRowOfInterval_ = false;
  return CoreOk;
}

// A lossless row holds width_ MCUs, so each row takes width_ off the restart counter. Only a
// counter of exactly zero marks the next row as the first of an interval; with width_ 640 and
// restartInterval_ 1280 that happens after every second row.
void CJPEGEncoder::CountLosslessRow() {
  if (restartInterval_ == 0) return;
  restartsToGo_ -= width_;
  if (restartsToGo_ == 0) firstRowOfInterval_ = true;
}

// Statistics pass for optimized lossless coding, and it must run before EncodeLosslessScan, which
// reads the differences stored here. It resets the restart state just as the coding pass does, so
// both passes treat the same rows as first rows and produce identical differences.
JpegCoreStatus CJPEGEncoder::OptimizeLosslessHuffmanTable() {
  if (mode_ != ModeLossless || !optimizeHuffman_ || coefficients_ == nullptr ||
      coefficientBytes_ < LosslessDifferenceBytes()) {
    return CoreBadParameter;
  }
  if (prim::ResetHuffmanEncodeState(huffmanState_.State()) != prim::StatusOk) {
    return CorePrimitiveFailed;
  }
  nextRestartNumber_ = 0;
  restartsToGo_ = restartInterval_;
  firstRowOfInterval_ = false;
  uint32_t counts[kMaxComponents][256];
  std::memset(counts, 0, sizeof counts);

  const ptrdiff_t rowLength = static_cast<ptrdiff_t>(componentCount_) * width_;
  for (int32_t r = 0; r < mcuRows_; ++r) {
    int16_t* diffs = coefficients_ + r * rowLength;
    JpegCoreStatus status = LosslessRowDifferences(r, diffs);
    if (status != CoreOk) return status;
    // The scan restarts here; nothing is written in this pass.
    if (restartInterval_ != 0 && restartsToGo_ == 0) restartsToGo_ = restartInterval_;
    for (int32_t k = 0; k < componentCount_; ++k) {
      const int16_t* d = diffs + static_cast<ptrdiff_t>(k) * width_;
      for (int32_t i = 0; i < width_; ++i) {
        // Each difference is counted separately into its own component's histogram.
        if (prim::CountLosslessStatistics(d + i, counts[k]) < 0) return CorePrimitiveFailed;
      }
    }
    CountLosslessRow();
  }

  for (int32_t k = 0; k < componentCount_; ++k) {
    uint8_t bits[16];
    uint8_t values[256];
    std::memset(values, 0, sizeof values);
    if (prim::BuildOptimalHuffmanTable(counts[k], bits, values) < 0) return CorePrimitiveFailed;
    // Component k gets DC table k of its own, built from its counts alone. The segment is written
    // at once, ahead of the scan header that EncodeLosslessScan writes.
    components_[k].dcTableId = k;
    JpegCoreStatus status = dcTables_[k].Init(k, 0, bits, values);
    if (status != CoreOk) return status;
    if ((status = WriteHuffmanTableSegment(dcTables_[k])) != CoreOk) return status;
  }
  return CoreOk;
}

// Writes the scan header, then codes every row. Rows come from the statistics pass when
// optimizeHuffman_ is set; otherwise each row is computed into the start of coefficients_,
// matching the one-row size of LosslessDifferenceBytes.
JpegCoreStatus CJPEGEncoder::EncodeLosslessScan() {
  // The difference rows must fit the coefficient buffer, whatever prepared it.
  if (mode_ != ModeLossless || coefficients_ == nullptr ||
      coefficientBytes_ < LosslessDifferenceBytes()) {
    return CoreBadParameter;
  }
  prim::HuffmanEncodeState* state = huffmanState_.State();
  if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
  // In a lossless scan header Ss carries the predictor selection and Al the point transform, while
  // Se and Ah are zero.
  ss_ = predictor_;
  se_ = 0;
  ah_ = 0;
  al_ = pointTransform_;
  nextRestartNumber_ = 0;
  restartsToGo_ = restartInterval_;
  firstRowOfInterval_ = false;
  JpegCoreStatus status = WriteScanHeader();
  if (status != CoreOk) return status;

  // Each component's coding table is looked up through its dcTableId; the four slots hold up to
  // four components.
  const uint32_t* specs[4] = {};
  for (int32_t k = 0; k < componentCount_; ++k) {
    specs[k] = dcTables_[components_[k].dcTableId].Spec();
  }
  const ptrdiff_t rowLength = static_cast<ptrdiff_t>(componentCount_) * width_;
  for (int32_t r = 0; r < mcuRows_; ++r) {
    int16_t* diffs = coefficients_;
    if (optimizeHuffman_) {
      diffs += r * rowLength;  // stored by the statistics pass
    } else if ((status = LosslessRowDifferences(r, diffs)) != CoreOk) {
      return status;
    }
    // The marker goes before the row that CountLosslessRow flagged, the same row whose differences
    // were predicted as a first row.
    if (restartInterval_ != 0 && restartsToGo_ == 0) {
      if ((status = bitStream_.FlushBuffer(0)) != CoreOk) return status;
      int32_t position = bitStream_.Position();
      // A call with no value and a final flag of 1 empties the coder's pending bits into the
      // stream. It is the same call that ends the scan, so nothing of the interval is left in the
      // coder when the marker is written.
      const prim::PrimitiveStatus flushed = prim::EncodeLosslessValue(
          nullptr, bitStream_.Buffer(), bitStream_.Size(), &position, nullptr, state, 1);
      bitStream_.SetPosition(position);
      if (flushed < 0) return CorePrimitiveFailed;
      if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
      if ((status = bitStream_.WriteWord(kMarkerRst0 + nextRestartNumber_)) != CoreOk) {
        return status;
      }
      // Markers run RST0 to RST7 and then start again at RST0.
      nextRestartNumber_ = (nextRestartNumber_ + 1) & 7;
      restartsToGo_ = restartInterval_;
    }
    if ((status = bitStream_.FlushBuffer(0)) != CoreOk) return status;
    const int16_t* rows[4] = {};
    for (int32_t k = 0; k < componentCount_; ++k)
      rows[k] = diffs + static_cast<ptrdiff_t>(k) * width_;
    // The coder advances a local copy of the position, which is written back even when the call
    // fails.
    int32_t position = bitStream_.Position();
    const prim::PrimitiveStatus coded =
        prim::EncodeLosslessRow(rows, width_, componentCount_, bitStream_.Buffer(),
                                bitStream_.Size(), &position, specs, state, 0);
    bitStream_.SetPosition(position);
    if (coded < 0) return CorePrimitiveFailed;
    // Counted after the row is coded, so a restart it flags takes effect at the next row.
    CountLosslessRow();
  }
  // Final flush of the coder's pending bits after the last row.
  if ((status = bitStream_.FlushBuffer(0)) != CoreOk) return status;
  int32_t position = bitStream_.Position();
  const prim::PrimitiveStatus flushed = prim::EncodeLosslessValue(
      nullptr, bitStream_.Buffer(), bitStream_.Size(), &position, nullptr, state, 1);
  bitStream_.SetPosition(position);
  return flushed < 0 ? CorePrimitiveFailed : CoreOk;
}

}  // namespace vorn::jpeg
