// Threshold settings service: entry point, SMRAM set-up and the capability refresh.
#include "ThresholdSettingsSmm.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigThresholdSettingsSmm;

SMI_REQUEST_DISPATCHER_PROTOCOL* mRequestDispatcher;
SETTING_STORE_PROTOCOL* mSettingStore;
CONDITION_QUERY_PROTOCOL* mConditionQuery;
// This stays null until CopyUnitLimits succeeds. Afterwards it points to an SMRAM copy whose
// arrays are null when Count is 0.
UNIT_LIMITS* mUnitLimits;

namespace {

// The limits come from a boot-time protocol: a record or array that reaches into SMRAM (or past 4 GiB,
// where no caller memory lies) would let boot-time code have SMRAM read back through the get requests.
BOOLEAN InCallerMemory(const void* Address, UINTN Size) {
  // The address and size must fit in 32 bits because the dispatcher check takes a 32-bit address
  // and length. The usable pointer it returns is discarded; only the verdict counts.
  const auto Value = reinterpret_cast<UINTN>(Address);
  void* Usable = nullptr;
  return Address != nullptr && Value <= 0xFFFFFFFF && Size <= 0xFFFFFFFF &&
         mRequestDispatcher->CheckCallerBuffer(static_cast<UINT32>(Value), &Usable, static_cast<UINT32>(Size)) != FALSE;
}

EFI_STATUS CopyIntoSmram(const void* Source, UINTN Size, void** Copy) {
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(*Copy, Source, Size);
  return EFI_SUCCESS;
}

EFI_STATUS CopyUnitLimits(const UNIT_LIMITS* Limits) {
  if (!InCallerMemory(Limits, sizeof(UNIT_LIMITS))) {
    return EFI_SECURITY_VIOLATION;
  }
  UNIT_LIMITS Local;
  CopyMem(&Local, Limits, sizeof(Local));  // read the record once
  // Count and both array pointers come from Local, so the ranges checked are the ones copied
  // below. Example: Count 3 gives 12 bytes per array.
  const UINTN ArraySize = UINTN{Local.Count} * sizeof(UINT32);
  if (Local.Count != 0 &&
      (!InCallerMemory(Local.CapabilityMask, ArraySize) || !InCallerMemory(Local.UnitKind, ArraySize))) {
    return EFI_SECURITY_VIOLATION;
  }

  void* Copy = nullptr;
  EFI_STATUS Status = CopyIntoSmram(&Local, sizeof(Local), &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Smram = static_cast<UNIT_LIMITS*>(Copy);
  // The SMRAM copy does not keep the boot-time array pointers. With Count 0 they stay null, and
  // readers test Count before indexing them.
  Smram->CapabilityMask = nullptr;
  Smram->UnitKind = nullptr;
  if (Local.Count != 0) {
    void* Masks = nullptr;
    void* Kinds = nullptr;
    Status = CopyIntoSmram(Local.CapabilityMask, ArraySize, &Masks);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = CopyIntoSmram(Local.UnitKind, ArraySize, &Kinds);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Smram->CapabilityMask = static_cast<UINT32*>(Masks);
    Smram->UnitKind = static_cast<UINT32*>(Kinds);
  }
  // This is published only after both arrays are copied, so a failure leaves mUnitLimits null and
  // set-up stops before any handler is registered.
  mUnitLimits = Smram;
  return EFI_SUCCESS;
}

void EFIAPI OnCapabilityRefreshEvent(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  CapabilityRefresh();
}

}  // namespace

EFI_STATUS ReadSetting(UINT32 Id, void* Buffer, UINTN Size) {
  UINTN Read = Size;
  const EFI_STATUS Status = mSettingStore->GetSetting(mSettingStore, Id, &gPlatformSettingsGuid, &Read, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Read == Size ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE;
}

EFI_STATUS WriteSetting(UINT32 Id, const void* Buffer, UINTN Size) {
  return mSettingStore->SetSetting(mSettingStore, Id, &gPlatformSettingsGuid, Size, Buffer);
}

void CapabilityRefresh() {
  // Without units there is no unit 1 whose modes could change.
  if (mUnitLimits->Count != 0) {
    // Each refresh starts from the full set, modes 1 to 5 and 7, with state 1. These stand when
    // the condition query is absent, unsupported or fails.
    mUnitLimits->CapabilityMask[0] = UNIT1_FULL_MODES;
  }
  UINT8 State = 1;

  CONDITION_RECORD Record;
  SetMem(&Record, sizeof(Record), 0);
  if (mConditionQuery != nullptr && (mConditionQuery->GetCapabilities() & CONDITION_QUERY_SUPPORTED) != 0 &&
      !EFI_ERROR(mConditionQuery->GetCondition(0, 0, &Record))) {
    UINT8 Mode = 0;
    // An unreadable mode counts as 0, so it is not rewritten below.
    if (EFI_ERROR(ReadSetting(UNIT1_MODE_SETTING_ID, &Mode, sizeof(Mode)))) {
      Mode = 0;
    }
    // With the condition flag set, the state is 2 when unit 1's stored mode is 6 and 1 otherwise;
    // the full mode set stays.
    if ((Record.Flags & CONDITION_RECORD_CONDITION) != 0) {
      State = Mode == 6 ? 2 : 1;
    } else {
      // Without the flag, unit 1 is limited to modes 1, 2 and 7 and the state becomes 0. A stored
      // mode above 2 is rewritten to 2, so a stored mode 5 becomes 2.
      if (mUnitLimits->Count != 0) {
        mUnitLimits->CapabilityMask[0] = UNIT1_LIMITED_MODES;
      }
      State = 0;
      if (Mode > 2) {
        const UINT8 Limited = 2;
        WriteSetting(UNIT1_MODE_SETTING_ID, &Limited, sizeof(Limited));
      }
    }
  }
  WriteSetting(CAPABILITY_STATE_SETTING_ID, &State, sizeof(State));
}

EFI_STATUS ThresholdSettingsSmmSetup() {
  if (SmmRuntimeInterface == nullptr || gBS == nullptr || gSmst == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = SmmRuntimeInterface->LocateProtocol(&gSmiRequestDispatcherProtocolGuid, nullptr,
                                                          reinterpret_cast<void**>(&mRequestDispatcher));
  if (EFI_ERROR(Status)) {
    mRequestDispatcher = nullptr;
    return Status;
  }
  Status = SmmRuntimeInterface->LocateProtocol(&gSmmSettingStoreProtocolGuid, nullptr,
                                               reinterpret_cast<void**>(&mSettingStore));
  if (EFI_ERROR(Status)) {
    mSettingStore = nullptr;
    return Status;
  }
  // The condition query is optional; without it the pointer is null and CapabilityRefresh keeps
  // the full mode set.
  if (EFI_ERROR(SmmRuntimeInterface->LocateProtocol(&gConditionQueryProtocolGuid, nullptr,
                                                    reinterpret_cast<void**>(&mConditionQuery)))) {
    mConditionQuery = nullptr;
  }

  UNIT_LIMITS* Limits = nullptr;
  // The limits protocol is found through boot services, so its record lies outside SMRAM until
  // CopyUnitLimits checks and copies it.
  Status = gBS->LocateProtocol(&gUnitLimitsProtocolGuid, nullptr, reinterpret_cast<void**>(&Limits));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CopyUnitLimits(Limits);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The first refresh runs before the event is registered and needs mUnitLimits already set.
  CapabilityRefresh();

  if (SmmNotifyInterface == nullptr || SmmNotifyInterface->EventServices == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE EventHandle = nullptr;
  Status = SmmNotifyInterface->EventServices->RegisterEventHandler(&gCapabilityRefreshEventGuid,
                                                                   OnCapabilityRefreshEvent, nullptr, 2, &EventHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The handlers are registered last, so a request reaches them only after the limits copy and the
  // first refresh; any earlier failure leaves both unregistered.
  mRequestDispatcher->RegisterRequestHandler(THRESHOLD_REQUEST_CLASS, THRESHOLD_GET_SELECT, THRESHOLD_GET_SELECT,
                                             GetRequestHandler);
  mRequestDispatcher->RegisterRequestHandler(THRESHOLD_REQUEST_CLASS, THRESHOLD_SET_SELECT, THRESHOLD_SET_SELECT,
                                             SetRequestHandler);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ThresholdSettingsSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  // Fetched once more in both runs; nothing uses this copy.
  if (SmmBaseInterface != nullptr) {
    EFI_SMM_SYSTEM_TABLE* Smst = nullptr;
    SmmBaseInterface->GetSmstLocation(SmmBaseInterface, &Smst);
  }
  // In the run outside SMM the entry returns success without set-up.
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return ThresholdSettingsSmmSetup();
}
