// Platform identity: vendor and product names and their identifier values.
#pragma once
#include <Uefi/UefiBaseType.h>

struct PLATFORM_IDENTITY_ENTRY {
  CHAR16* Name;        // name buffer owned by the producer
  UINT16 Identifier;   // byte 8
  UINT16 NameCapacity; // characters the name buffer holds, terminator included
  UINT32 Reserved;
};
static_assert(__builtin_offsetof(PLATFORM_IDENTITY_ENTRY, Identifier) == 8);

struct PLATFORM_IDENTITY_PROTOCOL {
  PLATFORM_IDENTITY_ENTRY* Vendor;   // entry 0
  PLATFORM_IDENTITY_ENTRY* Product;  // entry 1
};

inline constexpr EFI_GUID gPlatformIdentityProtocolGuid = {0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};
