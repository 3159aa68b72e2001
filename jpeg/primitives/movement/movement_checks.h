// Argument checks and row helpers shared by the builds of the data-movement primitives.
// Internal linkage: each build's file keeps its own copy, compiled with its own flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "jpeg/primitives/frame/status.h"

namespace vorn::jpeg::prim {
namespace {

inline PrimitiveStatus CheckBuffer(const void* src, const void* dst, int32_t len) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  return StatusOk;
}

inline PrimitiveStatus CheckImage(const void* src, const void* dst, int32_t width, int32_t height) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (width <= 0 || height <= 0) return StatusBadSize;
  return StatusOk;
}

template <typename Plane>
PrimitiveStatus CheckSplit(const void* src, Plane* const* dst, int32_t channels, int32_t width,
                           int32_t height) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  for (int32_t c = 0; c < channels; ++c) {
    if (dst[c] == nullptr) return StatusNullPointer;
  }
  if (width <= 0 || height <= 0) return StatusBadSize;
  return StatusOk;
}

// Row r of an image, the step in bytes (negative steps walk upwards).
template <typename T>
T* Row(T* base, int32_t step, int32_t r) {
  using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + static_cast<ptrdiff_t>(r) * step);
}

// Sample i of a row whose address comes from a caller's pointer and step, and so need not be
// aligned for T: read through a byte copy, which compiles to a plain load.
template <typename T>
T LoadSample(const T* row, ptrdiff_t i) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(row) + i * static_cast<ptrdiff_t>(sizeof(T)),
              sizeof v);
  return v;
}

// Writes sample i of such a row through a byte copy, a plain store.
template <typename T>
void StoreSample(T* row, ptrdiff_t i, T v) {
  std::memcpy(reinterpret_cast<uint8_t*>(row) + i * static_cast<ptrdiff_t>(sizeof(T)), &v,
              sizeof v);
}

// The bytes before the first 16-byte-aligned destination address.
inline size_t HeadTo16(const void* dst) { return (0 - reinterpret_cast<uintptr_t>(dst)) & 15; }

}  // namespace
}  // namespace vorn::jpeg::prim
