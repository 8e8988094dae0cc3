// GpuPower: the board's GPU power switch — the power port device on the I/O bus, switching every function
// of the discrete GPU, and the GpuPowerControl protocol that tells drivers where it is.
//
//   auto& power = sim::GpuPower::Install(platform, {.port = 0x0538, .mask = 0x00400000}, pci);
//   power.Device().Powered();
//
// A board without a power port gets the protocol with PowerPort 0xFFFF and no device.
#pragma once

#include <Platform/GpuPowerControl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "Machine/Gpu/GpuPowerPort.h"

namespace sim {

class Platform;
class PciConfigSpace;

struct GpuPowerConfig {
  std::optional<std::uint16_t> port = 0x0538;  // none: the protocol says 0xFFFF
  std::uint32_t mask = 0x00400000;
  bool poweredAtReset = true;
};

class GpuPower {
 public:
  GpuPower(Platform& platform, const GpuPowerConfig& config);
  ~GpuPower();
  GpuPower(const GpuPower&) = delete;
  GpuPower& operator=(const GpuPower&) = delete;

  // Attaches, claims the port, switches every GPU function of `pci` (when given) and installs the
  // protocol in the boot-services database.
  static GpuPower& Install(Platform& platform, const GpuPowerConfig& config, PciConfigSpace* pci);

  // Null without a port.
  [[nodiscard]] GpuPowerPort* Device() const { return device_.get(); }
  [[nodiscard]] GPU_POWER_CONTROL_RECORD* Record() const { return record_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(record_, handle_); }

  Platform& platform_;
  std::unique_ptr<GpuPowerPort> device_;
  GPU_POWER_CONTROL_RECORD* record_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
