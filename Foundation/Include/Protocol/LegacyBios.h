// Legacy BIOS protocol of the Compatibility Support Module: only GetBbsInfo (member 6) is called.
#pragma once
#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)
// Packed, so each field follows the one before it with no padding. BootPriority is at 0, Bus at 2,
// Device at 6, Function at 10, Class at 14, SubClass at 15 and the Mfg pair at 16 and 18, which
// puts DeviceType at 20. After the four later UINT32 fields, the single AssignedDriveNumber byte
// at 52 leaves the last four UINT32s at 53, for 69 bytes in all.
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};
#pragma pack(pop)
static_assert(sizeof(BBS_TABLE) == 69);
static_assert(__builtin_offsetof(BBS_TABLE, DeviceType) == 20);
static_assert(__builtin_offsetof(BBS_TABLE, DescStringOffset) == 28);
static_assert(__builtin_offsetof(BBS_TABLE, DescStringSegment) == 30);

// BBS device types.
inline constexpr UINT16 BBS_FLOPPY = 0x01;
// Values stored in BBS_TABLE.DeviceType.
inline constexpr UINT16 BBS_HARDDISK = 0x02;
inline constexpr UINT16 BBS_CDROM = 0x03;
inline constexpr UINT16 BBS_PCMCIA = 0x04;
inline constexpr UINT16 BBS_USB = 0x05;
inline constexpr UINT16 BBS_EMBED_NETWORK = 0x06;
inline constexpr UINT16 BBS_BEV_DEVICE = 0x80;
inline constexpr UINT16 BBS_UNKNOWN = 0xFF;

// Only declared: GetBbsInfo hands back a pointer of this type, but its entries cannot be read
// through this header.
struct HDD_INFO;
struct EFI_LEGACY_BIOS_PROTOCOL;

using LEGACY_BIOS_UNUSED_MEMBER = EFI_STATUS(EFIAPI*)(EFI_LEGACY_BIOS_PROTOCOL* This);

// Every member but GetBbsInfo has the same placeholder signature. Each one still takes an 8-byte
// slot, so GetBbsInfo is the seventh pointer (index 6). Removing or reordering a slot before it
// moves GetBbsInfo and makes the assert below fail.
struct EFI_LEGACY_BIOS_PROTOCOL {
  LEGACY_BIOS_UNUSED_MEMBER Int86;
  LEGACY_BIOS_UNUSED_MEMBER FarCall86;
  LEGACY_BIOS_UNUSED_MEMBER CheckPciRom;
  LEGACY_BIOS_UNUSED_MEMBER InstallPciRom;
  LEGACY_BIOS_UNUSED_MEMBER LegacyBoot;
  LEGACY_BIOS_UNUSED_MEMBER UpdateKeyboardLedStatus;
  // Entries of the returned table are 69 bytes apart because of packing, so BbsTable[2] starts 138
  // bytes in; index it only below *BbsCount.
  EFI_STATUS(EFIAPI* GetBbsInfo)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16* HddCount, HDD_INFO** HddInfo,
                                 UINT16* BbsCount, BBS_TABLE** BbsTable);
  LEGACY_BIOS_UNUSED_MEMBER ShadowAllLegacyOproms;
  LEGACY_BIOS_UNUSED_MEMBER PrepareToBootEfi;
  LEGACY_BIOS_UNUSED_MEMBER GetLegacyRegion;
  LEGACY_BIOS_UNUSED_MEMBER CopyLegacyRegion;
  LEGACY_BIOS_UNUSED_MEMBER BootUnconventionalDevice;
};
static_assert(__builtin_offsetof(EFI_LEGACY_BIOS_PROTOCOL, GetBbsInfo) == 6 * 8);

inline constexpr EFI_GUID gEfiLegacyBiosProtocolGuid = {0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
