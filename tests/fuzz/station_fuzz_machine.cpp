/*
 * Builds one station per process and gives fuzz targets ways to send requests into it. Get speeds
 * up the clock and sets up the chip model's functions, jacks and audio streams. It then loads the
 * station driver, registers a pass-through upper driver for the child ids and attaches the
 * adapter. After that it waits for the control interface and the children, opens two handles, and
 * configures each child to collect its USB handles. Internal and Control each give a request a
 * bounded time, then cancel it and abort if it still does not end. Get must come first; Shutdown
 * tears everything down once, in reverse order.
 */
#include "tests/fuzz/station_fuzz_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/kernel/io.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/usb.h"
#include "platform/nt/clock.h"
#include "sim/chip/chip_profile.h"
#include "sim/machine/station_machine.h"
#include "sim/machine/wait.h"
#include "tests/fixtures/pass_through_driver.h"

namespace vorn::fuzz {
namespace {

// Indexed by FuzzChild: display, audio, microphone. Get matches started child nodes against these
// ids.
constexpr char16_t kChildIds[kFuzzChildren][24] = {
    u"USB\\VID_1D5C&PID_2000", u"USB\\VID_1D5C&PID_3000", u"USB\\VID_1D5C&PID_3001"};
// The station's clock runs this much faster than real time: its 2 s transfer time-outs pass
// in 20 ms.
constexpr double kSpeed = 100;
// Real time a request is given to end on its own before it is cancelled, and then to end
// once cancelled.
constexpr auto kOwnEnd = std::chrono::milliseconds(20);
// A real-time limit in seconds, passed to sim::WaitReal.
constexpr int kCancelledEndSeconds = 30;

// The message is flushed before aborting, so it still reaches stderr.
[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "station fuzz: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this routine and leaves the IRP to
// Internal, which reads its status and frees it.
NTSTATUS SignalDone(DEVICE_OBJECT*, IRP*, PVOID event) {
  KeSetEvent(static_cast<KEVENT*>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Null until Get has built the machine and again after Shutdown.
StationFuzzMachine* g_machine = nullptr;

}  // namespace

// files[0] is the plain handle and files[1] the display session. children and handles are indexed
// by FuzzChild. problems_seen marks how many kernel problems CheckKernel treats as already known.
struct StationFuzzMachine::Impl {
  std::unique_ptr<clock::ScopedSpeed> speed;
  std::unique_ptr<chip::Chip> chip;
  std::unique_ptr<sim::StationMachine> machine;
  int adapter = -1;
  DRIVER_OBJECT* upper = nullptr;
  FILE_OBJECT* files[2] = {};
  DEVICE_OBJECT* children[kFuzzChildren] = {};
  std::vector<PVOID> handles[kFuzzChildren];
  size_t problems_seen = 0;
};

namespace {

// Selects the child's configuration with every interface at its first setting, then each
// interface's other settings in turn, and keeps every handle the answers give.
void Configure(StationFuzzMachine& m, FuzzChild child) {
  std::vector<UCHAR> config(512, 0);
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), nullptr,
                               static_cast<ULONG>(config.size()), nullptr);
  // If the descriptor cannot be read, the child is left with no handles.
  if (!NT_SUCCESS(m.Internal(child, IOCTL_INTERNAL_USB_SUBMIT_URB, &urb))) return;
  auto* descriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
  // Parsing starts only if at least the descriptor header came back and the whole configuration
  // fits in the returned bytes.
  if (urb.UrbControlDescriptorRequest.TransferBufferLength < sizeof *descriptor ||
      descriptor->wTotalLength > urb.UrbControlDescriptorRequest.TransferBufferLength)
    return;
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  // Each interface number is looked up at alternate setting 0; numbers with no descriptor are
  // skipped.
  for (LONG i = 0; i < descriptor->bNumInterfaces; ++i) {
    USB_INTERFACE_DESCRIPTOR* d =
        USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, i, 0, -1, -1, -1);
    if (d) list.push_back({d, nullptr});
  }
  // USBD_CreateConfigurationRequestEx needs a list ended by an entry with a null descriptor.
  list.push_back({nullptr, nullptr});
  // The call points each list entry's Interface into the returned URB, so the handles are read
  // below before the URB is freed.
  URB* select = USBD_CreateConfigurationRequestEx(descriptor, list.data());
  if (!select) return;
  if (NT_SUCCESS(m.Internal(child, IOCTL_INTERNAL_USB_SUBMIT_URB, select))) {
    PVOID config_handle = select->UrbSelectConfiguration.ConfigurationHandle;
    m.AddHandle(child, config_handle);
    for (const USBD_INTERFACE_LIST_ENTRY& e : list) {
      if (!e.Interface) continue;
      m.AddHandle(child, e.Interface->InterfaceHandle);
      for (ULONG p = 0; p < e.Interface->NumberOfPipes; ++p)
        m.AddHandle(child, e.Interface->Pipes[p].PipeHandle);
      // The other settings of this interface, each with room for its pipes.
      for (LONG alt = 1; alt < 4; ++alt) {
        USB_INTERFACE_DESCRIPTOR* d = USBD_ParseConfigurationDescriptorEx(
            descriptor, descriptor, e.InterfaceDescriptor->bInterfaceNumber, alt, -1, -1, -1);
        if (!d) break;
        // _URB_SELECT_INTERFACE already holds one pipe entry, so only endpoints beyond the first
        // add room; three endpoints add two USBD_PIPE_INFORMATION.
        const USHORT size = static_cast<USHORT>(sizeof(_URB_SELECT_INTERFACE) +
                                                (d->bNumEndpoints > 1 ? d->bNumEndpoints - 1 : 0) *
                                                    sizeof(USBD_PIPE_INFORMATION));
        std::vector<UCHAR> block(size, 0);
        auto* si = reinterpret_cast<URB*>(block.data());
        si->UrbHeader.Length = size;
        si->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
        si->UrbSelectInterface.ConfigurationHandle = config_handle;
        auto& info = si->UrbSelectInterface.Interface;
        // The interface length counts from the Interface field to the end of the block.
        info.Length = static_cast<USHORT>(size - offsetof(_URB_SELECT_INTERFACE, Interface));
        info.InterfaceNumber = d->bInterfaceNumber;
        info.AlternateSetting = d->bAlternateSetting;
        if (NT_SUCCESS(m.Internal(child, IOCTL_INTERNAL_USB_SUBMIT_URB, si))) {
          m.AddHandle(child, info.InterfaceHandle);
          // Both limits apply, so a reply claiming more pipes than the block has room for is not
          // read past it.
          for (ULONG p = 0; p < info.NumberOfPipes && p < d->bNumEndpoints; ++p)
            m.AddHandle(child, info.Pipes[p].PipeHandle);
        }
      }
    }
  }
  ExFreePool(select);
}

}  // namespace

StationFuzzMachine& StationFuzzMachine::Get() {
  if (g_machine) return *g_machine;
  auto* p = new Impl;
  // The speed-up lasts until Shutdown deletes the Impl.
  p->speed = std::make_unique<clock::ScopedSpeed>(kSpeed);
  chip::ChipProfile profile = chip::MakeProfile({});
  p->chip = std::make_unique<chip::Chip>(profile);
  chip::Chip& c = *p->chip;
  c.UseStationBulkOut(true);
  // These ids match the first two entries of kChildIds.
  c.functions().SetFunction(0, 0x1D5C, 0x2000, u"Display");
  c.functions().SetFunction(3, 0x1D5C, 0x3000, u"Audio");
  c.functions().SetJack(0, true, true, 1);
  c.functions().SetJack(1, true, true, 1);
  c.audio().SetStream(0, chip::RenderSetup());
  c.audio().SetStream(1, chip::CaptureSetup());
  c.SetJackState(1 | 0x40);

  sim::MachineOptions options;
  options.parameters = [] {
    ULONG support = 0x109;  // display, audio and microphone children
    kernel::registry::SetValue(sim::StationParametersPath(), u"SupportPDOs", REG_DWORD, &support,
                               sizeof support);
  };
  p->machine = std::make_unique<sim::StationMachine>(std::move(options));
  // Loads the driver only if the machine does not have one already.
  if (!p->machine->driver() && !NT_SUCCESS(p->machine->Load()))
    Abort("the station driver did not load");
  p->machine->Bind(sim::kChipVendor, sim::kChipProduct);
  p->upper = kernel::LoadDriver(u"fuzzupper", fixtures::PassThroughEntry);
  // Every child id gets the pass-through driver above it, so each child's stack is built once it
  // starts.
  for (const char16_t* id : kChildIds) kernel::pnp::RegisterDriver(id, p->upper);
  p->adapter = p->machine->Attach(c);
  if (!p->machine->Pdo(p->adapter)) Abort("the adapter did not attach");
  if (!p->machine->Wait([&] { return !p->machine->InterfacePath(p->adapter).empty(); }))
    Abort("the station enabled no control interface");
  kernel::pnp::DevNode* node = p->machine->Node(p->adapter);
  // The result is not checked: only the display and audio children are required below, and the
  // microphone slot may stay null.
  p->machine->Wait([&] {
    int started = 0;
    for (kernel::pnp::DevNode* child : kernel::pnp::Children(node))
      started += kernel::pnp::Info(child).state == kernel::pnp::NodeState::kStarted;
    return started == kFuzzChildren;
  });
  sim::StationMachine::Settle();
  for (kernel::pnp::DevNode* child : kernel::pnp::Children(node)) {
    const kernel::pnp::NodeInfo info = kernel::pnp::Info(child);
    for (int i = 0; i < kFuzzChildren; ++i)
      if (info.device_id == kChildIds[i] && info.state == kernel::pnp::NodeState::kStarted)
        p->children[i] = kernel::pnp::Pdo(child);
  }
  if (!p->children[0] || !p->children[1]) Abort("the display and audio children did not start");
  const std::u16string path = p->machine->InterfacePath(p->adapter);
  // The same interface path with a \display suffix gives the display session handle.
  if (!NT_SUCCESS(kernel::io::Open(path, &p->files[0])) ||
      !NT_SUCCESS(kernel::io::Open(path + u"\\display", &p->files[1])))
    Abort("the control interface did not open");
  // The object must exist before Configure, which sends its requests through it.
  g_machine = new StationFuzzMachine(p);
  for (int i = 0; i < kFuzzChildren; ++i)
    if (p->children[i]) Configure(*g_machine, static_cast<FuzzChild>(i));
  // Any kernel problem raised while starting is a finding.
  g_machine->CheckKernel("starting the machine");
  return *g_machine;
}

std::vector<std::string> StationFuzzMachine::Shutdown() {
  if (!g_machine) return {};
  // Teardown order: close handles, detach and unplug the adapter, shut the machine down, remove
  // the upper driver.
  Impl* p = g_machine->impl_;
  for (FILE_OBJECT* f : p->files)
    if (f) kernel::io::Close(f);
  p->machine->Detach(p->adapter);
  p->chip->Unplug();
  p->machine->Shutdown();
  kernel::pnp::UnregisterDriver(p->upper);
  kernel::UnloadDriver(p->upper);
  // Leftovers and kernel problems are gathered before the machine is destroyed. They include
  // problems already seen.
  std::vector<std::string> out = p->machine->Leftovers();
  for (const std::string& problem : p->machine->KernelProblems()) out.push_back(problem);
  p->machine.reset();
  p->chip.reset();
  delete p;
  delete g_machine;
  g_machine = nullptr;
  return out;
}

FILE_OBJECT* StationFuzzMachine::Handle(bool display_session) const {
  return impl_->files[display_session ? 1 : 0];
}

DEVICE_OBJECT* StationFuzzMachine::Child(FuzzChild child) const {
  return impl_->children[static_cast<int>(child)];
}

const std::vector<PVOID>& StationFuzzMachine::Handles(FuzzChild child) const {
  return impl_->handles[static_cast<int>(child)];
}

void StationFuzzMachine::AddHandle(FuzzChild child, PVOID handle) {
  std::vector<PVOID>& v = impl_->handles[static_cast<int>(child)];
  // Null and repeated handles are dropped, so each handle is listed once, in first-seen order.
  if (handle && std::find(v.begin(), v.end(), handle) == v.end()) v.push_back(handle);
}

chip::Chip& StationFuzzMachine::Adapter() { return *impl_->chip; }

NTSTATUS StationFuzzMachine::Internal(FuzzChild child, ULONG code, PVOID argument) {
  DEVICE_OBJECT* pdo = Child(child);
  // With no device object, nothing is sent.
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  // The request is this side's own: it stays valid for a cancel until it is freed here.
  IRP* irp = IoAllocateIrp(pdo->StackSize, FALSE);
  if (!irp) Abort("no IRP");
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.Others.Argument1 = argument;
  next->Parameters.Others.Argument2 = nullptr;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  // The routine runs on success, error and cancel alike, so the event is always signalled.
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  // IoCallDriver's return is ignored; the final status is read from the IRP once the event is set.
  IoCallDriver(pdo, irp);
  auto ended = [&] { return KeReadStateEvent(&done) != 0; };
  const auto own_end = std::chrono::steady_clock::now() + kOwnEnd;
  // Polls in real time every 200 µs, up to kOwnEnd.
  while (!ended() && std::chrono::steady_clock::now() < own_end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (!ended()) {
    // The IRP belongs to this side and is still allocated, so cancelling it cannot touch freed
    // memory.
    IoCancelIrp(irp);
    if (!sim::WaitReal(ended, kCancelledEndSeconds))
      Abort("a child's request did not end once cancelled");
  }
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS StationFuzzMachine::Control(FILE_OBJECT* file, ULONG code, const void* input,
                                     ULONG input_length, void* output, ULONG output_length,
                                     ULONG_PTR* information) {
  auto request =
      kernel::io::Request::DeviceControl(file, code, input, input_length, output, output_length);
  // A 2 s wait in clock::Duration, which ScopedSpeed speeds up. Once cancelled, Duration(0) only
  // polls whether the request has ended.
  if (!request->Wait(clock::Duration(std::chrono::seconds(2)))) {
    request->Cancel();
    if (!sim::WaitReal([&] { return request->Wait(clock::Duration(0)); }, kCancelledEndSeconds))
      Abort("a control code's request did not end once cancelled");
  }
  // information is optional.
  if (information) *information = request->information();
  return request->status();
}

void StationFuzzMachine::CheckKernel(const char* what) {
  const std::vector<std::string> problems = impl_->machine->KernelProblems();
  // Only problems past problems_seen are printed; when there are none, this returns without
  // aborting.
  if (problems.size() == impl_->problems_seen) return;
  for (size_t i = impl_->problems_seen; i < problems.size(); ++i)
    std::fprintf(stderr, "station fuzz: %s: %s\n", what, problems[i].c_str());
  Abort("the kernel reported a broken rule");
}

}  // namespace vorn::fuzz
