// What both switchable-graphics SMM drivers share: the DgpuInfo record and its publication, display mask
// mapping, the legacy video service watch and the check of boot-time memory.
#include "HybridGfxSmm.h"

// The record PublishDgpuInfo installs in SMM by its address, so consumers of the protocol read
// this variable as it stands when they read it.
DGPU_INFO_PROTOCOL mDgpuInfo;
UINT8 mGfxInitDone = 0;
// Stays null until OnLegacyVideoService finds the legacy video service protocol.
LEGACY_VIDEO_SERVICE_PROTOCOL* mLegacyVideo = nullptr;
EFI_EVENT mLegacyVideoEvent = nullptr;

namespace {

// Runs on each notification for the legacy video service GUID. Once the protocol can be located,
// it stores the interface and closes the notification, so the pointer is set once; until then it
// keeps waiting.
void EFIAPI OnLegacyVideoService(EFI_EVENT Event, void* /*Context*/) {
  void* Interface = nullptr;
  if (!EFI_ERROR(SmmRuntimeInterface->LocateProtocol(&gLegacyVideoServiceProtocolGuid, nullptr, &Interface)) &&
      Interface != nullptr) {
    mLegacyVideo = static_cast<LEGACY_VIDEO_SERVICE_PROTOCOL*>(Interface);
    SmmRuntimeInterface->CloseProtocolNotify(Event);
  }
}

}  // namespace

// Map[Bit] is the output bit position for input bit Bit, and a map entry of 16 or more drops that
// bit. Example: Input 0x0005 (bits 0 and 2), Map[0] = 3 and Map[2] = 20 give Output 0x0008. Input
// bits that map to the same position merge into one.
UINT16 MapDisplayMask(UINT16 Input, const DISPLAY_MASK_MAP& Map) {
  UINT16 Output = 0;
  for (UINTN Bit = 0; Bit < 16; ++Bit) {
    if ((Input & (1u << Bit)) != 0 && Map[Bit] < 16) {
      Output = static_cast<UINT16>(Output | (1u << Map[Bit]));
    }
  }
  return Output;
}

// Reads two adjacent UINT16 masks at AreaAddress + MaskAOffset and maps both through Map. It
// returns EFI_UNSUPPORTED when the platform state is absent or zero, when the address is 0, or
// when both masks are 0; in those cases First and Second are left as they were.
EFI_STATUS ReadDisplayMasks(UINT64 AreaAddress, UINTN MaskAOffset, const DISPLAY_MASK_MAP& Map, UINT16* First,
                            UINT16* Second) {
  if (First == nullptr || Second == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SmmNotifyInterface == nullptr || SmmNotifyInterface->PlatformState == nullptr ||
      SmmNotifyInterface->PlatformState->State == 0 || AreaAddress == 0) {
    return EFI_UNSUPPORTED;
  }
  // The volatile pointer makes each mask read from memory at call time.
  const auto* Masks = reinterpret_cast<const volatile UINT16*>(static_cast<UINTN>(AreaAddress) + MaskAOffset);
  const UINT16 A = Masks[0];
  const UINT16 B = Masks[1];
  if (A == 0 && B == 0) {
    return EFI_UNSUPPORTED;
  }
  *First = MapDisplayMask(B, Map);
  *Second = MapDisplayMask(A, Map);
  return EFI_SUCCESS;
}

// Accepts only addresses and sizes that are non-zero and fit in 32 bits, and returns FALSE if the
// request dispatcher cannot be located. Otherwise the answer is CheckCallerBuffer's, and the
// usable pointer it gives back is discarded.
BOOLEAN OutsideSmram(UINT64 Address, UINTN Size) {
  SMI_REQUEST_DISPATCHER_PROTOCOL* Dispatcher = nullptr;
  if (Address == 0 || Address > 0xFFFFFFFF || Size == 0 || Size > 0xFFFFFFFF || SmmRuntimeInterface == nullptr ||
      EFI_ERROR(SmmRuntimeInterface->LocateProtocol(&gSmiRequestDispatcherProtocolGuid, nullptr,
                                                    reinterpret_cast<void**>(&Dispatcher))) ||
      Dispatcher == nullptr) {
    return FALSE;
  }
  void* Usable = nullptr;
  return Dispatcher->CheckCallerBuffer(static_cast<UINT32>(Address), &Usable, static_cast<UINT32>(Size));
}

void WatchLegacyVideoService() {
  if (SmmRuntimeInterface == nullptr) {
    return;
  }
  if (!EFI_ERROR(SmmRuntimeInterface->RegisterProtocolNotify(OnLegacyVideoService, nullptr,
                                                             &gLegacyVideoServiceProtocolGuid, &mLegacyVideoEvent))) {
    // Signalling once right after registering lets the callback pick up a protocol that is already
    // installed.
    SmmRuntimeInterface->SignalProtocolEvent(mLegacyVideoEvent);
  }
}

// Installs mDgpuInfo in the SMM database, then puts the same GUID with a null interface in the
// boot-services database. The second install happens only if the first succeeds, and its status is
// the one returned. Each call creates new handles.
EFI_STATUS PublishDgpuInfo() {
  EFI_HANDLE SmmHandle = nullptr;
  EFI_STATUS Status = SmmRuntimeInterface->InstallProtocolInterface(&SmmHandle, &gDgpuInfoProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &mDgpuInfo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE BootHandle = nullptr;
  return gBS->InstallProtocolInterface(&BootHandle, &gDgpuInfoProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
}

// Returns EFI_UNSUPPORTED whatever the call.
EFI_STATUS EFIAPI DgpuUnsupported() { return EFI_UNSUPPORTED; }
