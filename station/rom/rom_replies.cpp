// The ROM reply channels: the burn results the chip reports on interrupt channel 5, the ROM
// read replies it sends on bulk-IN channel 5, the RomResult record and the ROM step values.
#include <cstring>

#include "platform/kernel/sync.h"
#include "protocol/bus_message.h"
#include "protocol/byte_order.h"
#include "protocol/interrupt_packet.h"
#include "station/device/station_start.h"
#include "station/driver/registry.h"
#include "station/rom/rom.h"
#include "station/rom/rom_internal.h"

namespace vorn::station {
namespace {

// Reply offsets come from the INT_IN_PACKET layout; kHeaderSequence is where RomRead and
// FillWriteHeader store the 16-bit sequence in RomHeader, so a reply header is matched against
// those two bytes.
constexpr ULONG kReplyStatus = offsetof(protocol::INT_IN_PACKET, RomStatus);
constexpr ULONG kReplyKind = offsetof(protocol::INT_IN_PACKET, RomReplyKind);
constexpr ULONG kReplyValue = offsetof(protocol::INT_IN_PACKET, RomValue);
constexpr ULONG kHeaderSequence = 26;

void WriteDword(StationExtension* station, const char16_t* name, ULONG value) {
  WriteStationValue(station->StationIndex, name, REG_DWORD, sizeof value, &value);
}

// Queues one wait for a 64-byte message on channel 5 into RomReply. RomInterruptHandler queues the
// next one, so the waits form a chain. RomWaitQueued records whether a wait is outstanding, which
// lets ResumeRomReplies restart only a chain that has ended.
NTSTATUS StartInterruptWait(StationExtension* station) {
  const PipeOps& pipe = station->Pipes[kInterruptPipe];
  if (!pipe.Object || !pipe.WaitInterruptMessage) return STATUS_UNSUCCESSFUL;
  ULONG id = 0;
  NTSTATUS status =
      pipe.WaitInterruptMessage(pipe.Object, kRomChannel, station->RomReply, kRomReplyBytes, &id,
                                RomInterruptHandler, station, nullptr);
  WriteFlag(station->RomWaitQueued, NT_SUCCESS(status) ? 1 : 0);
  return status;
}

}  // namespace

// RomStateCopy keeps the step truncated to a byte, which holds every RomStep value (the largest is
// 24).
void SetRomState(StationExtension* station, ULONG step) {
  station->RomStateCopy = static_cast<UCHAR>(step);
  WriteDword(station, u"RomState", step);
}

void SetRomError(StationExtension* station, ULONG step) { WriteDword(station, u"RomError", step); }

// RomResultLock is needed because RomInterruptHandler and RomTransferDone write the same 16 bytes
// from completion callbacks. Multi-byte fields are stored little-endian.
void StoreRomResult(StationExtension* station, ULONG offset, ULONG value) {
  KIRQL irql;
  KeAcquireSpinLock(&station->RomResultLock, &irql);
  protocol::StoreLe32(station->RomResult + offset, value);
  KeReleaseSpinLock(&station->RomResultLock, irql);
}

void StoreRomResultByte(StationExtension* station, ULONG offset, UCHAR value) {
  KIRQL irql;
  KeAcquireSpinLock(&station->RomResultLock, &irql);
  station->RomResult[offset] = value;
  KeReleaseSpinLock(&station->RomResultLock, irql);
}

UCHAR LoadRomResultStatus(StationExtension* station) {
  KIRQL irql;
  KeAcquireSpinLock(&station->RomResultLock, &irql);
  UCHAR status = station->RomResult[kRomResultStatus];
  KeReleaseSpinLock(&station->RomResultLock, irql);
  return status;
}

void OrRomResultStatus(StationExtension* station, UCHAR bits) {
  KIRQL irql;
  KeAcquireSpinLock(&station->RomResultLock, &irql);
  station->RomResult[kRomResultStatus] |= bits;
  KeReleaseSpinLock(&station->RomResultLock, irql);
}

// The record is copied under the lock first, so the registry write runs with no spin lock held.
void WriteRomResultValue(StationExtension* station) {
  UCHAR copy[sizeof station->RomResult];
  GetRomResult(station, copy);
  WriteStationValue(station->StationIndex, u"RomResult", REG_BINARY, sizeof copy, copy);
}

NTSTATUS GetRomResult(StationExtension* station, UCHAR* output) {
  if (!station || !output) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&station->RomResultLock, &irql);
  std::memcpy(output, station->RomResult, sizeof station->RomResult);
  KeReleaseSpinLock(&station->RomResultLock, irql);
  return STATUS_SUCCESS;
}

// A failed or short completion leaves the chain ended. Only burn-result replies change RomResult;
// any other kind is ignored, but the wait is still queued again.
void RomInterruptHandler(PVOID context, PVOID, ULONG, ULONG bytes, ULONG, NTSTATUS status, ULONG) {
  auto* station = static_cast<StationExtension*>(context);
  if (!NT_SUCCESS(status) || bytes != kRomReplyBytes) {
    WriteFlag(station->RomWaitQueued, 0);  // flushed: the chain ends until the worker resumes it
    return;
  }
  const UCHAR* reply = station->RomReply;
  if (reply[kReplyKind] == protocol::kRomReplyBurnResult) {
    const UCHAR rom_status = reply[kReplyStatus];
    const ULONG value = protocol::LoadLe32(reply + kReplyValue);
    KIRQL irql;
    KeAcquireSpinLock(&station->RomResultLock, &irql);
    station->RomResult[kRomResultStatus] = rom_status;
    protocol::StoreLe32(station->RomResult + kRomResultProgress, value);
    KeReleaseSpinLock(&station->RomResultLock, irql);
    // RomSendBlock is woken only when the burn ends. Status 0 means done; the failed bit means
    // failed (for example 0x11|0x80 = 0x91). A status of 0x11 (still writing) only updates the
    // progress.
    if (rom_status == 0 || (rom_status & kRomResultFailedBit))
      KeSetEvent(&station->RomBurnEvent, 0, FALSE);
  }
  if (!ReadFlag(station->DeviceGone)) StartInterruptWait(station);
}

// Pieces must arrive in order. For a read of size 0x2000 with 0x1000 bytes done, a piece at offset
// 0x1000 of length 0x1000 is taken, and done + length equals size, so complete becomes true.
void RomReadDataHandler(PVOID context, PVOID, const protocol::BusMessageHeader* header,
                        const UCHAR* payload, ULONG offset, ULONG length) {
  auto* station = static_cast<StationExtension*>(context);
  UCHAR head[protocol::kBusMessageHeaderSize];
  std::memcpy(head, header, sizeof head);
  bool taken = false;
  bool complete = false;
  KIRQL irql;
  KeAcquireSpinLock(&station->RomBufferLock, &irql);
  const UCHAR* asked = station->RomHeader;
  const ULONG size = protocol::LoadLe32(asked + 4);
  const ULONG done = __atomic_load_n(&station->RomBytesDone, __ATOMIC_SEQ_CST);
  // Pieces are taken only while a read runs (RomHeader then holds the read's header): during a
  // write RomBuffer holds the image, which no reply may touch.
  const ULONG reply_type = protocol::ToWire(protocol::BusMessageType::RomReply);
  // The 64-bit sum keeps offset + length from wrapping past 2^32 and slipping under size.
  if (station->RomBuffer && protocol::LoadLe32(asked) == reply_type &&
      protocol::LoadLe32(head) == reply_type &&
      std::memcmp(head + kHeaderSequence, asked + kHeaderSequence, 2) == 0 &&
      protocol::LoadLe32(head + 4) == size && offset == done &&
      ULONGLONG{offset} + length <= size && (payload || length == 0)) {
    std::memcpy(static_cast<UCHAR*>(station->RomBuffer) + offset, payload, length);
    __atomic_store_n(&station->RomBytesDone, done + length, __ATOMIC_SEQ_CST);
    taken = true;
    complete = done + length == size;
  }
  KeReleaseSpinLock(&station->RomBufferLock, irql);
  // A piece that is not taken also sets the event. RomSendBlock then keeps waiting because its
  // transfer is still open. RomRead stops waiting, and its byte count falls short of size, so the
  // read fails. The event is set only after the lock is released.
  if (!taken || complete) KeSetEvent(&station->RomTransferEvent, 0, FALSE);
}

// Resets RomState and RomError and publishes RomResult before the pipes are checked. Any missing
// pipe op or failed registration goes through RomCleanup, which leaves RomState at 2 and detaches
// the read handler.
NTSTATUS ArmRomReplies(StationExtension* station) {
  SetRomState(station, kRomArmed);
  SetRomError(station, 0);
  WriteRomResultValue(station);
  const PipeOps& bulk_in = station->Pipes[kBulkInPipe];
  const PipeOps& interrupt = station->Pipes[kInterruptPipe];
  if (!bulk_in.Object || !bulk_in.SetReadHandler || !bulk_in.AddReadCredits || !interrupt.Object ||
      !interrupt.WaitInterruptMessage) {
    RomCleanup(station);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status =
      bulk_in.SetReadHandler(bulk_in.Object, kRomChannel, RomReadDataHandler, station, nullptr);
  if (NT_SUCCESS(status)) status = StartInterruptWait(station);
  if (!NT_SUCCESS(status)) {
    RomCleanup(station);
    return status;
  }
  return STATUS_SUCCESS;
}

// Restarts the interrupt chain only when no wait is queued, so two waits never share RomReply.
void ResumeRomReplies(StationExtension* station) {
  if (!ReadFlag(station->RomWaitQueued) && !ReadFlag(station->DeviceGone))
    StartInterruptWait(station);
}

// The handler is detached first so no further pieces arrive. RomMutex is then taken without limit,
// so a running update or read finishes before RomBuffer goes. The pointer is cleared under
// RomBufferLock so the reply handler sees null, and the memory is freed outside the spin lock.
void RomCleanup(StationExtension* station) {
  SetRomState(station, kRomCleanedUp);
  const PipeOps& bulk_in = station->Pipes[kBulkInPipe];
  if (bulk_in.Object && bulk_in.SetReadHandler)
    bulk_in.SetReadHandler(bulk_in.Object, kRomChannel, nullptr, nullptr, nullptr);
  KeWaitForSingleObject(&station->RomMutex, Executive, KernelMode, FALSE, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&station->RomBufferLock, &irql);
  PVOID buffer = station->RomBuffer;
  station->RomBuffer = nullptr;
  KeReleaseSpinLock(&station->RomBufferLock, irql);
  if (buffer) ExFreePoolWithTag(buffer, kTagRomBuffer);
  KeReleaseMutex(&station->RomMutex, FALSE);
}

}  // namespace vorn::station
