// Boot-list service: SMRAM set-up, the protocol's member table, argument checks and dispatch of the list
// and order requests, and the boot-list mode flag.
#include "BootListSmm.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigBootListSmm;

// Set by BootListSmmSetup and left null when its lookup fails. Every setting access goes through
// this pointer, so setup must succeed before any protocol member that uses it is called.
SETTING_STORE_PROTOCOL* mSettingStore;
SMM_VARIABLE_SERVICE_PROTOCOL* mVariableService;

namespace {

// Get requests accept every kind up to AllWithReserved. Set and order requests are capped at Uefi,
// so AllWithReserved can only be read. The Source bound is shared by all requests.
constexpr UINT32 MAX_KIND = static_cast<UINT32>(BootListKind::AllWithReserved);
constexpr UINT32 MAX_SET_KIND = static_cast<UINT32>(BootListKind::Uefi);
constexpr UINT32 MAX_SOURCE = static_cast<UINT32>(BootListSource::BootOrder);

// Set requests take either both a size and a buffer, or neither (a deletion).
bool SizeAndBufferDisagree(UINTN Size, const void* Buffer) { return (Size == 0) != (Buffer == nullptr); }

// On success the buffer comes from the builders' SMRAM pool and belongs to the caller.
// AllWithReserved ignores Source entirely and goes straight to the reserved-option image.
EFI_STATUS EFIAPI GetBootList(BOOT_LIST_PROTOCOL* /*This*/, UINT32 Kind, UINT32 Source, UINTN* Size, void** Buffer) {
  if (Kind > MAX_KIND || Source > MAX_SOURCE || Size == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto ListKind = static_cast<BootListKind>(Kind);
  if (ListKind == BootListKind::AllWithReserved) {
    return BuildAllWithReservedImage(Size, Buffer);
  }
  // A Source within range that is not listed below, if the enum has any, returns EFI_UNSUPPORTED.
  switch (static_cast<BootListSource>(Source)) {
    case BootListSource::BootOrder:
      return BuildListImage(ListKind, Size, Buffer);
    case BootListSource::Effective:
      return BuildEffectiveList(ListKind, Size, Buffer);
    case BootListSource::BootOneDevice:
    case BootListSource::BootNext:
      return GetOneShotOption(static_cast<BootListSource>(Source), Size, Buffer);
    case BootListSource::OneTimeBootOrder:
      return BuildOneTimeBootOrderImage(Size, Buffer);
    default:
      return EFI_UNSUPPORTED;
  }
}

// Source Effective has no case here and falls to EFI_UNSUPPORTED, so the effective list can only
// be read. A zero Size with a null Buffer reaches each target as a deletion.
EFI_STATUS EFIAPI SetBootList(BOOT_LIST_PROTOCOL* /*This*/, UINT32 Kind, UINT32 Source, UINTN Size, void* Buffer) {
  if (Kind > MAX_SET_KIND || Source > MAX_SOURCE || SizeAndBufferDisagree(Size, Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  switch (static_cast<BootListSource>(Source)) {
    case BootListSource::BootOrder:
      return ReplaceBootList(static_cast<BootListKind>(Kind), Size, Buffer);
    case BootListSource::BootOneDevice:
    case BootListSource::BootNext:
      return SetOneShotFromOption(static_cast<BootListSource>(Source), Size, Buffer);
    case BootListSource::OneTimeBootOrder:
      return SetOneTimeBootOrderFromImage(Size, Buffer);
    default:
      return EFI_UNSUPPORTED;
  }
}

// Returns the raw UINT16 array or the single option number, not a list image.
EFI_STATUS EFIAPI GetBootOrder(BOOT_LIST_PROTOCOL* /*This*/, UINT32 Kind, UINT32 Source, UINTN* Size, void** Buffer) {
  if (Kind > MAX_SET_KIND || Source > MAX_SOURCE || Size == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return GetRawBootOrder(static_cast<BootListKind>(Kind), static_cast<BootListSource>(Source), Size, Buffer);
}

EFI_STATUS EFIAPI SetBootOrder(BOOT_LIST_PROTOCOL* /*This*/, UINT32 Kind, UINT32 Source, UINTN Size, void* Buffer) {
  if (Kind > MAX_SET_KIND || Source > MAX_SOURCE || SizeAndBufferDisagree(Size, Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto OrderSource = static_cast<BootListSource>(Source);
  // The caller's buffer holds only Size bytes: a one-shot number needs two, an order whole UINT16 values.
  if ((OrderSource == BootListSource::BootOneDevice || OrderSource == BootListSource::BootNext) && Buffer != nullptr &&
      Size < sizeof(UINT16)) {
    return EFI_INVALID_PARAMETER;
  }
  // For example, Size 6 is accepted and Size 5 is rejected. Size 0 with a null Buffer passes as a
  // deletion, because 0 % 2 is 0.
  if ((OrderSource == BootListSource::BootOrder || OrderSource == BootListSource::OneTimeBootOrder) &&
      Size % sizeof(UINT16) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return SetRawBootOrder(static_cast<BootListKind>(Kind), OrderSource, Size, Buffer);
}

// The option's variable buffer is handed over as it is, so the caller owns it. On EFI_NOT_FOUND,
// *Size is left untouched.
EFI_STATUS EFIAPI GetBootOption(BOOT_LIST_PROTOCOL* /*This*/, UINT16 OptionNumber, UINTN* Size, void** Buffer) {
  if (Size == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VARIABLE_DATA Option = ReadBootOption(OptionNumber);
  if (Option.Data == nullptr) {
    *Buffer = nullptr;
    return EFI_NOT_FOUND;
  }
  *Size = Option.Size;
  *Buffer = Option.Data;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootOption(BOOT_LIST_PROTOCOL* /*This*/, UINT16 OptionNumber, UINTN Size, void* Buffer) {
  if (SizeAndBufferDisagree(Size, Buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  // Any failure of the write, whatever its cause, is reported as EFI_NOT_FOUND. A zero Size with a
  // null Buffer deletes the option.
  return EFI_ERROR(WriteBootOption(OptionNumber, Size, Buffer)) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetBootListMode(BOOT_LIST_PROTOCOL* /*This*/, UINT8* Mode) {
  if (Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Mode = ReadBootListModeFlag();
  return EFI_SUCCESS;
}

// The byte is stored without any range check, and the setting store's status is returned
// unchanged.
EFI_STATUS EFIAPI SetBootListMode(BOOT_LIST_PROTOCOL* /*This*/, UINT8 Mode) {
  return mSettingStore->SetSetting(mSettingStore, BOOT_LIST_MODE_SETTING_ID, &gPlatformSettingsGuid, sizeof(Mode),
                                   &Mode);
}

EFI_STATUS EFIAPI AddBootOption(BOOT_LIST_PROTOCOL* /*This*/, UINT16* OptionNumber, UINTN Size, void* Data,
                                BOOLEAN AtFront) {
  // Size and Data go to the option write as they are; its status reports a bad pair.
  if (OptionNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return AddBootOptionToOrder(OptionNumber, Size, Data, AtFront);
}

EFI_STATUS EFIAPI DeleteBootOption(BOOT_LIST_PROTOCOL* /*This*/, UINT16 OptionNumber) {
  return DeleteBootOptionFromOrder(OptionNumber);
}

// Handler for the BBS capture event. All four arguments are ignored and the capture runs with a
// null This.
void EFIAPI OnBbsCaptureEvent(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  CaptureBbsTable(nullptr);
}

}  // namespace

// Positional initialiser: the entries must follow the field order of BOOT_LIST_PROTOCOL, and the
// second slot stays null.
BOOT_LIST_PROTOCOL mBootListProtocol = {
    CaptureBbsTable, nullptr,      GetBootList,     SetBootList,     GetBootOption, SetBootOption,
    GetBootOrder,    SetBootOrder, GetBootListMode, SetBootListMode, AddBootOption, DeleteBootOption,
};

// The steps run in order: services first, then the protocol, then the marker, then the event. A
// failure returns at once and leaves the earlier steps in place.
EFI_STATUS BootListSmmSetup() {
  // Every step below needs the SMM protocol database and boot services.
  if (SmmRuntimeInterface == nullptr || gBS == nullptr) {
    return EFI_NOT_FOUND;
  }

  // The setting store is looked up in the SMM database first and in boot services second. On a
  // second failure the pointer is reset to null before returning.
  EFI_STATUS Status = SmmRuntimeInterface->LocateProtocol(&gSmmSettingStoreProtocolGuid, nullptr,
                                                          reinterpret_cast<void**>(&mSettingStore));
  if (EFI_ERROR(Status)) {
    Status = gBS->LocateProtocol(&gSmmSettingStoreProtocolGuid, nullptr, reinterpret_cast<void**>(&mSettingStore));
    if (EFI_ERROR(Status)) {
      mSettingStore = nullptr;
      return Status;
    }
  }

  // The variable service is searched the other way round, boot services first. A success that
  // returns a null interface also falls back to the SMM database.
  Status = gBS->LocateProtocol(&gSmmVariableServiceProtocolGuid, nullptr, reinterpret_cast<void**>(&mVariableService));
  if (EFI_ERROR(Status) || mVariableService == nullptr) {
    Status = SmmRuntimeInterface->LocateProtocol(&gSmmVariableServiceProtocolGuid, nullptr,
                                                 reinterpret_cast<void**>(&mVariableService));
    if (EFI_ERROR(Status)) {
      mVariableService = nullptr;
      return Status;
    }
  }

  EFI_HANDLE Handle = nullptr;
  Status = SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gBootListProtocolGuid, EFI_NATIVE_INTERFACE,
                                                         &mBootListProtocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Boot-time code only needs to see that the service exists.
  EFI_HANDLE MarkerHandle = nullptr;
  // The marker carries a null interface under the same GUID. Boot-time code can detect it but
  // cannot call through it.
  Status = gBS->InstallProtocolInterface(&MarkerHandle, &gBootListProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Registering the capture handler is optional. Its status is not checked, so setup reports
  // EFI_SUCCESS even without the handler.
  if (SmmNotifyInterface != nullptr && SmmNotifyInterface->EventServices != nullptr) {
    EFI_HANDLE EventHandle = nullptr;
    SmmNotifyInterface->EventServices->RegisterEventHandler(&gBbsCaptureEventGuid, OnBbsCaptureEvent, nullptr, 0,
                                                            &EventHandle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootListSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  // Outside SMRAM the image does nothing and still reports success.
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return BootListSmmSetup();
}
