// List images: Count, the option order, then one record (number, size, load option) per entry. Built
// from BootOrder, OneTimeBootOrder and the reserved options; read from callers to replace a list.
#include "BootListSmm.h"

namespace {

// Image layout: a UINT32 Count, then Count UINT16 numbers, then Count records. Each record is a
// header followed by DataSize bytes of load option.
constexpr UINTN LIST_IMAGE_COUNT_SIZE = sizeof(UINT32);
constexpr UINTN RECORD_HEADER_SIZE = sizeof(BOOT_LIST_IMAGE_RECORD);

struct IMAGE_RECORD {
  UINT16 OptionNumber;
  UINT32 DataSize;
  const UINT8* Data;
};

// Records start at arbitrary byte offsets, so every field is read unaligned. Data points just past
// the header.
IMAGE_RECORD ReadRecord(const UINT8* Header) {
  return {ReadUnaligned16(Header + __builtin_offsetof(BOOT_LIST_IMAGE_RECORD, OptionNumber)),
          ReadUnaligned32(Header + __builtin_offsetof(BOOT_LIST_IMAGE_RECORD, DataSize)), Header + RECORD_HEADER_SIZE};
}

// Packs the options named by Order (Count numbers). A missing option gets an empty record, or fails the
// whole image with EFI_NOT_FOUND when RequireAll is set.
EFI_STATUS BuildImageFromOrder(const UINT8* Order, UINTN Count, bool RequireAll, UINTN* Size, void** Buffer) {
  // The options are read in a first pass so the total size is known before the image is allocated.
  // They are copied in a second pass.
  VARIABLE_DATA* Options = nullptr;
  if (Count != 0) {
    Options = static_cast<VARIABLE_DATA*>(BootListAllocateZeroPool(Count * sizeof(VARIABLE_DATA)));
    if (Options == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Total = LIST_IMAGE_COUNT_SIZE + Count * sizeof(UINT16);
  for (UINTN Index = 0; Index < Count; ++Index) {
    Options[Index] = ReadBootOption(ReadUnaligned16(Order + Index * sizeof(UINT16)));
    // A missing option gets Size 0, so its record carries DataSize 0 and adds only a header to
    // Total.
    if (Options[Index].Data == nullptr) {
      Options[Index].Size = 0;
      if (RequireAll) {
        Status = EFI_NOT_FOUND;
        break;
      }
    }
    // For example, Count 2 with options of 40 and 0 bytes gives Total = 4 + 4 + 2·header + 40.
    Total += RECORD_HEADER_SIZE + Options[Index].Size;
  }

  UINT8* Image = nullptr;
  if (!EFI_ERROR(Status)) {
    Image = static_cast<UINT8*>(BootListAllocateZeroPool(Total));
    if (Image == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  if (!EFI_ERROR(Status)) {
    WriteUnaligned32(Image, static_cast<UINT32>(Count));
    if (Count != 0) {
      CopyMem(Image + LIST_IMAGE_COUNT_SIZE, Order, Count * sizeof(UINT16));
    }
    UINT8* Record = Image + LIST_IMAGE_COUNT_SIZE + Count * sizeof(UINT16);
    for (UINTN Index = 0; Index < Count; ++Index) {
      // Each record's number repeats the order entry at the same position.
      WriteUnaligned16(Record, ReadUnaligned16(Order + Index * sizeof(UINT16)));
      WriteUnaligned32(Record + sizeof(UINT16), static_cast<UINT32>(Options[Index].Size));
      if (Options[Index].Size != 0) {
        CopyMem(Record + RECORD_HEADER_SIZE, Options[Index].Data, Options[Index].Size);
      }
      Record += RECORD_HEADER_SIZE + Options[Index].Size;
    }
    *Size = Total;
    *Buffer = Image;
  }

  // Runs on failure too. Entries after a RequireAll break are still zero from the allocation.
  for (UINTN Index = 0; Index < Count; ++Index) {
    FreeVariableData(Options[Index]);
  }
  BootListFreePool(Options);
  return Status;
}

// The device-path list of a caller's record must lie inside the record.
bool RecordDevicePathList(const IMAGE_RECORD& Record, DEVICE_PATH_LIST* List) {
  // Succeeds only when the stated FilePathListLength fits in the bytes that follow the
  // description.
  return LocateDevicePathList(Record.Data, Record.DataSize, List) && List->Length <= Record.DataSize - List->Offset;
}

// This is a prefix comparison: a stored list of 30 bytes matches a record list of 20 bytes when
// their first 20 bytes agree.
bool StoredDevicePathMatches(UINT16 OptionNumber, const IMAGE_RECORD& Record, const DEVICE_PATH_LIST& RecordList) {
  VARIABLE_DATA Stored = ReadBootOption(OptionNumber);
  if (Stored.Data == nullptr) {
    return false;
  }
  DEVICE_PATH_LIST StoredList;
  // The stored list must be at least as long as the record's, both by its own FilePathListLength and
  // by the bytes it really has.
  const bool Match =
      LocateDevicePathList(Stored.Data, Stored.Size, &StoredList) && RecordList.Length <= StoredList.Length &&
      RecordList.Length <= Stored.Size - StoredList.Offset &&
      CompareMem(Stored.Data + StoredList.Offset, Record.Data + RecordList.Offset, RecordList.Length) == 0;
  FreeVariableData(Stored);
  return Match;
}

}  // namespace

// The invariant Offset <= Size holds throughout, so each Size - Offset cannot wrap. The
// multiplication is done in UINTN, which avoids 32-bit overflow of Count * 2.
EFI_STATUS ParseListImage(const void* Image, UINTN Size, LIST_IMAGE_VIEW* View) {
  if (Image == nullptr || Size < LIST_IMAGE_COUNT_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* Bytes = static_cast<const UINT8*>(Image);
  const UINT32 Count = ReadUnaligned32(Bytes);
  const UINTN OrderSize = static_cast<UINTN>(Count) * sizeof(UINT16);
  // Example: Size 10 and Count 3 give OrderSize 6, which fits. Offset then becomes 10, and the
  // first record header fails the next check.
  if (OrderSize > Size - LIST_IMAGE_COUNT_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Offset = LIST_IMAGE_COUNT_SIZE + OrderSize;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    if (Size - Offset < RECORD_HEADER_SIZE) {
      return EFI_INVALID_PARAMETER;
    }
    const IMAGE_RECORD Record = ReadRecord(Bytes + Offset);
    Offset += RECORD_HEADER_SIZE;
    if (Record.DataSize > Size - Offset) {
      return EFI_INVALID_PARAMETER;
    }
    Offset += Record.DataSize;
  }
  View->Image = Bytes;
  View->Size = Size;
  View->Count = Count;
  View->Order = Bytes + LIST_IMAGE_COUNT_SIZE;
  View->Records = Bytes + LIST_IMAGE_COUNT_SIZE + OrderSize;
  return EFI_SUCCESS;
}

// Options missing from BootOrder are tolerated and packed as empty records.
EFI_STATUS BuildListImage(BootListKind Kind, UINTN* Size, void** Buffer) {
  VARIABLE_DATA Order = ReadBootOrder(Kind);
  if (Order.Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Status = BuildImageFromOrder(Order.Data, Order.Size / sizeof(UINT16), false, Size, Buffer);
  FreeVariableData(Order);
  return Status;
}

// Strict: one missing option fails the whole image with EFI_NOT_FOUND.
EFI_STATUS BuildOneTimeBootOrderImage(UINTN* Size, void** Buffer) {
  VARIABLE_DATA Order = ReadVariableWithAllocation(ONE_TIME_BOOT_ORDER_NAME, &gEfiGlobalVariableGuid);
  if (Order.Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Status = BuildImageFromOrder(Order.Data, Order.Size / sizeof(UINT16), true, Size, Buffer);
  FreeVariableData(Order);
  return Status;
}

EFI_STATUS BuildAllWithReservedImage(UINTN* Size, void** Buffer) {
  constexpr UINTN ReservedCount = BOOT_OPTION_LAST_RESERVED - BOOT_OPTION_FIRST_RESERVED + 1;
  VARIABLE_DATA Base = ReadBootOrder(BootListKind::All);
  const UINTN BaseCount = Base.Data == nullptr ? 0 : Base.Size / sizeof(UINT16);

  UINT16 Reserved[ReservedCount];
  UINTN Existing = 0;
  // The UINT32 counter keeps the loop finite even if the reserved range ends at 0xFFFF.
  for (UINT32 Number = BOOT_OPTION_FIRST_RESERVED; Number <= BOOT_OPTION_LAST_RESERVED; ++Number) {
    if (BootOptionExists(static_cast<UINT16>(Number))) {
      Reserved[Existing++] = static_cast<UINT16>(Number);
    }
  }
  if (Base.Data == nullptr && Existing == 0) {
    return EFI_NOT_FOUND;
  }

  // The base order with the existing reserved numbers after it, ascending.
  const UINTN Count = BaseCount + Existing;
  // The spare UINT16 means the allocation is never for zero bytes. Count is 0 when BootOrder holds
  // a single byte and no reserved option exists.
  auto* Order = static_cast<UINT8*>(BootListAllocateZeroPool(Count * sizeof(UINT16) + sizeof(UINT16)));
  if (Order == nullptr) {
    FreeVariableData(Base);
    return EFI_OUT_OF_RESOURCES;
  }
  if (BaseCount != 0) {
    CopyMem(Order, Base.Data, BaseCount * sizeof(UINT16));
  }
  for (UINTN Index = 0; Index < Existing; ++Index) {
    WriteUnaligned16(Order + (BaseCount + Index) * sizeof(UINT16), Reserved[Index]);
  }
  FreeVariableData(Base);
  const EFI_STATUS Status = BuildImageFromOrder(Order, Count, false, Size, Buffer);
  BootListFreePool(Order);
  return Status;
}

// Search order: BootOneDevice, then OneTimeBootOrder, then BootNext, then the BootOrder list of
// Kind. Failures of the first three are not reported, and only the last step's failure is
// returned.
EFI_STATUS BuildEffectiveList(BootListKind Kind, UINTN* Size, void** Buffer) {
  UINTN DataSize = 0;
  void* Data = nullptr;
  UINT32 Tag;
  EFI_STATUS Status;
  // The two reserved sources come first in the search and never answer.
  if (!EFI_ERROR(Status = GetOneShotOption(BootListSource::BootOneDevice, &DataSize, &Data))) {
    Tag = static_cast<UINT32>(BootListSource::BootOneDevice);
  } else if (!EFI_ERROR(Status = BuildOneTimeBootOrderImage(&DataSize, &Data))) {
    Tag = static_cast<UINT32>(BootListSource::OneTimeBootOrder);
  } else if (!EFI_ERROR(Status = GetOneShotOption(BootListSource::BootNext, &DataSize, &Data))) {
    Tag = static_cast<UINT32>(BootListSource::BootNext);
  } else {
    Status = BuildListImage(Kind, &DataSize, &Data);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Tag = static_cast<UINT32>(BootListSource::BootOrder);
  }

  // The result is a 4-byte UINT32 naming the source that answered, followed by that source's data.
  auto* Result = static_cast<UINT8*>(BootListAllocateZeroPool(DataSize + sizeof(UINT32)));
  if (Result == nullptr) {
    BootListFreePool(Data);
    return EFI_OUT_OF_RESOURCES;
  }
  WriteUnaligned32(Result, Tag);
  if (DataSize != 0) {
    CopyMem(Result + sizeof(UINT32), Data, DataSize);
  }
  BootListFreePool(Data);
  *Size = DataSize;
  *Buffer = Result;
  return Status;
}

EFI_STATUS ReplaceBootList(BootListKind Kind, UINTN Size, const void* Image) {
  if (Size == 0 && Image == nullptr) {
    // Deletion: each option in this kind's order is removed. Then that kind's part of BootOrder is
    // cleared, and the other kind is kept by WriteBootOrder.
    VARIABLE_DATA Order = ReadBootOrder(Kind);
    if (Order.Data == nullptr) {
      return EFI_SUCCESS;
    }
    for (UINTN Index = 0; Index + sizeof(UINT16) <= Order.Size; Index += sizeof(UINT16)) {
      WriteBootOption(ReadUnaligned16(Order.Data + Index), 0, nullptr);
    }
    FreeVariableData(Order);
    return WriteBootOrder(Kind, 0, nullptr);
  }

  // The whole image is checked before anything is written.
  LIST_IMAGE_VIEW View;
  EFI_STATUS Status = ParseListImage(Image, Size, &View);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // BootOrder is written from the image's order. Each record is then stored under its own
  // OptionNumber, whatever its position.
  Status = WriteBootOrder(Kind, View.Count * sizeof(UINT16), View.Order);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8* Header = View.Records;
  for (UINT32 Index = 0; Index < View.Count; ++Index) {
    const IMAGE_RECORD Record = ReadRecord(Header);
    Status = WriteBootOption(Record.OptionNumber, Record.DataSize, Record.Data);
    // ParseListImage has already shown that every header and its data lie within Size.
    Header = Record.Data + Record.DataSize;
  }
  return Status;
}

EFI_STATUS SetOneTimeBootOrderFromImage(UINTN Size, const void* Image) {
  if (Size == 0 && Image == nullptr) {
    return WriteVariable(ONE_TIME_BOOT_ORDER_NAME, &gEfiGlobalVariableGuid, ONE_SHOT_VARIABLE_ATTRIBUTES, 0, nullptr);
  }
  LIST_IMAGE_VIEW View;
  EFI_STATUS Status = ParseListImage(Image, Size, &View);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // A record whose own device-path list runs past its data is malformed, not merely different.
  const UINT8* Header = View.Records;
  // The first pass validates every record, so malformed input returns EFI_INVALID_PARAMETER before
  // any stored option is compared.
  for (UINT32 Index = 0; Index < View.Count; ++Index) {
    const IMAGE_RECORD Record = ReadRecord(Header);
    DEVICE_PATH_LIST List;
    if (!RecordDevicePathList(Record, &List)) {
      return EFI_INVALID_PARAMETER;
    }
    Header = Record.Data + Record.DataSize;
  }

  // Records pair with Order by position; their own OptionNumber is not consulted.
  Header = View.Records;
  for (UINT32 Index = 0; Index < View.Count; ++Index) {
    const IMAGE_RECORD Record = ReadRecord(Header);
    DEVICE_PATH_LIST List;
    // Called only to fill List; the first pass already established that it succeeds.
    RecordDevicePathList(Record, &List);
    if (!StoredDevicePathMatches(ReadUnaligned16(View.Order + Index * sizeof(UINT16)), Record, List)) {
      return EFI_NOT_FOUND;
    }
    Header = Record.Data + Record.DataSize;
  }
  // Only the numbers are stored. The record contents serve solely to confirm that the stored
  // options match.
  return WriteVariable(ONE_TIME_BOOT_ORDER_NAME, &gEfiGlobalVariableGuid, ONE_SHOT_VARIABLE_ATTRIBUTES,
                       View.Count * sizeof(UINT16), View.Order);
}
