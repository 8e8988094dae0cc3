// BootOrder by kind, the raw order requests, the one-shot variables, and adding and deleting options.
#include "BootListSmm.h"

namespace {

// An option whose variable cannot be read is dropped from both the Legacy and the Uefi list. Every
// kind other than Legacy keeps only the non-legacy options.
bool KeepForKind(BootListKind Kind, UINT16 OptionNumber) {
  VARIABLE_DATA Option = ReadBootOption(OptionNumber);
  if (Option.Data == nullptr) {
    return false;
  }
  const bool Legacy = IsLegacyOption(Option.Data, Option.Size);
  FreeVariableData(Option);
  return Kind == BootListKind::Legacy ? Legacy : !Legacy;
}

const CHAR16* OneShotName(BootListSource Source) {
  return Source == BootListSource::BootOneDevice ? BOOT_ONE_DEVICE_NAME : BOOT_NEXT_NAME;
}

// BootOneDevice is written without EFI_VARIABLE_NON_VOLATILE. BootNext uses the full boot
// attributes, so it is non-volatile.
UINT32 OneShotAttributes(BootListSource Source) {
  return Source == BootListSource::BootOneDevice ? ONE_SHOT_VARIABLE_ATTRIBUTES : BOOT_VARIABLE_ATTRIBUTES;
}

}  // namespace

// For example, BootOrder {3,1,7} where only Boot0001 is legacy gives Legacy {1} (Size 2) and Uefi
// {3,7}. Kind All returns the variable exactly as read.
VARIABLE_DATA ReadBootOrder(BootListKind Kind) {
  Kind = ResolveKind(Kind);
  VARIABLE_DATA Order = ReadVariableWithAllocation(BOOT_ORDER_NAME, &gEfiGlobalVariableGuid);
  if (Order.Data == nullptr || Kind == BootListKind::All) {
    return Order;
  }

  VARIABLE_DATA Kept = {nullptr, 0};
  // A trailing odd byte in BootOrder is ignored.
  const UINTN Count = Order.Size / sizeof(UINT16);
  if (Count != 0) {
    Kept.Data = static_cast<UINT8*>(BootListAllocateZeroPool(Count * sizeof(UINT16)));
  }
  if (Kept.Data != nullptr) {
    for (UINTN Index = 0; Index < Count; ++Index) {
      const UINT16 OptionNumber = ReadUnaligned16(Order.Data + Index * sizeof(UINT16));
      if (KeepForKind(Kind, OptionNumber)) {
        WriteUnaligned16(Kept.Data + Kept.Size, OptionNumber);
        Kept.Size += sizeof(UINT16);
      }
    }
  }
  FreeVariableData(Order);
  // When nothing was kept, the result buffer is released so the caller sees no list.
  if (Kept.Size == 0) {
    FreeVariableData(Kept);
  }
  return Kept;
}

// Example: Kind Legacy with Array {5,1} and stored Uefi options {3,7} writes {5,1,3,7}. Kind All,
// or a kind with nothing of the other kind stored, writes Array alone.
EFI_STATUS WriteBootOrder(BootListKind Kind, UINTN Size, const void* Array) {
  Kind = ResolveKind(Kind);

  // An edit of one kind keeps the other kind's options, after the edited ones.
  VARIABLE_DATA Other = {nullptr, 0};
  if (Kind == BootListKind::Legacy) {
    Other = ReadBootOrder(BootListKind::Uefi);
  } else if (Kind == BootListKind::Uefi) {
    Other = ReadBootOrder(BootListKind::Legacy);
  }

  EFI_STATUS Status;
  if (Other.Data == nullptr) {
    Status = WriteVariable(BOOT_ORDER_NAME, &gEfiGlobalVariableGuid, BOOT_VARIABLE_ATTRIBUTES, Size, Array);
  } else {
    const UINTN MergedSize = Size + Other.Size;
    auto* Merged = static_cast<UINT8*>(BootListAllocateZeroPool(MergedSize));
    if (Merged == nullptr) {
      FreeVariableData(Other);
      return EFI_OUT_OF_RESOURCES;
    }
    if (Size != 0) {
      CopyMem(Merged, Array, Size);
    }
    CopyMem(Merged + Size, Other.Data, Other.Size);
    Status = WriteVariable(BOOT_ORDER_NAME, &gEfiGlobalVariableGuid, BOOT_VARIABLE_ATTRIBUTES, MergedSize, Merged);
    BootListFreePool(Merged);
    FreeVariableData(Other);
  }

  // LegacyDevOrder is reordered for every kind except Uefi. It receives only the caller's array,
  // not the merged one.
  if (EFI_ERROR(Status) || Kind == BootListKind::Uefi) {
    return Status;
  }
  return ReorderLegacyDevOrder(Size, Array);
}

EFI_STATUS GetRawBootOrder(BootListKind Kind, BootListSource Source, UINTN* Size, void** Buffer) {
  switch (Source) {
    case BootListSource::BootOrder:
    case BootListSource::OneTimeBootOrder: {
      VARIABLE_DATA Order = Source == BootListSource::BootOrder
                                ? ReadBootOrder(Kind)
                                : ReadVariableWithAllocation(ONE_TIME_BOOT_ORDER_NAME, &gEfiGlobalVariableGuid);
      if (Order.Data == nullptr) {
        return EFI_NOT_FOUND;
      }
      *Size = Order.Size;
      *Buffer = Order.Data;
      return EFI_SUCCESS;
    }
    case BootListSource::BootOneDevice:
    case BootListSource::BootNext: {
      // The one-shot number is copied into a fresh 2-byte pool buffer owned by the caller.
      UINT16 Value;
      const EFI_STATUS Status = ReadVariableUint16(OneShotName(Source), &Value);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      void* Copy = BootListAllocateZeroPool(sizeof(UINT16));
      if (Copy == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      WriteUnaligned16(Copy, Value);
      *Size = sizeof(UINT16);
      *Buffer = Copy;
      return Status;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS SetRawBootOrder(BootListKind Kind, BootListSource Source, UINTN Size, const void* Buffer) {
  switch (Source) {
    case BootListSource::BootOrder:
      return WriteBootOrder(Kind, Size, Buffer);
    case BootListSource::OneTimeBootOrder:
      return WriteVariable(ONE_TIME_BOOT_ORDER_NAME, &gEfiGlobalVariableGuid, ONE_SHOT_VARIABLE_ATTRIBUTES, Size,
                           Buffer);
    case BootListSource::BootOneDevice:
    case BootListSource::BootNext:
      // Exactly two bytes are written whenever Buffer is set, even if Size is larger. A null
      // Buffer deletes the variable.
      return WriteVariable(OneShotName(Source), &gEfiGlobalVariableGuid, OneShotAttributes(Source),
                           Buffer == nullptr ? 0 : sizeof(UINT16), Buffer);
    default:
      return EFI_UNSUPPORTED;
  }
}

// Returns the load option that the one-shot variable names, not the number itself. EFI_NOT_FOUND
// means that option is missing.
EFI_STATUS GetOneShotOption(BootListSource Source, UINTN* Size, void** Buffer) {
  UINT16 OptionNumber;
  const EFI_STATUS Status = ReadVariableUint16(OneShotName(Source), &OptionNumber);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VARIABLE_DATA Option = ReadBootOption(OptionNumber);
  if (Option.Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Size = Option.Size;
  *Buffer = Option.Data;
  return Status;
}

EFI_STATUS SetOneShotFromOption(BootListSource Source, UINTN Size, const void* Buffer) {
  if (Size == 0 && Buffer == nullptr) {
    return WriteVariable(OneShotName(Source), &gEfiGlobalVariableGuid, OneShotAttributes(Source), 0, nullptr);
  }
  VARIABLE_DATA Order = ReadBootOrder(BootListKind::All);
  if (Order.Data == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  // The first option in BootOrder whose stored bytes equal Buffer exactly wins, and its number is
  // written. With no match the one-shot variable is left unchanged and EFI_NOT_FOUND is returned.
  for (UINTN Index = 0; Index + sizeof(UINT16) <= Order.Size; Index += sizeof(UINT16)) {
    const UINT16 OptionNumber = ReadUnaligned16(Order.Data + Index);
    VARIABLE_DATA Option = ReadBootOption(OptionNumber);
    const bool Match = Option.Data != nullptr && Option.Size == Size && CompareMem(Option.Data, Buffer, Size) == 0;
    FreeVariableData(Option);
    if (Match) {
      Status = WriteVariable(OneShotName(Source), &gEfiGlobalVariableGuid, OneShotAttributes(Source),
                             sizeof(OptionNumber), &OptionNumber);
      break;
    }
  }
  FreeVariableData(Order);
  return Status;
}

EFI_STATUS AddBootOptionToOrder(UINT16* OptionNumber, UINTN Size, const void* Data, BOOLEAN AtFront) {
  *OptionNumber = 0xFFFF;
  UINT32 Candidate = 0;
  // Picks the lowest free ordinary number. For example, with Boot0000 and Boot0001 present,
  // Candidate becomes 2. Candidate is a UINT32 so the scan ends even at the top of the UINT16
  // range.
  while (Candidate <= BOOT_OPTION_LAST_ORDINARY && BootOptionExists(static_cast<UINT16>(Candidate))) {
    ++Candidate;
  }
  if (Candidate > BOOT_OPTION_LAST_ORDINARY) {
    return EFI_NOT_FOUND;
  }
  const auto Number = static_cast<UINT16>(Candidate);
  *OptionNumber = Number;

  EFI_STATUS Status = WriteBootOption(Number, Size, Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  VARIABLE_DATA Order = ReadBootOrder(BootListKind::All);
  // The size is rounded down to whole entries, so a 5-byte BootOrder contributes 4 bytes.
  const UINTN OldSize = Order.Data == nullptr ? 0 : Order.Size / sizeof(UINT16) * sizeof(UINT16);
  const UINTN NewSize = OldSize + sizeof(UINT16);
  auto* NewOrder = static_cast<UINT8*>(BootListAllocateZeroPool(NewSize));
  if (NewOrder == nullptr) {
    FreeVariableData(Order);
    return EFI_OUT_OF_RESOURCES;
  }
  // Old entries shift by one slot when the new number goes first. For example, {0,1} becomes
  // {2,0,1}, or {0,1,2} when AtFront is false.
  const UINTN OldAt = AtFront ? sizeof(UINT16) : 0;
  if (OldSize != 0) {
    CopyMem(NewOrder + OldAt, Order.Data, OldSize);
  }
  WriteUnaligned16(NewOrder + (AtFront ? 0 : OldSize), Number);
  FreeVariableData(Order);
  // Kind All writes the full list, so no other-kind merge happens, but LegacyDevOrder is still
  // reordered.
  Status = WriteBootOrder(BootListKind::All, NewSize, NewOrder);
  BootListFreePool(NewOrder);
  return Status;
}

// The option must exist even if BootOrder does not list it.
EFI_STATUS DeleteBootOptionFromOrder(UINT16 OptionNumber) {
  if (!BootOptionExists(OptionNumber)) {
    return EFI_NOT_FOUND;
  }
  VARIABLE_DATA Order = ReadBootOrder(BootListKind::All);
  if (Order.Data == nullptr) {
    return EFI_NOT_FOUND;
  }

  // Filter in place: the buffer is ours.
  UINTN NewSize = 0;
  // Every occurrence is removed. For example, {4,2,4,9} without 4 becomes {2,9} with NewSize 4.
  for (UINTN Index = 0; Index + sizeof(UINT16) <= Order.Size; Index += sizeof(UINT16)) {
    const UINT16 Entry = ReadUnaligned16(Order.Data + Index);
    if (Entry != OptionNumber) {
      WriteUnaligned16(Order.Data + NewSize, Entry);
      NewSize += sizeof(UINT16);
    }
  }
  const EFI_STATUS Status = WriteBootOrder(BootListKind::All, NewSize, Order.Data);
  FreeVariableData(Order);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The option variable is deleted only after the shortened BootOrder has been written.
  return WriteBootOption(OptionNumber, 0, nullptr);
}
