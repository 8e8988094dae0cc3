// Small PCI topologies for tests: functions described in a line each, and a notebook whose machine has
// them, with the PCI library (linked into the test) bound to it.
#pragma once

#include <Library/HostMachineInterface.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Platform.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace pci_test {

inline void Put(std::vector<std::uint8_t>& config, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    config[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// A type 0 function; `classCode` is base, sub-class and interface (0x030000: VGA).
inline sim::PciFunctionSpec Function(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t vendor,
                                     std::uint16_t deviceId, std::uint32_t classCode) {
  sim::PciFunctionSpec spec;
  spec.location = {bus, device, function};
  spec.config.assign(256, 0);
  Put(spec.config, 0x00, vendor, 2);
  Put(spec.config, 0x02, deviceId, 2);
  Put(spec.config, 0x09, classCode, 3);
  return spec;
}

inline sim::PciFunctionSpec Bridge(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t secondary,
                                   std::uint8_t subordinate) {
  sim::PciFunctionSpec spec = Function(bus, device, function, 0x8086, 0x0151, 0x060400);
  spec.config[0x0E] = 1;
  spec.config[0x18] = bus;
  spec.config[0x19] = secondary;
  spec.config[0x1A] = subordinate;
  return spec;
}

// A notebook with these functions; the PCI library of this binary reaches it through gHostMachine.
class PciMachineTest : public ::testing::Test {
 protected:
  ~PciMachineTest() override { gHostMachine = nullptr; }

  sim::PciConfigSpace& Build(const std::vector<sim::PciFunctionSpec>& functions) {
    gHostMachine = nullptr;
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{});
    pci_ = &platform_->Emplace<sim::PciConfigSpace>(platform_->Io());
    sim::BuildPciTopology(*pci_, functions);
    gHostMachine = platform_->Machine();
    return *pci_;
  }

  // Port accesses (of any device) made by `action`.
  template <class Action>
  std::uint64_t PortAccesses(Action&& action) {
    const std::uint64_t before = Total();
    action();
    return Total() - before;
  }

  sim::IoBus& Io() { return platform_->Io(); }
  sim::PciConfigSpace& Pci() { return *pci_; }

 private:
  std::uint64_t Total() const {
    std::uint64_t total = 0;
    for (const auto& [name, counters] : platform_->Io().Counters()) {
      total += counters.reads + counters.writes;
    }
    return total;
  }

  std::unique_ptr<sim::Platform> platform_;
  sim::PciConfigSpace* pci_ = nullptr;
};

}  // namespace pci_test
