// Boot-time build: stores its three service tables itself, records the completion date when the factory
// has finished since the last start, and installs FactoryStateProtocol.
#include "FactoryState.h"

EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;

namespace {

// YYYYMMDD and a zero byte.
void FormatDate(const EFI_TIME& Time, CHAR8 (&Text)[FACTORY_DATE_SIZE]) {
  const UINT32 Year = Time.Year;
  Text[0] = static_cast<CHAR8>('0' + Year / 1000 % 10);
  Text[1] = static_cast<CHAR8>('0' + Year / 100 % 10);
  Text[2] = static_cast<CHAR8>('0' + Year / 10 % 10);
  Text[3] = static_cast<CHAR8>('0' + Year % 10);
  Text[4] = static_cast<CHAR8>('0' + Time.Month / 10 % 10);
  Text[5] = static_cast<CHAR8>('0' + Time.Month % 10);
  Text[6] = static_cast<CHAR8>('0' + Time.Day / 10 % 10);
  Text[7] = static_cast<CHAR8>('0' + Time.Day % 10);
  Text[8] = 0;
}

// The marker is cleared before the date is written, so a failing clock never records a date twice.
EFI_STATUS RecordCompletionDate() {
  UINT8 Marker = 0;
  if (EFI_ERROR(GetSettingExact(FACTORY_SETTING_COMPLETE, &gFactorySettingsGuid, sizeof(Marker), &Marker)) ||
      Marker == 0) {
    return EFI_SUCCESS;
  }
  Marker = 0;
  if (EFI_ERROR(SetSetting(FACTORY_SETTING_COMPLETE, &gFactorySettingsGuid, sizeof(Marker), &Marker))) {
    return EFI_SUCCESS;
  }
  EFI_TIME Time;
  SetMem(&Time, sizeof(Time), 0);
  EFI_STATUS Status = gRT->GetTime(&Time, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR8 Date[FACTORY_DATE_SIZE];
  FormatDate(Time, Date);
  return SetSetting(FACTORY_SETTING_DATE9475, &gFactorySettingsGuid, sizeof(Date), Date);
}

}  // namespace

EFI_STATUS EFIAPI FactoryStateDxeEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  if (gBS == nullptr || gST == nullptr || gRT == nullptr) {
    return EFI_LOAD_ERROR;
  }

  EFI_STATUS Status = LocateFactorySources(gBS->LocateProtocol, &gSettingStoreProtocolGuid, &gFlagGroupTableGuid);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LoadSupportedFlags();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = RecordCompletionDate();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_HANDLE Handle = nullptr;
  Status =
      gBS->InstallProtocolInterface(&Handle, &gFactoryStateProtocolGuid, EFI_NATIVE_INTERFACE, &mFactoryStateProtocol);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
