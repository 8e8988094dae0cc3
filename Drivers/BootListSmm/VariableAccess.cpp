// The variable-access layer every boot-list operation shares: SMRAM pool, reads with allocation, the
// Boot#### names and vendors, and the boot-list mode flag.
#include "BootListSmm.h"

// Gives the boot-list code one way to reach firmware variables from SMM. Buffers come zeroed from
// the SMM pool. Variable reads first probe the size with a null buffer, then read into a fresh
// allocation. Boot#### names and their vendor GUIDs are derived from the option number. Every
// VARIABLE_DATA handed out owns its buffer until FreeVariableData releases it. The boot-list mode
// setting, read with 0 as the fallback, decides what the Active list kind resolves to.
void* BootListAllocateZeroPool(UINTN Size) {
  void* Buffer = nullptr;
  if (gSmst == nullptr || EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return nullptr;
  }
  if (Buffer != nullptr) {
    SetMem(Buffer, Size, 0);
  }
  return Buffer;
}

void BootListFreePool(void* Buffer) {
  if (Buffer != nullptr) {
    gSmst->SmmFreePool(Buffer);
  }
}

// Only EFI_BUFFER_TOO_SMALL from the size probe means there is data to fetch; any other status
// returns a null Data. If the second read fails, Data stays allocated with Size 0, so callers free
// it either way.
VARIABLE_DATA ReadVariableWithAllocation(const CHAR16* Name, const EFI_GUID* VendorGuid) {
  VARIABLE_DATA Result = {nullptr, 0};
  UINTN DataSize = 0;
  EFI_STATUS Status = mVariableService->GetVariable(Name, VendorGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    Result.Size = DataSize;
    return Result;
  }
  Result.Data = static_cast<UINT8*>(BootListAllocateZeroPool(DataSize));
  if (Result.Data == nullptr) {
    return Result;
  }
  Status = mVariableService->GetVariable(Name, VendorGuid, nullptr, &DataSize, Result.Data);
  Result.Size = EFI_ERROR(Status) ? 0 : DataSize;
  return Result;
}

void FreeVariableData(VARIABLE_DATA& Variable) {
  BootListFreePool(Variable.Data);
  Variable.Data = nullptr;
  Variable.Size = 0;
}

// Value is zeroed first, so a failed or absent read leaves 0; a stored value wider than two bytes
// fails the read.
EFI_STATUS ReadVariableUint16(const CHAR16* Name, UINT16* Value) {
  UINTN DataSize = sizeof(UINT16);
  *Value = 0;
  return mVariableService->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &DataSize, Value);
}

EFI_STATUS WriteVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN Size,
                         const void* Data) {
  // A zero Size passes no data, which under UEFI SetVariable deletes the variable.
  return mVariableService->SetVariable(Name, VendorGuid, Attributes, Size, Size == 0 ? nullptr : Data);
}

// Writes four uppercase hex digits, most significant first: 0x1A2F gives "Boot1A2F".
void BootOptionName(UINT16 OptionNumber, CHAR16 (&Name)[BOOT_OPTION_NAME_LENGTH]) {
  constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
  Name[0] = u'B';
  Name[1] = u'o';
  Name[2] = u'o';
  Name[3] = u't';
  for (UINTN Index = 0; Index < 4; ++Index) {
    Name[4 + Index] = Digits[(OptionNumber >> (12 - 4 * Index)) & 0xF];
  }
  Name[8] = 0;
}

const EFI_GUID* BootOptionVendorGuid(UINT16 OptionNumber) {
  return OptionNumber <= BOOT_OPTION_LAST_ORDINARY ? &gEfiGlobalVariableGuid : &gReservedBootOptionVendorGuid;
}

VARIABLE_DATA ReadBootOption(UINT16 OptionNumber) {
  CHAR16 Name[BOOT_OPTION_NAME_LENGTH];
  BootOptionName(OptionNumber, Name);
  return ReadVariableWithAllocation(Name, BootOptionVendorGuid(OptionNumber));
}

bool BootOptionExists(UINT16 OptionNumber) {
  CHAR16 Name[BOOT_OPTION_NAME_LENGTH];
  BootOptionName(OptionNumber, Name);
  UINTN DataSize = 0;
  return mVariableService->GetVariable(Name, BootOptionVendorGuid(OptionNumber), nullptr, &DataSize, nullptr) ==
         EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS WriteBootOption(UINT16 OptionNumber, UINTN Size, const void* Data) {
  CHAR16 Name[BOOT_OPTION_NAME_LENGTH];
  BootOptionName(OptionNumber, Name);
  return WriteVariable(Name, BootOptionVendorGuid(OptionNumber), BOOT_VARIABLE_ATTRIBUTES, Size, Data);
}

UINT8 ReadBootListModeFlag() {
  UINT8 Mode = 0;
  UINTN Size = sizeof(Mode);
  if (EFI_ERROR(
          mSettingStore->GetSetting(mSettingStore, BOOT_LIST_MODE_SETTING_ID, &gPlatformSettingsGuid, &Size, &Mode))) {
    return 0;
  }
  return Mode;
}

BootListKind ResolveKind(BootListKind Kind) {
  if (Kind != BootListKind::Active) {
    return Kind;
  }
  return ReadBootListModeFlag() != 0 ? BootListKind::Uefi : BootListKind::Legacy;
}
