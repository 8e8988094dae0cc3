// The get (8/18) and set (8/19) request handlers.
//
// A request names its caller buffer by a 32-bit address. Every buffer goes through the dispatcher's
// check for the bytes this service touches (the length and the block record), and a record the caller
// sends is copied into SMRAM once before it is checked and used, so the caller cannot change it in between.
#include "ThresholdSettingsSmm.h"

namespace {

// Mode, Low and High unpacked from In1 bytes 0, 1 and 2; SetUnitMode overwrites Low and High with
// their clamped values, which SetMode then returns in Out2.
struct UNIT_REQUEST_VALUES {
  UINT8 Mode;
  UINT8 Low;
  UINT8 High;
};

// Units the service has setting ids for and the platform reports.
BOOLEAN UnitServed(UINT8 Unit) { return Unit < mUnitLimits->Count && Unit < MAX_SERVED_UNITS; }

// Units the platform's arrays describe.
BOOLEAN UnitKnown(UINT8 Unit) { return Unit < mUnitLimits->Count; }

UINT8 UnitKindCode(UINT8 Unit) { return UnitKnown(Unit) ? static_cast<UINT8>(mUnitLimits->UnitKind[Unit]) : 255; }

// LowMin goes in bits 0-7, HighMax in 8-15 and MinGap in 16-23; the top byte stays zero, and get
// case 3 fills it with the unit kind.
UINT32 LimitBytes() {
  return UINT32{mUnitLimits->MinGap} << 16 | UINT32{mUnitLimits->HighMax} << 8 | mUnitLimits->LowMin;
}

// Mode m is allowed by bit (m - 1); mode 0 by bit 31. Modes past 32 have no bit.
BOOLEAN ModeAllowed(UINT8 Unit, UINT8 Mode) {
  if (Mode > 32) {
    return FALSE;
  }
  // Example: mode 5 tests bit 4 and mode 0 tests bit 31, so mask 0x5F allows modes 1 to 5 and 7.
  // The mask array is indexed directly, so callers check Unit against Count first.
  const UINT32 Bit = Mode == 0 ? 31u : Mode - 1u;
  return (mUnitLimits->CapabilityMask[Unit] >> Bit & 1u) != 0;
}

// The approved caller buffer at Address, after its Length proved long enough; null otherwise.
UINT8* ApprovedCallerBuffer(UINT32 Address) {
  void* Buffer = nullptr;
  // The dispatcher must approve the whole 36-byte span, the length word plus the record, and hands
  // back the pointer to use; a refusal or a null pointer both mean no buffer.
  if (mRequestDispatcher->CheckCallerBuffer(Address, &Buffer, CALLER_BUFFER_SIZE) == FALSE || Buffer == nullptr) {
    return nullptr;
  }
  UINT32 Length = 0;
  CopyMem(&Length, Buffer, sizeof(Length));
  return Length >= CALLER_BUFFER_MIN_LENGTH ? static_cast<UINT8*>(Buffer) : nullptr;
}

// The caller's block record, copied into Record; FALSE for a bad buffer or a record without "0010".
BOOLEAN ReadCallerRecord(UINT32 Address, THRESHOLD_BLOCK_RECORD* Record) {
  const UINT8* Buffer = ApprovedCallerBuffer(Address);
  if (Buffer == nullptr) {
    return FALSE;
  }
  CopyMem(Record, Buffer + CALLER_RECORD_OFFSET, sizeof(*Record));
  return Record->Signature == BLOCK_RECORD_SIGNATURE;
}

// Reads exactly four bytes from each id, FirstId to FirstId+6. The first failing read is returned
// at once, and the rest of Record stays unfilled.
EFI_STATUS ReadBlock(UINT32 FirstId, THRESHOLD_BLOCK_RECORD* Record) {
  Record->Signature = BLOCK_RECORD_SIGNATURE;
  for (UINT32 Index = 0; Index < BLOCK_VALUE_COUNT; ++Index) {
    Record->Value[Index] = 0;
    const EFI_STATUS Status = ReadSetting(FirstId + Index, &Record->Value[Index], sizeof(UINT32));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS WriteBlock(UINT32 FirstId, const THRESHOLD_BLOCK_RECORD* Record) {
  for (UINT32 Index = 0; Index < BLOCK_VALUE_COUNT; ++Index) {
    const EFI_STATUS Status = WriteSetting(FirstId + Index, &Record->Value[Index], sizeof(UINT32));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// A mode-7 flag that reads as 1 wins: the block goes to the In1 buffer and Out1 is 7. Any other
// readable value still copies the block out, then falls through to the unit's own mode. An
// unreadable flag skips the buffer, so a bad buffer is reported only when the flag could be read.
void GetState(SMI_REQUEST_RECORD* Request, UINT8 Unit) {
  UINT8 Active = 0;
  if (!EFI_ERROR(ReadSetting(MODE7_ACTIVE_SETTING_ID, &Active, sizeof(Active)))) {
    UINT8* Buffer = ApprovedCallerBuffer(Request->In1);
    if (Buffer == nullptr) {
      Request->Out0 = REQUEST_BAD_BUFFER;
      return;
    }
    THRESHOLD_BLOCK_RECORD Record;
    if (EFI_ERROR(ReadBlock(MODE7_FIRST_VALUE_SETTING_ID, &Record))) {
      return;
    }
    CopyMem(Buffer + CALLER_RECORD_OFFSET, &Record, sizeof(Record));
    if (Active == 1) {
      Request->Out0 = REQUEST_DONE;
      Request->Out1 = 7;
      return;
    }
  }

  // A request unit of 0 arrives here as 255 and, like any unit without setting ids, leaves the
  // answer at REQUEST_FAILED.
  if (!UnitServed(Unit)) {
    return;
  }
  UINT8 Mode = 0;
  UINT8 Low = 0;
  UINT8 High = 0;
  const UINT32* Ids = UNIT_SETTING_IDS[Unit];
  if (EFI_ERROR(ReadSetting(Ids[0], &Mode, sizeof(Mode)))) {
    return;
  }
  if (Mode == 5 &&
      (EFI_ERROR(ReadSetting(Ids[1], &Low, sizeof(Low))) || EFI_ERROR(ReadSetting(Ids[2], &High, sizeof(High))))) {
    return;
  }
  if (Mode != 5) {
    Low = 0;
    High = 0;
  }
  Request->Out0 = REQUEST_DONE;
  // From low byte to high: Mode, Low, High, MinGap. Example: mode 5, Low 10, High 200 and MinGap
  // 20 give 0x14C80A05.
  Request->Out1 = UINT32{mUnitLimits->MinGap} << 24 | UINT32{High} << 16 | UINT32{Low} << 8 | Mode;
}

// The buffer is checked before any store read, so a bad buffer is reported ahead of read errors;
// the block is copied out only after all three reads succeeded.
void GetAux(SMI_REQUEST_RECORD* Request) {
  UINT8* Buffer = ApprovedCallerBuffer(Request->In1);
  if (Buffer == nullptr) {
    Request->Out0 = REQUEST_BAD_BUFFER;
    return;
  }
  UINT8 Enable = 0;
  UINT8 Level = 0;
  THRESHOLD_BLOCK_RECORD Record;
  if (EFI_ERROR(ReadSetting(AUX_ENABLE_SETTING_ID, &Enable, sizeof(Enable))) ||
      EFI_ERROR(ReadSetting(AUX_LEVEL_SETTING_ID, &Level, sizeof(Level))) ||
      EFI_ERROR(ReadBlock(AUX_FIRST_VALUE_SETTING_ID, &Record))) {
    return;
  }
  Request->Out0 = REQUEST_DONE;
  Request->Out1 = UINT32{mUnitLimits->AuxMax} << 24 | UINT32{mUnitLimits->AuxMin} << 16 | UINT32{Level} << 8 | Enable;
  CopyMem(Buffer + CALLER_RECORD_OFFSET, &Record, sizeof(Record));
}

// Clamping works in int and keeps each result a byte, so odd limits (a gap wider than HighMax) give
// the nearest byte value instead of a wrapped one.
UINT8 ClampToByte(INT32 Value) { return static_cast<UINT8>(Value < 0 ? 0 : (Value > 255 ? 255 : Value)); }

EFI_STATUS SetUnitMode(UINT8 Unit, UNIT_REQUEST_VALUES* Values) {
  // Every check comes before the first write. Only mode 5 goes on past writing the mode itself, to
  // clamp and store Low and High.
  if (!UnitServed(Unit) || Values->Mode > 6 || !ModeAllowed(Unit, Values->Mode)) {
    return EFI_NOT_FOUND;
  }
  const UINT32* Ids = UNIT_SETTING_IDS[Unit];
  EFI_STATUS Status = WriteSetting(Ids[0], &Values->Mode, sizeof(Values->Mode));
  if (EFI_ERROR(Status) || Values->Mode != 5) {
    return Status;
  }
  INT32 Low = Values->Low;
  INT32 High = Values->High;
  const INT32 LowMin = mUnitLimits->LowMin;
  const INT32 HighMax = mUnitLimits->HighMax;
  const INT32 MinGap = mUnitLimits->MinGap;
  // Low is raised to LowMin, then capped at HighMax-MinGap; High is capped at HighMax, then raised
  // to Low+MinGap. Example with LowMin 10, HighMax 200 and MinGap 20: Low 195 and High 199 become
  // Low 180 and High 200.
  Low = Low < LowMin ? LowMin : Low;
  Low = ClampToByte(Low < HighMax - MinGap ? Low : HighMax - MinGap);
  High = High < HighMax ? High : HighMax;
  High = ClampToByte(High > Low + MinGap ? High : Low + MinGap);
  Values->Low = static_cast<UINT8>(Low);
  Values->High = static_cast<UINT8>(High);

  Status = WriteSetting(Ids[1], &Values->Low, sizeof(Values->Low));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return WriteSetting(Ids[2], &Values->High, sizeof(Values->High));
}

// The unit is ignored: the block comes from the In2 buffer, and the active flag is set only after
// all seven values were stored.
void SetMode7Block(SMI_REQUEST_RECORD* Request) {
  THRESHOLD_BLOCK_RECORD Record;
  if (!ReadCallerRecord(Request->In2, &Record)) {
    Request->Out0 = REQUEST_BAD_BUFFER;
    return;
  }
  if (EFI_ERROR(WriteBlock(MODE7_FIRST_VALUE_SETTING_ID, &Record))) {
    return;
  }
  const UINT8 Active = 1;
  if (EFI_ERROR(WriteSetting(MODE7_ACTIVE_SETTING_ID, &Active, sizeof(Active)))) {
    return;
  }
  Request->Out0 = REQUEST_DONE;
}

void SetMode(SMI_REQUEST_RECORD* Request) {
  UNIT_REQUEST_VALUES Values = {static_cast<UINT8>(Request->In1), static_cast<UINT8>(Request->In1 >> 8),
                                static_cast<UINT8>(Request->In1 >> 16)};
  if (Values.Mode == 6) {
    return;
  }
  if (Values.Mode == 7) {
    SetMode7Block(Request);
    return;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (Request->Unit == ALL_UNITS) {
    // With no units both loops are skipped, and the request reports done with Low and High
    // unchanged.
    const UINT8 Units = mUnitLimits->Count < MAX_SERVED_UNITS ? mUnitLimits->Count : MAX_SERVED_UNITS;
    // All units are checked before any write, so a mode that one unit lacks leaves every unit as
    // it was.
    for (UINT8 Unit = 0; Unit < Units; ++Unit) {
      if (!ModeAllowed(Unit, Values.Mode)) {
        return;
      }
    }
    // One Low/High pair for all: what one unit's clamping made of it is what the next unit gets.
    for (UINT8 Unit = 0; Unit < Units && !EFI_ERROR(Status); ++Unit) {
      Status = SetUnitMode(Unit, &Values);
    }
  } else {
    Status = SetUnitMode(static_cast<UINT8>(Request->Unit - 1), &Values);
  }
  if (EFI_ERROR(Status)) {
    return;
  }
  Request->Out0 = REQUEST_DONE;
  // For modes other than 5 these are the request's own bytes, since SetUnitMode clamps only for
  // mode 5.
  Request->Out2 = UINT32{Values.High} << 8 | Values.Low;
}

void SetAux(SMI_REQUEST_RECORD* Request) {
  const auto Enable = static_cast<UINT8>(Request->In1);
  const auto Level = static_cast<UINT8>(Request->In1 >> 8);
  THRESHOLD_BLOCK_RECORD Record;
  if (!ReadCallerRecord(Request->In2, &Record)) {
    Request->Out0 = REQUEST_BAD_BUFFER;
    return;
  }
  // This is set before the range check, so a refused level still returns the allowed range.
  Request->Out2 = UINT32{mUnitLimits->AuxMax} << 8 | mUnitLimits->AuxMin;
  if (Level < mUnitLimits->AuxMin || Level > mUnitLimits->AuxMax) {
    return;
  }
  if (EFI_ERROR(WriteSetting(AUX_ENABLE_SETTING_ID, &Enable, sizeof(Enable))) ||
      EFI_ERROR(WriteSetting(AUX_LEVEL_SETTING_ID, &Level, sizeof(Level))) ||
      EFI_ERROR(WriteBlock(AUX_FIRST_VALUE_SETTING_ID, &Record))) {
    return;
  }
  Request->Out0 = REQUEST_DONE;
}

// Early returns in the handlers leave this REQUEST_FAILED answer unless they set
// REQUEST_BAD_BUFFER.
void StartRequest(SMI_REQUEST_RECORD* Request) {
  Request->Out0 = REQUEST_FAILED;
  Request->Out1 = 0;
  Request->Out2 = 0;
  Request->Out3 = 0;
}

}  // namespace

void EFIAPI GetRequestHandler(SMI_REQUEST_RECORD* Request) {
  if (Request == nullptr) {
    return;
  }
  StartRequest(Request);
  const auto Unit = static_cast<UINT8>(Request->Unit - 1);
  switch (Request->Sub) {
    case 0:
      GetState(Request, Unit);
      break;
    case 1:
      if (UnitKnown(Unit) && UnitKindCode(Unit) != UNIT_KIND_NONE) {
        Request->Out0 = REQUEST_DONE;
        Request->Out1 = UnitKindCode(Unit);
      }
      break;
    case 2:
      if (UnitKnown(Unit)) {
        Request->Out0 = REQUEST_DONE;
        Request->Out1 = mUnitLimits->CapabilityMask[Unit];
        Request->Out2 = UnitKindCode(Unit) == UNIT_KIND_REPORTS_LIMITS ? LimitBytes() : 0;
      }
      break;
    case 3: {
      // Out2 and Out3 are filled after GetState whether or not it succeeded; Out0 and Out1 keep
      // whatever GetState left.
      GetState(Request, Unit);
      const UINT8 Kind = UnitKindCode(Unit);
      Request->Out2 = UnitKnown(Unit) ? mUnitLimits->CapabilityMask[Unit] : 0;
      Request->Out3 = UINT32{Kind} << 24 | (Kind == UNIT_KIND_REPORTS_LIMITS ? LimitBytes() : 0);
      break;
    }
    case 4:
      GetAux(Request);
      break;
    default:
      break;
  }
}

void EFIAPI SetRequestHandler(SMI_REQUEST_RECORD* Request) {
  if (Request == nullptr) {
    return;
  }
  StartRequest(Request);
  switch (Request->Sub) {
    case 0:
      SetMode(Request);
      break;
    case 1:
      SetAux(Request);
      break;
    default:
      break;
  }
}
