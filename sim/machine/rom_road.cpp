/*
 * Puts the ROM image in a per-process temporary directory that becomes the kernel's file root, and
 * points the station's firmware ImagePath registry value at it. It then loads the driver, attaches
 * a chip and follows the update through the registry's write history. The update is followed until
 * the chip is reset, an error is written or 60 s pass. The chip's ROM contents are then compared
 * with the image, and the leftovers are gathered before the directory is removed.
 */
#include "sim/machine/rom_road.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/kernel/files.h"
#include "platform/kernel/registry.h"
#include "sim/chip/chip.h"
#include "sim/machine/station_machine.h"

namespace vorn::sim {
namespace {

namespace fs = std::filesystem;
namespace reg = kernel::registry;

constexpr int kWaitSeconds = 60;
constexpr uint32_t kStepSendingBlock = 15;
constexpr uint32_t kStepChipReset = 23;

// Reads four bytes at |at| as little-endian: 01 02 00 00 gives 0x201 (513). Callers check the
// value size first so that at + 3 stays in range.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Follows the station's ROM values in the registry's history until the chip was reset or the
// update failed, at most kWaitSeconds of real time.
void Follow(const RomRoadSettings& o) {
  const WString station = StationParametersPath() + u"\\0080";
  // History() returns every write so far. Keeping |seen| across polls means each write is handled
  // exactly once.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  bool done = false;
  bool writing = false;  // RomResult is written once at arming, before any block
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::vector<reg::Write> history = reg::History();
    for (; seen < history.size(); ++seen) {
      const reg::Write& w = history[seen];
      if (w.kind != reg::Write::kSetValue || !EqualNoCase(w.key, station)) continue;
      const std::vector<uint8_t>& v = w.value.data;
      if (w.name == u"RomState" && v.size() == 4) {
        const uint32_t step = Le32(v, 0);
        if (o.step) o.step(step);
        // The rest of the current batch is still handled after the reset step, so steps and
        // results written in the same poll are reported too.
        done = done || step == kStepChipReset;
        writing = writing || step == kStepSendingBlock;
      } else if (w.name == u"RomError" && v.size() == 4 && Le32(v, 0) != 0) {
        if (o.failed) o.failed(Le32(v, 0));
        done = true;
      } else if (w.name == u"RomResult" && v.size() == 16 && writing) {
        // |burnt| gets the 32-bit value in bytes 12–15 and the first byte, but only for RomResult
        // writes seen after the sending-block step.
        if (o.burnt) o.burnt(Le32(v, 12), v[0]);
      }
    }
    // Polls every 5 ms. Once done, the loop ends without a further sleep.
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

RomRoadResult RunRomStation(const RomRoadSettings& o) {
  RomRoadResult r;
  // The process id in the name keeps simultaneous runs from sharing a directory.
  const fs::path root = fs::temp_directory_path() / ("vorn-sim-rom-" + std::to_string(getpid()));
  fs::create_directories(root / "C" / "fw");
  {
    std::ofstream file(root / "C" / "fw" / "image.bin", std::ios::binary);
    file.write(reinterpret_cast<const char*>(o.image.data()),
               static_cast<std::streamsize>(o.image.size()));
  }
  // The layout root/C/fw/image.bin matches the ImagePath C:\fw\image.bin set below.
  kernel::files::SetRoot(root.string());

  MachineOptions options;
  options.wait_seconds = kWaitSeconds;
  options.parameters = [&o] {
    const WString parameters = StationParametersPath();
    reg::SetDword(parameters, u"RomMaxBlockSize", o.block_bytes);
    reg::SetDword(parameters, u"RomXferTimeout", 0);
    reg::SetDword(parameters, u"RomBurnTimeout", 240000);
    reg::SetString(parameters + u"\\Firmware\\VS3000", u"ImagePath", u"C:\\fw\\image.bin");
  };
  {
    StationMachine machine(std::move(options));
    chip::ChipProfile profile = chip::MakeProfile({});
    profile.device_values[chip::kDeviceValueImageCode] = kRomChipImageCode;
    profile.device_values[chip::kDeviceValueCmdVersion] = 8;
    profile.station.rom_size_mib = kRomRoadMiB;
    chip::Chip chip(std::move(profile));
    chip.UseStationBulkOut(true);
    chip.functions().SetFunction(0, 0x3A5C, 0x2000, u"Display");
    chip.rom().SetProgressReports(o.progress_reports);

    std::string capture_error;
    // An empty capture path counts as capturing. When the file cannot be opened, the driver is
    // never loaded and the status stays unused.
    const bool capturing = o.capture.empty() || chip.capture().Open(o.capture, &capture_error);
    const NTSTATUS status = capturing ? machine.Load() : STATUS_SUCCESS;
    if (!capturing) {
      r.error = "cannot capture: " + capture_error;
    } else if (!machine.driver()) {
      char text[64];
      std::snprintf(text, sizeof text, "the station driver did not load (0x%08X)",
                    static_cast<unsigned>(status));
      r.error = text;
    } else {
      r.loaded = true;
      machine.Bind(chip.profile().vendor_id, chip.profile().product_id);
      const int adapter = machine.Attach(chip);
      // Follow can also end on its deadline, so |verified| is computed even when the update never
      // finished.
      Follow(o);
      r.verified = chip.rom().Contents(chip::kRomTargetImage) == o.image;
      r.blocks = chip.rom().Blocks().size();
      r.resets = chip.rom().Resets();
      machine.Detach(adapter);
      machine.Shutdown();
      r.leftovers = machine.Leftovers();
      r.problems = machine.KernelProblems();
    }
    // The capture is closed on every path, including the ones where the driver did not load.
    if (chip.capture().IsOpen()) {
      r.capture_complete = chip.capture().Close();
      r.capture_records = chip.capture().Records();
    }
  }
  fs::remove_all(root);
  return r;
}

}  // namespace vorn::sim
