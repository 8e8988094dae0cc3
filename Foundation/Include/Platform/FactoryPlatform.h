// The platform's data and switches that the manufacturing-mode service reads at start-up, and the
// platform event it follows.
#pragma once
#include <Uefi/UefiBaseType.h>

// FactoryAccess (SMM database): may the factory finish? Its third operation answers, no arguments.
struct FACTORY_ACCESS_PROTOCOL {
  void* Reserved0;
  void* Reserved1;
  BOOLEAN(EFIAPI* IsAccessGranted)();
};

// SupportedFlagList (boot services): the interface points at up to 32 flag ids, ended early by a 0.
inline constexpr UINTN SUPPORTED_FLAG_LIST_MAX = 32;

// FlagMirrorSwitch and PlatformEventSwitch (boot services): the interface points at a byte; non-zero is on.

// EventSourceControl (SMM database): enables one platform event code. A plain function, no interface.
struct EVENT_SOURCE_CONTROL_PROTOCOL {
  EFI_STATUS(EFIAPI* EnableEventCode)(UINT32 Code);
};

// FlagGroupTable: 22 groups of sixteen flag ids; a group is a zero-ended list of at most 15 of them.
inline constexpr UINTN FLAG_GROUP_COUNT = 22;
inline constexpr UINTN FLAG_GROUP_ENTRIES = 16;
struct FLAG_GROUP_TABLE {
  UINT32 Groups[FLAG_GROUP_COUNT][FLAG_GROUP_ENTRIES];
};
static_assert(sizeof(FLAG_GROUP_TABLE) == 1408);

// PlatformEvent data: byte 0 is the length of the data in bytes, the event code follows at byte 1
// (unaligned, little-endian). A handler reads the code only when the length says it is there.
inline constexpr UINTN PLATFORM_EVENT_CODE_OFFSET = 1;
inline constexpr UINTN PLATFORM_EVENT_DATA_SIZE = 5;
inline constexpr UINT32 PLATFORM_EVENT_CODE_FACTORY_RESET = 8;

inline constexpr EFI_GUID gFactoryAccessProtocolGuid = {
    0x9E2E4FDF, 0xFBD9, 0x4A8F, {0xA4, 0x08, 0x70, 0x42, 0xBD, 0x0C, 0x6A, 0x31}};
inline constexpr EFI_GUID gSupportedFlagListGuid = {
    0x6F8FCDFD, 0x1065, 0x42B0, {0x94, 0x2C, 0xD4, 0x5F, 0x62, 0x33, 0xD0, 0xE3}};
inline constexpr EFI_GUID gFlagMirrorSwitchGuid = {
    0x773779CA, 0x2AE8, 0x4073, {0x8B, 0xC5, 0x43, 0x37, 0x6A, 0x61, 0xBF, 0xD5}};
inline constexpr EFI_GUID gPlatformEventSwitchGuid = {
    0x973A0673, 0x3AAA, 0x479C, {0x97, 0x46, 0xDB, 0xD7, 0xDE, 0xAA, 0xA0, 0xB4}};
inline constexpr EFI_GUID gEventSourceControlGuid = {
    0x6DB6CF42, 0x0A3C, 0x4BC9, {0x97, 0xDB, 0x9C, 0xED, 0x03, 0xB7, 0xF1, 0x8D}};
inline constexpr EFI_GUID gSmmFlagGroupTableGuid = {
    0xCC42B4D3, 0x7220, 0x428A, {0x9B, 0x6E, 0xE4, 0x49, 0x71, 0xD0, 0x28, 0x09}};
inline constexpr EFI_GUID gFlagGroupTableGuid = {
    0xEDA2082F, 0xE5A9, 0x47AA, {0xB7, 0x49, 0x32, 0x83, 0xE5, 0x9E, 0x60, 0x1E}};
inline constexpr EFI_GUID gPlatformEventGuid = {
    0xCC1A75C2, 0xBEF8, 0x4E8C, {0x8A, 0x56, 0x02, 0xED, 0x37, 0xFB, 0x71, 0x7C}};
