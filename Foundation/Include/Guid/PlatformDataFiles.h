// Platform data files: four raw data files of the firmware image, published by their section addresses,
// and the event group signalled once the platform identity names are filled from the first of them.
#pragma once
#include <Uefi/UefiBaseType.h>

inline constexpr UINTN PLATFORM_DATA_FILE_COUNT = 4;

// Interface of the PlatformDataFiles protocol: each file's raw section data, or null when missing.
struct PLATFORM_DATA_FILES_PROTOCOL {
  void* Files[PLATFORM_DATA_FILE_COUNT];
};
static_assert(sizeof(PLATFORM_DATA_FILES_PROTOCOL) == 32);

inline constexpr EFI_GUID gPlatformDataFilesProtocolGuid = {
    0x00A480CE, 0xD751, 0x4B11, {0x89, 0xFB, 0x7D, 0xCE, 0xBB, 0xB2, 0x2F, 0x4D}};
inline constexpr EFI_GUID gIdentityReadyGroupGuid = {
    0xC043E56E, 0x9D33, 0x4026, {0xBB, 0x72, 0xDD, 0x37, 0x04, 0x11, 0xBE, 0x51}};

// Firmware file names, in publication order. File 0 holds the identity record.
inline constexpr EFI_GUID gPlatformDataFileGuids[PLATFORM_DATA_FILE_COUNT] = {
    {0xBABF50A2, 0xB479, 0x4838, {0xAA, 0x16, 0x5D, 0xAD, 0xAB, 0xE3, 0x7F, 0xAB}},
    {0x2119A642, 0xA030, 0x4E3E, {0x86, 0x6C, 0x83, 0x78, 0x78, 0x0F, 0x3E, 0x72}},
    {0x182EEBE6, 0x3088, 0x4B0B, {0x80, 0x16, 0x1B, 0xE8, 0xDD, 0xAA, 0xA1, 0xD2}},
    {0x96DEF066, 0xBA54, 0x424A, {0x9D, 0x46, 0x93, 0x20, 0x3F, 0xD6, 0xDF, 0x85}},
};

// Identity record (raw section of file 0): a 36-byte header, then NUL-ended ASCII strings numbered from 1.
inline constexpr UINTN IDENTITY_RECORD_LENGTH_OFFSET = 0x0C;
inline constexpr UINTN IDENTITY_RECORD_VENDOR_STRING_OFFSET = 0x19;
inline constexpr UINTN IDENTITY_RECORD_PRODUCT_STRING_OFFSET = 0x1A;
inline constexpr UINTN IDENTITY_RECORD_HEADER_SIZE = 0x24;
// Strings must start within this many bytes of the string area to be found.
inline constexpr UINTN IDENTITY_RECORD_STRING_SEARCH_LIMIT = 256;
// A name whose first byte is this is treated as missing.
inline constexpr UINT8 IDENTITY_RECORD_BLANK_MARK = 0xA0;
