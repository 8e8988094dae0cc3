// The platform's two data protocols about the add-in module: a switch byte and a table of entries.
// Read only by their users.
#pragma once
#include <Uefi/UefiBaseType.h>

// ModuleSwitch: the first byte decides; 1 lets the module value be looked up.
struct MODULE_SWITCH_PROTOCOL {
  UINT8 Enabled;
  UINT8 Reserved[7];
};

struct MODULE_TABLE_ENTRY {
  UINT8 Kind;  // byte 0
  UINT8 Reserved1[15];
  UINT8 Value;  // byte 16
  UINT8 Reserved2[15];
};
static_assert(sizeof(MODULE_TABLE_ENTRY) == 32);
static_assert(__builtin_offsetof(MODULE_TABLE_ENTRY, Value) == 16);

struct MODULE_TABLE_PROTOCOL {
  UINT8 Valid;  // 0: no table
  UINT8 Count;  // entries behind Entries
  UINT8 Reserved[6];
  MODULE_TABLE_ENTRY* Entries;  // offset 8
};
static_assert(__builtin_offsetof(MODULE_TABLE_PROTOCOL, Entries) == 8);

inline constexpr UINT8 MODULE_SWITCH_ON = 1;
inline constexpr UINT8 MODULE_TABLE_KIND_VALUE = 1;

inline constexpr EFI_GUID gModuleSwitchProtocolGuid = {
    0x74F94015, 0x7F26, 0x4EE6, {0x84, 0x17, 0x74, 0x2C, 0x67, 0x2C, 0x0D, 0x03}};
inline constexpr EFI_GUID gModuleTableProtocolGuid = {
    0x6AA27D63, 0x8933, 0x4B2E, {0x98, 0x0C, 0xFE, 0xA5, 0xA4, 0xA3, 0xDD, 0xA2}};
