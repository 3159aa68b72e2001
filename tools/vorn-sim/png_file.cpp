#include "tools/vorn-sim/png_file.h"

#include <png.h>

#include <cstring>

namespace vorn::sim {
namespace {

// libpng's simplified interface reports its errors in the image's message rather than by a
// long jump, so nothing here needs setjmp.
std::string Message(const png_image& image, const std::string& path) {
  return path + ": " + (image.message[0] ? image.message : "not a PNG picture");
}

}  // namespace

bool WritePng(const std::string& path, const uint8_t* bgra, uint32_t width, uint32_t height,
              uint32_t pitch, std::string* error) {
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX / 3 || height > PNG_UINT_31_MAX) {
    if (error) *error = path + ": no picture of that size can be written";
    return false;
  }
  // The rows without their fourth byte, in the order the file keeps them.
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = bgra + size_t{y} * pitch;
    uint8_t* out = &rgb[size_t{y} * width * 3];
    for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // The fast setting: the pictures are flat desktops, which compress well either way.
  image.flags = PNG_IMAGE_FLAG_FAST;
  const int ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(),
                                         static_cast<png_int_32>(width * 3), nullptr);
  if (!ok && error) *error = "cannot write " + Message(image, path);
  png_image_free(&image);
  return ok != 0;
}

bool ReadPng(const std::string& path, std::vector<uint8_t>* bgra, uint32_t* width, uint32_t* height,
             std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    if (error) *error = "cannot read " + Message(image, path);
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_BGRA;
  bgra->assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, bgra->data(), 0, nullptr)) {
    if (error) *error = "cannot read " + Message(image, path);
    png_image_free(&image);
    return false;
  }
  *width = image.width;
  *height = image.height;
  return true;
}

}  // namespace vorn::sim
