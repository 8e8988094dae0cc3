// libFuzzer target: QueryModuleValue against arbitrary platform data — where (and whether) the module sits
// in the PCI topology beside look-alike functions, the module switch and the module table, each possibly
// missing or without an interface.
//
// The driver code is linked in (instrumented for coverage) and runs on a real simulated platform (state in
// memory) that lives for the whole run and is restored between inputs; the functions and protocols an
// input adds are gone before the next. The table's entries come from the C heap at their exact count, so
// a read past them meets an address-sanitizer red zone. Every answer is checked against what the data
// says, and a second call must give the same answer.
//
// Input: [flags] [switch value] [table valid] [module device] [look-alikes: count, then (slot, xor) each]
//        [table entries: (kind, value) ...]
#include <Library/HostMachineInterface.h>
#include <Platform/ModuleData.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Core/Platform.h"
#include "FuzzPlatform.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "ModuleInfoDxe.h"
#include "PciTestFunctions.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace {

constexpr std::uint8_t kModuleBus = 4;  // the root port's secondary bus

// Set up once: the host bridge and a root port whose secondary bus is kModuleBus, and the driver started.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::PciConfigSpace* pci = nullptr;

  FuzzPlatform() {
    pci = &platform->Emplace<sim::PciConfigSpace>(platform->Io());
    sim::BuildPciTopology(*pci, {pci_test::Function(0, 0, 0, 0x8086, 0x0154, 0x060000),
                                 pci_test::Bridge(0, 0x1C, 0, kModuleBus, kModuleBus)});
    gHostMachine = platform->Machine();
    EFI_HANDLE image = nullptr;
    if (platform->BootDatabase().Install(&image, kImageTag, nullptr, "fuzz") != EFI_SUCCESS ||
        ModuleInfoDxeEntry(image, platform->SystemTable()) != EFI_SUCCESS) {
      std::abort();
    }
    Seal();
  }

  // Stands in for the driver's image handle.
  static constexpr EFI_GUID kImageTag = {0x2B6E4D19, 0x73A0, 0x4C85, {0x9E, 0x31, 0x0A, 0x5F, 0x6C, 0x7D, 0x8E, 0x9B}};
};

// Attaches a function unless its place is taken (a look-alike may ask for the module's place).
bool Place(sim::PciConfigSpace& pci, const sim::PciFunctionSpec& spec) {
  try {
    pci.Attach(std::make_unique<sim::PciFunction>(spec));
    return true;
  } catch (const sim::PciTopologyError&) {
    return false;
  }
}

void Install(sim::Platform& platform, const EFI_GUID& guid, void* interface) {
  EFI_HANDLE handle = nullptr;
  if (platform.BootDatabase().Install(&handle, guid, interface, "fuzz") != EFI_SUCCESS) {
    std::abort();
  }
}

struct Answer {
  EFI_STATUS status;
  UINT8 value;
  UINT8 present;
  bool operator==(const Answer&) const = default;
};

Answer Query() {
  Answer answer{EFI_SUCCESS, 0x33, 0x33};
  answer.status = QueryModuleValue(&answer.value, &answer.present);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size < 5) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const bool hasSwitch = (flags & 0x01) != 0;
  const bool switchInterface = (flags & 0x02) == 0;
  const bool hasTable = (flags & 0x04) != 0;
  const bool tableInterface = (flags & 0x08) == 0;
  const bool modulePlaced = (flags & 0x10) != 0;
  const bool behindRootPort = (flags & 0x20) != 0;
  const std::uint8_t switchValue = data[1];
  const std::uint8_t valid = data[2];
  const std::uint8_t moduleDevice = data[3] & 0x1F;
  std::size_t at = 4;
  const std::size_t lookAlikes = data[at++] % 8;

  const auto restore = fuzz.RestoreAtEnd();
  ModuleInfo = kModuleInfoInitialState;

  const std::uint8_t moduleBus = behindRootPort ? kModuleBus : 0;
  bool moduleFound = false;
  if (modulePlaced) {
    moduleFound = Place(*fuzz.pci, pci_test::Function(moduleBus, moduleDevice, 0, MODULE_PCI_VENDOR_ID,
                                                      MODULE_PCI_DEVICE_ID, 0x088000));
  }
  // Functions whose ids differ from the module's in some bits of the vendor or device id.
  for (std::size_t i = 0; i < lookAlikes && at + 2 <= size; ++i, at += 2) {
    const std::uint8_t slot = data[at];
    const std::uint8_t difference = data[at + 1] == 0 ? 1 : data[at + 1];
    const bool inVendor = (slot & 0x80) != 0;
    const auto vendor = static_cast<std::uint16_t>(MODULE_PCI_VENDOR_ID ^ (inVendor ? difference : 0));
    const auto device = static_cast<std::uint16_t>(MODULE_PCI_DEVICE_ID ^ (inVendor ? 0 : difference << 8));
    Place(*fuzz.pci, pci_test::Function((slot & 0x40) != 0 ? kModuleBus : 0, (slot >> 3) & 0x1F, slot & 7, vendor,
                                        device, 0x088000));
  }

  // The table's entries: what is left of the input, at most 255.
  const std::size_t count = std::min<std::size_t>((size - std::min(at, size)) / 2, 255);
  MODULE_SWITCH_PROTOCOL moduleSwitch{};
  moduleSwitch.Enabled = switchValue;
  auto* entries = static_cast<MODULE_TABLE_ENTRY*>(std::calloc(count == 0 ? 1 : count, sizeof(MODULE_TABLE_ENTRY)));
  std::optional<std::uint8_t> firstValue;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].Kind = data[at + 2 * i];
    entries[i].Value = data[at + 2 * i + 1];
    if (!firstValue && entries[i].Kind == MODULE_TABLE_KIND_VALUE) {
      firstValue = entries[i].Value;
    }
  }
  MODULE_TABLE_PROTOCOL table{};
  table.Valid = valid;
  table.Count = static_cast<UINT8>(count);
  table.Entries = count == 0 ? nullptr : entries;
  if (hasSwitch) {
    Install(*fuzz.platform, gModuleSwitchProtocolGuid, switchInterface ? &moduleSwitch : nullptr);
  }
  if (hasTable) {
    Install(*fuzz.platform, gModuleTableProtocolGuid, tableInterface ? &table : nullptr);
  }

  // What the data says the answer is.
  Answer expected{EFI_SUCCESS, 0xFF, 0};
  if (!hasSwitch || !switchInterface) {
    expected.status = EFI_NOT_FOUND;
  } else if (moduleFound && switchValue == MODULE_SWITCH_ON) {
    if (!hasTable) {
      expected.status = EFI_NOT_FOUND;
    } else if (tableInterface && valid != 0 && firstValue) {
      expected = {EFI_SUCCESS, *firstValue, 1};
    }
  }
  if (Query() != expected || Query() != expected) {
    std::abort();
  }
  std::free(entries);
  return 0;
}
