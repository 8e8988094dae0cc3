// Module information service: publishes ModuleInfoProtocol, which answers about the add-in module.
#pragma once
#include <Library/PciLib.h>
#include <Platform/ModuleData.h>
#include <Protocol/ModuleInfo.h>
#include <Uefi/UefiTables.h>

struct DISTINCT_ENTRY {
  UINT64 Value;
  UINT8 Used;
};

// Driver state; lives as long as the driver.
struct MODULE_INFO_STATE {
  MODULE_SWITCH_PROTOCOL* SwitchInterface;
  PciFunctionAddress ModuleAddress;  // last search result
  UINT8 ValueFound;
  UINT8 CachedValue;
  MODULE_TABLE_PROTOCOL* TableInterface;
  DISTINCT_ENTRY DistinctTable[3];
  UINT8 DistinctBuilt;
};

inline constexpr MODULE_INFO_STATE kModuleInfoInitialState = {nullptr, PCI_NO_FUNCTION,          0, 0xFF,
                                                              nullptr, {{0, 0}, {0, 0}, {0, 0}}, 0};

extern MODULE_INFO_STATE ModuleInfo;
extern MODULE_INFO_PROTOCOL ModuleInfoInterface;

EFI_STATUS EFIAPI ModuleInfoDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI QueryModuleValue(UINT8* Value, UINT8* Present);
EFI_STATUS EFIAPI GetModuleIdentity(UINT32* First, UINT32* Second);
EFI_STATUS EFIAPI AllocateDistinctValue(UINT64* Value);

// The next value after X, in steps of 0x800000, that differs from X in at least two bits.
UINT64 DistinctStep(UINT64 X);
