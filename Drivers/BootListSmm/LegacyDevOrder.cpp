// Legacy device order: the BBS table snapshot kept in SMRAM, and the reordering of the "LegacyDevOrder"
// groups to follow the legacy boot options.
#include <Protocol/LegacyBios.h>

#include "BootListSmm.h"

namespace {

// SMM code cannot reach the BBS table when a reorder runs, so the descriptions are copied at capture.
UINT16 mBbsEntryCount;
BBS_TABLE* mBbsEntries;
CHAR8** mBbsDescriptions;  // one per entry, null when the entry had no description address

// Real-mode descriptions never run past the first MiB; a string without a terminator there is cut.
constexpr UINTN REAL_MODE_MEMORY_END = 0x100000;

void FreeSnapshot() {
  for (UINTN Index = 0; Index < mBbsEntryCount && mBbsDescriptions != nullptr; ++Index) {
    BootListFreePool(mBbsDescriptions[Index]);
  }
  BootListFreePool(mBbsDescriptions);
  BootListFreePool(mBbsEntries);
  mBbsDescriptions = nullptr;
  mBbsEntries = nullptr;
  mBbsEntryCount = 0;
}

CHAR8* CaptureDescription(const BBS_TABLE& Entry) {
  const UINTN Address = static_cast<UINTN>(Entry.DescStringSegment) * 16 + Entry.DescStringOffset;
  if (Address == 0 || Address >= REAL_MODE_MEMORY_END) {
    return nullptr;
  }
  const auto* Source = reinterpret_cast<const CHAR8*>(Address);
  UINTN Length = 0;
  while (Address + Length < REAL_MODE_MEMORY_END && Source[Length] != 0) {
    ++Length;
  }
  auto* Copy = static_cast<CHAR8*>(BootListAllocateZeroPool(Length + 1));
  if (Copy != nullptr) {
    CopyMem(Copy, Source, Length);
  }
  return Copy;
}

void TakeSnapshot(UINT16 BbsCount, const BBS_TABLE* BbsTable) {
  FreeSnapshot();
  if (BbsCount == 0) {
    return;
  }
  mBbsEntries = static_cast<BBS_TABLE*>(BootListAllocateZeroPool(BbsCount * sizeof(BBS_TABLE)));
  mBbsDescriptions = static_cast<CHAR8**>(BootListAllocateZeroPool(BbsCount * sizeof(CHAR8*)));
  if (mBbsEntries == nullptr || mBbsDescriptions == nullptr) {
    FreeSnapshot();
    return;
  }
  CopyMem(mBbsEntries, BbsTable, BbsCount * sizeof(BBS_TABLE));
  mBbsEntryCount = BbsCount;
  for (UINTN Index = 0; Index < BbsCount; ++Index) {
    mBbsDescriptions[Index] = CaptureDescription(mBbsEntries[Index]);
  }
}

// One group at Offset: false when its Length cannot be read within the data or the group would run
// past the data. Such a group ends every walk.
bool NextGroup(const UINT8* Data, UINTN DataSize, UINTN Offset, UINTN* GroupSize) {
  if (DataSize - Offset < sizeof(LEGACY_DEV_ORDER_GROUP)) {
    return false;
  }
  const UINTN Length = ReadUnaligned16(Data + Offset + __builtin_offsetof(LEGACY_DEV_ORDER_GROUP, Length));
  if (Length + sizeof(UINT32) > DataSize - Offset) {
    return false;
  }
  *GroupSize = Length + sizeof(UINT32);
  return true;
}

bool DescriptionMatches(const UINT8* Group, const BBS_NODE_INFO& Node) {
  if (Node.DescriptionLength == 0) {
    return true;
  }
  const UINTN Length = ReadUnaligned16(Group + __builtin_offsetof(LEGACY_DEV_ORDER_GROUP, Length));
  if (Length <= sizeof(UINT16)) {
    return false;  // the low byte of Index[0] lies outside the group
  }
  // The low byte of the first index selects the snapshot entry; the high byte is ignored.
  const UINT8 Entry = Group[sizeof(LEGACY_DEV_ORDER_GROUP)];
  if (Entry >= mBbsEntryCount || mBbsDescriptions[Entry] == nullptr) {
    return false;
  }
  const CHAR8* Captured = mBbsDescriptions[Entry];
  for (UINTN Index = 0; Index < Node.DescriptionLength; ++Index) {
    if (Captured[Index] == 0 || Captured[Index] != Node.Description[Index]) {
      return false;
    }
  }
  return true;
}

bool GroupMatches(const UINT8* Group, const BBS_NODE_INFO& Node) {
  return ReadUnaligned32(Group) == static_cast<UINT32>(Node.DeviceType) && DescriptionMatches(Group, Node);
}

}  // namespace

EFI_STATUS EFIAPI CaptureBbsTable(BOOT_LIST_PROTOCOL* /*This*/) {
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios = nullptr;
  if (gBS != nullptr &&
      !EFI_ERROR(gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, reinterpret_cast<void**>(&LegacyBios))) &&
      LegacyBios != nullptr) {
    UINT16 HddCount = 0;
    HDD_INFO* HddInfo = nullptr;
    UINT16 BbsCount = 0;
    BBS_TABLE* BbsTable = nullptr;
    if (!EFI_ERROR(LegacyBios->GetBbsInfo(LegacyBios, &HddCount, &HddInfo, &BbsCount, &BbsTable)) &&
        (BbsTable != nullptr || BbsCount == 0)) {
      TakeSnapshot(BbsCount, BbsTable);
    }
  }
  if (SmmRuntimeInterface != nullptr) {
    EFI_HANDLE Handle = nullptr;
    SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gBbsCapturedMarkerGuid, EFI_NATIVE_INTERFACE, nullptr);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReorderLegacyDevOrder(UINTN Size, const void* List) {
  UINTN VariableSize = 0;
  EFI_STATUS Status = mVariableService->GetVariable(LEGACY_DEV_ORDER_NAME, &gLegacyDevOrderVariableGuid, nullptr,
                                                    &VariableSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }

  // Input groups, the reordered output, and a taken flag per possible group (a group spans at least
  // its 4-byte BbsType, even with Length 0).
  const UINTN MaxGroups = VariableSize / sizeof(UINT32) + 1;
  auto* Work = static_cast<UINT8*>(BootListAllocateZeroPool(2 * VariableSize + MaxGroups));
  if (Work == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* Input = Work;
  UINT8* Output = Work + VariableSize;
  UINT8* Taken = Work + 2 * VariableSize;
  UINT32 Attributes = 0;
  UINTN DataSize = VariableSize;
  Status =
      mVariableService->GetVariable(LEGACY_DEV_ORDER_NAME, &gLegacyDevOrderVariableGuid, &Attributes, &DataSize, Input);
  if (EFI_ERROR(Status)) {
    BootListFreePool(Work);
    return Status;
  }

  UINTN OutputSize = 0;
  const auto* Numbers = static_cast<const UINT8*>(List);
  for (UINTN Index = 0; Index < Size / sizeof(UINT16); ++Index) {
    VARIABLE_DATA Option = ReadBootOption(ReadUnaligned16(Numbers + Index * sizeof(UINT16)));
    BBS_NODE_INFO Node;
    if (Option.Data != nullptr && FindBbsNode(Option.Data, Option.Size, &Node)) {
      UINTN GroupSize;
      UINTN Group = 0;
      for (UINTN Offset = 0; NextGroup(Input, DataSize, Offset, &GroupSize); Offset += GroupSize, ++Group) {
        if (Taken[Group] == 0 && GroupMatches(Input + Offset, Node)) {
          CopyMem(Output + OutputSize, Input + Offset, GroupSize);
          OutputSize += GroupSize;
          Taken[Group] = 1;
          break;
        }
      }
    }
    FreeVariableData(Option);
  }

  UINTN GroupSize;
  UINTN Group = 0;
  UINTN Offset = 0;
  for (; NextGroup(Input, DataSize, Offset, &GroupSize); Offset += GroupSize, ++Group) {
    if (Taken[Group] == 0) {
      CopyMem(Output + OutputSize, Input + Offset, GroupSize);
      OutputSize += GroupSize;
    }
  }
  // Bytes after the last well-formed group are not groups; they stay where they were.
  CopyMem(Output + OutputSize, Input + Offset, DataSize - Offset);

  Status =
      mVariableService->SetVariable(LEGACY_DEV_ORDER_NAME, &gLegacyDevOrderVariableGuid, Attributes, DataSize, Output);
  BootListFreePool(Work);
  return Status;
}
