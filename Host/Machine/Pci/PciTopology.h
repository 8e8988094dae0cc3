// Building a machine's PCI topology from function descriptions (a board's `pci` section or a dump), and
// the device model each location gets: 00:00.0 is the host bridge, 00:1f.0 the LPC bridge, a discrete
// GPU's functions are GpuFunction, anything else a plain function until a device model of its own is
// added here.
#pragma once

#include <memory>
#include <vector>

#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciFunction.h"

namespace sim {

std::unique_ptr<PciFunction> MakePciFunction(const PciFunctionSpec& spec);

// Attaches every function in location order (so bridges come before what they reach), then enables the
// memory-mapped window. Throws std::invalid_argument naming the function at fault.
void BuildPciTopology(PciConfigSpace& pci, const std::vector<PciFunctionSpec>& functions);

// The same checks without a machine: a scratch bus and configuration space.
void CheckPciTopology(const std::vector<PciFunctionSpec>& functions);

}  // namespace sim
