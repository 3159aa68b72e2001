/*
 * Turns one fuzz input into encoder settings and pixels, encodes them into a memory stream, then
 * checks what the encoder left behind. The header bytes are decoded into mode, colours, sampling,
 * size, restart interval, optimisation, quality, row padding, output room and row direction. The
 * pixels come from the remaining bytes. SetParams, WriteHeader and WriteData run in that order
 * into a stream limited to `room`. The checks then cover the guard bytes past `room`, the stream
 * position and, on success, the start and end markers.
 */
#include "tests/fuzz/jpeg/encoder_fuzz_target.h"

#include <cstdlib>
#include <vector>

#include "jpeg/core/encoder.h"
#include "jpeg/stream/membuff_output.h"

namespace vorn::fuzz {
namespace {

using namespace vorn::jpeg;

struct SourceKind {
  int32_t channels;
  int32_t sourceColor;
  int32_t frameColor;
};

// Source and frame colours the interleaved 8-bit paths take, and a few they refuse.
constexpr SourceKind kKinds[] = {
    {3, ColorBgr, ColorYCbCr},       {4, ColorBgra, ColorYCbCr},      {3, ColorRgb, ColorYCbCr},
    {1, ColorGray, ColorGray},       {3, ColorRgb, ColorRgb},         {4, ColorCmyk, ColorCmyk},
    {3, ColorUnknown, ColorUnknown}, {2, ColorUnknown, ColorUnknown}, {4, ColorYcck, ColorYcck},
    {3, ColorYCbCr, ColorYCbCr},     {3, ColorBgr, ColorRgb},         {4, ColorRgba, ColorYCbCr},
    {1, ColorRgb, ColorGray},        {4, ColorCmyk, ColorYcck},       {3, ColorBgr, ColorGray},
    {4, ColorUnknown, ColorUnknown},
};
constexpr uint8_t kGuard = 0xA7;
constexpr size_t kGuardBytes = 64;

}  // namespace

int RunEncoderInput(const uint8_t* data, size_t size) {
  if (size < kEncoderInputHeader) return 0;
  // Bit 0 picks progressive. Otherwise, bits 1 and 2 both set pass bits 3..5 as a raw mode number,
  // so unlisted modes reach SetParams; for example, 0x2E gives mode 5. Any other byte gives
  // baseline.
  const int32_t mode =
      (data[0] & 1) ? ModeProgressive : ((data[0] & 6) == 6 ? (data[0] >> 3) & 7 : ModeBaseline);
  // Four bits index the 16 entries of kKinds, so every byte value lands inside the table.
  const SourceKind kind = kKinds[data[1] & 15];
  const int32_t sampling = (data[1] >> 4) & 7;  // 4..7 refused
  const int32_t width = 1 + data[2] % 80;
  const int32_t height = 1 + data[3] % 80;
  const int32_t restart = data[4] % 9;
  const int32_t optimize = data[5] & 1;
  const int32_t quality = static_cast<int32_t>(data[6] % 102) - 1;  // -1..100
  const int32_t spare = data[7] & 7;
  // Output room: ample most of the time, else tight enough to run out in the header or data.
  const size_t ample = size_t(width) * height * kind.channels * 8 + 8192;
  // Only when the low two bits of data[8] are both zero is the room tight: data[9] * 16 gives
  // 0..4080 bytes, so even zero room is tried.
  const size_t room = (data[8] & 3) != 0 ? ample : size_t(data[9]) * 16;

  // Each row carries 0..7 padding bytes after its pixels, so the encoder must honour the step
  // rather than assume packed rows.
  const int32_t step = width * kind.channels + spare;
  std::vector<uint8_t> pixels(size_t(step) * height);
  const uint8_t* body = data + kEncoderInputHeader;
  const size_t bodySize = size - kEncoderInputHeader;
  // The body repeats cyclically to fill every row; an empty body gives the low byte of each index
  // instead.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = bodySize ? body[i % bodySize] : uint8_t(i);

  // The stream only gets `room` bytes, and the kGuardBytes after them hold kGuard, so any write
  // past the room changes a guard byte that the loop below checks.
  std::vector<uint8_t> output(room + kGuardBytes, kGuard);
  CMemBuffOutput stream;
  stream.Open(output.data(), static_cast<int32_t>(room));
  CJPEGEncoder encoder;
  static const char kComment[128] = {};
  // Rows that run upwards: the pointer at the last row, a negative step.
  const bool upwards = (data[8] & 4) != 0;
  // With a height of 1 both choices point at the same row, and only the sign of the step differs.
  const uint8_t* first = upwards ? pixels.data() + size_t(step) * (height - 1) : pixels.data();
  encoder.SetInterleavedSource8(first, upwards ? -step : step, width, height, kind.channels,
                                kind.sourceColor, (data[7] >> 3) & 3, 8);
  encoder.SetComment(0, kComment);
  encoder.SetOutputStream(&stream);
  JpegCoreStatus status =
      encoder.SetParams(mode, kind.frameColor, sampling, restart, optimize, quality, 1);
  // Each step runs only while every earlier one returned CoreOk, so a refused parameter or a full
  // stream stops the sequence there.
  if (status == CoreOk) status = encoder.WriteHeader();
  if (status == CoreOk) status = encoder.WriteData();
  for (size_t i = room; i < output.size(); ++i) {
    if (output[i] != kGuard) std::abort();
  }
  int64_t length = 0;
  stream.Position(&length);
  // The stream's own position must stay within the room it was opened with.
  if (length < 0 || size_t(length) > room) std::abort();
  if (status == CoreOk) {
    // A complete stream: SOI first and EOI last.
    if (length < 4 || output[0] != 0xFF || output[1] != 0xD8 || output[length - 2] != 0xFF ||
        output[length - 1] != 0xD9) {
      std::abort();
    }
  } else if (status > 0) {
    std::abort();
  }
  return 0;
}

}  // namespace vorn::fuzz
