// The manufacturing-mode flag word: its bits, its three settings with their repair, and the policy that
// decides which flags may be newly set.
#include "FactoryState.h"

// Keeps a 32-bit manufacturing-mode flag word in a setting store and controls which flags may be
// newly set. Flag ids map to bit positions through kFlagBits. ReadModeFlags builds the word from
// the full-word setting, a low-byte mirror (used when mMirrorSwitch is on) and a one-byte setting
// for bit 31, and writes the result back when any of them is absent; WriteModeFlags stores the
// same settings. WriteModeFlagsChecked compares a requested word with the stored one and refuses
// newly set bits that IsFlagAllowed rejects, which depends on mPreBootPhase and mFactoryAccess.
// LocateFactorySources must run first, because every setting access dereferences mSettingStore.
SETTING_STORE_PROTOCOL* mSettingStore = nullptr;
const FLAG_GROUP_TABLE* mFlagGroupTable = nullptr;
FACTORY_ACCESS_PROTOCOL* mFactoryAccess = nullptr;
BOOLEAN mMirrorSwitch = FALSE;
// A value of 1 lets every listed flag pass IsFlagAllowed and makes RequireFlag succeed without
// reading anything.
UINT8 mPreBootPhase = 1;
UINT32 mSupportedMask = 0;

namespace {

struct FLAG_BIT_ENTRY {
  UINT32 Id;
  UINT8 Bit;
};

// Bits 4, 5 and 16 to 30 belong to no flag, so FlagIdOfBit answers 0 for them.
constexpr FLAG_BIT_ENTRY kFlagBits[] = {
    {1, 0},  {2, 1},   {3, 2},   {4, 3},   {5, 6},   {6, 7},   {7, 8},    {8, 9},
    {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}, {255, 31},
};

struct FLAG_POLICY_ENTRY {
  UINT32 Id;
  UINT32 Requirement;
};

// Each requirement is nonzero and is compared against a grant of all ones or zero. In effect, a
// listed flag is allowed only when access is granted.
constexpr FLAG_POLICY_ENTRY kFlagPolicyTable[] = {
    {1, 1},  {2, 1},   {3, 2},  {4, 1},  {5, 1},   {6, 1},  {7, 1},   {8, 1},
    {9, 32}, {10, 16}, {11, 8}, {12, 4}, {13, 64}, {14, 1}, {255, 1},
};

constexpr UINT32 BIT_31 = 0x80000000;

// The three statuses a missing or mis-sized setting answers; they read as zero bits and mark a repair.
bool IsAbsent(EFI_STATUS Status) {
  return Status == EFI_NOT_FOUND || Status == EFI_BAD_BUFFER_SIZE || Status == EFI_BUFFER_TOO_SMALL;
}

// The flag id whose bit this is, or 0 for a bit that belongs to no flag.
UINT32 FlagIdOfBit(UINT32 Bit) {
  for (const FLAG_BIT_ENTRY& Entry : kFlagBits) {
    if (Entry.Bit == Bit) {
      return Entry.Id;
    }
  }
  return 0;
}

}  // namespace

// The first byte of the interface serves as the on/off value, and a null interface counts as off.
BOOLEAN SwitchIsOn(const void* Interface) {
  return (Interface != nullptr && *static_cast<const UINT8*>(Interface) != 0) ? TRUE : FALSE;
}

// Sources are located in order: the store, then the group table, then the mirror switch.
// mSettingStore stays set even if a later step fails. A store located with success but returned as
// null becomes EFI_NOT_FOUND.
EFI_STATUS LocateFactorySources(FACTORY_LOCATE Locate, const EFI_GUID* StoreGuid, const EFI_GUID* GroupTableGuid) {
  EFI_STATUS Status = Locate(StoreGuid, nullptr, reinterpret_cast<void**>(&mSettingStore));
  if (EFI_ERROR(Status) || mSettingStore == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  void* GroupTable = nullptr;
  Status = Locate(GroupTableGuid, nullptr, &GroupTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mFlagGroupTable = static_cast<const FLAG_GROUP_TABLE*>(GroupTable);
  void* MirrorSwitch = nullptr;
  Status = gBS->LocateProtocol(&gFlagMirrorSwitchGuid, nullptr, &MirrorSwitch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mMirrorSwitch = SwitchIsOn(MirrorSwitch);
  return EFI_SUCCESS;
}

// The buffer is zeroed on any error. For example, with Size 4 and a store that returns 2 bytes,
// the result is EFI_BAD_BUFFER_SIZE and an all-zero buffer.
EFI_STATUS GetSettingExact(UINT32 Id, const EFI_GUID* Namespace, UINTN Size, void* Buffer) {
  SetMem(Buffer, Size, 0);
  UINTN Read = Size;
  EFI_STATUS Status = mSettingStore->GetSetting(mSettingStore, Id, Namespace, &Read, Buffer);
  if (!EFI_ERROR(Status) && Read != Size) {
    // A store that answers with fewer bytes than asked has not filled the rest.
    Status = Read < Size ? EFI_BAD_BUFFER_SIZE : EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(Status)) {
    SetMem(Buffer, Size, 0);
  }
  return Status;
}

EFI_STATUS GetSettingUpTo(UINT32 Id, const EFI_GUID* Namespace, UINTN Capacity, void* Buffer, UINTN* Size) {
  UINTN Read = Capacity;
  EFI_STATUS Status = mSettingStore->GetSetting(mSettingStore, Id, Namespace, &Read, Buffer);
  // The store answers exact sizes: a shorter value is reported with its size, and read again at that size.
  if (Status == EFI_BAD_BUFFER_SIZE && Read != 0 && Read < Capacity) {
    Status = mSettingStore->GetSetting(mSettingStore, Id, Namespace, &Read, Buffer);
  }
  if (!EFI_ERROR(Status) && Read > Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = EFI_ERROR(Status) ? 0 : Read;
  return Status;
}

EFI_STATUS SetSetting(UINT32 Id, const EFI_GUID* Namespace, UINTN Size, const void* Buffer) {
  return mSettingStore->SetSetting(mSettingStore, Id, Namespace, Size, Buffer);
}

BOOLEAN FlagBit(UINT32 Id, UINT32* Bit) {
  for (const FLAG_BIT_ENTRY& Entry : kFlagBits) {
    if (Entry.Id == Id) {
      *Bit = Entry.Bit;
      return TRUE;
    }
  }
  return FALSE;
}

// An unknown id leaves *Word untouched and returns FALSE.
BOOLEAN SetFlagBit(UINT32 Id, UINT32* Word, BOOLEAN Set) {
  UINT32 Bit = 0;
  if (!FlagBit(Id, &Bit)) {
    return FALSE;
  }
  if (Set) {
    *Word |= 1u << Bit;
  } else {
    *Word &= ~(1u << Bit);
  }
  return TRUE;
}

BOOLEAN TestFlag(UINT32 Id, UINT32 Word) {
  UINT32 Bit = 0;
  return FlagBit(Id, &Bit) && (Word & (1u << Bit)) != 0;
}

// Absent settings read as zero and trigger a rewrite of the assembled word, so a single read also
// repairs the store. Any other error zeroes *Word.
EFI_STATUS ReadModeFlags(UINT32* Word) {
  BOOLEAN Repair = FALSE;
  UINT32 Value = 0;
  EFI_STATUS Status = GetSettingExact(FACTORY_SETTING_MODE_FLAGS, &gFactorySettingsGuid, sizeof(Value), &Value);
  if (IsAbsent(Status)) {
    Repair = TRUE;
  } else if (EFI_ERROR(Status)) {
    *Word = 0;
    return Status;
  }

  if (mMirrorSwitch) {
    UINT8 Low = 0;
    Status = GetSettingExact(FACTORY_SETTING_FLAGS_LOW, &gPlatformSettingsGuid, sizeof(Low), &Low);
    if (IsAbsent(Status)) {
      Repair = TRUE;
    } else if (EFI_ERROR(Status)) {
      *Word = 0;
      return Status;
    }
    // With the mirror on, the low-byte setting overrides the word's low 8 bits.
    Value = (Value & ~0xFFu) | Low;
  }

  UINT8 Top = 0;
  Status = GetSettingExact(FACTORY_SETTING_FLAG_255, &gPlatformSettingsGuid, sizeof(Top), &Top);
  if (IsAbsent(Status)) {
    Repair = TRUE;
  } else if (EFI_ERROR(Status)) {
    *Word = 0;
    return Status;
  }
  // Bit 31 comes only from bit 0 of its one-byte setting, whatever the word setting holds there.
  Value = (Value & ~BIT_31) | ((Top & 1u) != 0 ? BIT_31 : 0);

  if (Repair) {
    Status = WriteModeFlags(Value);
    if (EFI_ERROR(Status)) {
      *Word = 0;
      return Status;
    }
  }
  *Word = Value;
  return EFI_SUCCESS;
}

EFI_STATUS WriteModeFlags(UINT32 Word) {
  EFI_STATUS Status = SetSetting(FACTORY_SETTING_MODE_FLAGS, &gFactorySettingsGuid, sizeof(Word), &Word);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (mMirrorSwitch) {
    const UINT8 Low = static_cast<UINT8>(Word);
    Status = SetSetting(FACTORY_SETTING_FLAGS_LOW, &gPlatformSettingsGuid, sizeof(Low), &Low);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  const UINT8 Top = (Word & BIT_31) != 0 ? 1 : 0;
  return SetSetting(FACTORY_SETTING_FLAG_255, &gPlatformSettingsGuid, sizeof(Top), &Top);
}

BOOLEAN IsFlagAllowed(UINT32 Id) {
  for (const FLAG_POLICY_ENTRY& Entry : kFlagPolicyTable) {
    if (Entry.Id == Id) {
      // Ids missing from the table are refused, and that includes the 0 that FlagIdOfBit returns
      // for bits with no flag.
      const UINT32 Granted = (mPreBootPhase == 1 || mFactoryAccess != nullptr) ? 0xFFFFFFFFu : 0;
      return (Entry.Requirement & Granted) == Entry.Requirement;
    }
  }
  return FALSE;
}

EFI_STATUS WriteModeFlagsChecked(UINT32* Word) {
  *Word &= MODE_FLAGS_VALID_MASK;
  UINT32 Current = 0;
  EFI_STATUS Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Only bits that go from 0 to 1 are checked, so clearing a flag is never refused. For example,
  // Current 0x1 and Word 0x3 give NewlySet 0x2, which is flag 2.
  const UINT32 NewlySet = (*Word ^ Current) & *Word;
  // Every flag bit is policed, bit 31 (flag 255) included.
  for (UINT32 Bit = 0; Bit < 32; ++Bit) {
    if ((NewlySet & (1u << Bit)) != 0 && !IsFlagAllowed(FlagIdOfBit(Bit))) {
      return EFI_ACCESS_DENIED;
    }
  }
  return WriteModeFlags(*Word);
}

// A failed read is turned into EFI_ACCESS_DENIED instead of being passed up.
EFI_STATUS RequireFlag(UINT32 Id) {
  if (mPreBootPhase == 1) {
    return EFI_SUCCESS;
  }
  UINT32 Current = 0;
  if (EFI_ERROR(ReadModeFlags(&Current))) {
    return EFI_ACCESS_DENIED;
  }
  return TestFlag(Id, Current) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS AccessCheck() {
  if (mFactoryAccess == nullptr || mFactoryAccess->IsAccessGranted == nullptr) {
    return EFI_ACCESS_DENIED;
  }
  return mFactoryAccess->IsAccessGranted() != 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

// The list ends at a zero entry or at SUPPORTED_FLAG_LIST_MAX, and unknown ids are skipped. Stored
// flags outside the supported set are then cleared; since that only clears bits,
// WriteModeFlagsChecked never refuses it.
EFI_STATUS LoadSupportedFlags() {
  void* Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gSupportedFlagListGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* List = static_cast<const UINT32*>(Interface);
  mSupportedMask = 0;
  for (UINTN Index = 0; List != nullptr && Index < SUPPORTED_FLAG_LIST_MAX && List[Index] != 0; ++Index) {
    SetFlagBit(List[Index], &mSupportedMask, TRUE);
  }
  UINT32 Current = 0;
  Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if ((Current & mSupportedMask) != Current) {
    UINT32 Supported = Current & mSupportedMask;
    return WriteModeFlagsChecked(&Supported);
  }
  return EFI_SUCCESS;
}
