// Platform data publisher: four raw data files of the firmware image, their addresses in a protocol,
// and the vendor and product names of the first file in the platform identity.
#include "PlatformDataDxe.h"

#include <Library/EfiDriverLib.h>
#include <Platform/PlatformIdentity.h>

// Files[i] holds the pool address of raw data file i, or null if it was not read. The table is
// installed by address at the end of the entry point.
PLATFORM_DATA_FILES_PROTOCOL PlatformDataFiles = {};
UINTN PlatformDataFileSizes[PLATFORM_DATA_FILE_COUNT] = {};
// The volume that last gave data. The next GetRawSection call tries it before searching every
// volume.
EFI_FIRMWARE_VOLUME2_PROTOCOL* RememberedVolume = nullptr;

namespace {

// Used as the name when a record string is missing or blank. sizeof includes the NUL, so CopyName
// gets a limit of 2 and writes one space.
constexpr CHAR8 kDefaultName[] = " ";

// Reads one raw section. TRUE when it gave data; Status carries the volume's answer either way.
BOOLEAN ReadRawSection(EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume, const EFI_GUID* FileGuid, void** Data, UINTN* Size,
                       EFI_STATUS* Status) {
  void* Buffer = nullptr;
  UINTN BufferSize = 0;
  UINT32 AuthenticationStatus = 0;
  *Status = Volume->ReadSection(Volume, FileGuid, EFI_SECTION_RAW, 0, &Buffer, &BufferSize, &AuthenticationStatus);
  if (EFI_ERROR(*Status)) {
    return FALSE;
  }
  // An empty section that reads successfully is freed and reported as no data, and *Status stays a
  // success.
  if (Buffer == nullptr || BufferSize == 0) {
    DriverLibFreePool(Buffer);
    return FALSE;
  }
  *Data = Buffer;
  *Size = BufferSize;
  return TRUE;
}

// Bytes of the record that may be read: its Length, but never more than the section holds.
UINTN UsableRecordLength(const UINT8* Record, UINTN RecordSize) {
  if (RecordSize < IDENTITY_RECORD_HEADER_SIZE) {
    return 0;
  }
  // Length comes from the record header, read unaligned. Example: a record of 40 bytes whose
  // Length says 64 gives 40.
  UINTN Length = ReadUnaligned32(Record + IDENTITY_RECORD_LENGTH_OFFSET);
  return Length < RecordSize ? Length : RecordSize;
}

// Widens Source into the producer's buffer, stopping at its NUL, at SourceLimit bytes, or where the
// buffer has room for the terminator only.
void CopyName(PLATFORM_IDENTITY_ENTRY* Entry, const CHAR8* Source, UINTN SourceLimit) {
  if (Entry == nullptr || Entry->Name == nullptr || Entry->NameCapacity == 0) {
    return;
  }
  UINTN Index = 0;
  // Index + 1 < NameCapacity keeps a slot for the terminator. Example: capacity 4 and source
  // "ABCDE" copy "ABC" and put the NUL at index 3.
  while (Index + 1 < Entry->NameCapacity && Index < SourceLimit && Source[Index] != '\0') {
    // Each byte is zero-extended to CHAR16, with no character set conversion.
    Entry->Name[Index] = static_cast<CHAR16>(static_cast<UINT8>(Source[Index]));
    ++Index;
  }
  Entry->Name[Index] = u'\0';
}

// A missing string, or one marked blank, becomes a single space. Otherwise the copy is limited to
// the bytes between the string and the record's usable end.
void SetName(PLATFORM_IDENTITY_ENTRY* Entry, const UINT8* Record, UINTN RecordSize, UINT8 Number) {
  const CHAR8* Name = FindString(Number, Record, RecordSize);
  if (Name == nullptr || static_cast<UINT8>(Name[0]) == IDENTITY_RECORD_BLANK_MARK) {
    CopyName(Entry, kDefaultName, sizeof(kDefaultName));
    return;
  }
  const auto* RecordEnd = Record + UsableRecordLength(Record, RecordSize);
  CopyName(Entry, Name, static_cast<UINTN>(RecordEnd - reinterpret_cast<const UINT8*>(Name)));
}

// Does nothing; the event exists only so that signalling it notifies the rest of the
// identity-ready group.
void EFIAPI IdentityReadyNotify(EFI_EVENT /*Event*/, void* /*Context*/) {}

}  // namespace

// Returns at once if the remembered volume gave data or read without error but with no data; in
// the second case it returns success and leaves *Data untouched. If that volume errors, every
// volume is tried in turn, the first one with data is remembered, and the last status is returned
// when none gives data.
EFI_STATUS GetRawSection(const EFI_GUID* FileGuid, void** Data, UINTN* Size) {
  if (FileGuid == nullptr || Data == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = EFI_NOT_FOUND;
  if (RememberedVolume != nullptr) {
    if (ReadRawSection(RememberedVolume, FileGuid, Data, Size, &Status) || !EFI_ERROR(Status)) {
      return Status;
    }
  }

  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount, &Handles);
  // No volumes, or a failed handle search, gives EFI_NOT_FOUND.
  if (EFI_ERROR(Status) || HandleCount == 0) {
    Status = EFI_NOT_FOUND;
  } else {
    for (UINTN Index = 0; Index < HandleCount; ++Index) {
      EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = nullptr;
      Status = gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<void**>(&Volume));
      if (EFI_ERROR(Status) || Volume == nullptr) {
        continue;
      }
      if (ReadRawSection(Volume, FileGuid, Data, Size, &Status)) {
        RememberedVolume = Volume;
        break;
      }
    }
  }
  if (Handles != nullptr) {
    gBS->FreePool(Handles);
  }
  return Status;
}

// The strings follow the header, and string 1 starts at area offset 0; each NUL moves the count on
// by one, so Number 0 never matches. Example: area "AB\0CD\0" with Number 2 returns Area + 3. The
// scan stops at the usable length and at the search limit.
const CHAR8* FindString(UINT8 Number, const UINT8* Record, UINTN RecordSize) {
  UINTN Length = UsableRecordLength(Record, RecordSize);
  if (Length <= IDENTITY_RECORD_HEADER_SIZE) {
    return nullptr;
  }
  const auto* Area = reinterpret_cast<const CHAR8*>(Record + IDENTITY_RECORD_HEADER_SIZE);
  UINTN AreaLength = Length - IDENTITY_RECORD_HEADER_SIZE;
  UINTN Current = 1;
  for (UINTN Offset = 0; Offset < AreaLength && Offset < IDENTITY_RECORD_STRING_SEARCH_LIMIT; ++Offset) {
    if (Current == Number) {
      return Area + Offset;
    }
    if (Area[Offset] == '\0') {
      ++Current;
    }
  }
  return nullptr;
}

// Does nothing if file 0 was not read or the identity protocol is absent. It writes into the
// producer's name buffers.
void PublishIdentity() {
  const auto* Record = static_cast<const UINT8*>(PlatformDataFiles.Files[0]);
  if (Record == nullptr) {
    return;
  }
  PLATFORM_IDENTITY_PROTOCOL* Identity = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformIdentityProtocolGuid, nullptr, reinterpret_cast<void**>(&Identity));
  if (EFI_ERROR(Status) || Identity == nullptr) {
    return;
  }

  UINTN RecordSize = PlatformDataFileSizes[0];
  UINT8 VendorNumber = 0;
  UINT8 ProductNumber = 0;
  // A record shorter than the header keeps both numbers at 0. Its usable length is then 0, so
  // FindString returns null and both names become a single space.
  if (RecordSize >= IDENTITY_RECORD_HEADER_SIZE) {
    VendorNumber = Record[IDENTITY_RECORD_VENDOR_STRING_OFFSET];
    ProductNumber = Record[IDENTITY_RECORD_PRODUCT_STRING_OFFSET];
  }
  SetName(Identity->Vendor, Record, RecordSize, VendorNumber);
  SetName(Identity->Product, Record, RecordSize, ProductNumber);

  EFI_EVENT Event = nullptr;
  // Create, signal, close: the group's other notify functions are queued once, and the event
  // itself is not kept.
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IdentityReadyNotify, nullptr, &gIdentityReadyGroupGuid,
                              &Event);
  if (!EFI_ERROR(Status)) {
    gBS->SignalEvent(Event);
    gBS->CloseEvent(Event);
  }
}

// Clears the globals, then tries to read each data file. A file that cannot be read leaves a null
// entry and a zero size without stopping the entry point. The identity names are filled before the
// table is installed on the image handle, and that install's status is returned.
EFI_STATUS EFIAPI PlatformDataDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = EfiInitializeDriverLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  RememberedVolume = nullptr;
  gBS->SetMem(&PlatformDataFiles, sizeof(PlatformDataFiles), 0);
  gBS->SetMem(PlatformDataFileSizes, sizeof(PlatformDataFileSizes), 0);

  for (UINTN Index = 0; Index < PLATFORM_DATA_FILE_COUNT; ++Index) {
    void* Data = nullptr;
    UINTN Size = 0;
    Status = GetRawSection(&gPlatformDataFileGuids[Index], &Data, &Size);
    if (!EFI_ERROR(Status) && Data != nullptr) {
      PlatformDataFiles.Files[Index] = Data;
      PlatformDataFileSizes[Index] = Size;
    }
  }

  PublishIdentity();

  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gPlatformDataFilesProtocolGuid, &PlatformDataFiles, nullptr);
}
