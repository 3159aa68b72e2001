// The marker segments before the scan, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "jpeg/primitives/quant/quant_table.h"
#include "tests/jpeg/core/core_fixture.h"

namespace vorn::jpeg {
namespace {

using test::Encode;
using test::EncodeConfig;
using test::RampImage;

using Bytes = std::vector<uint8_t>;

// Returns the |count| bytes from |offset|, or an empty vector when the range runs past the end, so
// a stream shorter than expected fails the comparisons instead of being read out of bounds.
Bytes Slice(const Bytes& bytes, size_t offset, size_t count) {
  if (offset + count > bytes.size()) return {};
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

// The fixed text every COM segment starts with, 51 bytes as the tests count it; in the display
// frame it is followed by ';' and a 0 byte, giving a length field of 2 + 51 + 2 = 55.
const char kCommentText[] = "Marrel JPEG frame encoder [7.1.37466] - Sep 25 2012";

// The quantisers of a standard table at |quality|, by the scaling rule of the quality tables.
Bytes ScaledTable(const prim::RawQuantTable& base, int32_t quality) {
  Bytes out;
  // The scale is 5000 / quality below 50 and 200 - 2 * quality from 50 on, so quality must be at
  // least 1. Quality 75 gives 50, and a base value of 16 becomes (50 * 16 + 50) / 100 = 8; quality
  // 100 gives 0, so every quantiser rounds to 0 and is raised to 1; quality 1 gives 5000, and 16
  // becomes 800, cut to 255.
  const int32_t s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (uint8_t v : base) {
    int32_t q = (s * v + 50) / 100;
    out.push_back(static_cast<uint8_t>(q < 1 ? 1 : (q > 255 ? 255 : q)));
  }
  return out;
}

// Joins the parts in order; here it builds a whole DQT segment from its fixed prefix and the
// scaled table.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The display frame header: only the SOF dimensions, the luminance factor byte and the
// quantisers change with the request.
TEST(CoreHeader, DisplayFrameHeaderByteForByte) {
  // factor is the luminance sampling byte the SOF must carry; the cases give 0x22 for sampling 3,
  // 0x21 for 1 and 2, and 0x11 for 0.
  struct Case {
    int32_t width, height, sampling, quality;
    uint8_t factor;
  };
  // The sizes reach 65535, the largest value the 16-bit SOF fields hold, and include sizes that
  // are not multiples of a block; the qualities run from 1 to 100 to reach both clamps of
  // ScaledTable.
  const Case cases[] = {
      {1920, 1080, 3, 95, 0x22}, {1366, 768, 1, 75, 0x21}, {1001, 601, 2, 50, 0x21},
      {8, 8, 0, 100, 0x11},      {65535, 8, 0, 1, 0x11},   {9, 65535, 3, 30, 0x22},
  };
  // Filled from the first case; the DHT bytes of every later case must equal it.
  Bytes firstDht;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const test::Image image = RampImage(c.width, c.height, 3);
    EncodeConfig config;
    config.sampling = c.sampling;
    config.quality = c.quality;
    const test::EncodeResult r = Encode(image, config);
    ASSERT_TRUE(r.Ok());
    // 672 is the sum of the segments checked below: SOI 2, APP0 18, COM 57, two DQT of 69 each,
    // SOF 19, the four DHT with 432 bytes together, and DRI 6. The 14-byte SOS starts at 672, so
    // more than 686 bytes means coded data follows it.
    EXPECT_EQ(r.headerBytes, 672);
    ASSERT_GT(r.bytes.size(), 686u);

    EXPECT_EQ(Slice(r.bytes, 0, 2), (Bytes{0xFF, 0xD8}));
    // APP0 of length 16: the JFIF identifier with its terminating 0, version 1.02, density units
    // 0, densities 1 by 1, and no thumbnail.
    EXPECT_EQ(Slice(r.bytes, 2, 18), (Bytes{0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                            0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
    const std::string comText = std::string("\xFF\xFE") + '\0' + "\x37" + kCommentText + ';' + '\0';
    const Bytes com(comText.begin(), comText.end());
    EXPECT_EQ(Slice(r.bytes, 20, 57), com);
    // DQT length 0x43 = 67 = 2 + 1 + 64: the byte 0x00 selects 8-bit table 0 and is followed by
    // the 64 luminance quantisers; table 1 with the chrominance ones starts at 146 = 77 + 69.
    EXPECT_EQ(Slice(r.bytes, 77, 69),
              Concat({{0xFF, 0xDB, 0x00, 0x43, 0x00}, ScaledTable(prim::StdLumaQuant, c.quality)}));
    EXPECT_EQ(Slice(r.bytes, 146, 69), Concat({{0xFF, 0xDB, 0x00, 0x43, 0x01},
                                               ScaledTable(prim::StdChromaQuant, c.quality)}));
    // SOF fields are big-endian: a height of 1080 becomes 0x04, 0x38, and 65535 becomes 0xFF,
    // 0xFF.
    const uint8_t h0 = uint8_t(c.height >> 8), h1 = uint8_t(c.height);
    const uint8_t w0 = uint8_t(c.width >> 8), w1 = uint8_t(c.width);
    // SOF0 length 17 = 8 + 3 * 3: precision 8, then an id, a sampling byte and a table for each
    // component; only component 0 uses c.factor and table 0, while the other two are 1 by 1 with
    // table 1.
    EXPECT_EQ(Slice(r.bytes, 215, 19),
              (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, h0, h1, w0, w1, 0x03, 0x00, c.factor, 0x00, 0x01,
                     0x11, 0x01, 0x02, 0x11, 0x01}));
    // Four DHT segments of the lengths of the standard tables, in the order DC 0, AC 0, DC 1,
    // AC 1; their contents are compared with the decoder's standard tables elsewhere and must
    // not change between frames.
    const size_t dhtOffsets[4] = {234, 267, 450, 483};
    // Each segment starts 2 + length after the one before: 234 + 33 = 267, 267 + 183 = 450, 450 +
    // 33 = 483, and 483 + 183 = 666, where DRI begins.
    const uint8_t dhtLengths[4] = {0x1F, 0xB5, 0x1F, 0xB5};
    // High nibble is the class (0 DC, 1 AC), low nibble the table id.
    const uint8_t dhtClasses[4] = {0x00, 0x10, 0x01, 0x11};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Slice(r.bytes, dhtOffsets[i], 5),
                (Bytes{0xFF, 0xC4, 0x00, dhtLengths[i], dhtClasses[i]}));
    }
    // All four DHT segments, 432 bytes from 234 up to the DRI at 666.
    const Bytes dht = Slice(r.bytes, 234, 666 - 234);
    if (firstDht.empty()) firstDht = dht;
    EXPECT_EQ(dht, firstDht);
    // DRI of length 4 stating a restart interval of 1.
    EXPECT_EQ(Slice(r.bytes, 666, 6), (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01}));
    // SOS of length 12 for 3 components: id 0 with DC and AC table 0, ids 1 and 2 with tables 1,
    // then Ss 0, Se 63 and Ah/Al 0.
    EXPECT_EQ(Slice(r.bytes, 672, 14), (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11,
                                              0x02, 0x11, 0x00, 0x3F, 0x00}));
  }
  // The standard tables' first bytes: DC luminance BITS 0 1 5 1 1 1 1 1 1, values 0 to 11.
  ASSERT_EQ(firstDht.size(), 432u);
  // Offset 5 skips the marker, the length and the class byte of the first segment; the 16 counts
  // add up to 12, the number of values that follow them.
  EXPECT_EQ(Slice(firstDht, 5, 28), (Bytes{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,  0,
                                           0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// The segments a header carries, as (marker, length) pairs.
std::vector<std::pair<uint8_t, uint32_t>> SegmentList(const Bytes& bytes) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  // Starts after SOI. Each length counts its own two bytes but not the marker, so the next segment
  // is 2 + length further on; the walk stops at SOS, which is listed, or at a byte that is not
  // 0xFF.
  size_t i = 2;
  while (i + 4 <= bytes.size() && bytes[i] == 0xFF) {
    const uint32_t length = (uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
    out.emplace_back(bytes[i + 1], length);
    if (bytes[i + 1] == 0xDA) break;
    i += 2 + length;
  }
  return out;
}

TEST(CoreHeader, SegmentsByFrameColour) {
  using List = std::vector<std::pair<uint8_t, uint32_t>>;
  struct Case {
    const char* what;
    int32_t sourceColor, channels, frameColor;
    List segments;
    uint8_t sofComponents[12];
  };
  // Gray frames get APP0; RGB frames, from RGB or BGR sources, and YCCK frames get APP14 (0xEE)
  // instead; unknown colour gets neither. Only YCCK carries two DQT and four DHT, with components
  // 1 and 2 on table 1.
  const Case cases[] = {
      {"gray",
       ColorGray,
       1,
       ColorGray,
       {{0xE0, 16}, {0xFE, 55}, {0xDB, 67}, {0xC0, 11}, {0xC4, 31}, {0xC4, 181}, {0xDA, 8}},
       {0, 0x11, 0}},
      {"RGB",
       ColorRgb,
       3,
       ColorRgb,
       {{0xEE, 14}, {0xFE, 55}, {0xDB, 67}, {0xC0, 17}, {0xC4, 31}, {0xC4, 181}, {0xDA, 12}},
       {0, 0x11, 0, 1, 0x11, 0, 2, 0x11, 0}},
      {"BGR",
       ColorBgr,
       3,
       ColorRgb,
       {{0xEE, 14}, {0xFE, 55}, {0xDB, 67}, {0xC0, 17}, {0xC4, 31}, {0xC4, 181}, {0xDA, 12}},
       {0, 0x11, 0, 1, 0x11, 0, 2, 0x11, 0}},
      {"unknown colour kept as it is",
       ColorUnknown,
       3,
       ColorUnknown,
       {{0xFE, 55}, {0xDB, 67}, {0xC0, 17}, {0xC4, 31}, {0xC4, 181}, {0xDA, 12}},
       {0, 0x11, 0, 1, 0x11, 0, 2, 0x11, 0}},
      {"YCCK",
       ColorCmyk,
       4,
       ColorYcck,
       {{0xEE, 14},
        {0xFE, 55},
        {0xDB, 67},
        {0xDB, 67},
        {0xC0, 20},
        {0xC4, 31},
        {0xC4, 181},
        {0xC4, 31},
        {0xC4, 181},
        {0xDA, 14}},
       {0, 0x11, 0, 1, 0x11, 1, 2, 0x11, 1, 3, 0x11, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::Image image = RampImage(24, 16, c.channels);
    EncodeConfig config;
    config.sourceColor = c.sourceColor;
    config.frameColor = c.frameColor;
    config.sampling = Sampling444;
    config.restartInterval = 0;  // no DRI
    const test::EncodeResult r = Encode(image, config);
    ASSERT_TRUE(r.Ok()) << r.setParams << " " << r.header << " " << r.data;
    EXPECT_EQ(SegmentList(r.bytes), c.segments);
    size_t sof = 2;
    // Walks the segment lengths from SOI until the marker byte is SOF0.
    while (sof + 4 < r.bytes.size() && r.bytes[sof + 1] != 0xC0) {
      sof += 2 + ((size_t(r.bytes[sof + 2]) << 8) | r.bytes[sof + 3]);
    }
    // The SOS length is 6 + 2 per component, so 8, 12 and 14 mean 1, 3 and 4 components.
    const size_t n = (c.segments.back().second - 6) / 2;
    // Offset 10 into the SOF skips the marker, length, precision, height, width and component
    // count, leaving 3 bytes per component.
    EXPECT_EQ(Slice(r.bytes, sof + 10, 3 * n), Bytes(c.sofComponents, c.sofComponents + 3 * n));
    // The Adobe segment comes right after SOI: length 14, version 0x64 = 100, both flag words 0,
    // and transform 2.
    if (c.frameColor == ColorYcck) {
      // Adobe segment with the YCCK transform.
      EXPECT_EQ(Slice(r.bytes, 2, 16), (Bytes{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00,
                                              0x64, 0, 0, 0, 0, 2}));
    }
  }
}

TEST(CoreHeader, CommentIsCutAt127BytesAndOptional) {
  const test::Image image = RampImage(8, 8, 3);
  std::string longComment(200, 'c');
  for (size_t i = 0; i < longComment.size(); ++i) longComment[i] = char('a' + i % 26);
  struct Case {
    const char* text;
    size_t expectedLength;  // the COM length field
  };
  // No comment gives 2 + 51 + a 0 byte = 54; the 200-byte comment is cut to 127, giving 2 + 51 +
  // ';' + 127 + 0 = 182; "hi" gives 2 + 51 + ';' + 2 + 0 = 57.
  const Case cases[] = {{nullptr, 54}, {longComment.c_str(), 2 + 51 + 1 + 127 + 1}, {"hi", 57}};
  for (const Case& c : cases) {
    // A fresh output and encoder for each case, so no comment carries over from the case before.
    std::vector<uint8_t> out(4096);
    CMemBuffOutput stream;
    stream.Open(out.data(), static_cast<int32_t>(out.size()));
    CJPEGEncoder encoder;
    encoder.SetInterleavedSource8(image.pixels.data(), image.step, 8, 8, 3, ColorBgr, 0, 8);
    ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 95, 0), CoreOk);
    if (c.text != nullptr) encoder.SetComment(static_cast<int32_t>(strlen(c.text)), c.text);
    encoder.SetOutputStream(&stream);
    ASSERT_EQ(encoder.WriteHeader(), CoreOk);
    // The COM length sits at 22, after SOI (2 bytes), the 18-byte APP0 and the COM marker.
    const size_t length = (size_t(out[22]) << 8) | out[23];
    EXPECT_EQ(length, c.expectedLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[24]), 51), kCommentText);
    if (c.text == nullptr) {
      // Without a comment the fixed text is followed directly by the 0 byte, with no ';'.
      EXPECT_EQ(out[24 + 51], 0);
    } else {
      EXPECT_EQ(out[24 + 51], ';');
      // Taking away the length field, the fixed text, ';' and the final 0 leaves the kept part:
      // 127 for the long comment, 2 for "hi".
      const size_t kept = c.expectedLength - 2 - 51 - 2;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[24 + 52]), kept),
                std::string(c.text, kept));
      EXPECT_EQ(out[24 + 52 + kept], 0);
    }
  }
}

TEST(CoreHeader, DensityGoesIntoTheApplicationSegment) {
  const test::Image image = RampImage(8, 8, 3);
  std::vector<uint8_t> out(4096);
  CMemBuffOutput stream;
  stream.Open(out.data(), static_cast<int32_t>(out.size()));
  CJPEGEncoder encoder;
  encoder.SetInterleavedSource8(image.pixels.data(), image.step, 8, 8, 3, ColorBgr, 0, 8);
  ASSERT_EQ(encoder.SetParams(ModeBaseline, ColorYCbCr, 0, 0, 0, 95, 0), CoreOk);
  ASSERT_EQ(encoder.SetDensity(1, 300, 0x1234), CoreOk);
  // The segment holds 16 bits a density: any other value is refused and changes nothing,
  // rather than reaching the stream cut to its low bits.
  const int32_t refused[][2] = {{0x10000, 72}, {72, 0x10000}, {-1, 72}, {72, -300}};
  // Each refused call also carries unit 2; the bytes checked after the header still show unit 1,
  // so the refused calls changed nothing.
  for (const auto& d : refused) {
    EXPECT_EQ(encoder.SetDensity(2, d[0], d[1]), CoreBadParameter) << d[0] << " " << d[1];
  }
  encoder.SetOutputStream(&stream);
  ASSERT_EQ(encoder.WriteHeader(), CoreOk);
  // Offset 13 is past SOI, the APP0 marker and length, the 5-byte identifier and the 2-byte
  // version: units 1, then 300 as 0x01, 0x2C, then 0x1234.
  EXPECT_EQ(Slice(out, 13, 5), (Bytes{0x01, 0x01, 0x2C, 0x12, 0x34}));
  // The largest density fits.
  ASSERT_EQ(encoder.SetDensity(0, 0xFFFF, 0xFFFF), CoreOk);
  // Reopening the stream writes the second header from the start of the same buffer, over the
  // first.
  stream.Open(out.data(), static_cast<int32_t>(out.size()));
  ASSERT_EQ(encoder.WriteHeader(), CoreOk);
  EXPECT_EQ(Slice(out, 13, 5), (Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// A header that does not fit the output: -5, and what fitted stays at the output.
TEST(CoreHeader, OutputSmallerThanTheHeader) {
  const test::Image image = RampImage(16, 16, 3);
  // Every capacity is below the 672 header bytes: the header call reports a full output, exactly
  // |capacity| bytes stay written, and the first of them is the SOI's 0xFF.
  for (int32_t capacity : {1, 100, 671}) {
    EncodeConfig config;
    config.capacity = capacity;
    const test::EncodeResult r = Encode(image, config);
    EXPECT_EQ(r.header, CoreOutputFull) << capacity;
    EXPECT_EQ(r.bytes.size(), size_t(capacity));
    EXPECT_EQ(r.bytes[0], 0xFF);
  }
  EncodeConfig fits;
  // Exactly the 672 header bytes: the header fits, and the data step then finds no room left.
  fits.capacity = 672;
  const test::EncodeResult r = Encode(image, fits);
  EXPECT_EQ(r.header, CoreOk);
  EXPECT_EQ(r.data, CoreOutputFull);
}

}  // namespace
}  // namespace vorn::jpeg
