/*
 * Backs each debug-mask protocol interface with a host DebugMask: constructors register the
 * embedded interface in an address-keyed map, and both thunks look This up there, giving
 * EFI_INVALID_PARAMETER for unknown or destroyed instances.
 */
#include "Core/DebugMask.h"

#include <map>

#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

// Live instances by interface address.
std::map<const void*, DebugMask*>& Masks() {
  static std::map<const void*, DebugMask*> masks;
  return masks;
}

EFI_STATUS EFIAPI GetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINT64* CurrentDebugMask) {
  DebugMask* mask = DebugMask::FromProtocol(This);
  if (mask == nullptr || CurrentDebugMask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *CurrentDebugMask = mask->Mask();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetDebugMask(EFI_DEBUG_MASK_PROTOCOL* This, UINT64 NewDebugMask) {
  DebugMask* mask = DebugMask::FromProtocol(This);
  if (mask == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mask->SetMask(NewDebugMask);
  return EFI_SUCCESS;
}

}  // namespace

// Keyed by the interface's address, so the thunks reach this object only while it stays at this
// address.
DebugMask::DebugMask(std::uint64_t mask) : protocol_{0x10000, GetDebugMask, SetDebugMask}, mask_(mask) {
  Masks()[&protocol_] = this;
}

// After this, a driver still holding the pointer gets EFI_INVALID_PARAMETER from either thunk.
DebugMask::~DebugMask() { Masks().erase(&protocol_); }

DebugMask* DebugMask::FromProtocol(const EFI_DEBUG_MASK_PROTOCOL* protocol) {
  const auto it = Masks().find(protocol);
  return it == Masks().end() ? nullptr : it->second;
}

EFI_STATUS DebugMask::InstallOn(ProtocolDatabase& database, EFI_HANDLE imageHandle) {
  if (imageHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return database.Install(&imageHandle, gEfiDebugMaskProtocolGuid, Protocol(), "platform");
}

}  // namespace sim
