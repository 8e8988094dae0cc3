// Platform data publisher: reads four raw data files, publishes their addresses, fills the identity names.
#pragma once
#include <Guid/PlatformDataFiles.h>
#include <Protocol/FirmwareVolume2.h>
#include <Uefi/UefiTables.h>

// Driver globals: the published table, the section sizes behind it and the volume the last file came from.
extern PLATFORM_DATA_FILES_PROTOCOL PlatformDataFiles;
extern UINTN PlatformDataFileSizes[PLATFORM_DATA_FILE_COUNT];
extern EFI_FIRMWARE_VOLUME2_PROTOCOL* RememberedVolume;

EFI_STATUS EFIAPI PlatformDataDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Reads the raw section of FileGuid into pool memory, trying the remembered volume first.
EFI_STATUS GetRawSection(const EFI_GUID* FileGuid, void** Data, UINTN* Size);

// String Number (1 = first) of an identity record of RecordSize bytes, or null. Only the bytes that
// both the record's Length and RecordSize cover are searched.
const CHAR8* FindString(UINT8 Number, const UINT8* Record, UINTN RecordSize);

// Copies the vendor and product names of file 0 into PlatformIdentity and signals IdentityReadyGroup.
void PublishIdentity();
