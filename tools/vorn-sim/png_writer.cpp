/*
 * Encodes BGRA pictures as 8-bit RGB PNG files without a library, and decodes the zlib streams it
 * writes. EncodePng turns each row into a filter-0 RGB scanline. Deflate compresses the result as
 * one fixed-Huffman block, written through BitWriter, whose only matches copy the previous pixel
 * (distance 3) or the pixel above (distance row_bytes). Chunk frames IHDR, IDAT and IEND with
 * big-endian lengths and a CRC-32. InflateZlib reads stored and fixed-code blocks back through
 * BitReader and FixedSymbol and checks the Adler-32, so a written stream can be verified.
 */
#include "tools/vorn-sim/png_writer.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorn::sim {
namespace {

// Deflate's base lengths for length symbols 257 to 285, with their extra-bit counts; for example,
// index 8 (symbol 265) covers lengths 11 and 12 with one extra bit.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distances for distance codes 0 to 29, with their extra-bit counts.
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Deflate's largest match distance and largest match length.
constexpr uint32_t kWindow = 32768;
constexpr uint32_t kMaxMatch = 258;

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  // |n| bits of |v|, least significant first (deflate's order for everything but codes).
  void Bits(uint32_t v, uint32_t n) {
    // acc_ holds fewer than 8 pending bits between calls, so a 32-bit value shifted by fill_ fits
    // in 64 bits.
    acc_ |= uint64_t{v} << fill_;
    fill_ += n;
    while (fill_ >= 8) {
      out_->push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  // A Huffman code of |n| bits, most significant first.
  void Code(uint32_t code, uint32_t n) {
    // Reverses the low n bits, so code 0b110 with n 3 becomes 0b011; Bits emits the least
    // significant bit first, so the code's top bit goes out first.
    uint32_t r = 0;
    for (uint32_t i = 0; i < n; ++i) r |= ((code >> i) & 1) << (n - 1 - i);
    Bits(r, n);
  }
  void Flush() {
    // Pads the last partial byte with zero bits.
    if (fill_) out_->push_back(static_cast<uint8_t>(acc_));
    acc_ = 0;
    fill_ = 0;
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t acc_ = 0;
  uint32_t fill_ = 0;
};

// Deflate's fixed Huffman table: literals 0-143 take 8-bit codes from 0x30, 144-255 take 9-bit
// codes from 0x190, 256-279 take 7-bit codes from 0, and 280-287 take 8-bit codes from 0xC0. For
// example, 'A' (65) is 0x71 in 8 bits.
void Symbol(BitWriter& w, uint32_t s) {
  if (s < 144)
    w.Code(0x30 + s, 8);
  else if (s < 256)
    w.Code(0x190 + (s - 144), 9);
  else if (s < 280)
    w.Code(s - 256, 7);
  else
    w.Code(0xC0 + (s - 280), 8);
}

void Match(BitWriter& w, uint32_t length, uint32_t distance) {
  // Walks down from the last entry to the largest base not above length; length 10 stops at index
  // 7 (symbol 264) with no extra bits.
  uint32_t l = 28;
  while (kLengthBase[l] > length) --l;
  Symbol(w, 257 + l);
  if (kLengthExtra[l]) w.Bits(length - kLengthBase[l], kLengthExtra[l]);
  uint32_t d = 29;
  while (kDistBase[d] > distance) --d;
  // Fixed distance codes are plain 5-bit codes; distance 301 stops at code 16 (base 257) and
  // writes 44 in 7 extra bits.
  w.Code(d, 5);
  if (kDistExtra[d]) w.Bits(distance - kDistBase[d], kDistExtra[d]);
}

uint32_t MatchLength(const std::vector<uint8_t>& raw, size_t i, uint32_t distance) {
  // Returns 0 when the distance reaches before the start or beyond the 32 KiB window, so for rows
  // wider than the window only the left match is tried.
  if (distance == 0 || distance > i || distance > kWindow) return 0;
  // A match stops at 258 bytes or at the end of the data.
  const size_t limit = std::min<size_t>(kMaxMatch, raw.size() - i);
  uint32_t n = 0;
  while (n < limit && raw[i + n] == raw[i + n - distance]) ++n;
  return n;
}

uint32_t Adler32(const std::vector<uint8_t>& d) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < d.size();) {
    // The sums are reduced every 5552 bytes, the longest run over which b cannot overflow 32 bits
    // before the modulo.
    const size_t end = std::min(d.size(), i + 5552);
    for (; i < end; ++i) {
      a += d[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // The table for the reflected CRC-32 polynomial that PNG uses, built once on the first call.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // A non-zero crc continues an earlier checksum, since the value is inverted both on entry and on
  // return.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Be32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so start is taken after the length is
  // written.
  const size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  Be32(png, Crc32(png->data() + start, png->size() - start));
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw, uint32_t row_bytes) {
  // A zlib header for deflate with a 32 KiB window; 0x7801 is a multiple of 31, as the header
  // check requires.
  std::vector<uint8_t> z = {0x78, 0x01};
  BitWriter w(&z);
  w.Bits(1, 1);  // the last block
  w.Bits(1, 2);  // fixed codes
  for (size_t i = 0; i < raw.size();) {
    // Greedy: at each byte the longer of the two candidate matches is taken, with distance 3
    // winning a tie, and a match under 3 bytes becomes a literal.
    const uint32_t left = MatchLength(raw, i, 3);
    const uint32_t up = MatchLength(raw, i, row_bytes);
    const uint32_t best = std::max(left, up);
    if (best >= 3) {
      Match(w, best, left >= up ? 3 : row_bytes);
      i += best;
    } else {
      Symbol(w, raw[i]);
      ++i;
    }
  }
  // Writes the end-of-block symbol, then Flush pads to a byte boundary before the big-endian
  // Adler-32 of the uncompressed data.
  Symbol(w, 256);
  w.Flush();
  Be32(&z, Adler32(raw));
  return z;
}

class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // Returns false when the data runs out, with pos_ already advanced over the bits that were read.
  bool Bits(uint32_t n, uint32_t* v) {
    *v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (pos_ >= n_ * 8) return false;
      *v |= uint32_t{(p_[pos_ / 8] >> (pos_ % 8)) & 1u} << i;
      ++pos_;
    }
    return true;
  }
  // Huffman codes arrive most significant bit first, so each bit is shifted in from the right.
  bool Code(uint32_t n, uint32_t* v) {
    uint32_t b = 0;
    *v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (!Bits(1, &b)) return false;
      *v = *v << 1 | b;
    }
    return true;
  }
  // A stored block's LEN field starts on a byte boundary.
  void Align() { pos_ = (pos_ + 7) / 8 * 8; }
  size_t BytePos() const { return pos_ / 8; }
  void Skip(size_t bytes) { pos_ += bytes * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Reads 7 bits, then an eighth and a ninth only while the code falls in no range; the 8 bits 0x71
// give literal 65. Returns false on a code outside every range or when the data runs out.
bool FixedSymbol(BitReader& r, uint32_t* s) {
  uint32_t c = 0, b = 0;
  if (!r.Code(7, &c)) return false;
  if (c <= 0x17) {
    *s = 256 + c;
    return true;
  }
  if (!r.Bits(1, &b)) return false;
  c = c << 1 | b;
  if (c >= 0x30 && c <= 0xBF) {
    *s = c - 0x30;
    return true;
  }
  if (c >= 0xC0 && c <= 0xC7) {
    *s = 280 + (c - 0xC0);
    return true;
  }
  if (!r.Bits(1, &b)) return false;
  c = c << 1 | b;
  if (c >= 0x190 && c <= 0x1FF) {
    *s = 144 + (c - 0x190);
    return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint8_t* bgra, uint32_t width, uint32_t height,
                               uint32_t pitch) {
  // One filter byte plus three bytes per pixel, so width 100 gives 301.
  const uint32_t row_bytes = width * 3 + 1;
  std::vector<uint8_t> raw;
  raw.reserve(size_t{row_bytes} * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const uint8_t* p = bgra + size_t{y} * pitch;
    for (uint32_t x = 0; x < width; ++x, p += 4) {
      raw.push_back(p[2]);
      raw.push_back(p[1]);
      raw.push_back(p[0]);
    }
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Be32(&ihdr, width);
  Be32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no interlace
  Chunk(&png, "IHDR", ihdr);
  Chunk(&png, "IDAT", Deflate(raw, row_bytes));
  Chunk(&png, "IEND", {});
  return png;
}

bool WritePng(const std::string& path, const uint8_t* bgra, uint32_t width, uint32_t height,
              uint32_t pitch, std::string* error) {
  const std::vector<uint8_t> png = EncodePng(bgra, width, height, pitch);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // The fclose result is checked because buffered data is written out on close, where a write
  // failure can first appear.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    if (error) *error = path + ": write failed";
    return false;
  }
  return true;
}

bool InflateZlib(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  // Requires the 2 header bytes and the 4 Adler bytes, compression method 8, and a header that is
  // a multiple of 31.
  if (in.size() < 6 || (in[0] & 0x0F) != 8 || ((in[0] << 8) | in[1]) % 31 != 0) return false;
  // The reader sees only the bytes between the header and the trailing Adler-32.
  BitReader r(in.data() + 2, in.size() - 6);
  out->clear();
  uint32_t last = 0;
  do {
    uint32_t type = 0;
    if (!r.Bits(1, &last) || !r.Bits(2, &type)) return false;
    if (type == 0) {
      r.Align();
      // The offset of LEN in `in`: the 2 header bytes plus the reader's byte position after
      // alignment.
      const size_t at = 2 + r.BytePos();
      if (at + 4 > in.size() - 4) return false;
      const uint32_t len = in[at] | in[at + 1] << 8, nlen = in[at + 2] | in[at + 3] << 8;
      // NLEN must be the complement of LEN, and the copy must end before the Adler-32.
      if ((len ^ 0xFFFF) != nlen || at + 4 + len > in.size() - 4) return false;
      out->insert(out->end(), in.begin() + at + 4, in.begin() + at + 4 + len);
      // Moves the reader past LEN, NLEN and the copied data.
      r.Skip(4 + len);
    } else if (type == 1) {
      for (;;) {
        uint32_t s = 0;
        if (!FixedSymbol(r, &s)) return false;
        if (s < 256) {
          out->push_back(static_cast<uint8_t>(s));
          continue;
        }
        if (s == 256) break;
        // Symbols 286 and 287 have no length and are refused.
        if (s > 285) return false;
        uint32_t extra = 0, d = 0, dextra = 0;
        if (!r.Bits(kLengthExtra[s - 257], &extra)) return false;
        const uint32_t length = kLengthBase[s - 257] + extra;
        if (!r.Code(5, &d) || d > 29 || !r.Bits(kDistExtra[d], &dextra)) return false;
        const uint32_t distance = kDistBase[d] + dextra;
        if (distance > out->size()) return false;
        // Copies one byte at a time, so an overlapping match repeats bytes; distance 1 with length
        // 5 appends the last byte five times.
        for (uint32_t k = 0; k < length; ++k) out->push_back((*out)[out->size() - distance]);
      }
    } else {
      // Block types 2 and 3 are not read and return false.
      return false;
    }
  } while (!last);
  const size_t a = in.size() - 4;
  const uint32_t adler =
      uint32_t{in[a]} << 24 | uint32_t{in[a + 1]} << 16 | in[a + 2] << 8 | in[a + 3];
  // The trailer is read big-endian and must equal the Adler-32 of the whole output.
  return adler == Adler32(*out);
}

}  // namespace vorn::sim
