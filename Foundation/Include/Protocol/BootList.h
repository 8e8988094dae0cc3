// Boot-list service: reads and rewrites the boot-order variables for SMM callers, legacy and UEFI options
// kept apart. Also names the variables, events and markers that belong to it.
#pragma once
#include <Uefi/UefiTables.h>

// Which boot options a list covers.
enum class BootListKind : UINT32 {
  Active = 0,           // Legacy or Uefi, as the boot-list mode flag selects (non-zero: Uefi)
  All = 1,              // every BootOrder entry, unfiltered
  Legacy = 2,           // options whose device path starts with a BBS node
  Uefi = 3,             // every other option
  AllWithReserved = 4,  // All plus the reserved options 0xFFF1..0xFFFE; GetBootList only
};

// Which variable a request reads or writes.
enum class BootListSource : UINT32 {
  Effective = 0,  // first of BootOneDevice, OneTimeBootOrder, BootNext, else BootOrder; get only
  Reserved1 = 1,
  Reserved2 = 2,
  BootOneDevice = 3,
  OneTimeBootOrder = 4,
  BootNext = 5,
  BootOrder = 6,
};

struct BOOT_LIST_PROTOCOL;

using BOOT_LIST_CAPTURE_BBS_TABLE = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This);
using BOOT_LIST_GET_LIST = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT32 Kind, UINT32 Source, UINTN* Size,
                                               void** Buffer);
using BOOT_LIST_SET_LIST = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT32 Kind, UINT32 Source, UINTN Size,
                                               void* Buffer);
using BOOT_LIST_GET_OPTION = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT16 OptionNumber, UINTN* Size,
                                                 void** Buffer);
using BOOT_LIST_SET_OPTION = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT16 OptionNumber, UINTN Size,
                                                 void* Buffer);
using BOOT_LIST_GET_MODE = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT8* Mode);
using BOOT_LIST_SET_MODE = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT8 Mode);
using BOOT_LIST_ADD_OPTION = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT16* OptionNumber, UINTN Size, void* Data,
                                                 BOOLEAN AtFront);
using BOOT_LIST_DELETE_OPTION = EFI_STATUS(EFIAPI*)(BOOT_LIST_PROTOCOL* This, UINT16 OptionNumber);

// Buffers that the Get members hand back are SMRAM pool owned by the caller (free with SmmFreePool).
struct BOOT_LIST_PROTOCOL {
  BOOT_LIST_CAPTURE_BBS_TABLE CaptureBbsTable;  // slot 0
  void* Reserved;                               // slot 1: always null, never called
  BOOT_LIST_GET_LIST GetBootList;               // slot 2: list images
  BOOT_LIST_SET_LIST SetBootList;               // slot 3
  BOOT_LIST_GET_OPTION GetBootOption;           // slot 4
  BOOT_LIST_SET_OPTION SetBootOption;           // slot 5
  BOOT_LIST_GET_LIST GetBootOrder;              // slot 6: raw UINT16 arrays
  BOOT_LIST_SET_LIST SetBootOrder;              // slot 7
  BOOT_LIST_GET_MODE GetBootListMode;           // slot 8
  BOOT_LIST_SET_MODE SetBootListMode;           // slot 9
  BOOT_LIST_ADD_OPTION AddBootOption;           // slot 10
  BOOT_LIST_DELETE_OPTION DeleteBootOption;     // slot 11
};
static_assert(sizeof(BOOT_LIST_PROTOCOL) == 12 * 8);
static_assert(__builtin_offsetof(BOOT_LIST_PROTOCOL, GetBootList) == 2 * 8);
static_assert(__builtin_offsetof(BOOT_LIST_PROTOCOL, DeleteBootOption) == 11 * 8);

// List image: UINT32 Count, UINT16 Order[Count], then Count records (header + DataSize bytes of load option).
#pragma pack(push, 1)
struct BOOT_LIST_IMAGE_RECORD {
  UINT16 OptionNumber;
  UINT32 DataSize;
};
#pragma pack(pop)
static_assert(sizeof(BOOT_LIST_IMAGE_RECORD) == 6);

// "LegacyDevOrder" group header; Length counts itself and the UINT16 index array after it.
#pragma pack(push, 1)
struct LEGACY_DEV_ORDER_GROUP {
  UINT32 BbsType;
  UINT16 Length;
};
#pragma pack(pop)
static_assert(sizeof(LEGACY_DEV_ORDER_GROUP) == 6);

// BBS device-path node (type 5, subtype 1): device type, status flags, then a NUL-terminated ASCII description.
#pragma pack(push, 1)
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1];
};
#pragma pack(pop)
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, DeviceType) == 4);
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, String) == 8);

// Reserved boot options 0xFFF1..0xFFFE (and 0xFFFF) live under their own vendor GUID.
inline constexpr UINT16 BOOT_OPTION_FIRST_RESERVED = 0xFFF1;
inline constexpr UINT16 BOOT_OPTION_LAST_RESERVED = 0xFFFE;
inline constexpr UINT16 BOOT_OPTION_LAST_ORDINARY = 0xFFF0;

// Setting (PlatformSettingsGuid namespace), one byte: non-zero makes the Uefi list the active one.
inline constexpr UINT32 BOOT_LIST_MODE_SETTING_ID = 1163;

inline constexpr EFI_GUID gBootListProtocolGuid = {
    0xF51D8B66, 0xE76A, 0x43CF, {0x98, 0x80, 0x3F, 0xAE, 0x4D, 0x30, 0xF6, 0x87}};
inline constexpr EFI_GUID gBbsCapturedMarkerGuid = {
    0xEEAE874B, 0x64D3, 0x4323, {0xB5, 0x82, 0x54, 0x5F, 0xB3, 0xC2, 0xEB, 0x5A}};
inline constexpr EFI_GUID gBbsCaptureEventGuid = {
    0x186B4110, 0x011E, 0x48BD, {0x9B, 0x4C, 0x39, 0xFC, 0x4B, 0x57, 0x1B, 0x80}};
inline constexpr EFI_GUID gReservedBootOptionVendorGuid = {
    0x5990C250, 0x676B, 0x4FF7, {0x8A, 0x0D, 0x52, 0x93, 0x19, 0xD0, 0xB2, 0x54}};
inline constexpr EFI_GUID gLegacyDevOrderVariableGuid = {
    0xA56074DB, 0x65FE, 0x45F7, {0xBD, 0x21, 0x2D, 0x2B, 0xDD, 0x8E, 0x96, 0x52}};
