// Small PCI topologies for tests and fuzz targets: functions described in a line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Machine/Pci/PciFunction.h"

namespace pci_test {

inline void Put(std::vector<std::uint8_t>& config, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    config[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// A type 0 function; `classCode` is base, sub-class and interface (0x030000: VGA).
inline sim::PciFunctionSpec Function(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t vendor,
                                     std::uint16_t deviceId, std::uint32_t classCode) {
  sim::PciFunctionSpec spec;
  spec.location = {bus, device, function};
  spec.config.assign(256, 0);
  Put(spec.config, 0x00, vendor, 2);
  Put(spec.config, 0x02, deviceId, 2);
  Put(spec.config, 0x09, classCode, 3);
  return spec;
}

inline sim::PciFunctionSpec Bridge(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t secondary,
                                   std::uint8_t subordinate) {
  sim::PciFunctionSpec spec = Function(bus, device, function, 0x8086, 0x0151, 0x060400);
  spec.config[0x0E] = 1;
  spec.config[0x18] = bus;
  spec.config[0x19] = secondary;
  spec.config[0x1A] = subordinate;
  return spec;
}

}  // namespace pci_test
