// Entry point of both copies: the boot-time copy installs the service for boot-time callers; the SMRAM
// copy serves EC requests, the ACPI-EC hook and ready to boot, installs the SMM interface and has the
// boot-time proxy published while the factory allows it.
#include "EcServiceSmm.h"

#include <Guid/EventGroup.h>

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigEcServiceSmm;

namespace {

// Counts hook registrations; once it is nonzero, RegisterEcHook returns at once.
UINTN mHookRegistered;
// Set once the proxy target is installed, so a retried publish does not install it twice.
BOOLEAN mProxyTargetInstalled;
// Set once PublishSmmProxy succeeds.
BOOLEAN mProxyPublished;
// ProxyPrerequisites finds both of these; EcReadyToBoot also looks up the factory state when it is
// still null.
FACTORY_STATE_PROTOCOL* mFactoryState;
SMM_PROTOCOL_PROXY* mProxy;

// Answers null when the SMM runtime interface is absent or the protocol is not installed.
void* LocateSmm(const EFI_GUID* Guid) {
  void* Interface = nullptr;
  if (SmmRuntimeInterface == nullptr || EFI_ERROR(SmmRuntimeInterface->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

// Runs both directly and as a protocol notification. Without the registry it returns and waits for
// the notification; once the hook is registered, later calls return at once.
void EFIAPI RegisterEcHook(EFI_EVENT /*Event*/, void* /*Context*/) {
  if (mHookRegistered != 0) {
    return;
  }
  auto* Registry = static_cast<EC_HOOK_REGISTRY*>(LocateSmm(&gEcHookRegistryGuid));
  if (Registry == nullptr || Registry->RegisterHook == nullptr) {
    return;
  }
  Registry->RegisterHook(EC_HOOK_ACPI_EC, EcHookHandler);
  ++mHookRegistered;
}

EFI_STATUS SetUpHook() {
  if (SmmNotifyInterface == nullptr || SmmNotifyInterface->TimerServices == nullptr) {
    return EFI_NOT_FOUND;
  }
  // mTimerServices is set before any later step can fail.
  mTimerServices = SmmNotifyInterface->TimerServices;
  EFI_SMM_RUNTIME_PROTOCOL* Runtime = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiSmmRuntimeProtocolGuid, nullptr, reinterpret_cast<void**>(&Runtime));
  if (EFI_ERROR(Status) || Runtime == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_EVENT Event = nullptr;
  // The notification catches a registry installed later, and the direct call below catches one
  // that is already there. The returned status is the notification registration's.
  Status = Runtime->RegisterProtocolNotify(RegisterEcHook, nullptr, &gEcHookRegistryGuid, &Event);
  RegisterEcHook(nullptr, nullptr);
  return Status;
}

// Stores both interfaces in globals for PublishEcProxy. Answers true only when both exist and have
// the members that are called.
BOOLEAN ProxyPrerequisites() {
  mFactoryState = static_cast<FACTORY_STATE_PROTOCOL*>(LocateSmm(&gFactoryStateSmmProtocolGuid));
  mProxy = static_cast<SMM_PROTOCOL_PROXY*>(LocateSmm(&gSmmProtocolProxyGuid));
  return mFactoryState != nullptr && mFactoryState->GetFlags != nullptr && mProxy != nullptr &&
                 mProxy->PublishProxy != nullptr
             ? TRUE
             : FALSE;
}

// What the proxy forwards, slot by slot (the interface's member order).
constexpr PROXY_ARGUMENT This{ProxyKindInterface, sizeof(EC_SERVICE_PROTOCOL)};
// The argument shapes are: a value of a given size, a buffer of a fixed size and, below,
// CountedBy(n) for a buffer whose length is in argument slot n.
constexpr PROXY_ARGUMENT Byte = ProxyValue(1);
constexpr PROXY_ARGUMENT OneByte = ProxyBuffer(1);
constexpr PROXY_ARGUMENT Status = ProxyValue(sizeof(EFI_STATUS));
constexpr PROXY_ARGUMENT Nothing{ProxyKindNone, 0};
constexpr PROXY_ARGUMENT CountedBy(UINT32 Position) { return {ProxyKindCountedBuffer, Position}; }

// One entry per interface member, in order. Example: RunCommandWithData's Data in slot 2 is
// counted by DataLength in slot 3, and Out in slot 4 by OutLength in slot 5. StreamWrite's Data in
// slot 2 is counted by Length in slot 1.
constexpr PROXY_MEMBER_SHAPE kMembers[EC_SERVICE_MEMBER_COUNT] = {
    {ProxyMemberFunction, Nothing, {This, Byte, OneByte}, 3},                                // ReadMailboxByte
    {ProxyMemberFunction, Nothing, {This, Byte, Byte}, 3},                                   // WriteMailboxByte
    {ProxyMemberFunction, Status, {This, Byte, Byte}, 3},                                    // RunCommand
    {ProxyMemberFunction, Status, {This, Byte, Byte}, 3},                                    // RunCommandWithBytes
    {ProxyMemberFunction, Status, {This, Byte, CountedBy(3), Byte, CountedBy(5), Byte}, 6},  // RunCommandWithData
    {ProxyMemberFunction, Status, {This, Byte, CountedBy(3), Byte}, 4},                      // ReadMailboxBlock
    {ProxyMemberFunction, Status, {This, Byte, CountedBy(3), Byte}, 4},                      // WriteMailboxBlock
    {ProxyMemberFunction, Status, {This, OneByte, Byte}, 3},                                 // SendCommandBlock
    {ProxyMemberFunction, Status, {This, Byte, CountedBy(1)}, 3},                            // StreamWrite
    {ProxyMemberFunction, Status, {This, Byte, CountedBy(1)}, 3},                            // StreamRead
    {ProxyMemberFunction, Status, {ProxyBuffer(6), OneByte, OneByte, OneByte}, 4},           // PassThroughRead
    {ProxyMemberFunction, Status, {ProxyBuffer(6), OneByte, OneByte, OneByte}, 4},           // PassThroughWrite
    {ProxyMemberData, {ProxyKindInterface, 0}, {}, 0},                                       // CommandBuffer
};

EFI_STATUS PublishEcProxy() {
  // Published once: a second notification finds it done.
  if (mProxyPublished) {
    return EFI_SUCCESS;
  }
  UINT32 Flags = 0;
  // Publishing goes ahead only when the flags read succeeds and gives exactly 1. Otherwise the
  // function returns success without publishing, and a later notification tries again.
  EFI_STATUS Status = mFactoryState->GetFlags(&Flags, 13u, 0u);
  if (EFI_ERROR(Status) || Flags != 1) {
    return EFI_SUCCESS;
  }
  if (!mProxyTargetInstalled) {
    EFI_HANDLE Handle = nullptr;
    Status = SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gEcServiceProxyTargetGuid, EFI_NATIVE_INTERFACE,
                                                           &mEcServiceProxyTarget);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    mProxyTargetInstalled = TRUE;
  }
  // A failure leaves mProxyPublished clear so a later notification can retry; the target stays
  // installed.
  Status = PublishSmmProxy(mProxy, &gEcServiceProxyTargetGuid, &gEcServiceProxyProtocolGuid, kMembers,
                           EC_SERVICE_MEMBER_COUNT);
  if (!EFI_ERROR(Status)) {
    mProxyPublished = TRUE;
  }
  return Status;
}

// Fires when either prerequisite is installed; publishing waits until both are there.
void EFIAPI OnProxyPrerequisite(EFI_EVENT /*Event*/, void* /*Context*/) {
  if (ProxyPrerequisites()) {
    PublishEcProxy();
  }
}

}  // namespace

// Sets WindowSwitchEnabled to 0 when the factory flags can be read and are nonzero, and to 1
// otherwise.
void EFIAPI EcReadyToBoot(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  if (mFactoryState == nullptr) {
    mFactoryState = static_cast<FACTORY_STATE_PROTOCOL*>(LocateSmm(&gFactoryStateSmmProtocolGuid));
  }
  UINT32 Flags = 0;
  const EFI_STATUS Status = mFactoryState != nullptr && mFactoryState->GetFlags != nullptr
                                ? mFactoryState->GetFlags(&Flags, 13u, 12u, 0u)
                                : EFI_NOT_FOUND;
  WindowSwitchEnabled = !EFI_ERROR(Status) && Flags != 0 ? 0 : 1;
}

// Registers the request and ready-to-boot handlers, installs the service and sets up the hook. It
// then either publishes the proxy or waits for the proxy's prerequisites.
EFI_STATUS EcServiceSmmSetup() {
  // Without the notification services there are no requests, no ready to boot and no timer: the
  // interface is still installed (its mailbox waits then count polls).
  if (SmmNotifyInterface != nullptr && SmmNotifyInterface->EventServices != nullptr &&
      SmmNotifyInterface->EventServices->RegisterEventHandler != nullptr) {
    SMM_PLATFORM_EVENT_SERVICES* Events = SmmNotifyInterface->EventServices;
    EFI_HANDLE Handle = nullptr;
    // The request handler receives mEcService as its context; the same Handle variable takes both
    // registrations.
    Events->RegisterEventHandler(&gEcRequestEventGuid, EcRequestHandler, &mEcService, 1, &Handle);
    Events->RegisterEventHandler(&gEfiEventReadyToBootGuid, EcReadyToBoot, nullptr, 4, &Handle);
  }
  if (SmmRuntimeInterface == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = SmmRuntimeInterface->InstallProtocolInterface(&Handle, &gEcServiceProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &mEcService);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SetUpHook();
  // Publishes now when both prerequisites exist. Otherwise notifications on each of them do it
  // later, and the status of the second registration is returned.
  if (ProxyPrerequisites()) {
    return PublishEcProxy();
  }
  EFI_EVENT Event = nullptr;
  SmmRuntimeInterface->RegisterProtocolNotify(OnProxyPrerequisite, nullptr, &gFactoryStateSmmProtocolGuid, &Event);
  return SmmRuntimeInterface->RegisterProtocolNotify(OnProxyPrerequisite, nullptr, &gSmmProtocolProxyGuid, &Event);
}

EFI_STATUS EFIAPI EcServiceSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  // The boot-time copy only installs the full service through the boot services; everything else
  // is done by the SMRAM copy.
  if (!InSmm) {
    if (gBS == nullptr) {
      return EFI_NOT_READY;
    }
    EFI_HANDLE Handle = nullptr;
    return gBS->InstallProtocolInterface(&Handle, &gEcServiceProtocolGuid, EFI_NATIVE_INTERFACE, &mEcService);
  }
  return EcServiceSmmSetup();
}
