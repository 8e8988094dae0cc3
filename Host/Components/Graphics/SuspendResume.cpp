/*
 * Runs an S3 cycle: device registers reset, bridge bus numbers cleared, then the saved boot script
 * replayed, with counts of what was cleared, replayed and skipped.
 */
#include "SuspendResume.h"

#include <stdexcept>

#include "BootScriptSave.h"
#include "Core/Platform.h"
#include "Machine/Pci/PciConfigSpace.h"

namespace sim {

S3Report SuspendAndResume(Platform& platform, PciConfigSpace& pci) {
  const BootScriptSave* script = platform.Find<BootScriptSave>();
  if (script == nullptr) {
    throw std::logic_error("S3 needs the boot-script save component");
  }
  S3Report report;
  platform.Io().ResetDevices();
  for (PciFunction* function : pci.Functions()) {
    if (function->IsBridge()) {
      function->WriteConfig(0x18, 4, 0);  // primary, secondary, subordinate bus: unassigned
      ++report.bridgesCleared;
    }
  }
  // Replay comes after the resets so the recorded script alone decides what the devices hold; each
  // step counts by its done flag.
  for (const BootScriptReplayStep& step : script->Replay(platform)) {
    report.script.push_back(step.entry->Describe());
    ++(step.done ? report.replayed : report.skipped);
  }
  return report;
}

}  // namespace sim
