/*
 * Loads a display plug-in with dlopen and drives it through Adapter objects, each owning a
 * simulated WDF host and the interface block passed to the plug-in's open function. The plug-in
 * calls back through plain function pointers: AcquireDisplay, ReleaseDisplay and, when a call hook
 * is set, two entries of a copied WDF table. Process-wide maps under one mutex lead each callback
 * to its Adapter by WDF device, context or driver globals. An Adapter records every display
 * acquired, and its display calls forward to that display's own function pointers. DisplayHost
 * owns the adapters and the module.
 */
#include "sim/host/display_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "platform/nt/clock.h"

namespace vorn::host {
namespace {

// AcquireDisplay and ReleaseDisplay are plain functions; the adapter behind a call is found
// by the WDF device in the display block, and a context by the adapter that handed it out.
std::mutex g_registry_lock;
// The constructor fills the device and globals maps and the destructor erases them. Contexts are
// added on acquire and removed on release.
std::map<WDFDEVICE__*, Adapter*> g_by_device;
std::map<ULONG_PTR, Adapter*> g_by_context;
std::map<PWDF_DRIVER_GLOBALS, Adapter*> g_by_globals;

ULONG_PTR AcquireDisplayThunk(DisplayInterface* display) {
  Adapter* adapter = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    // A null display or an unknown device returns 0, the same as a refused acquire.
    auto it = display ? g_by_device.find(display->WdfDevice) : g_by_device.end();
    if (it != g_by_device.end()) adapter = it->second;
  }
  if (!adapter) return 0;
  // The registry lock is released before OnAcquire takes the adapter's own lock, so the two are
  // never held together.
  ULONG_PTR context = adapter->OnAcquire(display);
  // A refused acquire (context 0) is never registered.
  if (context) {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    g_by_context[context] = adapter;
  }
  return context;
}

void ReleaseDisplayThunk(ULONG_PTR context) {
  Adapter* adapter = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_registry_lock);
    auto it = g_by_context.find(context);
    if (it != g_by_context.end()) {
      adapter = it->second;
      // The mapping is erased first, so releasing the same context again does nothing.
      g_by_context.erase(it);
    }
  }
  if (adapter) adapter->OnRelease(context);
}

// The entries of a hooked table: find the adapter by the driver globals the plug-in passes,
// run its hook, then serve the call as the host's own table does.
Adapter* AdapterOfGlobals(PWDF_DRIVER_GLOBALS globals) {
  std::lock_guard<std::mutex> guard(g_registry_lock);
  auto it = g_by_globals.find(globals);
  return it == g_by_globals.end() ? nullptr : it->second;
}

// The host's own entries (the same in every adapter's table).
std::atomic<PFN_WDFWAITLOCKACQUIRE> g_wait_lock_acquire{nullptr};
std::atomic<PFN_WDFUSBTARGETDEVICESENDCONTROLTRANSFERSYNCHRONOUSLY> g_control_transfer{nullptr};

// The hook runs before the host's real entry. A call with unknown globals is still forwarded.
NTSTATUS HookedWaitLockAcquire(PWDF_DRIVER_GLOBALS globals, WDFWAITLOCK lock, LONGLONG* timeout) {
  if (Adapter* adapter = AdapterOfGlobals(globals)) adapter->OnCall(WdfWaitLockAcquireTableIndex);
  return g_wait_lock_acquire.load()(globals, lock, timeout);
}

NTSTATUS HookedControlTransfer(PWDF_DRIVER_GLOBALS globals, WDFUSBDEVICE usb_device,
                               WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                               PWDF_USB_CONTROL_SETUP_PACKET setup, PWDF_MEMORY_DESCRIPTOR memory,
                               ULONG* transferred) {
  if (Adapter* adapter = AdapterOfGlobals(globals))
    adapter->OnCall(WdfUsbTargetDeviceSendControlTransferSynchronouslyTableIndex);
  return g_control_transfer.load()(globals, usb_device, request, options, setup, memory,
                                   transferred);
}

// Contexts are unique in the process, so a context of one adapter never names another's.
ULONG_PTR NextContext() {
  // Contexts start at 0x100 and step by 0x10 (0x100, 0x110, ...), so they are never 0, the value
  // meaning refused.
  static std::atomic<ULONG_PTR> next{0x100};
  return next.fetch_add(0x10);
}

}  // namespace

Adapter::Adapter(PFN_OPEN_SORVIK_DEVICE open, usb::UsbDevice* device, InterfaceVersion version)
    : open_(open),
      wdf_(std::make_unique<umdf::Host>(device)),
      block_(std::make_unique<SorvikDeviceInterface>()),
      version_(version) {
  std::lock_guard<std::mutex> guard(g_registry_lock);
  // Callbacks that carry this adapter's device or globals find this adapter from here on.
  g_by_device[wdf_->WdfDevice()] = this;
  g_by_globals[wdf_->WdfDriverGlobals()] = this;
}

Adapter::~Adapter() {
  // Close runs while the adapter is still registered, so releases during it still reach OnRelease.
  if (handle_) Close();
  std::lock_guard<std::mutex> guard(g_registry_lock);
  g_by_device.erase(wdf_->WdfDevice());
  g_by_globals.erase(wdf_->WdfDriverGlobals());
  // Contexts still held are dropped, so a later release naming them is ignored.
  for (auto it = g_by_context.begin(); it != g_by_context.end();)
    it = it->second == this ? g_by_context.erase(it) : std::next(it);
}

bool Adapter::Open() {
  // Calling Open again on an open adapter does not reopen it.
  if (handle_) return true;
  *block_ = SorvikDeviceInterface{};
  block_->VersionMajor = version_.major;
  block_->VersionMinor = version_.minor;
  block_->WdfDevice = wdf_->WdfDevice();
  block_->AcquireDisplay = &AcquireDisplayThunk;
  block_->ReleaseDisplay = &ReleaseDisplayThunk;
  block_->WdfFunctions = wdf_->WdfFunctions();
  block_->WdfDriverGlobals = wdf_->WdfDriverGlobals();
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A hook takes effect only if it is set before Open. With a hook, the plug-in gets a copy of
    // the host's table in which two entries point at the hooked functions above, which save the
    // real ones first.
    if (call_hook_) {
      const WDFFUNC* table = wdf_->WdfFunctions();
      std::copy(table, table + hooked_table_.size(), hooked_table_.begin());
      g_wait_lock_acquire = WdfSlot<WdfWaitLockAcquireTableIndex>(table);
      g_control_transfer =
          WdfSlot<WdfUsbTargetDeviceSendControlTransferSynchronouslyTableIndex>(table);
      hooked_table_[WdfWaitLockAcquireTableIndex] =
          reinterpret_cast<WDFFUNC>(&HookedWaitLockAcquire);
      hooked_table_[WdfUsbTargetDeviceSendControlTransferSynchronouslyTableIndex] =
          reinterpret_cast<WDFFUNC>(&HookedControlTransfer);
      block_->WdfFunctions = hooked_table_.data();
    }
  }
  // Start, PowerEvent and Close later read their function pointers from this block, so it must
  // outlive the handle.
  handle_ = open_(block_.get());
  return handle_ != nullptr;
}

// Nothing is kept from this call, so Close does not cover its result.
SorvikDevice* Adapter::OpenWithoutBlock() { return open_(nullptr); }

SorvikDevice* Adapter::OpenWithBlock(bool with_table, bool with_globals) {
  SorvikDeviceInterface block{};
  block.VersionMajor = version_.major;
  block.VersionMinor = version_.minor;
  block.WdfDevice = wdf_->WdfDevice();
  block.AcquireDisplay = &AcquireDisplayThunk;
  block.ReleaseDisplay = &ReleaseDisplayThunk;
  block.WdfFunctions = with_table ? wdf_->WdfFunctions() : nullptr;
  block.WdfDriverGlobals = with_globals ? wdf_->WdfDriverGlobals() : nullptr;
  SorvikDevice* device = open_(&block);
  if (device) {
    // Not expected; keep it so the adapter is closed properly.
    *block_ = block;
    handle_ = device;
  }
  return device;
}

NTSTATUS Adapter::Start() {
  // The call fails if the adapter is not open or the plug-in left the entry null.
  if (!handle_ || !block_->Start) return STATUS_INVALID_DEVICE_STATE;
  return block_->Start(handle_);
}

NTSTATUS Adapter::PowerEvent(ULONG type) {
  if (!handle_ || !block_->PowerEvent) return STATUS_INVALID_DEVICE_STATE;
  return block_->PowerEvent(handle_, type);
}

NTSTATUS Adapter::Close() {
  if (!handle_ || !block_->Close) return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS status = block_->Close(handle_);
  // The handle is cleared even when Close fails, so a second Close returns
  // STATUS_INVALID_DEVICE_STATE.
  handle_ = nullptr;
  return status;
}

void Adapter::SetRefuseDisplays(bool refuse) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_ = refuse;
}

void Adapter::SetTargetId(ULONG id) {
  std::lock_guard<std::mutex> guard(lock_);
  target_id_ = id;
}

std::vector<DisplayRecord> Adapter::Displays() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy, taken under the lock.
  return displays_;
}

size_t Adapter::HeldDisplays() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const DisplayRecord& d : displays_)
    if (d.context && !d.released) ++n;
  return n;
}

ULONG_PTR Adapter::OnAcquire(DisplayInterface* display) {
  std::lock_guard<std::mutex> guard(lock_);
  DisplayRecord record;
  record.live = display;
  // Refused acquires are recorded too, with context 0.
  record.context = refuse_ ? 0 : NextContext();
  record.acquired_ns = clock::NowNs();
  // The ID is written into the plug-in's block before the snapshot, so the record holds it. Each
  // acquire gets the next ID.
  display->TargetID = target_id_++;
  std::memcpy(&record.block, display, sizeof(DisplayInterface));
  // The EDID is copied only when both its pointer and size are non-zero.
  if (display->EdidBuffer && display->EdidSize) {
    const uint8_t* edid = display->EdidBuffer;
    record.edid.assign(edid, edid + display->EdidSize);
  }
  displays_.push_back(record);
  return record.context;
}

DisplayInterface* Adapter::HeldDisplay(size_t n) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const DisplayRecord& d : displays_)
    if (d.context && !d.released && n-- == 0) return const_cast<DisplayInterface*>(d.live);
  return nullptr;
}

NTSTATUS Adapter::GetModes(DisplayInterface* display, std::vector<TargetMode>* modes) {
  if (!display || !display->GetModes) return STATUS_INVALID_PARAMETER;
  TargetMode* array = nullptr;
  ULONG count = 0;
  NTSTATUS status = display->GetModes(display->Context, &array, &count);
  // The plug-in's array is copied. A null array gives an empty list, and the status is returned
  // either way.
  if (modes) modes->assign(array, array ? array + count : array);
  return status;
}

NTSTATUS Adapter::SetMode(DisplayInterface* display, ULONG width, ULONG height, ULONG refresh,
                          ULONG bits_per_pixel) {
  if (!display || !display->SetMode) return STATUS_INVALID_PARAMETER;
  const HostMode mode{width, height, refresh, bits_per_pixel};
  return display->SetMode(display->Context, &mode);
}

NTSTATUS Adapter::Present(DisplayInterface* display, const void* surface, ULONG pitch,
                          const std::vector<HostRect>& rects) {
  if (!display || !display->Present) return STATUS_INVALID_PARAMETER;
  // An empty list passes a count of 0 with a null pointer.
  const HostUpdate update{surface, pitch, static_cast<ULONG>(rects.size()),
                          rects.empty() ? nullptr : rects.data()};
  return display->Present(display->Context, &update);
}

NTSTATUS Adapter::UpdateCursor(DisplayInterface* display, const HostCursor& cursor) {
  if (!display || !display->UpdateCursor) return STATUS_INVALID_PARAMETER;
  return display->UpdateCursor(display->Context, &cursor);
}

NTSTATUS Adapter::SetGamma(DisplayInterface* display, const void* ramp) {
  if (!display) return STATUS_INVALID_PARAMETER;
  // Unlike the other calls, a missing entry is reported separately from a null display.
  if (!display->SetGamma) return STATUS_NOT_SUPPORTED;
  return display->SetGamma(display->Context, ramp);
}

void Adapter::SetCallHook(CallHook hook) {
  std::lock_guard<std::mutex> guard(lock_);
  call_hook_ = std::move(hook);
}

void Adapter::OnCall(WDFFUNCENUM index) {
  CallHook hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The hook is called outside the lock, so it may call SetCallHook on this non-recursive mutex
    // without blocking.
    hook = call_hook_;
  }
  if (hook) hook(index);
}

void Adapter::OnRelease(ULONG_PTR context) {
  std::lock_guard<std::mutex> guard(lock_);
  for (DisplayRecord& d : displays_)
    if (d.context == context && !d.released) {
      d.released = true;
      d.released_ns = clock::NowNs();
      return;
    }
}

std::unique_ptr<DisplayHost> DisplayHost::Load(const std::string& path, std::string* error) {
  // RTLD_NOW resolves all of the module's symbols at load, so missing ones fail here.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    if (error) *error = dlerror();
    return nullptr;
  }
  auto open = reinterpret_cast<PFN_OPEN_SORVIK_DEVICE>(dlsym(module, kOpenSorvikDeviceName));
  if (!open) {
    if (error) *error = std::string("no ") + kOpenSorvikDeviceName + " in " + path;
    // The module is closed if the entry point is missing, so a failed Load leaves nothing loaded.
    dlclose(module);
    return nullptr;
  }
  return std::unique_ptr<DisplayHost>(new DisplayHost(module, open));
}

// Without a module, the destructor closes nothing.
DisplayHost::DisplayHost(PFN_OPEN_SORVIK_DEVICE open) : open_(open) {}
DisplayHost::DisplayHost(void* module, PFN_OPEN_SORVIK_DEVICE open)
    : module_(module), open_(open) {}

DisplayHost::~DisplayHost() {
  // Adapters go first, so their Close runs while the plug-in's code is still loaded.
  adapters_.clear();
  if (module_) dlclose(module_);
}

Adapter& DisplayHost::AddAdapter(usb::UsbDevice* device, InterfaceVersion version) {
  // Adapters are held by unique_ptr, so the returned reference stays valid as more are added.
  adapters_.push_back(std::make_unique<Adapter>(open_, device, version));
  return *adapters_.back();
}

void DisplayHost::RemoveAdapter(Adapter& adapter) {
  // An adapter not in the list is ignored; a found one is destroyed, closing it.
  for (auto it = adapters_.begin(); it != adapters_.end(); ++it)
    if (it->get() == &adapter) {
      adapters_.erase(it);
      return;
    }
}

Adapter* DisplayHost::OpenAdapter(usb::UsbDevice* device, InterfaceVersion version) {
  Adapter& adapter = AddAdapter(device, version);
  // An adapter that fails to open stays in the list; only the pointer returned is null.
  return adapter.Open() ? &adapter : nullptr;
}

}  // namespace vorn::host
