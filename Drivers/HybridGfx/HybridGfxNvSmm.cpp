// NVIDIA switchable-graphics SMM driver: the video BIOS's software SMI 0x62 (identification, option-ROM
// copy address, GPU power), the GPU's set-up at the graphics-init event (subsystem value, S3 boot-script
// entries) and DgpuInfoProtocol.
#include <Platform/GpuPowerControl.h>
#include <Platform/PlatformIdentity.h>
#include <Platform/SettingStore.h>
#include <Platform/SmiCpu.h>
#include <Protocol/BootScriptSave.h>
#include <Protocol/EcService.h>
#include <Protocol/SmmSwDispatch.h>

#include "HybridGfxSmm.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigHybridGfxNvSmm;

// 0 means no area. Sub-function 0x07 then hands back 0x400 alone.
UINT64 mNvidiaAreaAddress = 0;
// Read once in HybridGfxNvSmmStart and 0 when unreadable. Only bit kSetting64Hybrid is tested,
// through Hybrid().
UINT8 mSetting64 = 0;
// Read once at start and 0 when unreadable. Non-zero allows EC queries, power control and the
// second display function. GpuSetUp may clear it and store it back before a reset.
UINT8 mSetting1627 = 0;
// Stays GPU_POWER_NO_PORT unless the power record lies outside SMRAM. PowerPortWrite then answers
// EFI_UNSUPPORTED.
UINT16 mPowerPort = GPU_POWER_NO_PORT;
UINT32 mPowerMask = 0;
SMI_CPU_FINDER_PROTOCOL* mCpuFinder = nullptr;
SMI_VALUE_SOURCE_PROTOCOL* mValueSource = nullptr;
SETTING_STORE_PROTOCOL* mSettingStore = nullptr;
EC_SERVICE_PROTOCOL* mEcService = nullptr;

namespace {

constexpr UINTN kNvidiaSwSmi = 0x62;
constexpr UINT32 kSetting64 = 64;
constexpr UINT32 kSetting1627 = 1627;
constexpr UINT8 kSetting64Hybrid = 0x10;
constexpr UINT8 kEcGfxCommand = 0x0E;
constexpr UINT8 kEcGfxQuery = 0x31;
// The EAX values handed back to the caller of software SMI 0x62: done, power failed, no power
// control.
constexpr UINT32 kSmiDone = 0x5F;
constexpr UINT32 kSmiPowerFailed = 0x15F;
constexpr UINT32 kSmiNoPowerControl = 0x35F;
constexpr UINTN kVideoRomInfoWord = 0xC001A;
constexpr UINTN kExtendedRegister = 0x488;
constexpr UINT32 kExtendedBit = 1u << 25;

// Input bit 0 maps to 1, bit 1 to 0, and bits 2–7 to 3–8; bits 8–15 are dropped. For example,
// 0x0005 (bits 0 and 2) becomes 0x000A.
constexpr DISPLAY_MASK_MAP kNvidiaMaskMap = {1, 0, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

BOOLEAN Hybrid() { return (mSetting64 & kSetting64Hybrid) != 0; }

// Value is always written: the byte only when the store succeeded with exactly one byte, 0
// otherwise. A read of 2 bytes, for example, gives 0 with EFI_BAD_BUFFER_SIZE.
EFI_STATUS ReadSettingByte(UINT32 Id, UINT8* Value) {
  UINTN Size = 1;
  UINT8 Byte = 0;
  const EFI_STATUS Status = mSettingStore->GetSetting(mSettingStore, Id, &gPlatformSettingsGuid, &Size, &Byte);
  *Value = !EFI_ERROR(Status) && Size == 1 ? Byte : 0;
  return EFI_ERROR(Status) ? Status : (Size == 1 ? EFI_SUCCESS : EFI_BAD_BUFFER_SIZE);
}

// A read-modify-write that touches only the mPowerMask bits. For example, 0x0F with mask 0x04
// becomes 0x0B for off and stays 0x0F for on.
EFI_STATUS PowerPortWrite(BOOLEAN On) {
  if (mPowerPort == GPU_POWER_NO_PORT) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Value = IoRead32(mPowerPort);
  Value = On ? (Value | mPowerMask) : (Value & ~mPowerMask);
  IoWrite32(mPowerPort, Value);
  return EFI_SUCCESS;
}

// When the timer service is missing, the delay is silently skipped.
void Stall(UINTN Microseconds) {
  if (SmmNotifyInterface != nullptr && SmmNotifyInterface->TimerServices != nullptr &&
      SmmNotifyInterface->TimerServices->TimerStall != nullptr) {
    SmmNotifyInterface->TimerServices->TimerStall(Microseconds);
  }
}

// The port bits are always cleared first, before the EC is asked. Turning off ends after the EC
// command. Turning on then waits 300 µs, sets the bits and waits 100 µs. Without a port nothing is
// done; without the EC the bits stay cleared.
EFI_STATUS PowerOperation(UINT8 On) {
  EFI_STATUS Status = PowerPortWrite(FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The SMI can be served before the EC service was found (or when it never was).
  if (mEcService == nullptr) {
    return EFI_NOT_READY;
  }
  Status = mEcService->RunCommandWithBytes(mEcService, kEcGfxCommand, 2, 2, On);
  if (EFI_ERROR(Status) || On == 0) {
    return Status;
  }
  Stall(300);
  Status = PowerPortWrite(TRUE);
  Stall(100);
  return Status;
}

// Finds the CPU that raised the SMI, then answers by rewriting its saved registers. EAX is shifted
// down 8 bits, the sub-function is EBX's low byte, and EBX is shifted down 16. For example, EBX
// 0x00120007 selects 0x07 and leaves 0x12. Unknown sub-functions return with only these shifts
// applied.
void EFIAPI OnNvidiaSwSmi(EFI_HANDLE /*DispatchHandle*/, EFI_SMM_SW_DISPATCH_CONTEXT* /*DispatchContext*/) {
  UINT8 Buffer[SMI_VALUE_BUFFER_SIZE] = {};
  const UINT16 Value = mValueSource->ReadSmiValue(Buffer);
  mCpuFinder->FindSmiCpu(Value, Buffer);
  const UINTN Index = mCpuFinder->CpuIndex;
  // The index from the CPU finder is bounded by NumberOfCpus before the save state is indexed.
  if (gSmst == nullptr || gSmst->CpuSaveState == nullptr || Index >= gSmst->NumberOfCpus) {
    return;
  }
  EFI_SMI_CPU_SAVE_STATE& Cpu = gSmst->CpuSaveState[Index].Ia32SaveState;

  Cpu.EAX >>= 8;
  const UINT8 SubFunction = static_cast<UINT8>(Cpu.EBX);
  Cpu.EBX >>= 16;
  switch (SubFunction) {
    case 0x00:
      Cpu.EBX = 0x11;
      // ECX 0x4F50 together with a non-zero setting 1627 yields 0x2081; any other case yields 1.
      Cpu.ECX = Cpu.ECX == 0x4F50 && mSetting1627 != 0 ? 0x2081 : 1;
      Cpu.EAX = kSmiDone;
      break;
    case 0x07:
      // The area address plus 0x400, truncated to 32 bits, is returned in EDI.
      Cpu.EDI = static_cast<UINT32>(mNvidiaAreaAddress + 0x400);
      Cpu.EAX = kSmiDone;
      break;
    case 0x0D:
      if (mSetting1627 == 0) {
        Cpu.EAX = kSmiNoPowerControl;
      } else {
        // Any non-zero low byte of ECX requests on. EBX echoes the requested state, and EAX
        // reports kSmiPowerFailed if any step of PowerOperation failed.
        const UINT8 On = (Cpu.ECX & 0xFF) != 0 ? 1 : 0;
        const EFI_STATUS Status = PowerOperation(On);
        Cpu.EBX = On;
        Cpu.EAX = EFI_ERROR(Status) ? kSmiPowerFailed : kSmiDone;
      }
      break;
    default:
      break;
  }
}

UINT8 PciBus(PciFunctionAddress Address) { return PciAddressBus(Address); }

// Appends one PCI configuration write of the given width and count 1 to the S3 resume script,
// addressed by the function's bus, device, function and register.
void WriteBootScript(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script, EFI_BOOT_SCRIPT_WIDTH Width, PciFunctionAddress Function,
                     UINT8 Register, void* Value) {
  const UINT64 Address =
      BootScriptPciAddress(PciAddressBus(Function), PciAddressDevice(Function), PciAddressFunction(Function), Register);
  Script->Write(Script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                static_cast<UINTN>(Width), Address, UINTN{1}, Value);
}

// The identifier values of the platform identity's two entries, read once from boot-time memory that
// must lie outside SMRAM.
EFI_STATUS SubsystemValue(UINT32* Value) {
  PLATFORM_IDENTITY_PROTOCOL* Identity = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformIdentityProtocolGuid, nullptr, reinterpret_cast<void**>(&Identity));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!OutsideSmram(reinterpret_cast<UINTN>(Identity), sizeof(*Identity))) {
    return EFI_SECURITY_VIOLATION;
  }
  PLATFORM_IDENTITY_ENTRY* Vendor = Identity->Vendor;
  PLATFORM_IDENTITY_ENTRY* Product = Identity->Product;
  if (!OutsideSmram(reinterpret_cast<UINTN>(Vendor), sizeof(*Vendor)) ||
      !OutsideSmram(reinterpret_cast<UINTN>(Product), sizeof(*Product))) {
    return EFI_SECURITY_VIOLATION;
  }
  *Value = static_cast<UINT32>(Product->Identifier) * 0x10000 + Vendor->Identifier;
  return EFI_SUCCESS;
}

// Clears the extended register's bit through the memory-mapped configuration space whose base the host
// bridge reports; nothing when the window is not enabled.
void ClearExtendedBit(PciFunctionAddress Gpu) {
  // Register 0x60 of function 0:0:0 supplies the window; bit 0 enables it and the low 4 bits are
  // masked off the base. Window 0xE0000001 with GPU bus 1 gives 0xE0000000 + 0x100000 + 0x488 =
  // 0xE0100488, which is device 0, function 0 of that bus.
  const UINT32 Window = PciConfigRead32(PciAddress(0, 0, 0), 0x60);
  if ((Window & 1) == 0) {
    return;
  }
  const UINT64 Register = (Window & ~0xFu) + UINT64{PciBus(Gpu)} * 0x100000 + kExtendedRegister;
  // Through the SMM CPU I/O memory members: the window is device memory, reached as the chipset decodes it.
  UINT32 Value = 0;
  // If the read fails, the register is left untouched.
  if (EFI_ERROR(gSmst->SmmIo.Mem.Read(&gSmst->SmmIo, SMM_IO_UINT32, Register, 1, &Value))) {
    return;
  }
  Value &= ~kExtendedBit;
  gSmst->SmmIo.Mem.Write(&gSmst->SmmIo, SMM_IO_UINT32, Register, 1, &Value);
}

// Needs the platform hooks and a display function. When the first display function is Intel and
// the mode is hybrid, a non-zero setting 1627 moves on to the next display function. Only an
// NVIDIA GPU gets the info word, the command-register edits, the subsystem value on the GPU and
// its companion function, and S3 script entries to restore that value. An AMD GPU is reported to
// the foreign-GPU hook and fails.
EFI_STATUS GpuSetUp() {
  GFX_PLATFORM_HOOKS_PROTOCOL* Hooks = nullptr;
  EFI_STATUS Status =
      SmmRuntimeInterface->LocateProtocol(&gGfxPlatformHooksProtocolGuid, nullptr, reinterpret_cast<void**>(&Hooks));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  PciFunctionAddress Gpu = PciFindFirstClass(PCI_CLASS_DISPLAY, 0x00, 0x00);
  if (Gpu == PCI_NO_FUNCTION) {
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN AskEc = mSetting1627 != 0;
  if (PciConfigRead16(Gpu, PCI_VENDOR_ID_OFFSET) == INTEL_VENDOR_ID && Hybrid()) {
    if (mSetting1627 == 0) {
      AskEc = FALSE;
    } else {
      Gpu = PciFindNextClass(PCI_CLASS_DISPLAY, 0x00, 0x00, Gpu);
      if (Gpu == PCI_NO_FUNCTION) {
        return EFI_DEVICE_ERROR;
      }
    }
  }
  // Without the EC service there is no one to ask.
  if (AskEc && mEcService != nullptr && mEcService->RunCommandWithBytes(mEcService, kEcGfxQuery, 1, 7) == EFI_SUCCESS) {
    UINT8 Answer = 0;
    mEcService->ReadMailboxByte(mEcService, 2, &Answer);
    if (Answer == 2) {
      mSetting1627 = 0;
      mSettingStore->SetSetting(mSettingStore, kSetting1627, &gPlatformSettingsGuid, 1, &mSetting1627);
      gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return EFI_ABORTED;
    }
  }

  mDgpuInfo.GpuAddress = Gpu;
  mDgpuInfo.GpuVendorId = PciConfigRead16(Gpu, PCI_VENDOR_ID_OFFSET);
  mDgpuInfo.GpuDeviceId = PciConfigRead16(Gpu, PCI_DEVICE_ID_OFFSET);
  if (mDgpuInfo.GpuVendorId == AMD_VENDOR_ID) {
    Hooks->Hooks[GFX_HOOK_FOREIGN_GPU](mDgpuInfo.GpuDeviceId, AMD_VENDOR_ID);
    return EFI_DEVICE_ERROR;
  }
  if (mDgpuInfo.GpuVendorId != NVIDIA_VENDOR_ID) {
    return EFI_DEVICE_ERROR;
  }
  if (mSetting1627 != 0) {
    ClearExtendedBit(Gpu);
  }
  mDgpuInfo.GpuInfoWord = MmioRead16(kVideoRomInfoWord);
  PciConfigModify16(Gpu, PCI_COMMAND_OFFSET, 0x0004, 0x0004);
  PciConfigModify16(Gpu, PCI_COMMAND_OFFSET, 0xFF10, 0x0000);

  UINT32 Subsystem = 0;
  Status = SubsystemValue(&Subsystem);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // For example, 0x56781234 becomes 0x66781234.
  if (Hybrid() && mSetting1627 != 0) {
    Subsystem += 0x10000000;
  }
  PciConfigWrite32(Gpu, 0x40, Subsystem);
  // Clears bits 0x600 of the GPU address and sets bit 0x100. For example, 0x10000 becomes 0x10100.
  const PciFunctionAddress Audio = (Gpu & ~0x600u) | 0x100u;
  // An all-ones vendor read means nothing answers at that address. That function then gets neither
  // the live write nor a script entry.
  const BOOLEAN AudioAnswers = PciConfigRead32(Audio, PCI_VENDOR_ID_OFFSET) != 0xFFFFFFFF;
  if (AudioAnswers) {
    PciConfigWrite32(Audio, 0x40, Subsystem);
  }

  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script = nullptr;
  Status = gBS->LocateProtocol(&gEfiBootScriptSaveProtocolGuid, nullptr, reinterpret_cast<void**>(&Script));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Finds the P2P bridge whose secondary bus is the GPU's bus. If none exists, it fails after the
  // live subsystem writes have already been made.
  PciFunctionAddress Bridge = 0;
  do {
    Bridge = PciFindNextClass(PCI_CLASS_BRIDGE, PCI_SUBCLASS_P2P, 0x00, Bridge);
    if (Bridge == PCI_NO_FUNCTION) {
      return EFI_DEVICE_ERROR;
    }
  } while (PciConfigRead8(Bridge, PCI_SECONDARY_BUS_OFFSET) != PciBus(Gpu));

  // On resume the bridge is routed to the GPU just long enough to program the subsystem value again.
  UINT16 Route = static_cast<UINT16>(PciBus(Gpu) + PciBus(Gpu) * 0x100);
  UINT16 Unroute = 0;
  WriteBootScript(Script, EfiBootScriptWidthUint16, Bridge, PCI_SECONDARY_BUS_OFFSET, &Route);
  WriteBootScript(Script, EfiBootScriptWidthUint32, Gpu, 0x40, &Subsystem);
  if (AudioAnswers) {
    WriteBootScript(Script, EfiBootScriptWidthUint32, Audio, 0x40, &Subsystem);
  }
  WriteBootScript(Script, EfiBootScriptWidthUint16, Bridge, PCI_SECONDARY_BUS_OFFSET, &Unroute);
  return EFI_SUCCESS;
}

// The done flag is set only after GpuSetUp succeeds, so a failed set-up is retried at the next
// event. In hybrid mode with setting 1627 non-zero, DgpuInfo is never published.
void EFIAPI OnGfxInit(void* /*Reserved*/, void* /*Context*/, void* /*EventData*/, void* /*Reserved2*/) {
  if (mGfxInitDone == 1) {
    return;
  }
  if (EFI_ERROR(GpuSetUp())) {
    return;
  }
  mGfxInitDone = 1;
  WatchLegacyVideoService();
  if (Hybrid() && mSetting1627 != 0) {
    return;
  }
  PublishDgpuInfo();
}

EFI_STATUS EFIAPI GetDisplayMasks(UINT16* First, UINT16* Second) {
  return ReadDisplayMasks(mNvidiaAreaAddress, __builtin_offsetof(NVIDIA_GFX_NVS_AREA, DisplayMaskA), kNvidiaMaskMap,
                          First, Second);
}

// Sends EAX 0x4F14, EBX 0x0098 through the legacy video service; AX must come back as 0x004F. The
// value is EDI >> 10, so 0x00100000 gives 0x400.
EFI_STATUS EFIAPI QueryVideoValue(UINT64* Value) {
  if (Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mLegacyVideo == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VIDEO_REGISTERS Registers = {};
  Registers.EAX = 0x4F14;
  Registers.EBX = 0x0098;
  mLegacyVideo->VideoFunction(&Registers);
  if ((Registers.EAX & 0xFFFF) != 0x004F) {
    return EFI_UNSUPPORTED;
  }
  *Value = Registers.EDI >> 10;
  return EFI_SUCCESS;
}

// Clears the out pointer first and turns a successful but null result into EFI_NOT_FOUND. On
// success, callers may therefore rely on a non-null interface.
template <class T>
EFI_STATUS LocateSmm(const EFI_GUID& Guid, T** Interface) {
  *Interface = nullptr;
  const EFI_STATUS Status = SmmRuntimeInterface->LocateProtocol(&Guid, nullptr, reinterpret_cast<void**>(Interface));
  if (!EFI_ERROR(Status) && *Interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Status;
}

// Requires mEcService to be non-null; HybridGfxNvSmmStart calls this only after finding it. With
// setting 1627 non-zero the EC gets bytes 1, 3. Otherwise the first display function decides: a
// vendor-0x10DE GPU gets bytes 1, 0; an Intel one with no second display function gets data {1,
// 3}; any other vendor sends nothing.
EFI_STATUS TellEcTheConfiguration() {
  if (mSetting1627 != 0) {
    return mEcService->RunCommandWithBytes(mEcService, kEcGfxCommand, 2, 1, 3);
  }
  const PciFunctionAddress First = PciFindFirstClass(PCI_CLASS_DISPLAY, 0x00, 0x00);
  if (First == PCI_NO_FUNCTION) {
    return EFI_NOT_FOUND;
  }
  const UINT16 Vendor = PciConfigRead16(First, PCI_VENDOR_ID_OFFSET);
  if (Vendor == NVIDIA_VENDOR_ID) {
    return mEcService->RunCommandWithBytes(mEcService, kEcGfxCommand, 2, 1, 0);
  }
  if (Vendor == INTEL_VENDOR_ID && PciFindNextClass(PCI_CLASS_DISPLAY, 0x00, 0x00, First) == PCI_NO_FUNCTION) {
    UINT8 Data[2] = {1, 3};
    return mEcService->RunCommandWithData(mEcService, kEcGfxCommand, Data, 2, nullptr, 0);
  }
  return EFI_SUCCESS;
}

}  // namespace

// The graphics-init handler is registered first, so it can run even if a later step fails. The
// area, power record, SMM protocols and settings follow. Outside hybrid mode no SMI handler is
// registered and setting 1627's status is returned. Failure to find the EC after the SMI is
// registered leaves mEcService null, so power requests answer EFI_NOT_READY.
EFI_STATUS HybridGfxNvSmmStart() {
  if (SmmNotifyInterface == nullptr || SmmNotifyInterface->EventServices == nullptr || SmmRuntimeInterface == nullptr ||
      gSmst == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE EventHandle = nullptr;
  EFI_STATUS Status =
      SmmNotifyInterface->EventServices->RegisterEventHandler(&gGfxInitEventGuid, OnGfxInit, nullptr, 0, &EventHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mDgpuInfo.DgpuUnsupported = DgpuUnsupported;
  mDgpuInfo.GetDisplayMasks = GetDisplayMasks;
  mDgpuInfo.QueryVideoValue = QueryVideoValue;

  HYBRID_GFX_INFO_PROTOCOL* Info = nullptr;
  Status = gBS->LocateProtocol(&gHybridGfxInfoProtocolGuid, nullptr, reinterpret_cast<void**>(&Info));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The record and the area are boot-time memory: used only when they lie outside SMRAM.
  if (OutsideSmram(reinterpret_cast<UINTN>(Info), sizeof(*Info)) &&
      OutsideSmram(reinterpret_cast<UINTN>(Info->Record), sizeof(*Info->Record))) {
    const UINT64 Area = Info->Record->NvidiaAreaAddress;
    mNvidiaAreaAddress = OutsideSmram(Area, sizeof(NVIDIA_GFX_NVS_AREA)) ? Area : 0;
  }

  GPU_POWER_CONTROL_RECORD* Power = nullptr;
  Status = gBS->LocateProtocol(&gGpuPowerControlProtocolGuid, nullptr, reinterpret_cast<void**>(&Power));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (OutsideSmram(reinterpret_cast<UINTN>(Power), sizeof(*Power))) {
    mPowerPort = Power->PowerPort;
    mPowerMask = Power->PowerMask;
  }

  if (EFI_ERROR(Status = LocateSmm(gSmiCpuFinderProtocolGuid, &mCpuFinder)) ||
      EFI_ERROR(Status = LocateSmm(gSmiValueSourceProtocolGuid, &mValueSource)) ||
      EFI_ERROR(Status = LocateSmm(gSmmSettingStoreProtocolGuid, &mSettingStore))) {
    return Status;
  }
  // The status is ignored; an unreadable setting 64 reads as 0, which means not hybrid.
  ReadSettingByte(kSetting64, &mSetting64);
  const EFI_STATUS Setting1627Status = ReadSettingByte(kSetting1627, &mSetting1627);
  if (!Hybrid()) {
    return Setting1627Status;
  }

  EFI_SMM_SW_DISPATCH_PROTOCOL* SwDispatch = nullptr;
  Status = gBS->LocateProtocol(&gEfiSmmSwDispatchProtocolGuid, nullptr, reinterpret_cast<void**>(&SwDispatch));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Software SMI value 0x62 selects OnNvidiaSwSmi.
  EFI_SMM_SW_DISPATCH_CONTEXT Context = {kNvidiaSwSmi};
  EFI_HANDLE SmiHandle = nullptr;
  Status = SwDispatch->Register(SwDispatch, OnNvidiaSwSmi, &Context, &SmiHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(Status = LocateSmm(gEcServiceProtocolGuid, &mEcService))) {
    mEcService = nullptr;
    return Status;
  }
  TellEcTheConfiguration();
  return EFI_SUCCESS;
}

// Outside SMRAM the entry point returns success without setting anything up; only the copy running
// in SMM calls HybridGfxNvSmmStart.
EFI_STATUS EFIAPI HybridGfxNvSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return HybridGfxNvSmmStart();
}
