/*
 * Decodes the host bridge's 64-bit register at kEcamBaseOffset into a memory-mapped configuration
 * window, and gives that register's eight bytes a write mask of zero.
 */
#include "Machine/Pci/PciHostBridge.h"

namespace sim {

std::optional<EcamWindow> DecodeEcamRegister(std::uint64_t value) {
  const std::uint64_t busCode = (value >> 1) & 3;
  if ((value & 1) == 0 || busCode == 3) {
    return std::nullopt;
  }
  // Bus code 1, for example, yields (256 >> 1) << 20, a 128 MiB window.
  return EcamWindow{value & 0x7FF0000000ull, (256ull >> busCode) << 20};
}

PciHostBridge::PciHostBridge(const PciFunctionSpec& spec) : PciFunction(spec) {
  SetWriteMask(kEcamBaseOffset, 4, 0);
  SetWriteMask(kEcamBaseOffset + 4, 4, 0);
}

std::optional<EcamWindow> PciHostBridge::Ecam() const {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | PeekByte(static_cast<std::uint16_t>(kEcamBaseOffset + i));
  }
  return DecodeEcamRegister(value);
}

}  // namespace sim
