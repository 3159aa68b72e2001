// The adapter's settings: defaults, the driver's registry values over them, then the capability
// block over both.
#include <cstring>

#include "display/bringup/bring_up.h"
#include "display/device/trace.h"
#include "display/device/trace_messages.h"
#include "display/device/vendor_requests.h"
#include "protocol/capability_block.h"

namespace vorn::display {
namespace {

// Upper bounds for the registry values. kMaxQuality also bounds the capability block's quality
// override.
constexpr uint32_t kMaxQuality = 100;
constexpr uint8_t kMaxFlipMode = 3;
constexpr uint8_t kMaxYv12 = 2;

// Reads |width| bytes of value |name| into |out| (zeroed first); false when the value is
// missing, cannot be read at that width, or holds no number: an empty value would read as 0
// and a text as its character codes.
bool QueryValue(SorvikDevice* device, WDFKEY key, const char16_t* name, void* out, ULONG width) {
  UNICODE_STRING value_name;
  size_t chars = std::char_traits<char16_t>::length(name);
  // The counted string excludes the terminator, and its length is cast to USHORT, so names must
  // stay short.
  value_name.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  value_name.MaximumLength = value_name.Length;
  value_name.Buffer = const_cast<WCHAR*>(name);
  // Zeroing first means a stored value narrower than |width| leaves the higher bytes 0.
  std::memset(out, 0, width);
  ULONG queried = 0, type = 0;
  NTSTATUS status =
      Wdf<WdfRegistryQueryValueTableIndex>(device, key, &value_name, width, out, &queried, &type);
  if (!NT_SUCCESS(status) || queried == 0) return false;
  // String types are refused even when bytes came back, since their character codes would pass as
  // a number.
  return type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ;
}

// These are the values used when the registry has no usable value and the capability block gives
// none.
void SetDefaults(SorvikDevice* device) {
  device->CursorSlotTotal = kCursorSlotTotal;
  device->JpegSampling = kDefaultJpegSampling;
  device->BandwidthLimit = 0;
  device->MaxPixels = kDefaultMaxPixels;
  device->ControlChunkSize = kControlChunkSize;
  device->JpegQuality = kDefaultJpegQuality;
  device->FlipMode = 0;
  device->FormatMode = 0;
  device->DetectMonitor = kDetectFromCapabilities;
}

}  // namespace

// The defaults are always applied, even with no driver object or no parameters key. A registry
// value out of range is ignored: a QorQuality of 150 keeps the default, while 90 replaces it.
void ReadRegistrySettings(SorvikDevice* device) {
  SetDefaults(device);
  if (!device->WdfDriver) return;
  WDFKEY key = nullptr;
  NTSTATUS status = Wdf<WdfDriverOpenParametersRegistryKeyTableIndex>(
      device, device->WdfDriver, KEY_READ, PWDF_OBJECT_ATTRIBUTES{nullptr}, &key);
  if (!NT_SUCCESS(status) || !key) return;

  uint32_t quality = 0;
  if (QueryValue(device, key, u"QorQuality", &quality, sizeof quality) && quality <= kMaxQuality)
    device->JpegQuality = quality;
  uint8_t flip = 0;
  // FlipMode, YV12 and DetectMonitor are read one byte wide into uint8_t fields.
  if (QueryValue(device, key, u"FlipMode", &flip, 1) && flip <= kMaxFlipMode)
    device->FlipMode = flip;
  uint8_t yv12 = 0;
  if (QueryValue(device, key, u"YV12", &yv12, 1) && yv12 <= kMaxYv12) device->FormatMode = yv12;
  uint8_t detect = 0;
  // DetectMonitor has no upper bound. Leaving it at kDetectFromCapabilities lets ReadCapabilities
  // take each view's detect bit instead.
  if (QueryValue(device, key, u"DetectMonitor", &detect, 1)) device->DetectMonitor = detect;

  Wdf<WdfRegistryCloseTableIndex>(device, key);
}

// Must run after ReadRegistrySettings, whose SetDefaults would otherwise overwrite what is taken
// here. It also relies on BcdUsb and DetectMonitor already being set.
NTSTATUS ReadCapabilities(SorvikDevice* device) {
  uint8_t raw[protocol::kCapabilityBlockSize] = {};
  NTSTATUS status = ReadCapabilityBlock(device, raw, 0, sizeof raw);
  if (!NT_SUCCESS(status)) return status;
  protocol::CapabilityBlock block;
  protocol::DecodeCapabilityBlock(protocol::AsBytes(raw, sizeof raw), &block);
  // On a wrong magic value no device field has been changed yet.
  if (block.Magic != protocol::kCapabilityMagic) return STATUS_INVALID_PARAMETER;

  const uint32_t flags = block.CapabilityFlags;
  device->CapabilityFlags = flags;
  device->Rotation = static_cast<uint8_t>(protocol::CapabilityRotation(flags));
  // This flag can only force FlipMode to 1; without it the registry's value stays.
  if (flags & protocol::kCapForceFlipMode) device->FlipMode = 1;
  device->ThreeStagingFrames = (flags & protocol::kCapThreeStagingFrames) ? 1 : 0;
  device->NoAckTracking = (flags & protocol::kCapNoAckTracking) ? 1 : 0;
  // A quality override of 0 or above 100 keeps the registry or default quality; 80 replaces it.
  if (block.QualityOverride >= 1 && block.QualityOverride <= kMaxQuality)
    device->JpegQuality = block.QualityOverride;
  device->BandwidthLimit = block.BandwidthLimit;
  // FormatMode is replaced without condition, so a registry YV12 value does not survive a
  // successful capability read.
  device->FormatMode = static_cast<uint8_t>(protocol::CapabilityFormatMode(flags, device->BcdUsb));

  uint8_t present = 0;
  for (uint16_t i = 0; i < kViewCountMax; ++i) {
    const uint32_t descriptor = block.ViewDescriptor[i];
    const uint32_t type = protocol::ViewDescriptorType(descriptor);
    // A descriptor type of 0 means no view at that index; that view's fields are left as they
    // were.
    if (type == 0) continue;
    ViewContext& view = device->Views[i];
    view.Present = 1;
    view.DeviceTimingCount = protocol::ViewDescriptorTimingCount(descriptor);
    view.DescriptorType = static_cast<uint8_t>(type);
    // Index 0 takes the view-0 detect bit, and every other index takes the view-1 bit.
    const uint32_t detect_bit = i == 0 ? protocol::kCapDetectView0 : protocol::kCapDetectView1;
    view.DetectEnabled = device->DetectMonitor == kDetectFromCapabilities
                             ? ((flags & detect_bit) ? 1 : 0)
                             : device->DetectMonitor;
    ++present;
  }
  TracePoint(kTraceHost, kTraceInfo, kTraceUnitBringUp, kMsgCapabilities,
             {flags, block.ViewDescriptor[0], block.ViewDescriptor[1], present});
  // With no view present, ViewCount is left unchanged. Otherwise it counts views, not the highest
  // index: only view 1 present gives a ViewCount of 1.
  if (present == 0) return STATUS_UNSUCCESSFUL;
  device->ViewCount = present;
  return STATUS_SUCCESS;
}

}  // namespace vorn::display
