// Discrete-GPU information: the GPU the switchable-graphics SMM driver found, and three members. Installed
// in the SMM protocol database with the record, and at boot time with a null interface as a marker.
#pragma once
#include <Uefi/UefiBaseType.h>

struct DGPU_INFO_PROTOCOL {
  UINT32 GpuAddress;  // PCI function address (bus 23:16, device 15:11, function 10:8)
  UINT16 GpuVendorId;
  UINT16 GpuDeviceId;
  UINT16 GpuInfoWord;
  EFI_STATUS(EFIAPI* DgpuUnsupported)();                               // slot 0
  EFI_STATUS(EFIAPI* GetDisplayMasks)(UINT16* First, UINT16* Second);  // slot 1
  EFI_STATUS(EFIAPI* QueryVideoValue)(UINT64* Value);                  // slot 2
};
static_assert(__builtin_offsetof(DGPU_INFO_PROTOCOL, GpuInfoWord) == 8);
static_assert(__builtin_offsetof(DGPU_INFO_PROTOCOL, DgpuUnsupported) == 16);
static_assert(__builtin_offsetof(DGPU_INFO_PROTOCOL, QueryVideoValue) == 32);

inline constexpr EFI_GUID gDgpuInfoProtocolGuid = {
    0xA9D372DE, 0xD677, 0x4B41, {0x8F, 0xAD, 0x9E, 0xC1, 0x78, 0xDE, 0x19, 0xCE}};

// The platform event at which the graphics SMM drivers set the GPU up.
inline constexpr EFI_GUID gGfxInitEventGuid = {
    0xB227651E, 0xACAC, 0x4802, {0xB5, 0x38, 0x62, 0x01, 0x7F, 0x8F, 0x98, 0x43}};
