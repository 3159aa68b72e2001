/*
 * Builds the simulated adapter's USB descriptors as wire bytes, once, from a ChipProfile: the
 * device descriptor, one configuration holding one vendor interface and its endpoints, a BOS block
 * on USB 3 only, and a string table whose positions are the string indices. Get hands out a copy
 * of one of them by type, index and language. It returns false for any descriptor the set does not
 * hold.
 */
#include "sim/chip/descriptors.h"

#include "platform/usb/usb_device.h"

namespace vorn::chip {
namespace {

constexpr uint8_t kClassVendor = 0xFF;
constexpr uint8_t kAttrBulk = 0x02;
constexpr uint8_t kAttrInterrupt = 0x03;
constexpr uint8_t kBosCapability = 0x10;
constexpr uint8_t kCapUsb2Extension = 0x02;
constexpr uint8_t kCapSuperSpeed = 0x03;
constexpr size_t kMaxStringChars = 126;  // bLength is one byte

// Little-endian, the byte order of every multi-byte descriptor field.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(x & 0xFF);
  v.push_back(x >> 8);
}

// Appends a 7-byte endpoint descriptor and, on USB 3, its 6-byte SuperSpeed companion right after
// it. In the companion, burst and attributes are 0, and bytes per interval are the max packet for
// an interrupt endpoint and 0 for bulk.
void AddEndpoint(std::vector<uint8_t>& v, bool usb3, uint8_t address, uint8_t attributes,
                 uint16_t max_packet, uint8_t interval) {
  v.insert(v.end(), {7, usb::kDescriptorEndpoint, address, attributes});
  Put16(v, max_packet);
  v.push_back(interval);
  if (usb3) {
    v.insert(v.end(), {6, usb::kDescriptorSsEndpointCompanion, 0, 0});
    Put16(v, attributes == kAttrInterrupt ? max_packet : 0);
  }
}

std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
  // bLength is 2 + 2 * chars and must fit in a byte: 126 chars give 254, while 127 would give 256
  // and wrap to 0.
  size_t n = text.size() < kMaxStringChars ? text.size() : kMaxStringChars;
  std::vector<uint8_t> v;
  v.push_back(static_cast<uint8_t>(2 + 2 * n));
  v.push_back(usb::kDescriptorString);
  for (size_t i = 0; i < n; ++i) Put16(v, static_cast<uint16_t>(text[i]));
  return v;
}

}  // namespace

DescriptorSet::DescriptorSet(const ChipProfile& p) {
  // USB 3 is chosen by bcdUSB alone, so 0x0310 also counts.
  const bool usb3 = p.bcd_usb >= 0x0300;
  device_ = {18, usb::kDescriptorDevice};
  Put16(device_, p.bcd_usb);
  // bMaxPacketSize0 on USB 3 is an exponent: 9 means 512 bytes; on USB 2 it is the 64 bytes
  // themselves.
  device_.insert(device_.end(), {kClassVendor, 0, 0, static_cast<uint8_t>(usb3 ? 9 : 64)});
  Put16(device_, p.vendor_id);
  Put16(device_, p.product_id);
  Put16(device_, p.bcd_device);
  // iProduct is 0 when the profile has no product string, so the host never asks for it; the last
  // byte is a single configuration.
  device_.insert(device_.end(), {kStringManufacturer,
                                 static_cast<uint8_t>(p.has_product_string ? kStringProduct : 0),
                                 kStringSerial, 1});

  // Bulk max packet is 1024 at SuperSpeed and 512 at high speed.
  const uint16_t bulk_packet = usb3 ? 1024 : 512;
  std::vector<uint8_t> body;
  // bNumEndpoints has to match the AddEndpoint calls below: three always, plus endpoint 0x04 when
  // the profile has it.
  uint8_t endpoints = p.has_ip_endpoint ? 4 : 3;
  body.insert(body.end(), {9, usb::kDescriptorInterface, 0, 0, endpoints, kClassVendor, 0, 0, 0});
  AddEndpoint(body, usb3, kEndpointBulkIn, kAttrBulk, bulk_packet, 0);
  AddEndpoint(body, usb3, kEndpointBulkOut, kAttrBulk, bulk_packet, 0);
  AddEndpoint(body, usb3, kEndpointInterrupt, kAttrInterrupt, kInterruptPacketSize, usb3 ? 4 : 4);
  if (p.has_ip_endpoint) AddEndpoint(body, usb3, kEndpointIpBulkOut, kAttrBulk, bulk_packet, 0);
  configuration_ = {9, usb::kDescriptorConfiguration};
  // wTotalLength covers the configuration header and everything after it. On USB 3 with three
  // endpoints that is 9 + 9 + 3 * (7 + 6) = 57; on USB 2 it is 9 + 9 + 3 * 7 = 39.
  Put16(configuration_, static_cast<uint16_t>(9 + body.size()));
  // One interface and configuration value 1, no string; 0x80 is the always-set attribute bit and
  // 0x40 adds self-powered.
  configuration_.insert(configuration_.end(),
                        {1, 1, 0, static_cast<uint8_t>(p.self_powered ? 0xC0 : 0x80), 0x32});
  configuration_.insert(configuration_.end(), body.begin(), body.end());

  // On USB 2, bos_ stays empty, and Get refuses the BOS request.
  if (usb3) {
    std::vector<uint8_t> caps = {7, kBosCapability, kCapUsb2Extension, 0x02, 0, 0, 0};
    caps.insert(caps.end(), {10, kBosCapability, kCapSuperSpeed, 0});
    Put16(caps, 0x000E);  // full, high and super speed
    caps.insert(caps.end(), {1, 10});
    Put16(caps, 32);
    bos_ = {5, usb::kDescriptorBos};
    // The total length is the 5-byte header plus 7 + 10 bytes of capabilities (22 bytes), followed
    // by the count of 2.
    Put16(bos_, static_cast<uint16_t>(5 + caps.size()));
    bos_.push_back(2);
    bos_.insert(bos_.end(), caps.begin(), caps.end());
  }

  // Entry 0 is the language list; the other entries are pushed in string-index order. A missing
  // product string leaves an empty entry, which keeps the serial at its place and makes Get refuse
  // the product.
  strings_.push_back(
      {4, usb::kDescriptorString, kLanguageEnglishUs & 0xFF, kLanguageEnglishUs >> 8});
  strings_.push_back(StringDescriptor(p.manufacturer));
  strings_.push_back(p.has_product_string ? StringDescriptor(p.product) : std::vector<uint8_t>{});
  strings_.push_back(StringDescriptor(p.serial));
}

bool DescriptorSet::Get(uint8_t type, uint8_t index, uint16_t language,
                        std::vector<uint8_t>* out) const {
  switch (type) {
    case usb::kDescriptorDevice:
      *out = device_;
      return true;
    case usb::kDescriptorConfiguration:
      // Only configuration index 0 exists.
      if (index != 0) return false;
      *out = configuration_;
      return true;
    case usb::kDescriptorBos:
      if (bos_.empty()) return false;
      *out = bos_;
      return true;
    case usb::kDescriptorString:
      if (index >= strings_.size() || strings_[index].empty()) return false;
      // String 0, the language list, is answered for any wIndex; every other string only for
      // English (US).
      if (index != 0 && language != kLanguageEnglishUs) return false;
      *out = strings_[index];
      return true;
    default:
      return false;
  }
}

}  // namespace vorn::chip
