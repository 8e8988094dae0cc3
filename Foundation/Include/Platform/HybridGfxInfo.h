// Switchable-graphics platform information: the platform's graphics record, through which the ACPI
// drivers hand the addresses of their NVS areas to the SMM drivers.
#pragma once
#include <Uefi/UefiBaseType.h>

struct HYBRID_GFX_PLATFORM_RECORD {
  UINT8 Platform[224];       // the platform's own fields
  UINT32 NvidiaAreaAddress;  // 224
  UINT32 AmdAreaAddress;     // 228
  UINT8 Reserved[24];
};
static_assert(__builtin_offsetof(HYBRID_GFX_PLATFORM_RECORD, NvidiaAreaAddress) == 224);
static_assert(__builtin_offsetof(HYBRID_GFX_PLATFORM_RECORD, AmdAreaAddress) == 228);
static_assert(sizeof(HYBRID_GFX_PLATFORM_RECORD) == 256);

struct HYBRID_GFX_INFO_PROTOCOL {
  HYBRID_GFX_PLATFORM_RECORD* Record;
};

inline constexpr EFI_GUID gHybridGfxInfoProtocolGuid = {
    0x5BD3336F, 0x5406, 0x48A0, {0xB8, 0x58, 0xD5, 0x0F, 0x72, 0x1C, 0x83, 0x57}};
