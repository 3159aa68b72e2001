// The kernel side of the panel road (vorn-sim --panel): the station machine with the station
// driver bound to one simulated panel adapter (a chip model on a USB bus). Kept apart from the
// user-mode services' headers, which do not mix with the kernel's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/chip/chip.h"

namespace vorn::sim {

inline constexpr uint16_t kPanelVendor = 0x3A7C;
inline constexpr uint16_t kPanelProduct = 0x0A5E;

class PanelStation {
 public:
  PanelStation();
  // Stop.
  ~PanelStation();
  PanelStation(const PanelStation&) = delete;
  PanelStation& operator=(const PanelStation&) = delete;

  // Loads the driver and attaches the adapter; true once its station has enabled its
  // control interface (bounded by 30 s of real time). |error| says what went wrong.
  bool Start(std::string* error);
  chip::Chip& Adapter();
  // Detaches the adapter and unloads the driver; what the station left behind (pool blocks,
  // IRPs in a driver), empty when nothing. Once; later calls return the same.
  std::vector<std::string> Stop();
  // What went wrong on the way: kernel violations, chip protocol violations.
  std::vector<std::string> Problems() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::sim
