/*
 * Validates a firmware image as raw little-endian bytes before a burn: the header fields and block
 * rounding, the end mark and wrapping word checksum, a USB descriptor section found through the
 * header whose descriptors are found through 16-bit offsets from its start, and five further
 * sections; it also scans a boot file block by block for its version. Positions taken from the
 * image are added in 64 bits, so they cannot wrap back into range.
 */
#include "station/rom/rom_image.h"

#include <cstring>

namespace vorn::station {
namespace {

constexpr UCHAR kImageMagic[4] = {'I', 'M', 'G', '_'};
constexpr UCHAR kEndMark[4] = {'E', 'N', 'D', 'I'};
constexpr UCHAR kUhalMagic[4] = {'U', 'H', 'A', 'L'};
constexpr UCHAR kBootMagic[4] = {'B', 'O', 'O', 'T'};

// Lengths and type codes of the USB standard descriptors: device, configuration, string and BOS.
constexpr UCHAR kDeviceDescriptorLength = 18;
constexpr UCHAR kDeviceDescriptorType = 1;
constexpr UCHAR kConfigurationType = 2;
constexpr UCHAR kStringType = 3;
constexpr UCHAR kBosType = 15;
constexpr UCHAR kMinConfigurationLength = 9;  // more than 8
constexpr UCHAR kMinBosLength = 5;            // more than 4
constexpr UCHAR kString0Length = 4;
constexpr UCHAR kMinStringLength = 5;  // more than 4
constexpr ULONG kDescriptorAlignment = 4;

// A descriptor |offset| bytes into the section at |section|: its offset a multiple of 4, its
// head (and, for a configuration, its whole length) inside the image, its type and length as
// the rule asks.
bool DescriptorFits(const UCHAR* image, ULONG size, ULONG section, ULONG offset, UCHAR type,
                    UCHAR min_length, bool exact_length) {
  if (offset % kDescriptorAlignment) return false;
  // Added in 64 bits so section plus offset cannot wrap; e.g. section 0x100 and offset 0x20 give
  // 0x120, which needs a size of at least 0x122 for the head and 0x120 plus the length byte for
  // the rest.
  const ULONGLONG at = ULONGLONG{section} + offset;
  if (at + 2 > size) return false;
  const UCHAR length = image[at];
  if (image[at + 1] != type) return false;
  // String zero must be exactly 4 bytes long; the other types need only reach their minimum.
  if (exact_length ? length != min_length : length < min_length) return false;
  if (at + length > size) return false;
  if (type == kConfigurationType) {
    if (at + 4 > size) return false;
    // The configuration's total length at offset 2 must fit as well, covering the descriptors that
    // follow it.
    if (at + LoadU16(image + at + 2) > size) return false;
  }
  return true;
}

}  // namespace

NTSTATUS CheckImageHeader(const UCHAR* header, ULONGLONG limit) {
  if (!header) return STATUS_UNSUCCESSFUL;
  // Reads bytes up to 28 of the header, so |header| must hold at least that many.
  const ULONG image_size = LoadU32(header + kImageSizeOffset);
  const ULONG code_size = LoadU32(header + kImageCodeSizeOffset);
  const bool ok = std::memcmp(header + kImageMagicOffset, kImageMagic, 4) == 0 &&
                  header[kImageFormatOffset] == kImageFormat && header[13] == 0 &&
                  header[14] == 0 && header[15] == 0 && image_size >= kRomImageHeaderBytes &&
                  image_size <= limit && image_size % kRomBlockBytes == 0 &&
                  code_size >= kRomImageHeaderBytes && code_size % kRomBlockBytes == 0;
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

ULONG ImageChecksum(const UCHAR* image, ULONG size) {
  ULONG sum = 0;
  // Starts at 16, past the checksum word at 8, so the field never sums itself; the end mark is
  // included, and e.g. a 256-byte image sums 60 words, wrapping modulo 2^32.
  for (ULONG at = kImageChecksumStart; at + 4 <= size; at += 4) sum += LoadU32(image + at);
  return sum;
}

NTSTATUS CheckImageEnd(const UCHAR* image, ULONG size) {
  if (!image || size < kRomImageHeaderBytes || size % 4) return STATUS_UNSUCCESSFUL;
  if (std::memcmp(image + size - 4, kEndMark, 4) != 0) return STATUS_UNSUCCESSFUL;
  return ImageChecksum(image, size) == LoadU32(image + kImageChecksumOffset) ? STATUS_SUCCESS
                                                                             : STATUS_UNSUCCESSFUL;
}

NTSTATUS CheckUhalSection(const UCHAR* image, ULONG size) {
  if (!image || size < kRomImageHeaderBytes) return STATUS_UNSUCCESSFUL;
  const ULONG section = LoadU32(image + kImageUhalOffset);
  if (section != 0) {
    // A 16-aligned section with a full 256 bytes after it keeps the fixed reads below, all within
    // its first 78 bytes, inside the image.
    if (section % kUhalAlignment || ULONGLONG{section} + kRomImageHeaderBytes > size)
      return STATUS_UNSUCCESSFUL;
    const UCHAR* s = image + section;  // at least 256 bytes of the section are in the image
    if (std::memcmp(s, kUhalMagic, 4) != 0) return STATUS_UNSUCCESSFUL;
    const ULONG length = LoadU32(s + kUhalLengthOffset);
    if (length < kUhalMinLength || ULONGLONG{section} + length > size) return STATUS_UNSUCCESSFUL;
    for (ULONG at : kUhalDeviceDescriptors)
      if (s[at] != kDeviceDescriptorLength || s[at + 1] != kDeviceDescriptorType)
        return STATUS_UNSUCCESSFUL;
    for (ULONG at : kUhalConfigOffsets) {
      const ULONG offset = LoadU16(s + at);
      // Both configurations are required: a zero offset fails here, where BOS and strings take
      // zero as absent.
      if (offset == 0 || !DescriptorFits(image, size, section, offset, kConfigurationType,
                                         kMinConfigurationLength, false))
        return STATUS_UNSUCCESSFUL;
    }
    if (ULONG bos = LoadU16(s + kUhalBosOffset);
        bos && !DescriptorFits(image, size, section, bos, kBosType, kMinBosLength, false))
      return STATUS_UNSUCCESSFUL;
    if (ULONG string0 = LoadU16(s + kUhalString0Offset);
        string0 &&
        !DescriptorFits(image, size, section, string0, kStringType, kString0Length, true))
      return STATUS_UNSUCCESSFUL;
    for (ULONG at : kUhalStringOffsets)
      if (ULONG offset = LoadU16(s + at);
          offset &&
          !DescriptorFits(image, size, section, offset, kStringType, kMinStringLength, false))
        return STATUS_UNSUCCESSFUL;
  }
  for (const ImageSectionRule& rule : kImageSections) {
    const ULONG offset = LoadU32(image + rule.HeaderOffset);
    if (offset == 0) continue;
    // E.g. the rule {44, 112} with an offset of 0x1000 needs a size of at least 0x1070.
    if (offset % kUhalAlignment || ULONGLONG{offset} + rule.Bytes > size)
      return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

bool FindBootVersion(const UCHAR* file, ULONG size, ULONG* version) {
  *version = 0;
  if (!file) return false;
  // Only block starts of whole blocks are tried; a 0x20400-byte file is scanned at 0 and 0x10000,
  // and its last 0x400 bytes never.
  for (ULONGLONG at = 0; at + kRomBlockBytes <= size; at += kRomBlockBytes)
    if (std::memcmp(file + at, kBootMagic, 4) == 0) {
      *version = LoadU32(file + at + kBootVersionOffset);
      return true;
    }
  return false;
}

}  // namespace vorn::station
