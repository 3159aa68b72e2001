// The pictures vorn-sim leaves behind, as 8-bit RGB PNG files written by libpng, and read back
// by the same library for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::sim {

// Writes the |width| x |height| picture given as BGRA rows |pitch| bytes apart to |path| as an
// 8-bit RGB PNG (the fourth byte is not kept). False with one line in |error| when the file
// cannot be written; no partial file is left then.
bool WritePng(const std::string& path, const uint8_t* bgra, uint32_t width, uint32_t height,
              uint32_t pitch, std::string* error = nullptr);

// Reads a PNG file as BGRA rows of |*width| * 4 bytes (alpha 0xFF where the file has none).
// False with one line in |error| when the file is missing or not a PNG picture.
bool ReadPng(const std::string& path, std::vector<uint8_t>* bgra, uint32_t* width, uint32_t* height,
             std::string* error = nullptr);

}  // namespace vorn::sim
