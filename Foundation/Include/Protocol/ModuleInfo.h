// ModuleInfoProtocol: answers about the add-in module. Its members take no interface pointer.
#pragma once
#include <Uefi/UefiBaseType.h>

// Value 0xFF and Present 0 unless the module is there, its switch is on and the platform's table gives a
// value.
typedef EFI_STATUS(EFIAPI* MODULE_INFO_QUERY_VALUE)(UINT8* Value, UINT8* Present);
typedef EFI_STATUS(EFIAPI* MODULE_INFO_GET_IDENTITY)(UINT32* First, UINT32* Second);
// Hands out the caller's seed, then two values derived from it (any two of the three differ in at least
// two bits); afterwards leaves *Value as it is.
typedef EFI_STATUS(EFIAPI* MODULE_INFO_ALLOCATE_DISTINCT)(UINT64* Value);

struct MODULE_INFO_PROTOCOL {
  MODULE_INFO_QUERY_VALUE QueryModuleValue;
  MODULE_INFO_GET_IDENTITY GetModuleIdentity;
  MODULE_INFO_ALLOCATE_DISTINCT AllocateDistinctValue;
};

inline constexpr EFI_GUID gModuleInfoProtocolGuid = {
    0x20CD44B0, 0xB127, 0x42B8, {0x9D, 0x2A, 0x55, 0xD6, 0x76, 0x00, 0x2F, 0x1A}};

// The PCI function the module answers as.
inline constexpr UINT16 MODULE_PCI_VENDOR_ID = 0x0123;
inline constexpr UINT16 MODULE_PCI_DEVICE_ID = 0x4D88;
inline constexpr UINT32 MODULE_IDENTITY_FIRST = 0x803A111D;
inline constexpr UINT32 MODULE_IDENTITY_SECOND = 0x05000000;
