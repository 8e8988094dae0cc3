/*
 * Holds the GPU power register on the I/O bus and passes its power state to the attached PCI
 * functions. Attach syncs a function right away, Write calls Apply only when the masked bits
 * change power state, and Reset reapplies the reset value every time.
 */
#include "Machine/Gpu/GpuPowerPort.h"

#include <stdexcept>

#include "Machine/Pci/PciFunction.h"

namespace sim {

// resetValue_ is declared before value_, so value_ starts from it.
GpuPowerPort::GpuPowerPort(std::uint16_t port, std::uint32_t mask, bool poweredAtReset)
    : port_(port), mask_(mask), resetValue_(poweredAtReset ? mask : 0), value_(resetValue_) {
  if (mask == 0) {
    throw std::invalid_argument("the GPU power mask needs at least one bit");
  }
}

void GpuPowerPort::Attach(PciFunction& function) {
  functions_.push_back(&function);
  function.SetPowered(Powered());
}

std::uint32_t GpuPowerPort::Read(std::uint16_t port, std::uint8_t width) {
  // Byte lane of the access; for example, port_ + 2 with width 2 gives a shift of 16 and a mask of
  // 0xFFFF.
  const unsigned shift = 8 * (port - port_);
  const std::uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return shift >= 32 ? mask : (value_ >> shift) & mask;
}

void GpuPowerPort::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  const unsigned shift = 8 * (port - port_);
  if (shift >= 32) {
    return;
  }
  // Built in 64 bits so a shift of 24 with width 4 cannot overflow; lanes above bit 31 are dropped
  // by the cast below.
  const std::uint64_t lanes = (width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1) << shift;
  const bool before = Powered();
  value_ = static_cast<std::uint32_t>((value_ & ~lanes) | ((std::uint64_t{value} << shift) & lanes));
  if (Powered() != before) {
    ++switches_;
    Apply();
  }
}

void GpuPowerPort::Reset() {
  value_ = resetValue_;
  // The switch count restarts, and functions are re-synced even when the power state has not
  // changed.
  switches_ = 0;
  Apply();
}

void GpuPowerPort::Apply() {
  for (PciFunction* function : functions_) {
    function->SetPowered(Powered());
  }
}

}  // namespace sim
