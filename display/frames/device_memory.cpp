/*
 * Divides the device's frame memory into a view area at the bottom and a payload ring near the
 * top, then gives each view a region of three frame slots. LayoutDeviceMemory or
 * LayoutDeviceMemoryIp zero the layout, place ring and view area and create the
 * acknowledgement-ring lock; LayoutViews then splits that view area by the views' modes.
 * PickFreeSlot and MarkSlotBusy rotate frames through a region's slots, and AllocRingSpace with
 * RecordInFlight hand out ring space after the latest payload, refusing any that overlaps a
 * payload still recorded as in flight.
 */
#include "display/frames/device_memory.h"

#include <atomic>
#include <cstring>

#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/device/vendor_requests.h"
#include "display/frames/frame_ack.h"
#include "display/frames/frame_packet.h"
#include "display/modes/modes.h"
#include "display/views/host_display.h"

namespace vorn::display {
namespace {

// Byte sizes: the ring ends 2048 bytes below the top of memory, and 1 KiB gaps separate the view
// area from the ring and the halved regions from each other.
constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kRingSize = 10 * kMiB;
constexpr uint32_t kWideRingSize = 8 * kMiB;
constexpr uint32_t kIpRingStart = 48 * kMiB;
constexpr uint32_t kRingTopGap = 2048;
constexpr uint32_t kViewGap = 1024;
// The FormatMode for which LayoutDeviceMemory leaves no ring and LayoutWideViews keeps the ring
// unchanged.
constexpr uint8_t kFormatRgb24 = 2;
constexpr uint32_t kSlots = 3;

// Only the start goes through Align32; the end and both unaligned bounds stay as given.
void SetRegion(MemRegion* region, uint32_t start, uint32_t end) {
  region->UnalignedStart = start;
  region->UnalignedEnd = end;
  region->Start = Align32(start);
  region->End = end;
}

NTSTATUS CreateAckLock(SorvikDevice* device) {
  const NTSTATUS status = CreateWaitLock(device, &device->AckRing.Lock);
  if (!NT_SUCCESS(status)) {
    TracePoint(kTraceHost, kTraceError, kTraceUnitBringUp, kMsgCreateFailed,
               {kCreateAckLock, static_cast<uint32_t>(status)});
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Splits at half of ViewEnd, which is half the area only because both layouts start it at 0. With
// 64 MiB outside RGB mode, ViewEnd is 54 MiB - 1024, so region 0 ends at 27 MiB - 1536 and region
// 1 starts at 27 MiB - 512.
void HalveViewArea(DeviceMemory* memory) {
  SetRegion(&memory->Regions[0], memory->ViewStart, memory->ViewEnd / 2 - kViewGap);
  SetRegion(&memory->Regions[1], memory->ViewEnd / 2, memory->ViewEnd);
  InitRegion(&memory->Regions[0]);
  InitRegion(&memory->Regions[1]);
}

// Zeroes the caller's address and passes the given status through, so each failure of
// AllocRingSpace is a single return.
NTSTATUS RingFailure(const DeviceMemory* memory, uint32_t length, uint32_t* address,
                     NTSTATUS status) {
  TracePoint(kTraceUsb, kTraceWarning, kTraceUnitTransfers, kMsgRingSpace,
             {length, memory->NextAlloc, memory->LastAllocStart, static_cast<uint32_t>(status)});
  *address = 0;
  return status;
}

}  // namespace

NTSTATUS LayoutDeviceMemory(SorvikDevice* device) {
  DeviceMemory& m = device->Memory;
  std::memset(&m, 0, sizeof m);
  std::memset(&device->AckRing, 0, sizeof device->AckRing);
  m.Owner = device;

  uint8_t mib = 0;
  NTSTATUS status = QueryMemorySize(device, &mib);
  if (!NT_SUCCESS(status) || mib < kMinFrameMemoryMiB) {
    TracePoint(kTraceHost, kTraceError, kTraceUnitBringUp, kMsgMemoryFailed,
               {mib, static_cast<uint32_t>(status)});
    return STATUS_UNSUCCESSFUL;
  }
  const uint32_t size = uint32_t{mib} << 20;
  device->FrameMemorySize = size;
  // Outside RGB mode the 10 MiB ring sits under the top gap: at 64 MiB it spans 54 MiB to 64 MiB -
  // 2048. In RGB mode the ring is empty at the top of memory.
  if (device->FormatMode == kFormatRgb24) {
    m.RingStart = m.RingEnd = size;
  } else {
    m.RingStart = size - kRingSize;
    m.RingEnd = size - kRingTopGap;
  }
  m.NextAlloc = m.RingStart;
  // LastAllocStart at RingEnd stands for no payload yet; a wrap that reached past it already fails
  // the RingEnd check first.
  m.LastAllocStart = m.RingEnd;
  m.ViewStart = 0;
  m.ViewEnd = m.RingStart - kViewGap;
  TracePoint(kTraceBringUp, kTraceInfo, kTraceUnitBringUp, kMsgMemory,
             {size, m.ViewEnd, m.RingStart, m.RingEnd});

  return CreateAckLock(device);
}

NTSTATUS LayoutDeviceMemoryIp(SorvikDevice* device) {
  DeviceMemory& m = device->Memory;
  std::memset(&m, 0, sizeof m);
  std::memset(&device->AckRing, 0, sizeof device->AckRing);
  m.Owner = device;
  device->FrameMemorySize = kIpFrameMemorySize;
  m.RingStart = kIpRingStart;
  m.RingEnd = kIpFrameMemorySize - kRingTopGap;
  m.NextAlloc = m.RingStart;
  m.LastAllocStart = m.RingEnd;
  m.ViewStart = 0;
  m.ViewEnd = kIpRingStart - kViewGap;
  // Region 1 gets no room: all three of its slots sit at 0 with zero capacity.
  SetRegion(&m.Regions[0], m.ViewStart, m.ViewEnd);
  SetRegion(&m.Regions[1], 0, 0);
  InitRegion(&m.Regions[0]);
  InitRegion(&m.Regions[1]);
  return CreateAckLock(device);
}

// An inverted region is collapsed to empty. Each slot starts a third of the length after the
// previous one, through Align32, and SlotCapacity measures it up to the next start, so the last
// slot absorbs the rounding.
void InitRegion(MemRegion* region) {
  if (region->End < region->Start) region->End = region->Start;
  const uint32_t third = (region->End - region->Start) / 3;
  region->Slots[0] = {region->Start, 0, 0};
  region->Slots[1] = {Align32(region->Start + third), 0, 0};
  region->Slots[2] = {Align32(region->Slots[1].Address + third), 0, 0};
  region->LastSlot = 0;
}

NTSTATUS LayoutViews(SorvikDevice* device, DeviceMemory* memory) {
  ViewContext* views = device->Views;
  NTSTATUS status = STATUS_SUCCESS;
  // Both views' modes are rebuilt first because their ModeMaxWidth chooses between halving and the
  // wide layout; host displays are acquired only after the regions are set.
  if (views[0].Present && views[1].Present) {
    for (ViewContext& v : device->Views) {
      status = RebuildModes(&v);
      if (!NT_SUCCESS(status)) return status;
    }
    if (views[0].Modes.ModeMaxWidth < kWideViewWidth &&
        views[1].Modes.ModeMaxWidth < kWideViewWidth) {
      HalveViewArea(memory);
      for (ViewContext& v : device->Views) QueryMonitorStatus(device, v.Index, &v.Connected);
    } else {
      LayoutWideViews(device, memory);
    }
    for (ViewContext& v : device->Views) {
      status = AcquireHostDisplay(&v);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  if (!views[0].Present && !views[1].Present) return STATUS_UNSUCCESSFUL;
  // With one view present, both regions cover the whole view area, so that view gets all of it
  // whichever index it has.
  for (MemRegion& r : memory->Regions) {
    SetRegion(&r, memory->ViewStart, memory->ViewEnd);
    InitRegion(&r);
  }
  for (ViewContext& v : device->Views) {
    if (!v.Present) continue;
    QueryMonitorStatus(device, v.Index, &v.Connected);
    status = RebuildModes(&v);
    if (!NT_SUCCESS(status)) return status;
    status = AcquireHostDisplay(&v);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS LayoutWideViews(SorvikDevice* device, DeviceMemory* memory) {
  // Shrinking the ring to 8 MiB raises the view area's end by 2 MiB, and allocation restarts at
  // the ring start with no latest payload.
  if (device->FormatMode != kFormatRgb24) {
    memory->RingStart = device->FrameMemorySize - kWideRingSize;
    memory->RingEnd = device->FrameMemorySize - kRingTopGap;
    memory->ViewEnd = memory->RingStart - kViewGap;
    memory->NextAlloc = memory->RingStart;
    memory->LastAllocStart = memory->RingEnd;
  }
  // The fixed split needs the view area to reach past region 1's start; on less memory it
  // would put region 1 upside down and region 0 over the ring.
  if (kWideRegion0End > memory->ViewEnd || kWideRegion1Start >= memory->ViewEnd) {
    HalveViewArea(memory);
    return STATUS_SUCCESS;
  }
  SetRegion(&memory->Regions[0], memory->ViewStart, kWideRegion0End);
  SetRegion(&memory->Regions[1], kWideRegion1Start, memory->ViewEnd);
  InitRegion(&memory->Regions[0]);
  InitRegion(&memory->Regions[1]);
  return STATUS_SUCCESS;
}

// Bytes from the slot's address to the next slot's, or to End for the last slot; 0 for an index
// out of range or an inverted span.
uint32_t SlotCapacity(const MemRegion* region, uint32_t slot) {
  if (slot >= kSlots) return 0;
  const uint32_t start = region->Slots[slot].Address;
  const uint32_t end = slot + 1 < kSlots ? region->Slots[slot + 1].Address : region->End;
  return end > start ? end - start : 0;
}

// Round-robin from LastSlot, the slot last marked busy: with LastSlot 1 the order is 1, 2, 0.
// Fails only when all three are busy.
NTSTATUS PickFreeSlot(DeviceMemory* memory, uint32_t view, uint32_t* address, uint32_t* slot) {
  if (view >= kViewCountMax) return STATUS_INVALID_PARAMETER;
  const MemRegion& r = memory->Regions[view];
  for (uint32_t i = 0; i < kSlots; ++i) {
    const uint32_t s = (r.LastSlot + i) % kSlots;
    if (!r.Slots[s].Busy) {
      *address = r.Slots[s].Address;
      *slot = s;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// Frees the first slot already busy under the same tag, so repeated calls with one tag move a
// single mark between slots; the given slot is marked even when it was the one just freed.
void MarkSlotBusy(DeviceMemory* memory, uint32_t view, uint32_t slot, uint8_t tag) {
  if (view >= kViewCountMax || slot >= kSlots) return;
  MemRegion& r = memory->Regions[view];
  for (FrameSlot& s : r.Slots) {
    if (s.Busy && s.Tag == tag) {
      s.Busy = 0;
      break;
    }
  }
  r.Slots[slot].Busy = 1;
  r.Slots[slot].Tag = tag;
  r.LastSlot = static_cast<uint8_t>(slot);
}

// NextAlloc is taken when the payload fits below RingEnd, else RingStart; nothing moves here,
// since NextAlloc only advances in RecordInFlight.
NTSTATUS AllocRingSpace(DeviceMemory* memory, uint32_t length, uint32_t* address) {
  if (length == 0) return RingFailure(memory, length, address, STATUS_INVALID_PARAMETER);
  SorvikDevice* device = memory->Owner;
  uint32_t candidate = memory->NextAlloc;
  if (uint64_t{memory->NextAlloc} + length > memory->RingEnd) {
    const uint64_t end = uint64_t{memory->RingStart} + length;
    if (end > memory->RingEnd) return RingFailure(memory, length, address, STATUS_UNSUCCESSFUL);
    // Reaching past the start of the latest payload is safe once the device has acknowledged
    // it and everything else there; where payloads are tracked the acknowledgement ring tells.
    // Otherwise a payload larger than the room on either side of the latest one would fail
    // again with every refresh of the same picture.
    if (end > memory->LastAllocStart) {
      bool blocked = device->IpMode || device->NoAckTracking;
      if (!blocked) {
        LockUntimed(device, device->AckRing.Lock);
        blocked = OverlapsInFlight(&device->AckRing, memory->RingStart, length);
        Unlock(device, device->AckRing.Lock);
      }
      if (blocked) return RingFailure(memory, length, address, STATUS_UNSUCCESSFUL);
    }
    candidate = memory->RingStart;
  }
  LockUntimed(device, device->AckRing.Lock);
  const bool overlaps = OverlapsInFlight(&device->AckRing, candidate, length);
  Unlock(device, device->AckRing.Lock);
  // This overlap returns STATUS_INSUFFICIENT_RESOURCES, a status distinct from the other failures.
  if (overlaps) return RingFailure(memory, length, address, STATUS_INSUFFICIENT_RESOURCES);
  *address = candidate;
  return STATUS_SUCCESS;
}

void RecordInFlight(DeviceMemory* memory, uint32_t address, uint32_t length, uint32_t sequence) {
  // NextAlloc moves past this payload even where no record is kept, so the next allocation follows
  // it.
  memory->LastAllocStart = address;
  memory->NextAlloc = Align32(address + length);
  SorvikDevice* device = memory->Owner;
  if (device->IpMode || device->NoAckTracking) return;
  // The device may acknowledge the message while its send is still completing, before it
  // is recorded here; the reader stores the sequence before it releases entries, so a payload
  // already acknowledged is not recorded (it would stay until a later acknowledgement). An
  // acknowledgement of a sequence not yet sent is no such thing: it stood for a payload the
  // device never had, and skipping the records behind it would let the ring overwrite payloads
  // the device has still to read.
  LockUntimed(device, device->AckRing.Lock);
  const uint32_t acked = device->LastAckedSequence.load();
  // The record is skipped only when this sequence is at or before the last acknowledged one and
  // that one is at or before FrameSequence.
  if (!SequenceAtOrBefore(sequence, acked) ||
      !SequenceAtOrBefore(acked, std::atomic_ref<uint32_t>(device->FrameSequence).load()))
    AddInFlight(&device->AckRing, sequence, address, length);
  Unlock(device, device->AckRing.Lock);
}

}  // namespace vorn::display
