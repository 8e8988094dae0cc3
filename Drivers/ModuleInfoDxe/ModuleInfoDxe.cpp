/*
 * Publishes ModuleInfoProtocol, whose three services share the ModuleInfo state that begins as
 * kModuleInfoInitialState. QueryModuleValue locates the module switch protocol, searches PCI for
 * the module, checks that the switch is on, and then scans the module table for a value entry. The
 * outcome is cached only when the module is absent or a value is found; otherwise each call
 * repeats the lookup. GetModuleIdentity returns a fixed pair. AllocateDistinctValue derives three
 * far-apart values from the first caller's seed and hands them out one per call.
 */
#include "ModuleInfoDxe.h"

#include <Library/EfiDriverLib.h>

constinit MODULE_INFO_STATE ModuleInfo = kModuleInfoInitialState;
constinit MODULE_INFO_PROTOCOL ModuleInfoInterface = {QueryModuleValue, GetModuleIdentity, AllocateDistinctValue};

namespace {

constexpr UINT64 kDistinctStride = 0x800000;

// At least two bits differ: clearing the lowest set bit of the difference leaves one.
BOOLEAN FarApart(UINT64 A, UINT64 B) {
  const UINT64 Difference = A ^ B;
  return (Difference & (Difference - 1)) != 0;
}

}  // namespace

// Example: X = 0 tries 0x800000 (one differing bit) and 0x1000000 (one bit), then returns
// 0x1800000, which differs in bits 23 and 24.
UINT64 DistinctStep(UINT64 X) {
  UINT64 R = X;
  do {
    R += kDistinctStride;
  } while (!FarApart(X, R));
  return R;
}

// *Value is 0xFF and *Present is 0 unless a table value is found. A switch that is off, or a table
// without a value entry, is not remembered, so the next call searches again.
EFI_STATUS EFIAPI QueryModuleValue(UINT8* Value, UINT8* Present) {
  if (Value == nullptr || Present == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = 0xFF;
  // Settled by an earlier call: the module is absent for good, or its value is known.
  if (ModuleInfo.SwitchInterface != nullptr &&
      (ModuleInfo.ModuleAddress == PCI_NO_FUNCTION || ModuleInfo.ValueFound == 1)) {
    *Present = ModuleInfo.ValueFound;
    if (ModuleInfo.ValueFound == 1) {
      *Value = ModuleInfo.CachedValue;
    }
    return EFI_SUCCESS;
  }
  *Present = 0;

  EFI_STATUS Status =
      gBS->LocateProtocol(&gModuleSwitchProtocolGuid, nullptr, reinterpret_cast<void**>(&ModuleInfo.SwitchInterface));
  if (EFI_ERROR(Status)) {
    ModuleInfo.SwitchInterface = nullptr;
    return Status;
  }
  if (ModuleInfo.SwitchInterface == nullptr) {
    // A producer that installed no interface gives no switch to read.
    return EFI_NOT_FOUND;
  }
  // ModuleAddress keeps the latest search result. PCI_NO_FUNCTION here makes later calls return at
  // once with Present 0.
  ModuleInfo.ModuleAddress = PciFindFirstIds(MODULE_PCI_DEVICE_ID, MODULE_PCI_VENDOR_ID);
  if (ModuleInfo.ModuleAddress == PCI_NO_FUNCTION) {
    return EFI_SUCCESS;
  }
  if (ModuleInfo.SwitchInterface->Enabled != MODULE_SWITCH_ON) {
    return EFI_SUCCESS;
  }

  Status =
      gBS->LocateProtocol(&gModuleTableProtocolGuid, nullptr, reinterpret_cast<void**>(&ModuleInfo.TableInterface));
  if (EFI_ERROR(Status)) {
    ModuleInfo.TableInterface = nullptr;
    return Status;
  }
  const MODULE_TABLE_PROTOCOL* Table = ModuleInfo.TableInterface;
  if (Table == nullptr || Table->Valid == 0 || Table->Count == 0 || Table->Entries == nullptr) {
    return EFI_SUCCESS;
  }
  // The first entry of the value kind wins.
  for (UINTN Index = 0; Index < Table->Count; ++Index) {
    if (Table->Entries[Index].Kind == MODULE_TABLE_KIND_VALUE) {
      ModuleInfo.CachedValue = Table->Entries[Index].Value;
      *Value = ModuleInfo.CachedValue;
      ModuleInfo.ValueFound = 1;
      *Present = 1;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetModuleIdentity(UINT32* First, UINT32* Second) {
  if (First == nullptr || Second == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *First = MODULE_IDENTITY_FIRST;
  *Second = MODULE_IDENTITY_SECOND;
  return EFI_SUCCESS;
}

// The first call's *Value is the seed, and seeds passed in later calls are ignored. Each call
// returns the next unused table entry in order. Once all three are used, the call still returns
// EFI_SUCCESS and leaves *Value as it was passed in.
EFI_STATUS EFIAPI AllocateDistinctValue(UINT64* Value) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ModuleInfo.DistinctBuilt == 0) {
    const UINT64 V0 = *Value;
    const UINT64 V1 = DistinctStep(V0);
    // The third value keeps two bits of distance from both others, not only from the seed.
    UINT64 V2 = DistinctStep(V1);
    // Seed 0 gives V1 0x1800000. The loop then rejects 0x2000000, 0x3800000, 0x4000000 and
    // 0x5800000, each one bit from V0 or V1, and settles on V2 0x6000000.
    while (!FarApart(V2, V0) || !FarApart(V2, V1)) {
      V2 = DistinctStep(V2);
    }
    ModuleInfo.DistinctTable[0] = {V0, 0};
    ModuleInfo.DistinctTable[1] = {V1, 0};
    ModuleInfo.DistinctTable[2] = {V2, 0};
    ModuleInfo.DistinctBuilt = 1;
  }
  for (DISTINCT_ENTRY& Entry : ModuleInfo.DistinctTable) {
    if (Entry.Used == 0) {
      *Value = Entry.Value;
      Entry.Used = 1;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ModuleInfoDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  const EFI_STATUS Status = EfiInitializeDriverLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  // The interface is installed on a new handle, and the install status is the entry's result.
  return gBS->InstallProtocolInterface(&Handle, &gModuleInfoProtocolGuid, EFI_NATIVE_INTERFACE, &ModuleInfoInterface);
}
