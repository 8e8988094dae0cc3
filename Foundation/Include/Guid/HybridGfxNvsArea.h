// The switchable-graphics ACPI NVS areas: memory shared by the ACPI drivers (header), the vendor table's
// methods (display masks and their own fields) and the SMM drivers (masks, the option-ROM copy). The
// layouts are fixed byte by byte; every field not named here belongs to the table's methods.
#pragma once
#include <Uefi/UefiBaseType.h>

inline constexpr UINTN NVIDIA_ROM_COPY_CAPACITY = 131072;

struct NVIDIA_GFX_NVS_AREA {
  CHAR8 Signature[16];  // "NVHybridGraphics", no terminator
  UINT32 AreaLengthKb;
  UINT32 AreaRevision;
  UINT8 MethodData1[232];
  UINT32 AreaAddress;
  UINT32 RomImageLength;
  UINT8 MethodData2[120];
  UINT8 Config[3];  // 8, 6, 2
  UINT8 MethodData3[45];
  UINT32 DisplayIdList[8];
  UINT8 MethodData4[48];
  UINT16 DisplayMaskA;
  UINT16 DisplayMaskB;
  UINT8 MethodData5[508];
  UINT8 RomCopy[NVIDIA_ROM_COPY_CAPACITY];
};
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, AreaLengthKb) == 16);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, AreaRevision) == 20);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, AreaAddress) == 256);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, RomImageLength) == 260);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, Config) == 384);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, DisplayIdList) == 432);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, DisplayMaskA) == 512);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, DisplayMaskB) == 514);
static_assert(__builtin_offsetof(NVIDIA_GFX_NVS_AREA, RomCopy) == 1024);
static_assert(sizeof(NVIDIA_GFX_NVS_AREA) == 0x20400);

struct AMD_GFX_NVS_AREA {
  CHAR8 Signature[16];  // "AMDHybridGraphic", no terminator
  UINT32 AreaLengthKb;
  UINT32 AreaRevision;
  UINT32 AreaAddress;
  UINT8 MethodData1[228];
  UINT16 DisplayMaskA;
  UINT16 DisplayMaskB;
  UINT8 MethodData2[764];
};
static_assert(__builtin_offsetof(AMD_GFX_NVS_AREA, AreaAddress) == 24);
static_assert(__builtin_offsetof(AMD_GFX_NVS_AREA, DisplayMaskA) == 256);
static_assert(__builtin_offsetof(AMD_GFX_NVS_AREA, DisplayMaskB) == 258);
static_assert(sizeof(AMD_GFX_NVS_AREA) == 1024);

inline constexpr UINT32 NVIDIA_AREA_LENGTH_KB = 129;
inline constexpr UINT32 AMD_AREA_LENGTH_KB = 1;
inline constexpr UINT32 GFX_AREA_REVISION = 0x0101;
inline constexpr UINT32 NVIDIA_DISPLAY_IDS[8] = {0x80091300, 0x80097300, 0x80096300, 0x80094200,
                                                 0x80091200, 0x80092200, 0x80010101, 0x80010401};

// Firmware files holding the vendor tables (raw sections), and the OEM table ids that mark them.
inline constexpr EFI_GUID gNvidiaGfxTableFileGuid = {
    0x7E1CABE3, 0x34D8, 0x4F54, {0x83, 0x1C, 0x9E, 0x1D, 0x52, 0xF4, 0x8F, 0x8E}};
inline constexpr EFI_GUID gAmdGfxTableFileGuid = {
    0x76AED82E, 0x77DE, 0x42CA, {0x8C, 0x27, 0xE9, 0xD7, 0x1D, 0xF6, 0x06, 0xC7}};
inline constexpr UINT64 NVIDIA_GFX_OEM_TABLE_ID = 0x006C62615464764EULL;  // "NvdTabl\0"
inline constexpr UINT64 AMD_GFX_OEM_TABLE_ID = 0x006C626154646D41ULL;     // "AmdTabl\0"

// "Setup": the AMD table is published only while this byte of it is zero.
inline constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN SETUP_VARIABLE_SIZE = 3404;
inline constexpr UINTN SETUP_AMD_TABLE_OFFSET = 2982;
