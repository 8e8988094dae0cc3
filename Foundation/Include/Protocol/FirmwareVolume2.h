// PI firmware volume protocol (the members the drivers read through).
#pragma once
#include <Uefi/UefiTables.h>

using EFI_SECTION_TYPE = UINT8;
// Section type codes for the SectionType argument of ReadSection; it takes the SectionInstance-th
// section of that type in the file named by NameGuid.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;

using EFI_FV_FILETYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_FV_ATTRIBUTES = UINT64;

enum EFI_FV_WRITE_POLICY : UINT32 { EFI_FV_UNRELIABLE_WRITE, EFI_FV_RELIABLE_WRITE };
// Only declared, so code that includes this header can pass a pointer to WriteFile but cannot
// build or size the records.
struct EFI_FV_WRITE_FILE_DATA;

// Every member is a function pointer that takes the instance as This, except KeySize and
// ParentHandle. Member order fixes the byte offsets that the asserts below check, so no member may
// be moved or dropped.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer,
                               UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                               UINT32* AuthenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus);
  EFI_STATUS(EFIAPI* WriteFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
  EFI_STATUS(EFIAPI* GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, void* Key, EFI_FV_FILETYPE* FileType,
                                  EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  // Number of bytes the Key buffer passed to GetNextFile must hold.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI* GetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                              UINTN* BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                              UINTN BufferSize, const void* Buffer);
};
// Six 8-byte pointers come first, so ReadSection is at 0x18 and KeySize at 0x30. KeySize takes 4
// bytes plus 4 of padding, which puts ParentHandle at 0x38, GetInfo at 0x40 and SetInfo at 0x48,
// for 0x50 in all.
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18);
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 0x30);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 0x50);

// Identifier passed to the protocol lookup services to find an instance of this table.
inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
