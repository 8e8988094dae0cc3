// Every driver image exports one entry point, _ModuleEntryPoint, which forwards to the driver's own entry.
#pragma once
#include <Uefi/UefiTables.h>

#define EFI_DRIVER_ENTRY_POINT(DriverEntry)                                                              \
  EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);                 \
  extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(               \
      EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {                                            \
    return DriverEntry(ImageHandle, SystemTable);                                                         \
  }
