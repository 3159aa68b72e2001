/*
 * Reads, writes and deletes registry values under a root key path and an optional subkey; each
 * call opens the key, does one operation and closes it. AccessRegistryValue and
 * DeleteRegistryValue check the name and root, join the path with KeyPath and open it with
 * OpenKey; reads go through QueryValue's bounded buffer. The wrappers fix the root to the service
 * key copy in DriverServices, so they need DriverEntry to have set it, and choose the Parameters
 * key, a station's numbered subkey or a firmware subkey.
 */
#include "station/driver/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernel/registry.h"
#include "station/driver/driver_globals.h"
#include "station/driver/kernel_utils.h"
#include "station/driver/pool_tags.h"

namespace vorn::station {
namespace {

// A counted string's Length is 16 bits of bytes.
constexpr size_t kMaxCountedChars = 0xFFFE / 2;
// The partial-information record's fixed part before its data.
constexpr ULONG kPartialHeaderBytes = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
// The query buffer holds the caller's size and this much more: a value up to 4 bytes longer
// than asked for fits and is cut to the caller's size; a longer one is refused.
constexpr ULONG kQuerySlackBytes = 16;

// A null pointer counts as 0 characters, which callers treat as no subkey or an invalid name.
size_t WideLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool IsEmpty(const UNICODE_STRING* s) { return !s || !s->Buffer || s->Length < 2; }

// An owned key path: root alone, or "root\subkey" in a paged-pool buffer.
class KeyPath {
 public:
  ~KeyPath() {
    if (buffer_) ExFreePoolWithTag(buffer_, kTagRegistry);
  }
  // With no subkey the root is used in place and nothing is allocated, so the destructor frees
  // nothing; an odd byte length is rounded down to whole characters.
  NTSTATUS Build(const UNICODE_STRING* root, const char16_t* subkey) {
    size_t root_chars = root->Length / 2;
    size_t sub_chars = WideLength(subkey);
    if (sub_chars == 0) {
      path_ = *root;
      path_.Length = static_cast<USHORT>(root_chars * 2);
      return STATUS_SUCCESS;
    }
    // "root\subkey" and its terminator: (root + subkey characters) * 2 + 4 bytes.
    if (root_chars + 1 + sub_chars > kMaxCountedChars) return STATUS_OBJECT_NAME_INVALID;
    // Example: a 40-character root and "Parameters" (10) give Length 102 bytes for 51 characters
    // and a 104-byte buffer, its last two bytes the terminator.
    size_t bytes = (root_chars + sub_chars) * 2 + 4;
    buffer_ = static_cast<char16_t*>(AllocatePool(PagedPool, bytes, kTagRegistry));
    if (!buffer_) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer_, root->Buffer, root_chars * 2);
    buffer_[root_chars] = u'\\';
    std::memcpy(buffer_ + root_chars + 1, subkey, sub_chars * 2);
    buffer_[root_chars + 1 + sub_chars] = 0;
    path_.Buffer = buffer_;
    path_.Length = static_cast<USHORT>((root_chars + 1 + sub_chars) * 2);
    path_.MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  // Valid only while this KeyPath lives and, with no subkey, while the caller's root does; callers
  // keep both on the stack for the whole access.
  UNICODE_STRING* get() { return &path_; }

 private:
  char16_t* buffer_ = nullptr;
  UNICODE_STRING path_{};
};

NTSTATUS OpenKey(UNICODE_STRING* path, bool create, HANDLE* key) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  // Writing opens with create, so a missing key is made and kept across reboots; reading opens
  // KEY_READ and fails on a missing key, leaving data untouched.
  if (create) {
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       &disposition);
  }
  return ZwOpenKey(key, KEY_READ, &attributes);
}

// Points at the caller's text without copying it, so the name must outlive the call; no terminator
// is counted.
bool ValueName(const char16_t* name, UNICODE_STRING* out) {
  size_t chars = WideLength(name);
  if (chars == 0 || chars > kMaxCountedChars) return false;
  out->Buffer = const_cast<char16_t*>(name);
  out->Length = static_cast<USHORT>(chars * 2);
  out->MaximumLength = out->Length;
  return true;
}

NTSTATUS QueryValue(HANDLE key, UNICODE_STRING* name, ULONG size, void* data) {
  // size + 16 bytes, computed so a huge size cannot wrap.
  uint64_t buffer_bytes = uint64_t{size} + kQuerySlackBytes;
  // The partial-information header is 12 bytes, so the data gets size + 4. Example: size 4 gives a
  // 20-byte buffer with 8 bytes for data, so a 6-byte value yields its first 4 bytes and a 12-byte
  // value fails with STATUS_BUFFER_OVERFLOW before anything is copied.
  if (buffer_bytes > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
      AllocatePool(PagedPool, buffer_bytes, kTagRegistry));
  if (!info) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG result_bytes = 0;
  // The stored type is not checked: whatever is stored is copied as bytes.
  NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, info,
                                    static_cast<ULONG>(buffer_bytes), &result_bytes);
  if (NT_SUCCESS(status)) {
    // Never copy more than the caller asked for, nor more than the record holds.
    uint64_t held = buffer_bytes - kPartialHeaderBytes;
    uint64_t n = std::min<uint64_t>({info->DataLength, size, held});
    std::memcpy(data, info->Data, n);
    status = STATUS_SUCCESS;
  }
  ExFreePoolWithTag(info, kTagRegistry);
  return status;
}

}  // namespace

NTSTATUS AccessRegistryValue(bool write, const UNICODE_STRING* root, const char16_t* subkey,
                             const char16_t* name, ULONG type, ULONG size, void* data) {
  UNICODE_STRING value_name;
  // Argument checks come before the root check, so bad arguments are reported even when the root
  // is also empty.
  if (!ValueName(name, &value_name) || !data || size == 0) return STATUS_INVALID_PARAMETER;
  if (IsEmpty(root)) return STATUS_UNSUCCESSFUL;

  KeyPath path;
  NTSTATUS status = path.Build(root, subkey);
  if (!NT_SUCCESS(status)) return status;

  HANDLE key = nullptr;
  status = OpenKey(path.get(), write, &key);
  if (!NT_SUCCESS(status)) return status;
  if (write) {
    status = ZwSetValueKey(key, &value_name, 0, type, data, size);
  } else {
    status = QueryValue(key, &value_name, size, data);
  }
  ZwClose(key);
  return status;
}

NTSTATUS DeleteRegistryValue(const UNICODE_STRING* root, const char16_t* subkey,
                             const char16_t* name) {
  UNICODE_STRING value_name;
  if (!ValueName(name, &value_name)) return STATUS_INVALID_PARAMETER;
  if (IsEmpty(root)) return STATUS_UNSUCCESSFUL;

  KeyPath path;
  NTSTATUS status = path.Build(root, subkey);
  if (!NT_SUCCESS(status)) return status;

  HANDLE key = nullptr;
  // Opened with create, which asks for full access and makes the key when it is missing.
  status = OpenKey(path.get(), true, &key);
  if (!NT_SUCCESS(status)) return status;
  status = ZwDeleteValueKey(key, &value_name);
  ZwClose(key);
  return status;
}

NTSTATUS ReadParameter(const char16_t* name, ULONG type, ULONG size, void* data) {
  return AccessRegistryValue(false, &g_DriverServices->RegistryPath, kParametersKey, name, type,
                             size, data);
}

NTSTATUS WriteParameter(const char16_t* name, ULONG type, ULONG size, const void* data) {
  return AccessRegistryValue(true, &g_DriverServices->RegistryPath, kParametersKey, name, type,
                             size, const_cast<void*>(data));
}

void FormatStationKey(ULONG station_index, char16_t (&out)[kStationKeyChars]) {
  char narrow[kStationKeyChars];
  // "Parameters\" is 11 characters and a ULONG at most 8 hex digits, so the longest name is 19
  // characters and the 32-slot buffers never cut it; index 10 gives "Parameters\000A".
  int n = std::snprintf(narrow, sizeof narrow, "Parameters\\%04X", station_index);
  // Copies n + 1 characters so the terminator comes along, widening each byte through unsigned
  // char so no sign extension reaches the wide text.
  for (int i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(narrow[i]);
}

NTSTATUS ReadStationValue(ULONG station_index, const char16_t* name, ULONG type, ULONG size,
                          void* data) {
  char16_t key[kStationKeyChars];
  FormatStationKey(station_index, key);
  return AccessRegistryValue(false, &g_DriverServices->RegistryPath, key, name, type, size, data);
}

NTSTATUS WriteStationValue(ULONG station_index, const char16_t* name, ULONG type, ULONG size,
                           const void* data) {
  char16_t key[kStationKeyChars];
  FormatStationKey(station_index, key);
  return AccessRegistryValue(true, &g_DriverServices->RegistryPath, key, name, type, size,
                             const_cast<void*>(data));
}

NTSTATUS DeleteStationValue(ULONG station_index, const char16_t* name) {
  char16_t key[kStationKeyChars];
  FormatStationKey(station_index, key);
  return DeleteRegistryValue(&g_DriverServices->RegistryPath, key, name);
}

// firmware_key is passed as the subkey, so it names a path relative to the service key.
NTSTATUS ReadFirmwareValue(const char16_t* firmware_key, const char16_t* name, ULONG type,
                           ULONG size, void* data) {
  return AccessRegistryValue(false, &g_DriverServices->RegistryPath, firmware_key, name, type, size,
                             data);
}

NTSTATUS WriteFirmwareValue(const char16_t* firmware_key, const char16_t* name, ULONG type,
                            ULONG size, const void* data) {
  return AccessRegistryValue(true, &g_DriverServices->RegistryPath, firmware_key, name, type, size,
                             const_cast<void*>(data));
}

}  // namespace vorn::station
