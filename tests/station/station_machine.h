// A machine with the station driver bound to adapters on a USB bus (the station machine's):
// the driver is loaded, registered for the chip's hardware id, and each adapter is attached
// and started by the PnP manager. Per-station registry values and the station's extension are at
// hand; the test ends with every device removed, every pool tag of the station back at zero and no
// IRP left in a driver.
#pragma once

#include <memory>

#include "platform/kernel/wdm.h"
#include "platform/usb/bus/usb_bus.h"
#include "sim/chip/chip.h"
#include "sim/machine/wait.h"
#include "station/device/station_start.h"
#include "station/driver/registry.h"
#include "tests/station/station_fixture.h"

namespace vorn::station::testing {

inline constexpr char16_t kChipHardwareId[] = u"USB\\VID_3A5C&PID_0101";

inline const ULONG kStationTags[] = {
    kTagConfiguration, kTagInterfaceInfo, kTagSelect,      kTagRelations,   kTagString,
    kTagStringUrb,     kTagDriverKey,     kTagNaming,      PoolTag("epc_"), PoolTag("ctrl"),
    PoolTag("epii"),   PoolTag("epbi"),   PoolTag("epbo"), kTagProperty,
};

class StationMachineTest : public StationTest {
 protected:
  void TearDown() override {
    // The bus goes first: the station's pool tags are back at zero before the driver unloads.
    machine_.RemoveBus();
    EXPECT_EQ(kernel::irp::CheckNoneInDriver(), 0u);
    for (ULONG tag : kStationTags)
      EXPECT_EQ(kernel::pool::Outstanding(tag).blocks, 0) << kernel::pool::TagName(tag);
    StationTest::TearDown();
  }

  // Loads the driver (after the test set its Parameters) and binds it to the chip's id.
  void Boot() {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    machine_.Bind(kChipHardwareId);
  }

  // Attaches |device| and waits until the PnP manager has started it.
  kernel::pnp::DevNode* Attach(usb::UsbDevice& device, WString instance = u"") {
    DEVICE_OBJECT* pdo = machine_.Pdo(machine_.Attach(device, std::move(instance)));
    EXPECT_NE(pdo, nullptr);
    return pdo ? kernel::pnp::FindNode(pdo) : nullptr;
  }

  static StationExtension* Ext(kernel::pnp::DevNode* node) {
    DEVICE_OBJECT* top = kernel::pnp::Top(node);
    return IsStationDevice(top) ? Station(top) : nullptr;
  }

  static WString StationKey(ULONG index) {
    char16_t key[kStationKeyChars];
    FormatStationKey(index, key);
    return ServicePath() + u"\\" + key;
  }
  static ULONG StationDword(ULONG index, WStringView name) {
    ULONG v = 0xDEADBEEF;
    kernel::registry::GetDword(StationKey(index), name, &v);
    return v;
  }
  static ULONG ErrorCode() {
    ULONG v = 0xDEADBEEF;
    kernel::registry::GetDword(ParametersPath(), u"ErrorCode", &v);
    return v;
  }
  // The values written to one per-station DWORD, oldest first.
  static std::vector<ULONG> Steps(ULONG index, WStringView name) {
    std::vector<ULONG> out;
    WString key = StationKey(index);
    for (const auto& w : kernel::registry::History())
      if (w.kind == kernel::registry::Write::kSetValue && EqualNoCase(w.key, key) &&
          EqualNoCase(w.name, name) && w.value.data.size() == 4) {
        ULONG v;
        std::memcpy(&v, w.value.data.data(), 4);
        out.push_back(v);
      }
    return out;
  }

  // Waits for |done|, up to 30 s of real time (the worker runs on its own thread).
  template <class F>
  static bool WaitFor(F done) {
    return sim::WaitReal(done, 30);
  }

  // Fast enough that the worker's 1.5 s loop and the 2 s transfer time-outs pass quickly, slow
  // enough that a 2 s time-out (20 ms of real time) never fires on a busy machine while the
  // bus is still delivering.
  clock::ScopedSpeed speed_{100};
  // The machine's bus, made by Attach; a test may take it away (reset) or make its own.
  std::unique_ptr<usb::UsbBus>& bus_ = machine_.bus_slot();
};

}  // namespace vorn::station::testing
