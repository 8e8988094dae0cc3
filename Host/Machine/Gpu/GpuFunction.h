// GpuFunction: a function of a discrete GPU behind its root port — the display controller (NVIDIA or AMD)
// or the NVIDIA HD audio function 1.
//
// - Register 0x40 is the writable subsystem register: what firmware writes there is what the read-only
//   subsystem vendor/device pair at 0x2C reports, until the GPU loses power.
// - The NVIDIA display controller has an extended configuration register at 0x488 (reached only through
//   the memory-mapped window) whose bit 25 is set at power on.
// - The option ROM (PCI expansion ROM format) is the card's; the platform hands a copy to drivers.
// - Power comes from the board's GPU power port (GpuPowerPort); without it every function of the GPU reads
//   all ones and drops writes, and power coming back starts it from its power-on registers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Machine/Pci/PciFunction.h"

namespace sim {

class GpuFunction final : public PciFunction {
 public:
  static constexpr std::uint16_t kNvidiaVendorId = 0x10DE;
  static constexpr std::uint16_t kAmdVendorId = 0x1002;
  static constexpr std::uint16_t kSubsystemRegister = 0x40;
  static constexpr std::uint16_t kSubsystemIds = 0x2C;
  static constexpr std::uint16_t kExtendedRegister = 0x488;
  static constexpr std::uint32_t kExtendedPowerOn = 1u << 25;

  // True for the functions this model stands for: a display controller (class 03) of either vendor, or
  // an NVIDIA audio function (class 04 03).
  static bool Models(const PciFunctionSpec& spec);

  explicit GpuFunction(const PciFunctionSpec& spec);

  void WriteConfig(std::uint16_t offset, std::uint8_t width, std::uint32_t value) override;

  [[nodiscard]] std::uint16_t VendorId() const { return vendorId_; }
  [[nodiscard]] bool IsDisplay() const { return display_; }
  [[nodiscard]] std::span<const std::uint8_t> RomImage() const { return rom_; }

 private:
  static PciFunctionSpec WithPowerOnRegisters(PciFunctionSpec spec);

  std::uint16_t vendorId_;
  bool display_;
  std::vector<std::uint8_t> rom_;
};

}  // namespace sim
