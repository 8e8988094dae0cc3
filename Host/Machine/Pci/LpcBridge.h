// LpcBridge: function 00:1f.0, the bridge to the LPC bus. Of its registers the machine models the four
// generic I/O decode ranges (0x84, 0x88, 0x8C, 0x90): a port cycle reaches a device on the LPC bus behind
// them (the embedded controller's mailbox) only while one of them is enabled and covers the port.
//
//   Bit 0 enable; bits 15:2 the window's base (address bits 15:2); bits 23:18 a mask over address bits
//   7:2 (a set bit makes the decoder ignore that address bit). The other bits are reserved and read 0.
//
//   auto& lpc = static_cast<sim::LpcBridge&>(*pci.Find({0, 0x1F, 0}));
//   lpc.Decodes(0x910)   // true while a range covers port 0x910
#pragma once

#include <array>
#include <cstdint>

#include "Machine/Pci/PciFunction.h"

namespace sim {

class LpcBridge final : public PciFunction {
 public:
  static constexpr PciLocation kLocation{0, 0x1F, 0};
  static constexpr std::array<std::uint16_t, 4> kGenericDecodeRegisters{0x84, 0x88, 0x8C, 0x90};
  static constexpr std::uint32_t kDecodeWritable = 0x00FCFFFD;  // mask 23:18, base 15:2, enable 0

  explicit LpcBridge(const PciFunctionSpec& spec);

  // True while an enabled generic decode range covers the port (as the registers stand now).
  [[nodiscard]] bool Decodes(std::uint16_t port) const override;
};

// Whether one generic decode register's value covers the port.
bool GenericDecodeCovers(std::uint32_t value, std::uint16_t port);

}  // namespace sim
