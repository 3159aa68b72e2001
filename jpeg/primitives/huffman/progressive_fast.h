// The AC coders of progressive scans and their statistics twins as the SSE2 and AVX2 builds
// compile them, each build's file with its own flags (everything here has internal linkage,
// so no build's copy can stand in for another's).
//
// The results are the portable build's to the bit, state and position included, also when
// the output runs full: the bit writer appends and writes out exactly where the portable one
// does. What differs is the walk over the band: the build's Masks gives the positions whose
// magnitude after the point transform is non-zero, and those that are exactly 1, as two
// 64-bit masks in zigzag order, so zero runs cost a bit scan instead of a step per position;
// and the buffered correction bits go into the writer up to 32 at a time (split where the
// portable writer would write out bytes in the middle).
//
// A build supplies
//   struct Masks { static void Of(const int16_t* block, int32_t al, uint64_t* nonZero,
//                                 uint64_t* ones); };
// with bit k of each mask for zigzag position k (0 to 63) of |block|.
#pragma once

#include <cstdint>
#include <cstring>

#include "jpeg/primitives/huffman/progressive.h"

namespace vorn::jpeg::prim {
namespace {
namespace progressive_fast {

constexpr int32_t kMaxAl = 13;
constexpr int32_t kZrl = 0xF0;

// Bit length of m (0 for 0).
inline int32_t BitLength(uint32_t m) { return m == 0 ? 0 : 32 - __builtin_clz(m); }

inline uint32_t Magnitude(int32_t v) { return static_cast<uint32_t>(v < 0 ? -v : v); }

inline uint64_t LowBits(int32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

inline bool BandInRange(int32_t ss, int32_t se, int32_t al) {
  return ss >= 1 && ss <= 63 && se >= ss && se <= 63 && static_cast<uint32_t>(al) <= kMaxAl;
}

// The portable AC writer's behaviour with the state held in locals and stored back (position
// included) whatever the return path.
class Writer {
 public:
  Writer(uint8_t* dst, int32_t dstLen, int32_t* pos, HuffmanEncodeState* state)
      : dst_(dst),
        dstLen_(dstLen),
        posOut_(pos),
        pos_(*pos),
        state_(state),
        acc_(state->accumulator),
        pending_(state->pendingBits) {}
  ~Writer() {
    *posOut_ = pos_;
    state_->accumulator = acc_;
    state_->pendingBits = pending_;
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  int32_t Pending() const { return pending_; }

  PrimitiveStatus WriteWholeBytes() {
    while (pending_ >= 8) {
      const uint8_t byte = static_cast<uint8_t>(acc_ >> (pending_ - 8));
      if (pos_ >= dstLen_) return StatusOutputFull;
      dst_[pos_++] = byte;
      pending_ -= 8;
      if (byte == 0xFF) {
        if (pos_ >= dstLen_) return StatusOutputFull;
        dst_[pos_++] = 0x00;
      }
    }
    return StatusOk;
  }

  // 1 to 32 bits.
  PrimitiveStatus Put(uint32_t value, int32_t n) {
    if (n > 64 - pending_) {
      const PrimitiveStatus status = WriteWholeBytes();
      if (status != StatusOk) return status;
    }
    acc_ = (acc_ << n) | (value & LowBits(n));
    pending_ += n;
    return StatusOk;
  }

  // |n| (0 to 32) bits that the portable writer takes one at a time: the part that fits goes
  // in, the rest after the bytes are written out, as bit by bit.
  PrimitiveStatus PutSingles(uint32_t value, int32_t n) {
    if (n == 0) return StatusOk;
    const int32_t room = 64 - pending_;
    if (n > room && room > 0) {
      acc_ = (acc_ << room) | ((value >> (n - room)) & LowBits(room));
      pending_ = 64;
      n -= room;
    }
    return Put(value, n);
  }

  PrimitiveStatus Symbol(const uint32_t* spec, int32_t symbol) {
    const uint32_t entry = spec[symbol];
    const int32_t length = static_cast<int32_t>(entry >> 16);
    if (length == 0) return StatusBadHuffmanTable;
    return Put(entry & 0xFFFF, length);
  }

  // |count| bits of |bits| (one a byte, bit 0), oldest first.
  PrimitiveStatus PutBitBytes(const uint8_t* bits, int32_t count) {
    for (int32_t i = 0; i < count; i += 32) {
      const int32_t n = count - i < 32 ? count - i : 32;
      uint32_t value = 0;
      for (int32_t j = 0; j < n; ++j) value = (value << 1) | (bits[i + j] & 1u);
      const PrimitiveStatus status = PutSingles(value, n);
      if (status != StatusOk) return status;
    }
    return StatusOk;
  }

  // The pending end-of-band run, then the buffered correction bits.
  PrimitiveStatus EobRun(const uint32_t* spec) {
    PrimitiveStatus status;
    const int32_t run = state_->endOfBandRun;
    if (run > 0) {
      const int32_t k = BitLength(static_cast<uint32_t>(run)) - 1;
      if (k > 14) return StatusCategoryTooLarge;
      if ((status = Symbol(spec, k << 4)) != StatusOk) return status;
      if (k > 0 && (status = Put(static_cast<uint32_t>(run), k)) != StatusOk) return status;
      state_->endOfBandRun = 0;
    }
    // A failure part-way leaves the count as it was, as bit by bit.
    if (state_->correctionBitCount > 0) {
      status = PutBitBytes(state_->correctionBits, state_->correctionBitCount);
      if (status != StatusOk) return status;
    }
    state_->correctionBitCount = 0;
    return StatusOk;
  }

 private:
  uint8_t* dst_;
  int32_t dstLen_;
  int32_t* posOut_;
  int32_t pos_;
  HuffmanEncodeState* state_;
  uint64_t acc_;
  int32_t pending_;
};

// The masks of the band Ss..Se, bit 0 for Ss.
template <typename Masks>
inline void BandMasks(const int16_t* block, int32_t ss, int32_t se, int32_t al, uint64_t* nonZero,
                      uint64_t* ones) {
  uint64_t nz = 0, one = 0;
  Masks::Of(block, al, &nz, &one);
  const uint64_t band = LowBits(se - ss + 1);
  *nonZero = (nz >> ss) & band;
  *ones = (one >> ss) & band;
}

template <typename Masks>
PrimitiveStatus AcFirstEncode(const int16_t* block, int32_t ss, int32_t se, int32_t al,
                              const uint32_t* spec, Writer& out, HuffmanEncodeState* state) {
  uint64_t nz, ones;
  BandMasks<Masks>(block, ss, se, al, &nz, &ones);
  PrimitiveStatus status;
  int32_t previous = -1;  // band index of the last non-zero position
  while (nz != 0) {
    const int32_t i = __builtin_ctzll(nz);
    nz &= nz - 1;
    int32_t r = i - previous - 1;
    previous = i;
    const int32_t v = block[ZigzagOrder[ss + i]];
    const uint32_t t = Magnitude(v) >> al;
    if (state->endOfBandRun != 0 && (status = out.EobRun(spec)) != StatusOk) return status;
    for (; r > 15; r -= 16) {
      if ((status = out.Symbol(spec, kZrl)) != StatusOk) return status;
    }
    const int32_t n = BitLength(t);
    if (n > 11) return StatusCategoryTooLarge;
    if ((status = out.Symbol(spec, (r << 4) | n)) != StatusOk) return status;
    if ((status = out.Put(v > 0 ? t : ~t, n)) != StatusOk) return status;
  }
  const bool trailingZeros = previous < se - ss;
  if (trailingZeros && ++state->endOfBandRun == kMaxEobRun) return out.EobRun(spec);
  return StatusOk;
}

template <typename Masks>
PrimitiveStatus AcRefineEncode(const int16_t* block, int32_t ss, int32_t se, int32_t al,
                               const uint32_t* spec, Writer& out, HuffmanEncodeState* state) {
  uint64_t nz, ones;
  BandMasks<Masks>(block, ss, se, al, &nz, &ones);
  // E: the last position that becomes non-zero in this scan (-1: none).
  const int32_t last = ones != 0 ? 63 - __builtin_clzll(ones) : -1;
  uint8_t blockBits[64];
  int32_t br = 0;
  int32_t r = 0;
  int32_t previous = -1;
  PrimitiveStatus status;
  while (nz != 0) {
    const int32_t i = __builtin_ctzll(nz);
    nz &= nz - 1;
    r += i - previous - 1;
    previous = i;
    while (r > 15 && i <= last) {
      if ((status = out.EobRun(spec)) != StatusOk) return status;
      if ((status = out.Symbol(spec, kZrl)) != StatusOk) return status;
      r -= 16;
      if ((status = out.PutBitBytes(blockBits, br)) != StatusOk) return status;
      br = 0;
    }
    const uint32_t a = Magnitude(block[ZigzagOrder[ss + i]]) >> al;
    if (a > 1) {
      blockBits[br++] = static_cast<uint8_t>(a & 1);
      continue;
    }
    if ((status = out.EobRun(spec)) != StatusOk) return status;
    if ((status = out.Symbol(spec, (r << 4) + 1)) != StatusOk) return status;
    const uint32_t positive = block[ZigzagOrder[ss + i]] >= 0 ? 1 : 0;
    if ((status = out.Put(positive, 1)) != StatusOk) return status;
    if ((status = out.PutBitBytes(blockBits, br)) != StatusOk) return status;
    br = 0;
    r = 0;
  }
  r += se - ss - previous;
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

inline PrimitiveStatus CountRun(uint32_t* counts, HuffmanEncodeState* state) {
  const int32_t run = state->endOfBandRun;
  if (run > 0) {
    const int32_t k = BitLength(static_cast<uint32_t>(run)) - 1;
    if (k > 14) return StatusCategoryTooLarge;
    ++counts[k << 4];
  }
  state->endOfBandRun = 0;
  state->correctionBitCount = 0;
  return StatusOk;
}

inline PrimitiveStatus FlushStatistics(uint32_t* counts, HuffmanEncodeState* state) {
  const PrimitiveStatus status = CountRun(counts, state);
  HuffmanStateReset(state);
  return status;
}

template <typename Masks>
PrimitiveStatus CountAcFirst(const int16_t* block, uint32_t* counts, int32_t ss, int32_t se,
                             int32_t al, HuffmanEncodeState* state, int32_t flush) {
  if (counts == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) return FlushStatistics(counts, state);
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  uint64_t nz, ones;
  BandMasks<Masks>(block, ss, se, al, &nz, &ones);
  int32_t previous = -1;
  while (nz != 0) {
    const int32_t i = __builtin_ctzll(nz);
    nz &= nz - 1;
    int32_t r = i - previous - 1;
    previous = i;
    if (state->endOfBandRun != 0) {
      const PrimitiveStatus status = CountRun(counts, state);
      if (status != StatusOk) return status;
    }
    counts[kZrl] += static_cast<uint32_t>(r >> 4);
    r &= 15;
    const int32_t n = BitLength(Magnitude(block[ZigzagOrder[ss + i]]) >> al);
    if (n > 10) return StatusCategoryTooLarge;
    ++counts[(r << 4) | n];
  }
  if (previous < se - ss && ++state->endOfBandRun == kMaxEobRun) return CountRun(counts, state);
  return StatusOk;
}

template <typename Masks>
PrimitiveStatus CountAcRefine(const int16_t* block, uint32_t* counts, int32_t ss, int32_t se,
                              int32_t al, HuffmanEncodeState* state, int32_t flush) {
  if (counts == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) return FlushStatistics(counts, state);
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  uint64_t nz, ones;
  BandMasks<Masks>(block, ss, se, al, &nz, &ones);
  const int32_t last = ones != 0 ? 63 - __builtin_clzll(ones) : -1;
  int32_t r = 0, br = 0;
  int32_t previous = -1;
  PrimitiveStatus status;
  while (nz != 0) {
    const int32_t i = __builtin_ctzll(nz);
    const uint64_t bit = nz & (0 - nz);
    nz &= nz - 1;
    r += i - previous - 1;
    previous = i;
    while (r > 15 && i <= last) {
      if ((status = CountRun(counts, state)) != StatusOk) return status;
      ++counts[kZrl];
      r -= 16;
      br = 0;
    }
    if ((ones & bit) == 0) {
      ++br;
      continue;
    }
    if ((status = CountRun(counts, state)) != StatusOk) return status;
    ++counts[(r << 4) + 1];
    r = 0;
    br = 0;
  }
  r += se - ss - previous;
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

// The flush of both AC coders, as the portable build does it but for the reset, which the
// caller makes once the writer has stored the state back.
inline PrimitiveStatus FlushEobRun(uint8_t* dst, int32_t dstLen, int32_t* pos, const uint32_t* spec,
                                   HuffmanEncodeState* state) {
  Writer out(dst, dstLen, pos, state);
  PrimitiveStatus status = out.EobRun(spec);
  const int32_t fill = (8 - out.Pending() % 8) % 8;
  const PrimitiveStatus filled = fill > 0 ? out.Put(0xFF, fill) : StatusOk;
  if (status == StatusOk) status = filled;
  const PrimitiveStatus written = out.WriteWholeBytes();
  if (status == StatusOk) status = written;
  return status;
}

template <PrimitiveStatus (*Encode)(const int16_t*, int32_t, int32_t, int32_t, const uint32_t*,
                                    Writer&, HuffmanEncodeState*)>
PrimitiveStatus AcScanBlock(const int16_t* block, uint8_t* dst, int32_t dstLen, int32_t* pos,
                            int32_t ss, int32_t se, int32_t al, const uint32_t* acSpec,
                            HuffmanEncodeState* state, int32_t flush) {
  if (dst == nullptr) return StatusNullPointer;
  if (dstLen < 1) return StatusBadSize;
  if (pos == nullptr || acSpec == nullptr || state == nullptr) return StatusNullPointer;
  if (flush) {
    const PrimitiveStatus status = FlushEobRun(dst, dstLen, pos, acSpec, state);
    HuffmanStateReset(state);
    return status;
  }
  if (block == nullptr) return StatusNullPointer;
  if (!BandInRange(ss, se, al)) return StatusBadArgument;
  Writer out(dst, dstLen, pos, state);
  return Encode(block, ss, se, al, acSpec, out, state);
}

}  // namespace progressive_fast
}  // namespace
}  // namespace vorn::jpeg::prim
