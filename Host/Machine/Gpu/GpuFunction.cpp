/*
 * Models one function of a discrete GPU on top of PciFunction. Models reads the vendor and class
 * from the spec's configuration bytes to decide which specs this type applies to.
 * WithPowerOnRegisters prepares the bytes the base class starts from, and the constructor passes
 * the spec through it first. After construction, WriteConfig lets the base class store each write,
 * then copies the writable subsystem register into the 0x2C pair.
 */
#include "Machine/Gpu/GpuFunction.h"

namespace sim {
namespace {

// Assembles `width` bytes starting at `offset` in little-endian order; bytes past the end of the
// spec's configuration read as zero.
std::uint32_t SpecValue(const PciFunctionSpec& spec, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width && offset + i < spec.config.size(); ++i) {
    value |= std::uint32_t{spec.config[offset + i]} << (8 * i);
  }
  return value;
}

std::uint8_t BaseClass(const PciFunctionSpec& spec) { return static_cast<std::uint8_t>(SpecValue(spec, 0x0B, 1)); }

}  // namespace

bool GpuFunction::Models(const PciFunctionSpec& spec) {
  const auto vendor = static_cast<std::uint16_t>(SpecValue(spec, 0x00, 2));
  const std::uint32_t classCode = SpecValue(spec, 0x09, 3);
  if (BaseClass(spec) == 0x03) {
    return vendor == kNvidiaVendorId || vendor == kAmdVendorId;
  }
  // Class code 0x040300 shifted right by 8 gives 0x0403, base class 04 with subclass 03, whatever
  // the programming interface byte is.
  return vendor == kNvidiaVendorId && (classCode >> 8) == 0x0403;
}

PciFunctionSpec GpuFunction::WithPowerOnRegisters(PciFunctionSpec spec) {
  const bool nvidiaDisplay = BaseClass(spec) == 0x03 && SpecValue(spec, 0x00, 2) == kNvidiaVendorId;
  // Sets only the top byte of the extended register: kExtendedPowerOn >> 24 is 0x02, which is bit
  // 25 once the register is read as 32 bits.
  if (nvidiaDisplay && SpecValue(spec, kExtendedRegister, 4) == 0) {
    if (spec.config.size() < kExtendedRegister + 4u) {
      spec.config.resize(kExtendedRegister + 4u, 0);
    }
    spec.config[kExtendedRegister + 3] = static_cast<std::uint8_t>(kExtendedPowerOn >> 24);
  }
  // The subsystem register starts as the pair the board gives at 0x2C.
  if (SpecValue(spec, kSubsystemRegister, 4) == 0) {
    if (spec.config.size() < kSubsystemRegister + 4u) {
      spec.config.resize(kSubsystemRegister + 4u, 0);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // Reads each byte through SpecValue, so a 0x2C pair beyond a short configuration gives
      // zeros.
      spec.config[kSubsystemRegister + i] = static_cast<std::uint8_t>(SpecValue(spec, kSubsystemIds + i, 1));
    }
  }
  return spec;
}

// vendorId_ and display_ come from the spec as passed in, before the power-on registers are filled
// in.
GpuFunction::GpuFunction(const PciFunctionSpec& spec)
    : PciFunction(WithPowerOnRegisters(spec)),
      vendorId_(static_cast<std::uint16_t>(SpecValue(spec, 0x00, 2))),
      display_(BaseClass(spec) == 0x03),
      rom_(spec.romImage) {
  if (rom_.size() > spec.romSize) {
    throw PciTopologyError(spec.location, "option ROM image larger than the expansion ROM BAR");
  }
}

void GpuFunction::WriteConfig(std::uint16_t offset, std::uint8_t width, std::uint32_t value) {
  PciFunction::WriteConfig(offset, width, value);
  // Mirrors only powered writes that overlap 0x40..0x43. A 4-byte write at 0x3C ends at 0x40 and
  // is skipped, while a 1-byte write at 0x43 copies all four bytes.
  if (!Powered() || offset + width <= kSubsystemRegister || offset >= kSubsystemRegister + 4) {
    return;
  }
  for (std::uint16_t i = 0; i < 4; ++i) {
    Registers()[kSubsystemIds + i] = Registers()[kSubsystemRegister + i];
  }
}

}  // namespace sim
