// AMD switchable-graphics SMM driver: at the graphics-init event it finds an AMD GPU as first display
// controller and publishes DgpuInfoProtocol with the AMD area's display masks and the AMD video query.
#include "HybridGfxSmm.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigHybridGfxAmdSmm;

// 0 means there is no usable area, and ReadDisplayMasks then answers EFI_UNSUPPORTED. Only
// SmmStart sets it, after the record and the area pass OutsideSmram.
UINT64 mAmdAreaAddress = 0;
GFX_PLATFORM_HOOKS_PROTOCOL* mPlatformHooks = nullptr;

namespace {

// Input bits 0, 1, 3 map to outputs 0, 1, 3; bit 7 maps to 4; bits 9–12 map to 5–8; all others are
// dropped. For example, 0x0082 (bits 1 and 7) becomes 0x0012.
constexpr DISPLAY_MASK_MAP kAmdMaskMap = {0, 1, 0xFF, 3, 0xFF, 0xFF, 0xFF, 4, 0xFF, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF};
constexpr UINT16 kAmdInfoWord = 0x68;

// The offset of DisplayMaskA locates both masks. First comes from mask B and Second from mask A.
EFI_STATUS EFIAPI GetDisplayMasks(UINT16* First, UINT16* Second) {
  return ReadDisplayMasks(mAmdAreaAddress, __builtin_offsetof(AMD_GFX_NVS_AREA, DisplayMaskA), kAmdMaskMap, First,
                          Second);
}

// Sends EAX 0xA006 through the legacy video service. A nonzero AH means failure. The value is BX
// halved, so BX 0x0200 gives 0x100.
EFI_STATUS EFIAPI QueryVideoValue(UINT64* Value) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mLegacyVideo == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VIDEO_REGISTERS Registers = {};
  Registers.EAX = 0xA006;
  mLegacyVideo->SystemFunction(&Registers);
  if ((Registers.EAX & 0xFF00) != 0) {
    return EFI_UNSUPPORTED;
  }
  *Value = (Registers.EBX & 0xFFFF) >> 1;
  return EFI_SUCCESS;
}

// mGfxInitDone is set only once an AMD GPU is found. When there is no display function, or a
// non-AMD one, a later event tries again.
void EFIAPI OnGfxInit(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  if (mGfxInitDone == 1) {
    return;
  }
  // Only the first display controller is considered.
  const PciFunctionAddress Gpu = PciFindFirstClass(PCI_CLASS_DISPLAY, 0x00, 0x00);
  if (Gpu == PCI_NO_FUNCTION) {
    return;
  }
  // The ids are stored before the vendor check, so a non-AMD GPU leaves its ids in mDgpuInfo even
  // though nothing is published.
  mDgpuInfo.GpuAddress = Gpu;
  mDgpuInfo.GpuVendorId = PciConfigRead16(Gpu, PCI_VENDOR_ID_OFFSET);
  mDgpuInfo.GpuDeviceId = PciConfigRead16(Gpu, PCI_DEVICE_ID_OFFSET);
  if (mDgpuInfo.GpuVendorId != AMD_VENDOR_ID) {
    return;
  }
  mDgpuInfo.GpuInfoWord = kAmdInfoWord;
  mGfxInitDone = 1;
  // The status is not checked; mPlatformHooks stays null if the protocol is absent.
  SmmRuntimeInterface->LocateProtocol(&gGfxPlatformHooksProtocolGuid, nullptr,
                                      reinterpret_cast<void**>(&mPlatformHooks));
  WatchLegacyVideoService();
  PublishDgpuInfo();
}

// The DgpuInfo function pointers are set before the event handler exists, so they are in place for
// the first OnGfxInit. If the record or the area fails OutsideSmram, mAmdAreaAddress stays 0. The
// registration status is not checked.
EFI_STATUS SmmStart() {
  if (SmmNotifyInterface == nullptr || SmmNotifyInterface->EventServices == nullptr || SmmRuntimeInterface == nullptr) {
    return EFI_NOT_FOUND;
  }
  mDgpuInfo.DgpuUnsupported = DgpuUnsupported;
  mDgpuInfo.GetDisplayMasks = GetDisplayMasks;
  mDgpuInfo.QueryVideoValue = QueryVideoValue;

  HYBRID_GFX_INFO_PROTOCOL* Info = nullptr;
  const EFI_STATUS Status = gBS->LocateProtocol(&gHybridGfxInfoProtocolGuid, nullptr, reinterpret_cast<void**>(&Info));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The record and the area are boot-time memory: used only when they lie outside SMRAM.
  if (OutsideSmram(reinterpret_cast<UINTN>(Info), sizeof(*Info)) &&
      OutsideSmram(reinterpret_cast<UINTN>(Info->Record), sizeof(*Info->Record))) {
    const UINT64 Area = Info->Record->AmdAreaAddress;
    mAmdAreaAddress = OutsideSmram(Area, sizeof(AMD_GFX_NVS_AREA)) ? Area : 0;
  }
  EFI_HANDLE EventHandle = nullptr;
  SmmNotifyInterface->EventServices->RegisterEventHandler(&gGfxInitEventGuid, OnGfxInit, nullptr, 0, &EventHandle);
  return EFI_SUCCESS;
}

}  // namespace

// Outside SMRAM the entry point returns success without setting anything up; only the copy running
// in SMM calls SmmStart.
EFI_STATUS EFIAPI HybridGfxAmdSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return SmmStart();
}
