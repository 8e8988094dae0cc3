/*
 * Creates the GPU power port device when the config names a port, claims four I/O ports for it and
 * attaches every GPU function found in the given PCI space. It also publishes a
 * GPU_POWER_CONTROL_RECORD from boot pool through the boot-services database. The destructor
 * uninstalls the record, when a handle exists, and releases the port device.
 */
#include "GpuPower.h"

#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Machine/Gpu/GpuFunction.h"
#include "Machine/Pci/PciConfigSpace.h"

namespace sim {

// With no port there is no device, and Install then skips the bus claim and the attachment.
GpuPower::GpuPower(Platform& platform, const GpuPowerConfig& config) : platform_(platform) {
  if (config.port) {
    device_ = std::make_unique<GpuPowerPort>(*config.port, config.mask, config.poweredAtReset);
  }
}

GpuPower::~GpuPower() {
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gGpuPowerControlProtocolGuid, record_);
  }
  if (device_) {
    platform_.Io().Release(*device_);
  }
}

GpuPower& GpuPower::Install(Platform& platform, const GpuPowerConfig& config, PciConfigSpace* pci) {
  auto& power = platform.Emplace<GpuPower>(platform, config);
  if (power.device_) {
    platform.Io().Claim(power.device_->Port(), 4, *power.device_);
    if (pci != nullptr) {
      // Only functions that are GpuFunction objects are attached; every other function is left
      // alone.
      for (PciFunction* function : pci->Functions()) {
        if (dynamic_cast<GpuFunction*>(function) != nullptr) {
          power.device_->Attach(*function);
        }
      }
    }
  }
  power.record_ = static_cast<GPU_POWER_CONTROL_RECORD*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(GPU_POWER_CONTROL_RECORD), EfiBootServicesData));
  if (power.record_ == nullptr) {
    throw std::runtime_error("boot pool too small for the GPU power record");
  }
  power.record_->Revision = 1;
  // Without a port, PowerPort is GPU_POWER_NO_PORT. The mask and the revision are recorded either
  // way.
  power.record_->PowerPort = config.port.value_or(GPU_POWER_NO_PORT);
  power.record_->PowerMask = config.mask;
  if (EFI_ERROR(platform.BootDatabase().Install(&power.handle_, gGpuPowerControlProtocolGuid, power.record_,
                                                "GpuPowerControl"))) {
    throw std::runtime_error("cannot install GpuPowerControl");
  }
  return power;
}

}  // namespace sim
