// The 26 members of the manufacturing-mode protocol, one implementation for both builds.
#include "FactoryState.h"

namespace {

// The four bytes a caller fills an output buffer with before GetText and GetData1170 will read
// into it; index 0 matches the buffer's first byte.
constexpr CHAR8 kFillPattern[4] = {'Q', 'M', 'F', 'G'};

// Interface code -> stored code.
constexpr UINT32 kStoredCodes[] = {0, 2, 5, 3, 128, 1, 8, 9};
// What GetStatusRecord reports for a stored code that InterfaceCodeOf cannot map back.
constexpr UINT32 kUnknownInterfaceCode = 0xFFFF;

// Inverse of kStoredCodes by linear search. Stored 6 is checked first and also maps to 4, so both
// 6 and 128 read back as 4. Examples: stored 5 gives 2, stored 0 gives 0, and stored 7 gives
// kUnknownInterfaceCode.
UINT32 InterfaceCodeOf(UINT32 Stored) {
  if (Stored == 6) {
    return 4;
  }
  for (UINT32 Code = 0; Code < sizeof(kStoredCodes) / sizeof(kStoredCodes[0]); ++Code) {
    if (kStoredCodes[Code] == Stored) {
      return Code;
    }
  }
  return kUnknownInterfaceCode;
}

// Whether the first Length bytes (rounded down to a multiple of 4) repeat "QMFG".
bool HasFillPattern(const UINT8* Buffer, UINTN Length) {
  // Clearing the low two bits rounds down, so a Length of 6 compares only "QMFG" and leaves the
  // last two bytes unchecked. A Length below 4 compares nothing and passes.
  const UINTN Compared = Length & ~static_cast<UINTN>(3);
  for (UINTN Index = 0; Index < Compared; ++Index) {
    if (Buffer[Index] != static_cast<UINT8>(kFillPattern[Index % 4])) {
      return false;
    }
  }
  return true;
}

// Characters before the first zero within Capacity bytes; Capacity when there is none.
UINTN BoundedLength(const CHAR8* Text, UINTN Capacity) {
  UINTN Length = 0;
  while (Length < Capacity && Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

// The ids of a variable argument list: First, then further ids up to a 0, at most one past the limit
// (the argument that must be the ending 0 of a full list). Returns how many ids were taken.
UINTN CollectIds(UINT32 First, VA_LIST Marker, UINT32 (&Ids)[FACTORY_MAX_FLAG_IDS + 1]) {
  // With FACTORY_MAX_FLAG_IDS at least 2, SetFlags(7, 9, 0) fills {7, 9, 0} and returns 3. A first
  // id of 0 returns 1 and reads no variable arguments.
  UINTN Count = 0;
  Ids[Count++] = First;
  // The loop reads the next argument only while the last id taken is non-zero, so it never reads
  // past the caller's ending 0. It takes at most FACTORY_MAX_FLAG_IDS + 1 ids, which is the
  // array's size.
  while (Ids[Count - 1] != 0 && Count < FACTORY_MAX_FLAG_IDS + 1) {
    Ids[Count++] = VA_ARG(Marker, UINT32);
  }
  return Count;
}

// Whether the list ran past FACTORY_MAX_FLAG_IDS ids without its ending 0.
bool ListTooLong(const UINT32* Ids, UINTN Count) {
  // Only a full array whose last slot is not 0 counts as too long. A list of exactly
  // FACTORY_MAX_FLAG_IDS ids followed by its 0 passes.
  return Count == FACTORY_MAX_FLAG_IDS + 1 && Ids[FACTORY_MAX_FLAG_IDS] != 0;
}

// The walked part of the list: the ids before the first 0, at most FACTORY_MAX_FLAG_IDS.
UINTN WalkedIds(const UINT32* Ids, UINTN Count) {
  UINTN Walked = 0;
  while (Walked < Count && Walked < FACTORY_MAX_FLAG_IDS && Ids[Walked] != 0) {
    ++Walked;
  }
  return Walked;
}

// Builds the new flag word in a local copy and writes it once at the end. An unsupported set, an
// unknown clear or an over-long list therefore returns before any write, leaving the stored flags
// unchanged.
EFI_STATUS ChangeFlags(const UINT32* Ids, UINTN Count, BOOLEAN Set) {
  UINT32 Current = 0;
  EFI_STATUS Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 New = Current;
  const UINTN Walked = WalkedIds(Ids, Count);
  for (UINTN Index = 0; Index < Walked; ++Index) {
    if (Set) {
      // Setting needs the id's bit in mSupportedMask. Clearing has no such check.
      if (!TestFlag(Ids[Index], mSupportedMask)) {
        return EFI_UNSUPPORTED;
      }
      SetFlagBit(Ids[Index], &New, TRUE);
    } else if (!SetFlagBit(Ids[Index], &New, FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Checked after the walk, so an invalid id in the first FACTORY_MAX_FLAG_IDS is reported in
  // preference to the missing end.
  if (ListTooLong(Ids, Count)) {
    return EFI_INVALID_PARAMETER;
  }
  // No write when nothing changes, for example when setting flags that are already set.
  if (New == Current) {
    return EFI_SUCCESS;
  }
  return WriteModeFlagsChecked(&New);
}

struct TEXT_SETTING {
  UINT32 Id;
  // Setting.Size bounds both the zero search and the stored length.
  UINTN Size;  // the record's size with the terminating zero
};
constexpr TEXT_SETTING kText1559 = {FACTORY_SETTING_TEXT1559, FACTORY_TEXT1559_SIZE};
constexpr TEXT_SETTING kText1563 = {FACTORY_SETTING_TEXT1563, FACTORY_TEXT1563_SIZE};
constexpr TEXT_SETTING kText9752 = {FACTORY_SETTING_TEXT9752, FACTORY_TEXT9752_SIZE};

// The caller's buffer is its text of pattern characters up to a zero; the zero must lie within the
// record's size, so neither the count nor the read goes past the buffer the caller owns.
EFI_STATUS GetText(const TEXT_SETTING& Setting, CHAR8* Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Length must be below Size: a zero must lie within Size bytes. Length 0 (empty text) passes the
  // pattern check and reads at most 1 byte.
  const UINTN Length = BoundedLength(Buffer, Setting.Size);
  if (Length == Setting.Size) {
    return EFI_INVALID_PARAMETER;
  }
  if (!HasFillPattern(reinterpret_cast<const UINT8*>(Buffer), Length)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Read = 0;
  // Capacity is Length + 1, the pattern text plus its zero, so the read never writes past the
  // bytes the caller marked.
  return GetSettingUpTo(Setting.Id, &gPlatformSettingsGuid, Length + 1, Buffer, &Read);
}

EFI_STATUS SetText(const TEXT_SETTING& Setting, const CHAR8* Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // For example, "AB" with a Size of 10 gives Length 2, and 3 bytes are stored, zero included.
  const UINTN Length = BoundedLength(Text, Setting.Size);
  if (Length == Setting.Size) {
    return EFI_INVALID_PARAMETER;
  }
  return SetSetting(Setting.Id, &gPlatformSettingsGuid, Length + 1, Text);
}

UINT32 DaysInMonth(UINT32 Month, UINT32 Year) {
  if (Month == 4 || Month == 6 || Month == 9 || Month == 11) {
    return 30;
  }
  if (Month == 2) {
    // Gregorian rule: 2000 gives 29, 2100 gives 28, 2024 gives 29 and 2023 gives 28.
    if (Year % 400 == 0) {
      return 29;
    }
    if (Year % 100 == 0) {
      return 28;
    }
    return Year % 4 == 0 ? 29 : 28;
  }
  return 31;
}

// At most four digits are read here, so *Value stays below 10000. On a non-digit, *Value keeps the
// digits read so far.
bool ReadDigits(const CHAR8* Text, UINTN Count, UINT32* Value) {
  *Value = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Text[Index] < '0' || Text[Index] > '9') {
      return false;
    }
    *Value = *Value * 10 + static_cast<UINT32>(Text[Index] - '0');
  }
  return true;
}

EFI_STATUS ReadLog(FACTORY_EVENT_LOG* Log) {
  // A stored log of another size fails with a size error here, and is not replaced as a missing
  // one is.
  EFI_STATUS Status = GetSettingExact(FACTORY_SETTING_EVENT_LOG, &gFactorySettingsGuid, sizeof(*Log), Log);
  // A missing log is created as all zeros and stored, so later reads find it. The result is the
  // store's status, and Log holds the zeros either way.
  if (Status == EFI_NOT_FOUND) {
    SetMem(Log, sizeof(*Log), 0);
    return SetSetting(FACTORY_SETTING_EVENT_LOG, &gFactorySettingsGuid, sizeof(*Log), Log);
  }
  return Status;
}

// ---- The members

EFI_STATUS EFIAPI GetFlags(UINT32* Result, UINT32 Id, ...) {
  UINT32 Ids[FACTORY_MAX_FLAG_IDS + 1];
  VA_LIST Marker;
  VA_START(Marker, Id);
  const UINTN Count = CollectIds(Id, Marker, Ids);
  VA_END(Marker);
  return GetFlagsFromList(Result, Ids, Count);
}

EFI_STATUS EFIAPI IsGroupActive(UINT8* Active, UINT32 GroupIndex) {
  // The index is checked before the pointers, so an out-of-range group is EFI_NOT_FOUND even with
  // a null Active.
  if (GroupIndex >= FLAG_GROUP_COUNT) {
    return EFI_NOT_FOUND;
  }
  if (Active == nullptr || mFlagGroupTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A private copy: the table belongs to the platform, and its last entry ends the list here.
  UINT32 Group[FLAG_GROUP_ENTRIES];
  CopyMem(Group, mFlagGroupTable->Groups[GroupIndex], sizeof(Group));
  Group[FLAG_GROUP_ENTRIES - 1] = 0;
  UINT32 Result = 0;
  const EFI_STATUS Status = GetFlagsFromList(&Result, Group, FLAG_GROUP_ENTRIES);
  *Active = Result != 0 ? 1 : 0;
  return Status;
}

EFI_STATUS EFIAPI SetFlags(UINT32 Id, ...) {
  UINT32 Ids[FACTORY_MAX_FLAG_IDS + 1];
  VA_LIST Marker;
  VA_START(Marker, Id);
  const UINTN Count = CollectIds(Id, Marker, Ids);
  VA_END(Marker);
  return ChangeFlags(Ids, Count, TRUE);
}

EFI_STATUS EFIAPI ClearFlags(UINT32 Id, ...) {
  UINT32 Ids[FACTORY_MAX_FLAG_IDS + 1];
  VA_LIST Marker;
  VA_START(Marker, Id);
  const UINTN Count = CollectIds(Id, Marker, Ids);
  VA_END(Marker);
  return ChangeFlags(Ids, Count, FALSE);
}

EFI_STATUS EFIAPI ClearAllFlags() {
  // Reading first lets an already-empty word skip the write.
  UINT32 Current = 0;
  EFI_STATUS Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Current == 0) {
    return EFI_SUCCESS;
  }
  UINT32 None = 0;
  return WriteModeFlagsChecked(&None);
}

EFI_STATUS EFIAPI GetStatusRecord(FACTORY_STATUS_RECORD* Record) {
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FACTORY_STATUS_RECORD Stored;
  EFI_STATUS Status = GetSettingExact(FACTORY_SETTING_STATUS_RECORD, &gFactorySettingsGuid, sizeof(Stored), &Stored);
  // A missing record is created zeroed in both the store and the caller's buffer. Stored code 0
  // maps to interface code 0, so the two agree.
  if (Status == EFI_NOT_FOUND) {
    SetMem(Record, sizeof(*Record), 0);
    return SetSetting(FACTORY_SETTING_STATUS_RECORD, &gFactorySettingsGuid, sizeof(*Record), Record);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // For example, stored 128 reads back as 4.
  Stored.Code = InterfaceCodeOf(Stored.Code);
  CopyMem(Record, &Stored, sizeof(Stored));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetStatusRecord(FACTORY_STATUS_RECORD* Record) {
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // One copy of the caller's record: the checks and the write see the same bytes, and the caller's
  // record keeps its interface code whatever happens.
  FACTORY_STATUS_RECORD Stored;
  CopyMem(&Stored, Record, sizeof(Stored));
  // Code 0 needs no flag, which lets WriteEmptyStatusRecord work without either flag set. Any
  // other code is refused only when both flag 12 and flag 5 fail RequireFlag.
  if (Stored.Code != 0 && EFI_ERROR(RequireFlag(FLAG_ID_GATE)) && EFI_ERROR(RequireFlag(FLAG_ID_STATUS_GATE))) {
    return EFI_ACCESS_DENIED;
  }
  // Searching FACTORY_STATUS_TEXT_MAX + 1 bytes requires the zero at or before index
  // FACTORY_STATUS_TEXT_MAX.
  if (BoundedLength(Stored.Text, FACTORY_STATUS_TEXT_MAX + 1) > FACTORY_STATUS_TEXT_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // Interface codes range over the table's 8 indices, 0 to 7. For example, 8 is refused.
  if (Stored.Code >= sizeof(kStoredCodes) / sizeof(kStoredCodes[0])) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the copy is converted. The caller's record keeps its interface code.
  Stored.Code = kStoredCodes[Stored.Code];
  return SetSetting(FACTORY_SETTING_STATUS_RECORD, &gFactorySettingsGuid, sizeof(Stored), &Stored);
}

EFI_STATUS EFIAPI GetText1559(CHAR8* Buffer) { return GetText(kText1559, Buffer); }
EFI_STATUS EFIAPI SetText1559(CHAR8* Text) { return SetText(kText1559, Text); }
EFI_STATUS EFIAPI GetText1563(CHAR8* Buffer) { return GetText(kText1563, Buffer); }
EFI_STATUS EFIAPI SetText1563(CHAR8* Text) { return SetText(kText1563, Text); }
EFI_STATUS EFIAPI GetText9752(CHAR8* Buffer) { return GetText(kText9752, Buffer); }
EFI_STATUS EFIAPI SetText9752(CHAR8* Text) { return SetText(kText9752, Text); }

EFI_STATUS EFIAPI ReservedGet(void* /*Buffer*/) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ReservedSet(void* /*Buffer*/) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetData1170(UINT8* Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's whole buffer must hold the pattern, rounded down to 4 bytes, before anything is
  // read into it.
  if (!HasFillPattern(Buffer, FACTORY_DATA1170_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Data[FACTORY_DATA1170_SIZE];
  UINTN Read = 0;
  // Reads into a full-size local and copies only the Read bytes, so the caller's bytes past Read
  // keep their pattern.
  const EFI_STATUS Status = GetSettingUpTo(FACTORY_SETTING_DATA1170, &gPlatformSettingsGuid, sizeof(Data), Data, &Read);
  if (!EFI_ERROR(Status)) {
    CopyMem(Buffer, Data, Read);
  }
  return Status;
}

EFI_STATUS EFIAPI SetData1170(UINT8* Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Always stores FACTORY_DATA1170_SIZE bytes and needs no flag.
  return SetSetting(FACTORY_SETTING_DATA1170, &gPlatformSettingsGuid, FACTORY_DATA1170_SIZE, Buffer);
}

EFI_STATUS GetDate(UINT32 Id, CHAR8* Date) {
  if (Date == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 Stored[FACTORY_DATE_SIZE];
  // GetSettingExact zero-fills Stored on failure, but Date is copied only on success, so a failed
  // read leaves the caller's buffer as it was.
  const EFI_STATUS Status = GetSettingExact(Id, &gFactorySettingsGuid, sizeof(Stored), Stored);
  if (!EFI_ERROR(Status)) {
    CopyMem(Date, Stored, sizeof(Stored));
  }
  return Status;
}

EFI_STATUS EFIAPI GetDate9474(CHAR8* Date) { return GetDate(FACTORY_SETTING_DATE9474, Date); }
EFI_STATUS EFIAPI GetDate9475(CHAR8* Date) { return GetDate(FACTORY_SETTING_DATE9475, Date); }

EFI_STATUS EFIAPI SetDate9474(CHAR8* Date) {
  // The gate is checked before the pointer, so a null Date without the gate flag is refused with
  // the gate's status.
  EFI_STATUS Status = RequireFlag(FLAG_ID_GATE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Date == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR8 Copy[FACTORY_DATE_SIZE];
  // Validating and storing the same copy means the check and the write see identical bytes.
  // Date9475 has no setter in the table below.
  CopyMem(Copy, Date, sizeof(Copy));
  if (!ValidateDate(Copy)) {
    return EFI_INVALID_PARAMETER;
  }
  return SetSetting(FACTORY_SETTING_DATE9474, &gFactorySettingsGuid, sizeof(Copy), Copy);
}

EFI_STATUS EFIAPI FinishManufacturing() {
  EFI_STATUS Status = RequireFlag(FLAG_ID_GATE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Asked before anything changes: a refused finish keeps the factory state as it was.
  if (EFI_ERROR(AccessCheck())) {
    return EFI_ACCESS_DENIED;
  }
  // Steps run in order and stop at the first error, so a later failure leaves the earlier changes
  // in place. The empty record has code 0 and so needs no gate flag.
  Status = WriteEmptyStatusRecord();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // This clears flag 12 too, which gates SetDate9474, AppendLogEntry, ResetLog and this member
  // itself.
  Status = ClearAllFlags();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The boot-time build reads this marker at its next start, clears it and records the completion
  // date.
  const UINT8 Marker = 1;
  return SetSetting(FACTORY_SETTING_COMPLETE, &gFactorySettingsGuid, sizeof(Marker), &Marker);
}

EFI_STATUS EFIAPI GetLog(FACTORY_EVENT_LOG* Log) {
  if (Log == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FACTORY_EVENT_LOG Read;
  // Reads into a local, so a failure leaves the caller's log untouched.
  const EFI_STATUS Status = ReadLog(&Read);
  if (!EFI_ERROR(Status)) {
    CopyMem(Log, &Read, sizeof(Read));
  }
  return Status;
}

EFI_STATUS EFIAPI GetLogCount(UINT8* Count) {
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FACTORY_EVENT_LOG Log;
  const EFI_STATUS Status = ReadLog(&Log);
  *Count = EFI_ERROR(Status) ? 0 : Log.Count;
  return Status;
}

EFI_STATUS EFIAPI AppendLogEntry(UINT8 Code, UINT8 Value) {
  EFI_STATUS Status = RequireFlag(FLAG_ID_GATE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FACTORY_EVENT_LOG Log;
  Status = ReadLog(&Log);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Entries past FACTORY_LOG_ENTRIES are not stored, but the count still rises, so Count can
  // exceed the number of entries kept.
  if (Log.Count < FACTORY_LOG_ENTRIES) {
    Log.Codes[Log.Count] = Code;
    Log.Values[Log.Count] = Value;
  }
  Log.Count = static_cast<UINT8>(Log.Count + 1);
  return SetSetting(FACTORY_SETTING_EVENT_LOG, &gFactorySettingsGuid, sizeof(Log), &Log);
}

EFI_STATUS EFIAPI ResetLog() {
  EFI_STATUS Status = RequireFlag(FLAG_ID_GATE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FACTORY_EVENT_LOG Log;
  // Writes a zeroed log directly rather than going through ReadLog, so a stored log of the wrong
  // size is replaced too.
  SetMem(&Log, sizeof(Log), 0);
  return SetSetting(FACTORY_SETTING_EVENT_LOG, &gFactorySettingsGuid, sizeof(Log), &Log);
}

EFI_STATUS EFIAPI QueryReserved(UINT8* Answer) {
  if (Answer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Answer = 0;
  return EFI_SUCCESS;
}

}  // namespace

// Slot order must match FACTORY_STATE_PROTOCOL and the 26 shapes in kMembers of
// FactoryProxyTable.cpp. Both builds install this same table.
FACTORY_STATE_PROTOCOL mFactoryStateProtocol = {
    IsGroupActive, GetFlags,    SetFlags,       ClearFlags,  ClearAllFlags, GetStatusRecord, SetStatusRecord,
    GetText1559,   SetText1559, GetText1563,    SetText1563, GetText9752,   SetText9752,     ReservedGet,
    ReservedSet,   GetData1170, SetData1170,    GetDate9474, SetDate9474,   GetDate9475,     FinishManufacturing,
    GetLogCount,   GetLog,      AppendLogEntry, ResetLog,    QueryReserved,
};

EFI_STATUS GetFlagsFromList(UINT32* Result, const UINT32* Ids, UINTN Count) {
  if (Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Result = 0;
  UINT32 Current = 0;
  const EFI_STATUS Status = ReadModeFlags(&Current);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Answer = 0;
  const UINTN Walked = WalkedIds(Ids, Count);
  // An id without a bit still uses up its position.
  for (UINTN Index = 0; Index < Walked; ++Index) {
    if (TestFlag(Ids[Index], Current)) {
      // Bit Index of the result answers the Index-th id. For example, ids {3, 7, 12} with flags 3
      // and 12 set and 7 not set give 0b101, which is 5.
      Answer |= 1u << Index;
    }
  }
  *Result = Answer;
  // An over-long list still returns the bits of the walked ids, together with
  // EFI_INVALID_PARAMETER.
  return ListTooLong(Ids, Count) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS WriteEmptyStatusRecord() {
  FACTORY_STATUS_RECORD Empty;
  // A zeroed record has code 0 and an empty text, so it passes SetStatusRecord's checks without
  // any flag.
  SetMem(&Empty, sizeof(Empty), 0);
  return SetStatusRecord(&Empty);
}

void ResetFactoryState() {
  // Its status is not examined. The flag reset runs even when the record write fails.
  WriteEmptyStatusRecord();
  // One write that clears every flag but flag 3: clearing is never refused, so flag 3 cannot be lost
  // to a policy that would refuse setting it again.
  UINT32 Current = 0;
  if (EFI_ERROR(ReadModeFlags(&Current))) {
    return;
  }
  UINT32 Kept = 0;
  // Flag 3 is kept only when it is both currently set and supported. Otherwise the word becomes 0.
  if (TestFlag(FLAG_ID_KEPT_ON_RESET, Current) && TestFlag(FLAG_ID_KEPT_ON_RESET, mSupportedMask)) {
    SetFlagBit(FLAG_ID_KEPT_ON_RESET, &Kept, TRUE);
  }
  if (Kept != Current) {
    WriteModeFlagsChecked(&Kept);
  }
}

BOOLEAN ValidateDate(const CHAR8* Date) {
  UINT32 Year = 0;
  UINT32 Month = 0;
  UINT32 Day = 0;
  // Bytes 0 to 3 are the year, 4 to 5 the month and 6 to 7 the day. For example, "20240229" gives
  // 2024, 2 and 29.
  if (!ReadDigits(Date, 4, &Year) || !ReadDigits(Date + 4, 2, &Month) || !ReadDigits(Date + 6, 2, &Day)) {
    return FALSE;
  }
  if (Date[8] != 0 || Year < 2009 || Year > 2109 || Month < 1 || Month > 12) {
    return FALSE;
  }
  // For example, "20240229" passes because 2024 has 29 days in February, while "21000229" fails
  // because 2100 has 28.
  return Day >= 1 && Day <= DaysInMonth(Month, Year);
}
