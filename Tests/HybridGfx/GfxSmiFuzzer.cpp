// libFuzzer target: the NVIDIA video BIOS's software SMI 0x62 with any registers, through the SMI path
// (APM_CNT, the software-SMI dispatch, the driver's handler on the saved registers), under any of the four
// setting combinations. After every SMI, SMRAM must be as it was save for the save state, EAX must be one
// of the handler's answers (or the shifted input), and the GPU must be powered exactly when the power port
// says so.
//
// Input: [selector] [EAX 4] [EBX 4] [ECX 4] [EDI 4]; selector bit 0: setting 64 bit 4, bit 1: setting 1627.
#include <Platform/SettingStore.h>
#include <Protocol/EcService.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "AcpiSupport.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "FuzzPlatform.h"
#include "GfxPlatformHooks.h"
#include "GpuPower.h"
#include "HybridGfxInfoProducer.h"
#include "HybridGfxSmm.h"
#include "LegacyVideoService.h"
#include "Machine/Gpu/OptionRom.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "PlatformIdentityProducer.h"
#include "SettingStoreComponent.h"
#include "SmiCpuServices.h"
#include "SmiRequestDispatcher.h"
#include "SmmNotifyServices.h"
#include "SmramWatch.h"
#include "SwSmiDispatch.h"

// The area address the SMM driver keeps. It is checked after start and compared with EDI after
// sub-function 0x07.
extern UINT64 mNvidiaAreaAddress;

namespace {

// Unlike the fixture's helper, this writes no subsystem pair at 0x2C.
sim::PciFunctionSpec Function(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t vendor,
                              std::uint16_t deviceId, std::uint32_t classCode) {
  sim::PciFunctionSpec spec;
  spec.location = {bus, device, function};
  spec.config.assign(256, 0);
  spec.config[0] = static_cast<std::uint8_t>(vendor);
  spec.config[1] = static_cast<std::uint8_t>(vendor >> 8);
  spec.config[2] = static_cast<std::uint8_t>(deviceId);
  spec.config[3] = static_cast<std::uint8_t>(deviceId >> 8);
  spec.config[9] = static_cast<std::uint8_t>(classCode);
  spec.config[10] = static_cast<std::uint8_t>(classCode >> 8);
  spec.config[11] = static_cast<std::uint8_t>(classCode >> 16);
  return spec;
}

// An EC that accepts every command.
EFI_STATUS EFIAPI EcRunCommandWithBytes(EC_SERVICE_PROTOCOL*, UINT8, UINT8, ...) { return EFI_SUCCESS; }
// Both EC commands succeed and every mailbox byte reads 0.
EFI_STATUS EFIAPI EcRunCommandWithData(EC_SERVICE_PROTOCOL*, UINT8, UINT8*, UINT8, UINT8*, UINT8) {
  return EFI_SUCCESS;
}
void EFIAPI EcReadMailboxByte(EC_SERVICE_PROTOCOL*, UINT8, UINT8* Value) { *Value = 0; }

struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::Smm* smm = nullptr;
  sim::SmiController* smi = nullptr;
  sim::GpuPower* power = nullptr;
  EC_SERVICE_PROTOCOL ec{};
  std::optional<sim::testing::SmramWatch> smram;

  FuzzPlatform() {
    auto& pci = platform->Emplace<sim::PciConfigSpace>(platform->Io());
    sim::PciFunctionSpec host = Function(0, 0, 0, 0x8086, 0x0154, 0x060000);
    // Bytes 0x60 = 0x01 and 0x63 = 0xE0 make the dword 0xE0000001, the same window the fixture's
    // BaseMachine writes in one Put.
    host.config[0x60] = 0x01;
    host.config[0x63] = 0xE0;
    sim::PciFunctionSpec port = Function(0, 1, 0, 0x8086, 0x0151, 0x060400);
    port.config[0x0E] = 1;
    port.config[0x19] = 1;
    port.config[0x1A] = 1;
    sim::BuildPciTopology(
        pci, {host, port, Function(1, 0, 0, 0x10DE, 0x0DF4, 0x030000), Function(1, 0, 1, 0x10DE, 0x0BEA, 0x040300)});
    // SMM pieces are installed in the same order as the fixture's InstallSmmPlatform.
    smm = &sim::Smm::Install(*platform);
    smi = &sim::SmiController::Install(*platform);
    sim::SettingStoreComponent::Install(*platform);
    sim::SmmNotifyServices& notify = sim::SmmNotifyServices::Install(*platform);
    sim::SmiRequestDispatcher::Install(*platform);
    sim::SwSmiDispatch::Install(*platform);
    sim::SmiCpuServices::Install(*platform);
    sim::GfxPlatformHooks::Install(*platform);
    sim::LegacyVideoService::Install(*platform, {{}, sim::DefaultVideoAnswers(), true});
    auto& info = sim::HybridGfxInfoProducer::Install(*platform);
    power = &sim::GpuPower::Install(*platform, {}, &pci);
    auto& identity = platform->Emplace<sim::PlatformIdentityProducer>(0x1D0A, 0x0140);
    identity.Install(*platform);
    void* area = platform->Memory().Allocate(sim::MemoryRegion::AcpiNvs, sizeof(NVIDIA_GFX_NVS_AREA), EfiACPIMemoryNVS);
    // The area lives in ACPI NVS memory. Its address is cut to 32 bits for the record's field.
    info.Record()->NvidiaAreaAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(area));
    ec.RunCommandWithBytes = EcRunCommandWithBytes;
    ec.RunCommandWithData = EcRunCommandWithData;
    ec.ReadMailboxByte = EcReadMailboxByte;
    EFI_HANDLE handle = nullptr;
    platform->SmmDatabase().Install(&handle, gEcServiceProtocolGuid, &ec, "EcDouble");
    // What SmmDriverLibInitialize leaves behind in the SMRAM run.
    gST = platform->SystemTable();
    gBS = platform->BootServices();
    gRT = platform->RuntimeServices();
    gSmst = smm->SystemTable();
    SmmRuntimeInterface = smm->RuntimeProtocol();
    SmmNotifyInterface = notify.Interface();
    auto& store = platform->Get<sim::SettingStoreComponent>().Store();
    // Stored settings for the start routine. Each input then sets the driver's mSetting64 and
    // mSetting1627 directly.
    store.Set(gPlatformSettingsGuid, 64, std::vector<std::uint8_t>{0x10});
    store.Set(gPlatformSettingsGuid, 1627, std::vector<std::uint8_t>{1});
    {
      // Start runs inside SMM. The platform is useless if start fails or leaves the area address
      // at 0, so the process aborts.
      sim::SmmMode mode(*smm);
      if (EFI_ERROR(HybridGfxNvSmmStart()) || mNvidiaAreaAddress == 0) {
        std::abort();
      }
    }
    // The SMRAM snapshot is taken after start, and skips the CPU save state because every SMI
    // rewrites it.
    smram.emplace(platform->Memory(),
                  std::vector<sim::testing::SmramWatch::Ignored>{{&smm->SaveState(), sizeof(EFI_SMI_CPU_SAVE_STATE)}});
    Seal();
  }
};

// Reads four bytes in host byte order without an aligned load.
std::uint32_t Word(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One selector byte plus four 4-byte registers makes 17.
  if (size < 17) {
    return 0;
  }
  // Built once and reused across inputs. The object RestoreAtEnd returns is held until this call
  // ends.
  static FuzzPlatform fuzz;
  const auto restore = fuzz.RestoreAtEnd();
  mSetting64 = (data[0] & 1) != 0 ? 0x10 : 0x00;
  mSetting1627 = (data[0] & 2) != 0 ? 1 : 0;
  sim::CpuRegisters& registers = fuzz.smi->Registers();
  // Zeroing first gives ESI and EDX a known 0, which must come back unchanged.
  registers = {};
  registers.eax = Word(data + 1);
  registers.ebx = Word(data + 5);
  registers.ecx = Word(data + 9);
  registers.edi = Word(data + 13);
  const sim::CpuRegisters in = registers;
  // Writing 0x62 to APM_CNT runs the whole SMI path before Write returns.
  fuzz.platform->Io().Write(0xB2, 1, 0x62);
  const sim::CpuRegisters out = fuzz.smi->Registers();

  // The sub-function is BL. For 0x00, 0x07 and 0x0D, EAX must be 0x5F, 0x15F or 0x35F. For any
  // other value, EAX must be the input shifted right by 8, so 0x12345678 must come back as
  // 0x00123456.
  const std::uint8_t sub = static_cast<std::uint8_t>(in.ebx);
  const bool known = sub == 0x00 || sub == 0x07 || sub == 0x0D;
  if (known ? (out.eax != 0x5F && out.eax != 0x15F && out.eax != 0x35F) : out.eax != (in.eax >> 8)) {
    std::abort();
  }
  // Sub-function 0x07 must return the area address plus 0x400 in EDI. An area at 0x7F000000 gives
  // 0x7F000400.
  if (sub == 0x07 && out.edi != static_cast<std::uint32_t>(mNvidiaAreaAddress + 0x400)) {
    std::abort();
  }
  if (out.esi != in.esi || out.edx != in.edx) {
    std::abort();
  }
  sim::PciFunction* gpu = fuzz.platform->Get<sim::PciConfigSpace>().Find({1, 0, 0});
  // The GPU function's power state must match the power device's, whatever the SMI did to the
  // port.
  if (gpu->Powered() != fuzz.power->Device()->Powered()) {
    std::abort();
  }
  // Any SMRAM byte changed outside the ignored save state fails the input.
  if (fuzz.smram->Changed()) {
    std::abort();
  }
  return 0;
}
