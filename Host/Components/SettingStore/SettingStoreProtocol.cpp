/*
 * Gives the setting store its two C-callable interfaces, one for boot time and one for SMM, with
 * the same Get and Set functions in both. A process-wide list holds the address of every live
 * interface. Each call maps its This pointer back to the owning SettingStoreProtocols only through
 * that list before touching the store. Store errors are turned into EFI status codes, so no
 * exception leaves the interface functions.
 */
#include "SettingStoreProtocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// Interfaces that are alive now. A This pointer that is not among them is refused instead of followed.
std::vector<const SETTING_STORE_PROTOCOL*>& LiveInterfaces() {
  // A function-local static is built on first use, so it exists before any SettingStoreProtocols
  // constructor pushes into it.
  static std::vector<const SETTING_STORE_PROTOCOL*> live;
  return live;
}

EFI_STATUS EFIAPI GetSetting(SETTING_STORE_PROTOCOL* This, UINT32 SettingId, const EFI_GUID* NamespaceGuid, UINTN* Size,
                             void* Buffer) {
  auto* owner = SettingStoreProtocols::FromInterface(This);
  // A null Buffer is allowed only with *Size of 0, which is a size probe. It gets
  // EFI_BUFFER_TOO_SMALL and the real size for a non-empty value, or success for an empty one.
  if (owner == nullptr || NamespaceGuid == nullptr || Size == nullptr || (Buffer == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* value = owner->Store().Find(*NamespaceGuid, SettingId);
  if (value == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Callers know the size of what they keep; a different size means they are reading something else.
  if (*Size != value->size()) {
    // For a 4-byte setting, a caller passing 2 gets EFI_BUFFER_TOO_SMALL and a caller passing 8
    // gets EFI_BAD_BUFFER_SIZE. Either way *Size is set to 4.
    const EFI_STATUS status = *Size < value->size() ? EFI_BUFFER_TOO_SMALL : EFI_BAD_BUFFER_SIZE;
    *Size = value->size();
    return status;
  }
  // An empty value skips the copy, since Buffer may be null when *Size is 0.
  if (!value->empty()) {
    std::memcpy(Buffer, value->data(), value->size());
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetSetting(SETTING_STORE_PROTOCOL* This, UINT32 SettingId, const EFI_GUID* NamespaceGuid, UINTN Size,
                             const void* Buffer) {
  auto* owner = SettingStoreProtocols::FromInterface(This);
  if (owner == nullptr || NamespaceGuid == nullptr || (Buffer == nullptr && Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // The size is checked before the span over Buffer is built, so an oversized value is refused
  // without being read.
  if (Size > SettingStore::MaxValueSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  try {
    owner->Store().Set(*NamespaceGuid, SettingId, {static_cast<const std::uint8_t*>(Buffer), Size});
  } catch (const SettingStoreError&) {
    return EFI_DEVICE_ERROR;
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

SettingStoreProtocols::SettingStoreProtocols(SettingStore& store)
    : store_(store), boot_{{GetSetting, SetSetting}, this}, smm_{{GetSetting, SetSetting}, this} {
  // The interfaces' addresses are what FromInterface accepts. Copying is deleted, so these
  // addresses stay fixed while the object lives.
  LiveInterfaces().push_back(&boot_.Protocol);
  LiveInterfaces().push_back(&smm_.Protocol);
}

SettingStoreProtocols::~SettingStoreProtocols() {
  auto& live = LiveInterfaces();
  // Removes only this object's two entries, so the interfaces of other live instances still
  // resolve.
  std::erase_if(live, [this](const auto* p) { return p == &boot_.Protocol || p == &smm_.Protocol; });
}

SettingStoreProtocols* SettingStoreProtocols::FromInterface(const SETTING_STORE_PROTOCOL* protocol) {
  const auto& live = LiveInterfaces();
  // The pointer is matched against the list before anything is read through it, so a stale or
  // foreign pointer yields null and the callers return EFI_INVALID_PARAMETER.
  if (protocol == nullptr || std::find(live.begin(), live.end(), protocol) == live.end()) {
    return nullptr;
  }
  // Protocol is the first member of a standard-layout Instance.
  return reinterpret_cast<const Instance*>(protocol)->Owner;
}

}  // namespace sim
