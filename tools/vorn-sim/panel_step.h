// vorn-sim panel: an application on the panel library. The station driver is loaded and
// bound to a simulated panel adapter; the application starts the library, takes the handle
// it opened, sets a brightness, a rotation and the night light through the library's exports,
// and vorn-sim reports each result, what the chip received and what the station left behind
// (sim/machine/panel_station.h is its kernel side).
#pragma once

#include <cstdint>
#include <string>

namespace vorn::sim {

struct PanelStepOptions {
  uint32_t brightness = 70;  // 0-100
  uint32_t rotation = 2;     // the library's rotation state, 1-4
  uint32_t night_level = 8;  // the night light's level, on view 0
  std::string capture;       // the chip's traffic goes to this file when set
  bool quiet = false;
};

// 0 when every operation succeeded and the chip holds what was set, 1 otherwise.
int RunPanelStep(const PanelStepOptions& options);

}  // namespace vorn::sim
