// A notebook whose machine has a small PCI topology (functions from PciTestFunctions.h), with the PCI library
// (linked into the test) bound to it.
#pragma once

#include <Library/HostMachineInterface.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Platform.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "PciTestFunctions.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace pci_test {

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
