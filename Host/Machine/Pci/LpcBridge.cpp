/*
 * Decides whether the LPC bridge forwards a port, by testing the port against each of four generic
 * decode registers as they currently stand.
 */
#include "Machine/Pci/LpcBridge.h"

namespace sim {

bool GenericDecodeCovers(std::uint32_t value, std::uint16_t port) {
  if ((value & 1u) == 0) {
    return false;
  }
  // Example: value 0x00040911 gives base 0x910 and ignored 0x04, so compare is 0xFFF8 and ports
  // 0x910 to 0x917 match. Port bits 1:0 are never compared.
  const std::uint32_t ignored = (value >> 16) & 0xFCu;  // bits 23:18 stand for address bits 7:2
  const std::uint32_t compare = 0xFFFCu & ~ignored;
  return (port & compare) == (value & compare);
}

LpcBridge::LpcBridge(const PciFunctionSpec& spec) : PciFunction(spec) {
  for (const std::uint16_t offset : kGenericDecodeRegisters) {
    SetWriteMask(offset, 4, kDecodeWritable);
  }
  Reset();
}

bool LpcBridge::Decodes(std::uint16_t port) const {
  for (const std::uint16_t offset : kGenericDecodeRegisters) {
    if (GenericDecodeCovers(PeekConfig(offset, 4), port)) {
      return true;
    }
  }
  return false;
}

}  // namespace sim
