// libFuzzer target: the two things the NVIDIA ACPI driver takes from outside at ready-to-boot — a PCI card's
// option ROM (through the PCI I/O protocol, with the ROM size it reports) and the raw sections of the table
// file — through its ROM copy and table load. The copy must stay within the ROM and the area's ROM space; a
// table is installed only from a section that holds all of it, and then with a valid checksum.
//
// Input: [ROM length 2] [ROM bytes] then sections, each [length 2] [bytes] (the rest of the input at most).
#include <Protocol/PciIo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "AcpiSupport.h"
#include "AcpiTableFixup.h"
#include "Core/FirmwareVolume.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "HybridGfxAcpi.h"
#include "HybridGfxInfoProducer.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "TempDirectory.h"

namespace {

sim::PciFunctionSpec Function(std::uint8_t device, std::uint16_t vendor, std::uint32_t classCode) {
  sim::PciFunctionSpec spec;
  spec.location = {0, device, 0};
  spec.config.assign(256, 0);
  spec.config[0] = static_cast<std::uint8_t>(vendor);
  spec.config[1] = static_cast<std::uint8_t>(vendor >> 8);
  spec.config[9] = static_cast<std::uint8_t>(classCode);
  spec.config[10] = static_cast<std::uint8_t>(classCode >> 8);
  spec.config[11] = static_cast<std::uint8_t>(classCode >> 16);
  return spec;
}

struct FuzzPlatform {
  sim::testing::TempDirectory stateDir{"gfx-acpi-fuzz"};
  std::unique_ptr<sim::Platform> platform;
  sim::AcpiSupport* acpi = nullptr;
  sim::FirmwareVolume* volume = nullptr;
  EFI_PCI_IO_PROTOCOL pciIo{};
  NVIDIA_GFX_NVS_AREA* area = nullptr;

  FuzzPlatform() {
    platform = std::make_unique<sim::Platform>(sim::PlatformConfig{stateDir.Path(), {}, false, true});
    auto& pci = platform->Emplace<sim::PciConfigSpace>(platform->Io());
    sim::BuildPciTopology(pci, {Function(0, 0x8086, 0x060000), Function(2, 0x10DE, 0x030000)});
    sim::HybridGfxInfoProducer::Install(*platform);
    acpi = &sim::AcpiSupport::Install(*platform);
    sim::AcpiTableFixup::Install(*platform);
    volume = &platform->AddFirmwareVolume("main");
    EFI_HANDLE handle = nullptr;
    platform->BootDatabase().Install(&handle, gEfiPciIoProtocolGuid, &pciIo, "PciBus");
    GfxAcpiKeepTables(platform->SystemTable());
    area = static_cast<NVIDIA_GFX_NVS_AREA*>(
        platform->Memory().Allocate(sim::MemoryRegion::AcpiNvs, sizeof(NVIDIA_GFX_NVS_AREA), EfiACPIMemoryNVS));
  }
};

FuzzPlatform& Fuzz() {
  static FuzzPlatform* platform = new FuzzPlatform();
  return *platform;
}

std::uint16_t Length(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  FuzzPlatform& fuzz = Fuzz();
  sim::PhysicalMemory& memory = fuzz.platform->Memory();

  // The ROM in boot pool memory, exactly as long as the protocol says.
  std::size_t at = 2;
  const std::size_t romLength = std::min<std::size_t>(Length(data), size - at);
  void* rom = romLength == 0 ? nullptr : memory.Allocate(sim::MemoryRegion::BootPool, romLength, EfiBootServicesData);
  if (rom != nullptr) {
    std::memcpy(rom, data + at, romLength);
  }
  at += romLength;
  fuzz.pciIo.RomImage = rom;
  fuzz.pciIo.RomSize = romLength;
  std::memset(fuzz.area, 0, sizeof(NVIDIA_GFX_NVS_AREA));
  const EFI_STATUS copied = GfxAcpiCopyNvidiaRom(fuzz.area);
  if (fuzz.area->RomImageLength > romLength || fuzz.area->RomImageLength > NVIDIA_ROM_COPY_CAPACITY ||
      (copied == EFI_SUCCESS) != (fuzz.area->RomImageLength != 0) ||
      std::memcmp(fuzz.area->RomCopy, data + 2, fuzz.area->RomImageLength) != 0) {
    std::abort();
  }

  std::vector<sim::FvSection> sections;
  while (at + 2 <= size && sections.size() < 8) {
    const std::size_t length = std::min<std::size_t>(Length(data + at), size - at - 2);
    sections.push_back({EFI_SECTION_RAW, std::vector<std::uint8_t>(data + at + 2, data + at + 2 + length)});
    at += 2 + length;
  }
  fuzz.volume->AddFile({gNvidiaGfxTableFileGuid, sim::EFI_FV_FILETYPE_FREEFORM, sections});
  const std::size_t before = fuzz.acpi->Tables().size();
  GfxAcpiLoadTable(NVIDIA_VENDOR_ID, &gNvidiaGfxTableFileGuid, NVIDIA_GFX_OEM_TABLE_ID, nullptr);
  const auto& tables = fuzz.acpi->Tables();
  if (tables.size() > before + 1) {
    std::abort();
  }
  if (tables.size() == before + 1) {
    const auto bytes = tables.back().Bytes();
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
      sum = static_cast<std::uint8_t>(sum + b);
    }
    bool fromSection = false;
    for (const sim::FvSection& section : sections) {
      fromSection = fromSection || (section.data.size() >= bytes.size() && bytes.size() >= 36 &&
                                    std::memcmp(section.data.data() + 16, bytes.data() + 16, 8) == 0);
    }
    if (sum != 0 || !fromSection || tables.back().OemTableId() != "NvdTabl") {
      std::abort();
    }
    // Keep the table list short: remove what this input installed.
    UINTN handle = tables.back().handle;
    fuzz.acpi->SetTable(nullptr, false, 0, &handle);
  }
  if (rom != nullptr) {
    memory.Free(rom);
  }
  return 0;
}
