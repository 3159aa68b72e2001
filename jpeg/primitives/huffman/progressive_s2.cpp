// The portable builds of the progressive block coders and their statistics twins, and the
// dispatch of all seven (each has SSE2 and AVX2 builds of its own; the vector DC coders hand
// every call they cannot finish unchecked to the portable ones here).
#include <cstring>

#include "jpeg/primitives/huffman/progressive.h"

namespace vorn::jpeg::prim {
namespace {

// Encodes one 8x8 block for a progressive JPEG scan in four kinds: DC first, DC refinement, AC
// first and AC refinement. Three twins count the Huffman symbols the DC-first and AC coders would
// emit, so a table can be built before coding. The AC coders write through AcWriter, which keeps
// its bits in the shared HuffmanEncodeState and drains whole bytes with 0xFF stuffing; the DC
// coders use HuffmanPutBits. An end-of-band run, and in refinement the correction bits, carry over
// from block to block in that state. Blocks of a scan must therefore come in order, and a flush
// call is needed to emit what is still pending. Each exported entry point forwards to the build
// its dispatch table's Current() returns.
constexpr int32_t kMaxAl = 13;
constexpr int32_t kAcSymbolZrl = 0xF0;
constexpr uint32_t kBitsOf64 = 64;

// Inputs are 16-bit coefficients widened to int32, so the negation cannot overflow; -32768 gives
// 32768.
uint32_t Magnitude(int32_t v) { return static_cast<uint32_t>(v < 0 ? -v : v); }

// floor(log2 run) for 1 <= run <= 32767.
int32_t RunCategory(int32_t run) { return CategoryOf(static_cast<uint32_t>(run)) - 1; }

// Shifting a uint64_t by 64 is undefined, so n of 64 or more returns all ones directly; n = 3
// gives 0b111.
uint64_t Mask(int32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The AC coders' bit writer.
class AcWriter {
 public:
  // Holds no bits of its own: the accumulator and pending count live in state, so a writer built
  // on the same state in the next call continues where this one stopped.
  AcWriter(uint8_t* dst, int32_t dstLen, int32_t* pos, HuffmanEncodeState* state)
      : dst_(dst), dstLen_(dstLen), pos_(pos), state_(state) {}

  // All whole bytes of the pending bits, oldest first, a 0x00 after each 0xFF.
  PrimitiveStatus WriteWholeBytes() {
    // Each byte is taken from just below the top of the pending bits, and the 8-bit cast ignores
    // older bits still above them in the accumulator. When dst is full before a byte is written,
    // that byte stays pending; bytes already written stay, and *pos has moved past them.
    while (state_->pendingBits >= 8) {
      const uint8_t byte = static_cast<uint8_t>(state_->accumulator >> (state_->pendingBits - 8));
      if (*pos_ >= dstLen_) return StatusOutputFull;
      dst_[(*pos_)++] = byte;
      state_->pendingBits -= 8;
      if (byte == 0xFF) {
        if (*pos_ >= dstLen_) return StatusOutputFull;
        dst_[(*pos_)++] = 0x00;
      }
    }
    return StatusOk;
  }

  PrimitiveStatus Put(uint32_t value, int32_t n) {
    if (n == 0) return StatusOk;
    // Drains only when n bits would not fit beside the pending ones. After draining, fewer than 8
    // bits remain, which leaves room for at least 57. With 60 pending and n = 7, only 4 are free,
    // so seven bytes go out and 4 bits stay pending.
    if (static_cast<uint32_t>(n) > kBitsOf64 - static_cast<uint32_t>(state_->pendingBits)) {
      const PrimitiveStatus status = WriteWholeBytes();
      if (status != StatusOk) return status;
    }
    // Only the low n bits of value are kept, so callers may pass ~t, the whole run or 0xFF for
    // short fields.
    state_->accumulator = (state_->accumulator << n) | (value & Mask(n));
    state_->pendingBits += n;
    return StatusOk;
  }

  PrimitiveStatus Symbol(const uint32_t* spec, int32_t symbol) {
    // An entry holds the code length in its top 16 bits and the code in its low 16; a zero length
    // marks a symbol the table does not code.
    const uint32_t entry = spec[symbol];
    const int32_t length = static_cast<int32_t>(entry >> 16);
    if (length == 0) return StatusBadHuffmanTable;
    return Put(entry & 0xFFFF, length);
  }

  // The pending end-of-band run, then (refinement) the buffered correction bits.
  PrimitiveStatus EobRun(const uint32_t* spec) {
    PrimitiveStatus status = StatusOk;
    const int32_t run = state_->endOfBandRun;
    // The run is coded as the symbol k << 4 with k = floor(log2 run), followed by the k bits of
    // the run below its top bit: run 5 gives symbol 0x20 and bits 01.
    if (run > 0) {
      const int32_t k = RunCategory(run);
      if (k > 14) return StatusCategoryTooLarge;
      if ((status = Symbol(spec, k << 4)) != StatusOk) return status;
      if ((status = Put(static_cast<uint32_t>(run), k)) != StatusOk) return status;
      state_->endOfBandRun = 0;
    }
    // Buffered correction bits follow their run's symbol, oldest first. AcFirstEncode never adds
    // to them.
    for (int32_t i = 0; i < state_->correctionBitCount; ++i) {
      if ((status = Put(state_->correctionBits[i], 1)) != StatusOk) return status;
    }
    state_->correctionBitCount = 0;
    return StatusOk;
  }

 private:
  uint8_t* dst_;
  int32_t dstLen_;
  int32_t* pos_;
  HuffmanEncodeState* state_;
};

// Ss and Se must name AC positions 1 to 63 in order. The unsigned cast rejects a negative Al along
// with any Al above 13.
bool BandInRange(int32_t ss, int32_t se, int32_t al) {
  return ss >= 1 && ss <= 63 && se >= ss && se <= 63 && static_cast<uint32_t>(al) <= kMaxAl;
}

// A refinement band classified: magnitudes after the point transform, signs, and E, the last
// position that becomes non-zero in this scan (Ss - 1 when none does).
struct RefineBand {
  // Indexed by zigzag position; only entries Ss to Se are filled.
  uint32_t a[64];
  uint8_t positive[64];
  int32_t last;
};

// A magnitude of exactly 1 after the shift means the coefficient becomes non-zero in this scan. A
// larger one was non-zero already and only adds a correction bit. With Al = 1, v = -3 gives a = 1
// and positive = 0.
void Classify(const int16_t* block, int32_t ss, int32_t se, int32_t al, RefineBand* band) {
  band->last = ss - 1;
  for (int32_t k = ss; k <= se; ++k) {
    const int32_t v = block[ZigzagOrder[k]];
    band->a[k] = Magnitude(v) >> al;
    band->positive[k] = v >= 0 ? 1 : 0;
    if (band->a[k] == 1) band->last = k;
  }
}

PrimitiveStatus AcFirstEncode(const int16_t* block, int32_t ss, int32_t se, int32_t al,
                              const uint32_t* spec, AcWriter& out, HuffmanEncodeState* state) {
  PrimitiveStatus status;
  // r counts the zero coefficients since the last coded one.
  int32_t r = 0;
  for (int32_t k = ss; k <= se; ++k) {
    const int32_t v = block[ZigzagOrder[k]];
    const uint32_t t = Magnitude(v) >> al;
    if (t == 0) {
      ++r;
      continue;
    }
    // A pending end-of-band run from earlier blocks must be written before this block's first
    // coded coefficient.
    if (state->endOfBandRun != 0 && (status = out.EobRun(spec)) != StatusOk) return status;
    // Each ZRL stands for 16 zeros: r = 37 emits two of them and leaves 5.
    for (; r > 15; r -= 16) {
      if ((status = out.Symbol(spec, kAcSymbolZrl)) != StatusOk) return status;
    }
    const int32_t n = CategoryOf(t);
    // A category above 11 stops the block with StatusCategoryTooLarge; bits of earlier
    // coefficients already put stay in the state.
    if (n > 11) return StatusCategoryTooLarge;
    if ((status = out.Symbol(spec, (r << 4) | n)) != StatusOk) return status;
    // A negative value sends the low n bits of ~t: v = -5 at Al 0 gives t = 5, n = 3 and bits 010.
    if ((status = out.Put(v > 0 ? t : ~t, n)) != StatusOk) return status;
    r = 0;
  }
  // Trailing zeros end the block with an EOB that joins the shared run instead of being written
  // now. That run is written when it reaches kMaxEobRun, before the next coded coefficient, or at
  // flush. A block whose last coded coefficient sits at Se adds nothing to it.
  if (r > 0 && ++state->endOfBandRun == kMaxEobRun) return out.EobRun(spec);
  return StatusOk;
}

PrimitiveStatus AcRefineEncode(const int16_t* block, int32_t ss, int32_t se, int32_t al,
                               const uint32_t* spec, AcWriter& out, HuffmanEncodeState* state) {
  RefineBand band;
  Classify(block, ss, se, al, &band);
  uint8_t blockBits[64];
  // br counts the correction bits gathered for already non-zero coefficients since the last symbol
  // written.
  int32_t br = 0;
  int32_t r = 0;
  PrimitiveStatus status;
  // Correction bits go out right after the symbol they follow, in band order, and the buffer is
  // then emptied.
  auto blockBitsOut = [&]() -> PrimitiveStatus {
    for (int32_t i = 0; i < br; ++i) {
      const PrimitiveStatus s = out.Put(blockBits[i], 1);
      if (s != StatusOk) return s;
    }
    br = 0;
    return StatusOk;
  };
  for (int32_t k = ss; k <= se; ++k) {
    const uint32_t a = band.a[k];
    // Only coefficients that stay zero lengthen the run; already non-zero ones do not count toward
    // it.
    if (a == 0) {
      ++r;
      continue;
    }
    // A ZRL is written only while a newly non-zero coefficient still lies ahead (k <= last). Past
    // that point the zeros are left to the block's EOB. Each ZRL is preceded by any pending run
    // and followed by the correction bits gathered before it.
    while (r > 15 && k <= band.last) {
      if ((status = out.EobRun(spec)) != StatusOk) return status;
      if ((status = out.Symbol(spec, kAcSymbolZrl)) != StatusOk) return status;
      r -= 16;
      if ((status = blockBitsOut()) != StatusOk) return status;
    }
    if (a > 1) {
      // The bit at position Al of an already non-zero magnitude is its correction bit: a = 6 gives
      // 0.
      blockBits[br++] = static_cast<uint8_t>(a & 1);
      continue;
    }
    // For a newly non-zero coefficient, any pending EOB run goes out first. Then come the run/size
    // symbol with size 1, one sign bit (1 for positive), and the correction bits of the
    // coefficients passed over.
    if ((status = out.EobRun(spec)) != StatusOk) return status;
    if ((status = out.Symbol(spec, (r << 4) + 1)) != StatusOk) return status;
    if ((status = out.Put(band.positive[k], 1)) != StatusOk) return status;
    if ((status = blockBitsOut()) != StatusOk) return status;
    r = 0;
  }
  // Leftover zeros or correction bits end the block with an EOB. Its correction bits are appended
  // to the state's buffer, to follow the run's symbol when that is written. The run is written
  // once it reaches kMaxEobRun or the buffer passes kMaxBufferedCorrectionBits.
  if (r > 0 || br > 0) {
    ++state->endOfBandRun;
    std::memcpy(state->correctionBits + state->correctionBitCount, blockBits, br);
    state->correctionBitCount += br;
    if (state->endOfBandRun == kMaxEobRun ||
        state->correctionBitCount > kMaxBufferedCorrectionBits) {
      return out.EobRun(spec);
    }
  }
  return StatusOk;
}

// The symbol of the pending run, counted; EOBRUN and the correction-bit count cleared.
PrimitiveStatus CountRun(uint32_t* counts, HuffmanEncodeState* state) {
  // Statistics keep no bits, so the correction-bit count is only zeroed. This keeps the refinement
  // counter's buffer-limit points at the same blocks as the coder's, where EobRun empties the
  // buffer.
  const int32_t run = state->endOfBandRun;
  if (run > 0) {
    const int32_t k = RunCategory(run);
    if (k > 14) return StatusCategoryTooLarge;
    ++counts[k << 4];
  }
  state->endOfBandRun = 0;
  state->correctionBitCount = 0;
  return StatusOk;
}

// Returns CountRun's status, but the state is reset even when CountRun failed.
PrimitiveStatus FlushStatistics(uint32_t* counts, HuffmanEncodeState* state) {
  const PrimitiveStatus status = CountRun(counts, state);
  HuffmanStateReset(state);
  return status;
}

}  // namespace

// Writes the pending run and its correction bits, pads to a byte boundary with 1-bits, then writes
// every whole byte. The first failure's status is kept while the later steps are still tried.
PrimitiveStatus ProgressiveFlushEobRun(uint8_t* dst, int32_t dstLen, int32_t* pos,
                                       const uint32_t* acSpec, HuffmanEncodeState* state) {
  AcWriter out(dst, dstLen, pos, state);
  // The reset happens whatever the outcome: bits not written are dropped.
  PrimitiveStatus status = out.EobRun(acSpec);
  // fill is the number of bits to the next byte boundary: 13 pending bits give 3, and a multiple
  // of 8 gives 0.
  const int32_t fill = (8 - state->pendingBits % 8) % 8;
  const PrimitiveStatus filled = out.Put(0xFF, fill);
  if (status == StatusOk) status = filled;
  const PrimitiveStatus written = out.WriteWholeBytes();
  if (status == StatusOk) status = written;
  HuffmanStateReset(state);
  return status;
}

PrimitiveStatus EncodeDcFirstScanBlockS2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                         int32_t* pos, int16_t* lastDC, int32_t al,
                                         const uint32_t* dcSpec, HuffmanEncodeState* state,
                                         int32_t flush) {
  // Checks run in this order, so a flush call need not pass a block, lastDC or table.
  if (dst == nullptr) return StatusNullPointer;
  if (dstLen <= 0) return StatusBadSize;
  if (pos == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) {
    // Seven 1-bits are enough to pad up to 7 pending bits to a byte; the reset then clears the
    // state.
    const PrimitiveStatus status = HuffmanPutBits(0x7F, 7, dst, dstLen, pos, state);
    HuffmanStateReset(state);
    return status;
  }
  if (block == nullptr || lastDC == nullptr) return StatusNullPointer;
  if (static_cast<uint32_t>(al) > kMaxAl) return StatusBadArgument;
  if (dcSpec == nullptr) return StatusNullPointer;
  // The promoted value is shifted arithmetically, so negative DC values round toward minus
  // infinity: -5 >> 1 is -3.
  const int32_t v = block[0] >> al;
  const int32_t d = v - *lastDC;
  *lastDC = static_cast<int16_t>(v);
  const int32_t c = CategoryOf(Magnitude(d));
  if (c > 11) return StatusCategoryTooLarge;
  const uint32_t entry = dcSpec[c];
  PrimitiveStatus status =
      HuffmanPutBits(entry & 0xFFFF, static_cast<int32_t>(entry >> 16), dst, dstLen, pos, state);
  // Category 0 (a zero difference) has no extra bits.
  if (status != StatusOk || c == 0) return status;
  // A negative difference sends d - 1, whose low c bits are the ones' complement of |d|: d = -3
  // gives c = 2 and bits 00.
  return HuffmanPutBits(static_cast<uint32_t>(d >= 0 ? d : d - 1), c, dst, dstLen, pos, state);
}

PrimitiveStatus EncodeDcRefineScanBlockS2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                          int32_t* pos, int32_t al, HuffmanEncodeState* state,
                                          int32_t flush) {
  if (dst == nullptr) return StatusNullPointer;
  if (dstLen <= 0) return StatusBadSize;
  if (pos == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) {
    const PrimitiveStatus status = HuffmanPutBits(0x7F, 7, dst, dstLen, pos, state);
    HuffmanStateReset(state);
    return status;
  }
  if (block == nullptr) return StatusNullPointer;
  if (static_cast<uint32_t>(al) > kMaxAl) return StatusBadArgument;
  // Sends bit Al of the DC value after the arithmetic shift: block[0] = -3 with Al = 1 gives -2
  // and bit 0.
  return HuffmanPutBits(static_cast<uint32_t>(block[0] >> al) & 1, 1, dst, dstLen, pos, state);
}

namespace {

// Holds the argument checks shared by both AC coders. Flush is handled before the block and band
// are checked, so a flush call may pass a null block.
template <PrimitiveStatus (*Encode)(const int16_t*, int32_t, int32_t, int32_t, const uint32_t*,
                                    AcWriter&, HuffmanEncodeState*)>
PrimitiveStatus AcScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen, int32_t* pos,
                            int32_t ss, int32_t se, int32_t al, const uint32_t* acSpec,
                            HuffmanEncodeState* state, int32_t flush) {
  if (dst == nullptr) return StatusNullPointer;
  if (dstLen < 1) return StatusBadSize;
  if (pos == nullptr || acSpec == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) return ProgressiveFlushEobRun(dst, dstLen, pos, acSpec, state);
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  AcWriter out(dst, dstLen, pos, state);
  return Encode(block, ss, se, al, acSpec, out, state);
}

}  // namespace

PrimitiveStatus EncodeAcFirstScanBlockS2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                         int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                         const uint32_t* acSpec, HuffmanEncodeState* state,
                                         int32_t flush) {
  return AcScanBlock<AcFirstEncode>(block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus EncodeAcRefineScanBlockS2(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                          int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                          const uint32_t* acSpec, HuffmanEncodeState* state,
                                          int32_t flush) {
  return AcScanBlock<AcRefineEncode>(block, dst, dstLen, pos, ss, se, al, acSpec, state, flush);
}

PrimitiveStatus CountDcFirstStatisticsS2(const int16_t* block, uint32_t* counts, int16_t* lastDC,
                                         int32_t al) {
  if (block == nullptr || counts == nullptr || lastDC == nullptr) return StatusNullPointer;
  if (static_cast<uint32_t>(al) > kMaxAl) return StatusBadArgument;
  const int32_t v = block[0] >> al;
  // Makes the same category choice as the DC first-scan coder without writing bits. lastDC moves
  // even when the category is then rejected.
  const int32_t c = CategoryOf(Magnitude(v - *lastDC));
  *lastDC = static_cast<int16_t>(v);
  if (c > 11) return StatusCategoryTooLarge;
  ++counts[c];
  return StatusOk;
}

PrimitiveStatus CountAcFirstStatisticsS2(const int16_t* block, uint32_t* counts, int32_t ss,
                                         int32_t se, int32_t al, HuffmanEncodeState* state,
                                         int32_t flush) {
  if (counts == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) return FlushStatistics(counts, state);
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  // Counts the symbols AcFirstEncode would write, in the same order of EOB run, ZRLs and run/size.
  int32_t r = 0;
  for (int32_t k = ss; k <= se; ++k) {
    const uint32_t t = Magnitude(block[ZigzagOrder[k]]) >> al;
    if (t == 0) {
      ++r;
      continue;
    }
    if (state->endOfBandRun != 0) {
      const PrimitiveStatus status = CountRun(counts, state);
      if (status != StatusOk) return status;
    }
    for (; r > 15; r -= 16) ++counts[kAcSymbolZrl];
    const int32_t n = CategoryOf(t);
    if (n > 10) return StatusCategoryTooLarge;
    ++counts[(r << 4) | n];
    r = 0;
  }
  // As in the coder, trailing zeros join the shared run. Its symbol is counted when the run
  // reaches kMaxEobRun, before the next coded coefficient, or at flush.
  if (r > 0 && ++state->endOfBandRun == kMaxEobRun) return CountRun(counts, state);
  return StatusOk;
}

PrimitiveStatus CountAcRefineStatisticsS2(const int16_t* block, uint32_t* counts, int32_t ss,
                                          int32_t se, int32_t al, HuffmanEncodeState* state,
                                          int32_t flush) {
  if (counts == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) return FlushStatistics(counts, state);
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  RefineBand band;
  Classify(block, ss, se, al, &band);
  // br only counts correction bits. It is reset wherever the coder would write them and added to
  // the state's count at block end, so the buffer limit triggers a counted run at the same block
  // as in the coder.
  int32_t r = 0, br = 0;
  PrimitiveStatus status;
  for (int32_t k = ss; k <= se; ++k) {
    const uint32_t a = band.a[k];
    if (a == 0) {
      ++r;
      continue;
    }
    // ZRLs and runs are counted under the same conditions as in AcRefineEncode.
    while (r > 15 && k <= band.last) {
      if ((status = CountRun(counts, state)) != StatusOk) return status;
      ++counts[kAcSymbolZrl];
      r -= 16;
      br = 0;
    }
    if (a > 1) {
      ++br;
      continue;
    }
    if ((status = CountRun(counts, state)) != StatusOk) return status;
    ++counts[(r << 4) + 1];
    r = 0;
    br = 0;
  }
  if (r > 0 || br > 0) {
    ++state->endOfBandRun;
    state->correctionBitCount += br;
    if (state->endOfBandRun == kMaxEobRun ||
        state->correctionBitCount > kMaxBufferedCorrectionBits) {
      return CountRun(counts, state);
    }
  }
  return StatusOk;
}

// Each table has seven slots, with the portable build first, SSE2 second and AVX2 last; the null
// slots are passed to ShareLower as they are. constinit makes every table constant-initialized, so
// it is ready before any dynamic initializer calls an entry point.
constinit const DispatchTable<EncodeDcFirstScanBlockFn> kEncodeDcFirstScanBlockTable =
    ShareLower<EncodeDcFirstScanBlockFn>(
        {{EncodeDcFirstScanBlockS2, EncodeDcFirstScanBlockSse2, nullptr, nullptr, nullptr, nullptr,
          EncodeDcFirstScanBlockAvx2}});
constinit const DispatchTable<EncodeDcRefineScanBlockFn> kEncodeDcRefineScanBlockTable =
    ShareLower<EncodeDcRefineScanBlockFn>(
        {{EncodeDcRefineScanBlockS2, EncodeDcRefineScanBlockSse2, nullptr, nullptr, nullptr,
          nullptr, EncodeDcRefineScanBlockAvx2}});
constinit const DispatchTable<EncodeAcScanBlockFn> kEncodeAcFirstScanBlockTable =
    ShareLower<EncodeAcScanBlockFn>({{EncodeAcFirstScanBlockS2, EncodeAcFirstScanBlockSse2, nullptr,
                                      nullptr, nullptr, nullptr, EncodeAcFirstScanBlockAvx2}});
constinit const DispatchTable<EncodeAcScanBlockFn> kEncodeAcRefineScanBlockTable =
    ShareLower<EncodeAcScanBlockFn>(
        {{EncodeAcRefineScanBlockS2, EncodeAcRefineScanBlockSse2, nullptr, nullptr, nullptr,
          nullptr, EncodeAcRefineScanBlockAvx2}});
constinit const DispatchTable<CountDcFirstStatisticsFn> kCountDcFirstStatisticsTable =
    ShareLower<CountDcFirstStatisticsFn>(
        {{CountDcFirstStatisticsS2, CountDcFirstStatisticsSse2, nullptr, nullptr, nullptr, nullptr,
          CountDcFirstStatisticsAvx2}});
constinit const DispatchTable<CountAcStatisticsFn> kCountAcFirstStatisticsTable =
    ShareLower<CountAcStatisticsFn>({{CountAcFirstStatisticsS2, CountAcFirstStatisticsSse2, nullptr,
                                      nullptr, nullptr, nullptr, CountAcFirstStatisticsAvx2}});
constinit const DispatchTable<CountAcStatisticsFn> kCountAcRefineStatisticsTable =
    ShareLower<CountAcStatisticsFn>(
        {{CountAcRefineStatisticsS2, CountAcRefineStatisticsSse2, nullptr, nullptr, nullptr,
          nullptr, CountAcRefineStatisticsAvx2}});

// Each entry point passes its arguments unchanged to the build its table's Current() returns.
PrimitiveStatus EncodeDcFirstScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                       int32_t* pos, int16_t* lastDC, int32_t al,
                                       const uint32_t* dcSpec, HuffmanEncodeState* state,
                                       int32_t flush) {
  return kEncodeDcFirstScanBlockTable.Current()(block, dst, dstLen, pos, lastDC, al, dcSpec, state,
                                                flush);
}

PrimitiveStatus EncodeDcRefineScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                        int32_t* pos, int32_t al, HuffmanEncodeState* state,
                                        int32_t flush) {
  return kEncodeDcRefineScanBlockTable.Current()(block, dst, dstLen, pos, al, state, flush);
}

PrimitiveStatus EncodeAcFirstScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                       int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                       const uint32_t* acSpec, HuffmanEncodeState* state,
                                       int32_t flush) {
  return kEncodeAcFirstScanBlockTable.Current()(block, dst, dstLen, pos, ss, se, al, acSpec, state,
                                                flush);
}

PrimitiveStatus EncodeAcRefineScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen,
                                        int32_t* pos, int32_t ss, int32_t se, int32_t al,
                                        const uint32_t* acSpec, HuffmanEncodeState* state,
                                        int32_t flush) {
  return kEncodeAcRefineScanBlockTable.Current()(block, dst, dstLen, pos, ss, se, al, acSpec, state,
                                                 flush);
}

PrimitiveStatus CountDcFirstStatistics(const int16_t* block, uint32_t* counts, int16_t* lastDC,
                                       int32_t al) {
  return kCountDcFirstStatisticsTable.Current()(block, counts, lastDC, al);
}

PrimitiveStatus CountAcFirstStatistics(const int16_t* block, uint32_t* counts, int32_t ss,
                                       int32_t se, int32_t al, HuffmanEncodeState* state,
                                       int32_t flush) {
  return kCountAcFirstStatisticsTable.Current()(block, counts, ss, se, al, state, flush);
}

PrimitiveStatus CountAcRefineStatistics(const int16_t* block, uint32_t* counts, int32_t ss,
                                        int32_t se, int32_t al, HuffmanEncodeState* state,
                                        int32_t flush) {
  return kCountAcRefineStatisticsTable.Current()(block, counts, ss, se, al, state, flush);
}

}  // namespace vorn::jpeg::prim
