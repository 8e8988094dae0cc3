/*
 * Maps each function spec to a device model by its location, attaches the models in location
 * order, then enables the memory-mapped window. CheckPciTopology runs that same build against a
 * throwaway bus and configuration space.
 */
#include "Machine/Pci/PciTopology.h"

#include <algorithm>
#include <stdexcept>

#include "Machine/Gpu/GpuFunction.h"
#include "Machine/Pci/LpcBridge.h"
#include "Machine/Pci/PciHostBridge.h"

namespace sim {

std::unique_ptr<PciFunction> MakePciFunction(const PciFunctionSpec& spec) {
  // The two bridges are matched by location before the GPU test runs, so those locations get their
  // own model.
  if (spec.location == PciLocation{0, 0, 0}) {
    return std::make_unique<PciHostBridge>(spec);
  }
  if (spec.location == LpcBridge::kLocation) {
    return std::make_unique<LpcBridge>(spec);
  }
  if (GpuFunction::Models(spec)) {
    return std::make_unique<GpuFunction>(spec);
  }
  return std::make_unique<PciFunction>(spec);
}

void BuildPciTopology(PciConfigSpace& pci, const std::vector<PciFunctionSpec>& functions) {
  std::vector<const PciFunctionSpec*> ordered;
  for (const PciFunctionSpec& spec : functions) {
    ordered.push_back(&spec);
  }
  // stable_sort keeps specs that share a location in their input order. The pointers refer into
  // `functions`, which outlives this loop.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->location < b->location; });
  for (const PciFunctionSpec* spec : ordered) {
    pci.Attach(MakePciFunction(*spec));
  }
  // An invalid_argument from EnableEcam is rethrown as a PciTopologyError at 00:00.0 that carries
  // its message.
  try {
    pci.EnableEcam();
  } catch (const std::invalid_argument& error) {
    throw PciTopologyError(
        {0, 0, 0}, "register 0x60 names a configuration window that is taken (" + std::string(error.what()) + ")");
  }
}

void CheckPciTopology(const std::vector<PciFunctionSpec>& functions) {
  IoBus scratch;
  PciConfigSpace pci(scratch);
  BuildPciTopology(pci, functions);
}

}  // namespace sim
