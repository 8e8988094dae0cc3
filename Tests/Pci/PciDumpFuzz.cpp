// Fuzz target for lspci dump files a person hands in: a dump that parses and builds prints back to text
// that parses to the same machine, and accesses through the configuration ports stay inside the model.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Machine/Pci/PciDump.h"
#include "Machine/Pci/PciTopology.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

std::vector<sim::PciFunctionSpec> Specs(const std::vector<sim::PciDumpFunction>& functions) {
  std::vector<sim::PciFunctionSpec> specs;
  for (const auto& function : functions) {
    specs.push_back(function.spec);
  }
  return specs;
}

void TryDump(std::string_view text) {
  std::vector<sim::PciDumpFunction> functions;
  try {
    functions = sim::ParsePciDump(text);
  } catch (const sim::PciDumpError&) {
    return;
  }
  sim::IoBus bus;
  sim::PciConfigSpace pci(bus);
  try {
    sim::BuildPciTopology(pci, Specs(functions));
  } catch (const sim::PciTopologyError&) {
    return;
  }
  const std::string printed = sim::FormatPciDump(pci, true);
  sim::IoBus otherBus;
  sim::PciConfigSpace copy(otherBus);
  sim::BuildPciTopology(copy, Specs(sim::ParsePciDump(printed)));
  Check(sim::FormatPciDump(copy, true) == printed);
  // Whatever the registers hold, accesses through both views stay inside the model.
  for (std::uint32_t reg = 0; reg < 0x100; reg += 4) {
    bus.Write(0xCF8, 4, 0x80000000u | reg);
    bus.Write(0xCFC, 4, 0xFFFFFFFFu);
    bus.Read(0xCFD, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TryDump(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
