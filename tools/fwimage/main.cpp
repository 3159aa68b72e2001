// vorn-fwimage: writes firmware files for the station's automatic update.
//   vorn-fwimage image OUT [--version V] [--project CODE] [--code N] [--data N] [--break NAME]
//   vorn-fwimage two-part DATA_OUT CODE_OUT [same options]
//   vorn-fwimage boot OUT [--version V] [--size N] [--no-boot-block]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/fwimage.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vorn-fwimage image OUT [options]\n"
               "       vorn-fwimage two-part DATA_OUT CODE_OUT [options]\n"
               "       vorn-fwimage boot OUT [--version V] [--size N] [--no-boot-block]\n"
               "options: --version V  --project CODE (at most 16 characters)  --code N\n"
               "         --data N  --no-uhal  --break NAME (one of:");
  for (const auto& b : vorn::fwimage::Breaks()) std::fprintf(stderr, " %s", b.name);
  std::fprintf(stderr, ")\n");
  return 2;
}

// Writes one file; false with a line on the error stream when it could not be written whole.
bool Write(const char* path, const std::vector<uint8_t>& bytes) {
  if (vorn::fwimage::WriteFile(path, bytes)) return true;
  std::fprintf(stderr, "vorn-fwimage: cannot write %s\n", path);
  return false;
}

// A whole number of 32 bits; an empty or negative text is none (strtoul would take them as 0
// and as the negation's remainder).
bool Number(const char* text, uint32_t* out) {
  if (!*text || std::strchr(text, '-')) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (!end || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::fwimage;
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const int outputs = mode == "two-part" ? 2 : 1;
  if ((mode != "image" && mode != "two-part" && mode != "boot") || argc < 2 + outputs)
    return Usage();
  ImageOptions image;
  BootOptions boot;
  const Break* broken = nullptr;
  for (int i = 2 + outputs; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint32_t n = 0;
    // Each kind of file takes its own options: one meant for the other kind is refused rather
    // than left unused.
    const bool boot_only = a == "--size" || a == "--no-boot-block";
    const bool image_only =
        a == "--code" || a == "--data" || a == "--project" || a == "--no-uhal" || a == "--break";
    if ((mode == "boot" && image_only) || (mode != "boot" && boot_only)) return Usage();
    if (a == "--no-uhal") {
      image.uhal_offset = 0;
    } else if (a == "--no-boot-block") {
      boot.boot_block = -1;
    } else if (!value) {
      return Usage();
    } else if (a == "--version" && Number(value, &n)) {
      image.version = boot.version = n;
      ++i;
    } else if (a == "--code" && Number(value, &n)) {
      image.code_size = n;
      ++i;
    } else if (a == "--data" && Number(value, &n)) {
      image.data_size = n;
      ++i;
    } else if (a == "--size" && Number(value, &n)) {
      boot.size = n;
      ++i;
    } else if (a == "--project" && std::strlen(value) <= image.project.size()) {
      image.project.fill(0);
      std::memcpy(image.project.data(), value, std::strlen(value));
      ++i;
    } else if (a == "--break") {
      broken = nullptr;
      for (const auto& b : Breaks())
        if (a == "--break" && std::strcmp(b.name, value) == 0) broken = &b.kind;
      if (!broken) return Usage();
      ++i;
    } else {
      return Usage();
    }
  }
  if (mode == "boot") return Write(argv[2], BuildBoot(boot)) ? 0 : 1;
  // The header names the image's size in 32 bits: a larger image would be cut to a small one
  // whose header no longer tells its parts.
  const uint64_t image_bytes =
      (uint64_t{image.code_size} + image.data_size + 4 + kBlock - 1) / kBlock * kBlock;
  if (image_bytes > 0xFFFFFFFFull) {
    std::fprintf(stderr,
                 "vorn-fwimage: code %#x and data %#x bytes make an image of %#llx bytes, "
                 "more than the 4 GiB its header can name\n",
                 static_cast<unsigned>(image.code_size), static_cast<unsigned>(image.data_size),
                 static_cast<unsigned long long>(image_bytes));
    return 2;
  }
  std::vector<uint8_t> bytes = BuildImage(image);
  // A break of the descriptor section needs the section: without one it would rewrite header
  // bytes instead, and the file would be broken otherwise or not at all. (The section's breaks
  // are listed together, from kUhalMagic to kStringUnaligned.)
  const bool section_break =
      broken && *broken >= Break::kUhalMagic && *broken <= Break::kStringUnaligned;
  // Header bytes 32-35 hold the section's offset, 0 when the image has none.
  if (section_break && bytes[32] == 0 && bytes[33] == 0 && bytes[34] == 0 && bytes[35] == 0) {
    std::fprintf(stderr, "vorn-fwimage: the break asked for needs the descriptor section\n");
    return 2;
  }
  if (broken) bytes = BreakImage(bytes, *broken);
  if (mode == "image") return Write(argv[2], bytes) ? 0 : 1;
  TwoPartFiles files = SplitImage(bytes);
  return Write(argv[2], files.data_file) && Write(argv[3], files.code_file) ? 0 : 1;
}
