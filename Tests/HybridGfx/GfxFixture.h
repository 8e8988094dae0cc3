// A notebook for the switchable-graphics drivers: a small PCI machine with the discrete GPU behind a root
// port, the platform graphics record, ACPI support and fixup, the PCI I/O protocols, a firmware volume
// with the vendor table files, and the images dispatched from the build's image directory.
#pragma once

#include <Guid/HybridGfxNvsArea.h>
#include <Platform/SettingStore.h>
#include <Protocol/AcpiSupport.h>
#include <Protocol/EcService.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AcpiSupport.h"
#include "AcpiTableFixup.h"
#include "BootScriptSave.h"
#include "Core/FirmwareVolume.h"
#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "GfxPlatformHooks.h"
#include "GpuPower.h"
#include "HybridGfxInfoProducer.h"
#include "LegacyVideoService.h"
#include "Machine/Gpu/OptionRom.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "PciFixture.h"
#include "PciIoProducer.h"
#include "PlatformIdentityProducer.h"
#include "SettingStoreComponent.h"
#include "SmiCpuServices.h"
#include "SmiRequestDispatcher.h"
#include "SmmNotifyServices.h"
#include "SwSmiDispatch.h"
#include "TempDirectory.h"

namespace gfx_test {

using Bytes = std::vector<std::uint8_t>;

using pci_test::Put;

// A function with the board's subsystem pair; classCode is base, sub-class, interface.
inline sim::PciFunctionSpec Function(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t vendor,
                                     std::uint16_t deviceId, std::uint32_t classCode) {
  // Starts from the shared PCI test helper, then writes the board's subsystem pair as one
  // little-endian dword at 0x2C: subsystem vendor 0x1D0A in the low half and subsystem id 0x0140
  // in the high half. The platform identity that InstallSmmPlatform installs uses the same two
  // values, and the GPU tests read 0x01401D0A back from this register.
  sim::PciFunctionSpec spec = pci_test::Function(bus, device, function, vendor, deviceId, classCode);
  Put(spec.config, 0x2C, 0x01401D0A, 4);
  return spec;
}

// The spec is taken by value and returned changed, so calls can nest inside a function list.
// romSize defaults to 0x40000 whatever the image's own length, so the size a function reports and
// the bytes it carries can differ.
inline sim::PciFunctionSpec WithRom(sim::PciFunctionSpec spec, Bytes rom, std::uint32_t romSize = 0x40000) {
  spec.romSize = romSize;
  spec.romImage = std::move(rom);
  return spec;
}

// blocks counts 512-byte units, so Rom(0x10DE, 3) parses to an image length of 1536 and the
// default Rom(0x10DE, 64) used by NvidiaMachine is 32768 bytes long.
inline Bytes Rom(std::uint16_t vendor, std::uint16_t blocks, std::uint32_t classCode = 0x030000) {
  return sim::BuildOptionRom({.vendorId = vendor, .deviceId = 0x0DF4, .classCode = classCode, .blocks = blocks});
}

// Host bridge (with the configuration window at 0xE0000000), a root port to bus 1, the integrated
// display controller at 00:02.0.
inline std::vector<sim::PciFunctionSpec> BaseMachine() {
  // Base 0xE0000000 with the low bit set. A function's extended registers then sit at base +
  // bus<<20 + device<<15 + function<<12 + register; for 01:00.0 register 0x488 that is 0xE0100488.
  sim::PciFunctionSpec host = Function(0, 0, 0, 0x8086, 0x0154, 0x060000);
  Put(host.config, 0x60, 0xE0000001, 4);
  sim::PciFunctionSpec port = Function(0, 1, 0, 0x8086, 0x0151, 0x060400);
  // Header type 1 makes this a bridge. Secondary bus 1 (0x19) and subordinate bus 1 (0x1A) put bus
  // 1, and only bus 1, behind it, which is where the GPU functions go.
  port.config[0x0E] = 1;
  port.config[0x19] = 1;
  port.config[0x1A] = 1;
  // Every machine keeps the integrated controller (device 0x0166) at 00:02.0 next to the discrete
  // card.
  return {host, port, Function(0, 2, 0, 0x8086, 0x0166, 0x030000)};
}

// The GPU at 01:00.0 carries the option ROM. Its HD audio function at 01:00.1 (class 0x040300) has
// no ROM.
inline std::vector<sim::PciFunctionSpec> NvidiaMachine(Bytes rom = Rom(0x10DE, 64)) {
  auto functions = BaseMachine();
  functions.push_back(WithRom(Function(1, 0, 0, 0x10DE, 0x0DF4, 0x030000), std::move(rom)));
  functions.push_back(Function(1, 0, 1, 0x10DE, 0x0BEA, 0x040300));
  return functions;
}

// The AMD card has no option ROM and no audio function.
inline std::vector<sim::PciFunctionSpec> AmdMachine() {
  auto functions = BaseMachine();
  functions.push_back(Function(1, 0, 0, 0x1002, 0x6840, 0x030000));
  return functions;
}

// OperationRegion (NVHG, SystemMemory, 0xFFFF0000, 0x20400) as AML.
inline Bytes NvsRegionAml() {
  // 17 bytes, so the default Table() comes to 36 + 17 = 53 bytes.
  return {0x5B, 0x80, 'N', 'V', 'H', 'G', 0x00, 0x0C, 0x00, 0x00, 0xFF, 0xFF, 0x0C, 0x00, 0x04, 0x02, 0x00};
}

// An SSDT with this OEM table id (8 bytes as given) and body; `length` overrides the header's length.
inline Bytes Table(std::string_view oemTableId, const Bytes& body = NvsRegionAml(),
                   std::optional<std::uint32_t> length = std::nullopt) {
  // The header is 36 bytes and starts zeroed. The checksum byte at 9 stays 0, so the sum is
  // generally not zero until something fixes it. An OEM table id shorter than 8 is zero-padded and
  // a longer one is cut at 8. Passing `length` lets a test write a header length that disagrees
  // with the bytes, such as 35 or 0x7FFFFFF0.
  Bytes table(36 + body.size(), 0);
  std::memcpy(table.data(), "SSDT", 4);
  table[8] = 2;
  std::memcpy(table.data() + 10, "ORVO  ", 6);
  std::memcpy(table.data() + 16, oemTableId.data(), std::min<std::size_t>(oemTableId.size(), 8));
  std::copy(body.begin(), body.end(), table.begin() + 36);
  Put(table, 4, length.value_or(static_cast<std::uint32_t>(table.size())), 4);
  return table;
}

// Sums modulo 256. A valid ACPI table or legacy option ROM gives 0.
inline std::uint8_t ByteSum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) {
    sum = static_cast<std::uint8_t>(sum + b);
  }
  return sum;
}

// A stand-in for the EC service: records every command with its bytes and the virtual time, answers
// mailbox reads from a table.
class EcDouble {
 public:
  // One EC command as the driver issued it, stamped with virtual time so tests can check the order
  // of commands and the gaps between them.
  struct Call {
    std::uint8_t command;
    std::vector<std::uint8_t> bytes;
    std::uint64_t timeNs;
  };
  // The protocol callbacks are static EFIAPI functions without `this`, so they reach the double
  // through this pointer. Only the most recently constructed double receives calls.
  static EcDouble*& Current() {
    static EcDouble* current = nullptr;
    return current;
  }

  EcDouble() {
    Current() = this;
    protocol_.ReadMailboxByte = ReadMailboxByte;
    protocol_.RunCommandWithBytes = RunCommandWithBytes;
    protocol_.RunCommandWithData = RunCommandWithData;
  }
  // Clears the pointer only if it still names this double, so destroying an older double cannot
  // unhook a newer one.
  ~EcDouble() {
    if (Current() == this) {
      Current() = nullptr;
    }
  }

  // The offset is reduced modulo 32 so any UINT8 stays inside the table; offset 0x25 reads
  // mailbox[5].
  static void EFIAPI ReadMailboxByte(EC_SERVICE_PROTOCOL*, UINT8 offset, UINT8* value) {
    *value = Current()->mailbox[offset % 32];
  }
  // Records `length` bytes from `data`. The output buffer and its size are ignored. Returns
  // `status`, so a test can make every command fail.
  static EFI_STATUS EFIAPI RunCommandWithData(EC_SERVICE_PROTOCOL*, UINT8 command, UINT8* data, UINT8 length, UINT8*,
                                              UINT8) {
    Current()->calls.push_back({command, {data, data + length}, Current()->Now()});
    return Current()->status;
  }
// Each ms_abi argument has its own 8-byte slot: starting the list after the UINT8 count is sound there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  static EFI_STATUS EFIAPI RunCommandWithBytes(EC_SERVICE_PROTOCOL*, UINT8 command, UINT8 count, ...) {
    VA_LIST args;
    // The list starts after `count`, and each byte is read as int because variadic arguments
    // narrower than int are promoted.
    VA_START(args, count);
    std::vector<std::uint8_t> bytes;
    for (UINT8 i = 0; i < count; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(VA_ARG(args, int)));
    }
    VA_END(args);
    Current()->calls.push_back({command, bytes, Current()->Now()});
    return Current()->status;
  }
#pragma GCC diagnostic pop
  // Virtual time from the current platform's clock, not wall time.
  std::uint64_t Now() const { return sim::Platform::Current().Clock().Now(); }
  EC_SERVICE_PROTOCOL* Protocol() { return &protocol_; }

  std::vector<Call> calls;
  std::uint8_t mailbox[32] = {};
  // Returned by both command callbacks. Mailbox reads always succeed.
  EFI_STATUS status = EFI_SUCCESS;

 private:
  // Its address goes into the SMM database, so the double must outlive the platform that holds it.
  EC_SERVICE_PROTOCOL protocol_{};
};

class GfxTest : public ::testing::Test {
 protected:
  // The platform goes first because its SMM database still points at the EC double's protocol.
  void TearDown() override {
    platform_.reset();
    ec_.reset();
  }

  // The SMM side of the platform and the components the graphics SMM drivers meet.
  void InstallSmmPlatform() {
    // Called from Boot after the PCI topology and the info producer exist, and before ACPI
    // support. GpuPower is given pci_. An ASSERT failure here returns from this function only, and
    // Boot carries on.
    smm_ = &sim::Smm::Install(*platform_);
    smi_ = &sim::SmiController::Install(*platform_);
    settings_ = &sim::SettingStoreComponent::Install(*platform_);
    notify_ = &sim::SmmNotifyServices::Install(*platform_);
    sim::SmiRequestDispatcher::Install(*platform_);
    swSmi_ = &sim::SwSmiDispatch::Install(*platform_);
    sim::SmiCpuServices::Install(*platform_);
    hooks_ = &sim::GfxPlatformHooks::Install(*platform_);
    sim::LegacyVideoConfig video;
    video.rom = sim::BuildOptionRom({.vendorId = 0x8086, .deviceId = 0x0166, .blocks = 128, .infoWord = 0x0068});
    video.answers = sim::DefaultVideoAnswers();
    video.service = withVideoService_;
    sim::LegacyVideoService::Install(*platform_, video);
    script_ = &sim::BootScriptSave::Install(*platform_);
    // The identity uses the same subsystem pair that Function writes at 0x2C.
    auto& identity = platform_->Emplace<sim::PlatformIdentityProducer>(0x1D0A, 0x0140);
    ASSERT_EQ(identity.Install(*platform_), EFI_SUCCESS);
    power_ = &sim::GpuPower::Install(*platform_, {}, pci_);
    // With withEc_ false, no EC protocol is installed and the drivers find none.
    if (withEc_) {
      ec_ = std::make_unique<EcDouble>();
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(platform_->SmmDatabase().Install(&handle, gEcServiceProtocolGuid, ec_->Protocol(), "EcDouble"),
                EFI_SUCCESS);
    }
    // Each preset is stored as a single byte under the platform settings GUID, before any image is
    // dispatched.
    for (const auto& [id, value] : settingPresets_) {
      settings_->Store().Set(gPlatformSettingsGuid, id, std::vector<std::uint8_t>{value});
    }
  }

  // A platform event as the board's boot flow raises it.
  std::size_t RaiseSmmEvent(const EFI_GUID& event) {
    // The mode object keeps SMM entered for the whole raise and leaves it when the function
    // returns. The function passes on whatever Raise returns.
    sim::SmmMode mode(*smm_);
    return notify_->Raise(event);
  }

  // The video BIOS's software SMI: registers in, registers out.
  sim::CpuRegisters SoftwareSmi(std::uint8_t command, std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx,
                                std::uint32_t edi = 0) {
    // Only EAX, EBX, ECX and EDI are set. Other registers keep what the last SMI left. Writing the
    // command to port 0xB2 runs the SMI before Write returns, and the registers are then returned
    // by value.
    sim::CpuRegisters& registers = smi_->Registers();
    registers.eax = eax;
    registers.ebx = ebx;
    registers.ecx = ecx;
    registers.edi = edi;
    platform_->Io().Write(0xB2, 1, command);
    return smi_->Registers();
  }

  // Power on with these functions and raw sections per table file, then dispatch `images`.
  void Boot(const std::vector<sim::PciFunctionSpec>& functions, const std::vector<Bytes>& nvidiaSections,
            const std::vector<Bytes>& amdSections, const std::vector<std::string>& images) {
    // Tears down any earlier machine first. Pointers such as pci_ and acpi_ are set again below,
    // but info_ only when withInfo_ is true.
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), SIM_IMAGE_DIR});
    pci_ = &platform_->Emplace<sim::PciConfigSpace>(platform_->Io());
    sim::BuildPciTopology(*pci_, functions);
    if (withInfo_) {
      info_ = &sim::HybridGfxInfoProducer::Install(*platform_);
    }
    if (withSmm_) {
      InstallSmmPlatform();
    }
    acpi_ = &sim::AcpiSupport::Install(*platform_);
    if (withFixup_) {
      sim::AcpiTableFixup::Install(*platform_);
    }
    sim::PciIoProducer::Install(*platform_, *pci_);
    sim::FirmwareVolume& fv = platform_->AddFirmwareVolume("main");
    // An empty section list adds no file, so a driver sees the table file as absent rather than
    // empty. Each section is typed 0x19, the raw section type.
    const auto add = [&](const EFI_GUID& name, const std::vector<Bytes>& sections) {
      if (sections.empty()) {
        return;
      }
      std::vector<sim::FvSection> raw;
      for (const Bytes& section : sections) {
        raw.push_back({0x19, section});
      }
      ASSERT_TRUE(fv.AddFile(name, sim::EFI_FV_FILETYPE_FREEFORM, std::move(raw)));
    };
    add(gNvidiaGfxTableFileGuid, nvidiaSections);
    add(gAmdGfxTableFileGuid, amdSections);
    // Variables are written before dispatch so the images find them when they start.
    for (const auto& [name, data] : variables_) {
      SetVariable(name, data);
    }
    // Every dispatched image must return EFI_SUCCESS. The message names the failing image and its
    // error.
    const auto results = platform_->Dispatch(images);
    for (const auto& result : results) {
      ASSERT_EQ(result.status, EFI_SUCCESS) << result.image << ": " << result.error;
    }
  }

  void SetVariable(const std::u16string& name, const Bytes& data) {
    // Attributes 7 are non-volatile, boot-service and runtime access together, under the setup
    // variable GUID.
    ASSERT_EQ(platform_->RuntimeServices()->SetVariable(name.c_str(), &gSetupVariableGuid, 7, data.size(),
                                                        const_cast<std::uint8_t*>(data.data())),
              EFI_SUCCESS);
  }

  void ReadyToBoot() {
    static constexpr EFI_GUID kReadyToBoot = {
        0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
    // Signals the ready-to-boot event group, which is when the NVIDIA driver copies the ROM and
    // loads its tables.
    platform_->Events().SignalGroup(kReadyToBoot);
  }

  template <class Area>
  Area* AreaAt(std::uint32_t address) {
    // Maps a 32-bit simulated physical address to a host pointer covering sizeof(Area) bytes.
    return reinterpret_cast<Area*>(platform_->Memory().Physical(address, sizeof(Area)));
  }
  // Needs withInfo_ and a Boot. The address comes from the info producer's record.
  NVIDIA_GFX_NVS_AREA* NvidiaArea() { return AreaAt<NVIDIA_GFX_NVS_AREA>(info_->Record()->NvidiaAreaAddress); }
  AMD_GFX_NVS_AREA* AmdArea() { return AreaAt<AMD_GFX_NVS_AREA>(info_->Record()->AmdAreaAddress); }

  // OEM table ids in the order Tables() holds them. A replaced table keeps its place.
  std::vector<std::string> InstalledOemIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : acpi_->Tables()) {
      ids.push_back(entry.OemTableId());
    }
    return ids;
  }

  sim::testing::TempDirectory dir_;
  std::unique_ptr<sim::Platform> platform_;
  sim::PciConfigSpace* pci_ = nullptr;
  sim::HybridGfxInfoProducer* info_ = nullptr;
  sim::AcpiSupport* acpi_ = nullptr;
  // The with* flags are read by Boot, so a test sets them before calling it.
  bool withInfo_ = true;
  bool withSmm_ = false;
  bool withEc_ = true;
  bool withVideoService_ = true;
  // Pairs of setting id and byte value, written to the setting store by InstallSmmPlatform.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> settingPresets_;
  sim::Smm* smm_ = nullptr;
  sim::SmiController* smi_ = nullptr;
  sim::SettingStoreComponent* settings_ = nullptr;
  sim::SmmNotifyServices* notify_ = nullptr;
  sim::SwSmiDispatch* swSmi_ = nullptr;
  sim::GfxPlatformHooks* hooks_ = nullptr;
  sim::BootScriptSave* script_ = nullptr;
  sim::GpuPower* power_ = nullptr;
  std::unique_ptr<EcDouble> ec_;
  bool withFixup_ = true;
  // Pairs of name and data, set under the setup GUID by Boot before dispatch.
  std::vector<std::pair<std::u16string, Bytes>> variables_;
};

}  // namespace gfx_test
