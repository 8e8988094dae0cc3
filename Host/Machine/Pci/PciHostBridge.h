// PciHostBridge: function 00:00.0, the host bridge. Besides its header it reports where the memory-mapped
// (enhanced) configuration space lives: register 0x60 (64 bits) holds the base in bits 38:28, the bus
// count in bits 2:1 (0: 256 buses, 1: 128, 2: 64) and the enable in bit 0. Firmware sets it before the
// drivers run and locks it, so here it is read-only.
#pragma once

#include <cstdint>
#include <optional>

#include "Machine/Pci/PciFunction.h"

namespace sim {

struct EcamWindow {
  std::uint64_t base = 0;
  std::uint64_t length = 0;  // 1 MiB per bus
};

class PciHostBridge final : public PciFunction {
 public:
  static constexpr std::uint16_t kEcamBaseOffset = 0x60;

  explicit PciHostBridge(const PciFunctionSpec& spec);

  // The window the register describes at power on; nullopt when it is disabled.
  [[nodiscard]] std::optional<EcamWindow> Ecam() const;
};

// Decodes a value of register 0x60; nullopt when disabled or with a reserved bus count.
std::optional<EcamWindow> DecodeEcamRegister(std::uint64_t value);

}  // namespace sim
