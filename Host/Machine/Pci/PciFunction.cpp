/*
 * Builds one function's register file from its spec and applies the configuration-cycle rules to
 * it. The constructor copies the power-on bytes into resetImage_, derives per-byte write masks and
 * write-1-to-clear masks from the header layout, BARs and ROM size, and then calls Reset to copy
 * resetImage_ into the live registers. Writes merge through those masks, and reads assemble
 * little-endian values. Power-off hides the registers behind all-ones reads. Snapshots hold only
 * the power flag and the live registers.
 */
#include "Machine/Pci/PciFunction.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

// Command: I/O, memory, bus master, parity error response, SERR#, interrupt disable.
constexpr std::uint32_t kCommandMask = 0x0547;
// Status: master data parity error, signalled/received target abort, received master abort, signalled
// system error, detected parity error.
constexpr std::uint32_t kStatusClearMask = 0xF900;

// Returns the writable address bits of a size-aligned BAR: every bit at or above the size, minus
// the read-only type bits. Example: size 0x1000 with type bits 0xF gives 0xFFFFF000.
std::uint32_t LowMask(std::uint64_t size, std::uint32_t typeBits) {
  return static_cast<std::uint32_t>(~(size - 1)) & ~typeBits;
}

}  // namespace

std::string FormatPciLocation(const PciLocation& location) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", location.bus, location.device, location.function);
  return text;
}

PciFunction::PciFunction(const PciFunctionSpec& spec)
    : location_(spec.location), label_(spec.name), name_("pci " + FormatPciLocation(spec.location)) {
  // The size is checked before the copy because resetImage_ holds exactly 4096 bytes; a shorter
  // spec leaves the rest zero.
  if (spec.config.size() > kPciConfigSize) {
    throw PciTopologyError(location_, "configuration space larger than 4 KiB");
  }
  std::copy(spec.config.begin(), spec.config.end(), resetImage_.begin());

  // IsBridge reads the header type from resetImage_, so it must come after the copy.
  const bool bridge = IsBridge();
  // Masks start at zero, so every byte not named below stays read-only.
  SetWriteMask(0x04, 2, kCommandMask);
  SetClearMask(0x06, 2, kStatusClearMask);
  SetWriteMask(0x0C, 1, 0xFF);  // cache line size
  SetWriteMask(0x3C, 1, 0xFF);  // interrupt line
  // Device-specific registers are plain read/write storage unless a device model says otherwise.
  std::fill(writeMask_.begin() + 0x40, writeMask_.end(), std::uint8_t{0xFF});

  // SetBarMasks advances slot past the upper register of a 64-bit BAR, so this loop skips it.
  const std::size_t barCount = bridge ? 2 : 6;
  for (std::size_t slot = 0; slot < barCount; ++slot) {
    SetBarMasks(static_cast<std::uint16_t>(0x10 + 4 * slot), spec.bars[slot], slot);
  }
  if (bridge) {
    SetWriteMask(0x18, 4, 0x00FFFFFF);  // primary, secondary, subordinate bus
    // Only the upper nibbles of I/O base and limit are writable; the low nibbles keep their
    // power-on values.
    SetWriteMask(0x1C, 2, 0xF0F0);      // I/O base and limit
    SetClearMask(0x1E, 2, kStatusClearMask);
    SetWriteMask(0x20, 4, 0xFFF0FFF0);  // memory base and limit
    SetWriteMask(0x24, 4, 0xFFF0FFF0);  // prefetchable base and limit
    SetWriteMask(0x28, 4, 0xFFFFFFFF);  // prefetchable upper 32 bits
    SetWriteMask(0x2C, 4, 0xFFFFFFFF);
    SetWriteMask(0x30, 4, 0xFFFFFFFF);  // I/O upper 16 bits
    SetWriteMask(0x3E, 2, 0x0FFF);      // bridge control
  }
  const std::uint16_t rom = bridge ? 0x38 : 0x30;
  if (spec.romSize != 0) {
    // Rejects non-powers of two and sizes below 2 KiB before size-1 is used for a mask.
    if ((spec.romSize & (spec.romSize - 1)) != 0 || spec.romSize < 0x800) {
      throw PciTopologyError(location_, "expansion ROM size is not a power of two of at least 2 KiB");
    }
    // Size 0x10000 gives mask 0xFFFF0001: the address bits above the size plus bit 0.
    SetWriteMask(rom, 4, LowMask(spec.romSize, 0x7FF) | 1u);
  }
  // Without this call the live registers would stay all zero until the first Reset.
  Reset();
}

// Type bits fall outside every mask, so they keep their power-on values. Writing all ones and
// reading back then gives ~(size-1) with those bits.
void PciFunction::SetBarMasks(std::uint16_t offset, const PciBar& bar, std::size_t& slot) {
  const auto badSize = [&] {
    throw PciTopologyError(location_, "BAR " + std::to_string(slot) + " has a bad size or slot");
  };
  switch (bar.kind) {
    case PciBarKind::None:
      return;
    case PciBarKind::Io:
      if (bar.size < 4 || bar.size > 0x10000 || (bar.size & (bar.size - 1)) != 0) {
        badSize();
      }
      SetWriteMask(offset, 4, LowMask(bar.size, 0x3));
      return;
    case PciBarKind::Memory32:
      if (bar.size < 16 || bar.size > 0x80000000u || (bar.size & (bar.size - 1)) != 0) {
        badSize();
      }
      SetWriteMask(offset, 4, LowMask(bar.size, 0xF));
      return;
    case PciBarKind::Memory64:
      if (bar.size < 16 || (bar.size & (bar.size - 1)) != 0 || slot + 1 >= (IsBridge() ? 2u : 6u)) {
        badSize();
      }
      // Above 2 GiB every low address bit lies inside the size, so none is writable. The upper
      // mask is ~((size-1) >> 32): 4 GiB gives 0xFFFFFFFF, and 8 GiB gives 0xFFFFFFFE.
      SetWriteMask(offset, 4, bar.size > 0x80000000u ? 0u : LowMask(bar.size, 0xF));
      SetWriteMask(static_cast<std::uint16_t>(offset + 4), 4, static_cast<std::uint32_t>(~((bar.size - 1) >> 32)));
      ++slot;
      return;
  }
}

void PciFunction::SetWriteMask(std::uint16_t offset, std::uint8_t width, std::uint32_t mask) {
  for (std::uint8_t i = 0; i < width; ++i) {
    writeMask_[offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  }
}

void PciFunction::SetClearMask(std::uint16_t offset, std::uint8_t width, std::uint32_t mask) {
  for (std::uint8_t i = 0; i < width; ++i) {
    clearMask_[offset + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  }
}

std::uint32_t PciFunction::ReadConfig(std::uint16_t offset, std::uint8_t width) { return PeekConfig(offset, width); }

std::uint32_t PciFunction::PeekConfig(std::uint16_t offset, std::uint8_t width) const {
  // Devices look at their registers on every cycle they decode: the common case reads them directly.
  if (powered_ && width <= 4 && std::size_t{offset} + width <= kPciConfigSize) {
    const std::uint8_t* bytes = config_.data() + offset;
    std::uint32_t value = 0;
    for (std::uint8_t i = width; i-- > 0;) {
      value = value << 8 | bytes[i];
    }
    return value;
  }
  std::uint32_t value = 0;
  for (std::uint8_t i = 0; i < width; ++i) {
    value |= std::uint32_t{PeekByte(static_cast<std::uint16_t>(offset + i))} << (8 * i);
  }
  return value;
}

void PciFunction::WriteConfig(std::uint16_t offset, std::uint8_t width, std::uint32_t value) {
  // A powered-off function drops writes entirely.
  if (!powered_) {
    return;
  }
  for (std::uint8_t i = 0; i < width; ++i) {
    const std::size_t at = offset + i;
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    // Bits outside the write mask are kept unless the written byte sets them in the clear mask,
    // which zeroes them; write-mask bits take the new value. Example at 0x07 (clear mask 0xF9):
    // writing 0x20 clears bit 5, while writing 0x00 changes nothing.
    const std::uint8_t kept = config_[at] & ~writeMask_[at] & ~(byte & clearMask_[at]);
    config_[at] = static_cast<std::uint8_t>(kept | (byte & writeMask_[at]));
  }
}

void PciFunction::Reset() {
  config_ = resetImage_;
  // What the masks let software change starts where the board put it; BAR type bits stay as given.
}

// Only powered_ and config_ are saved, as SnapshotFields ties them; masks and the reset image are
// not.
std::any PciFunction::CaptureState() const { return FieldSnapshot::CaptureAny(*this); }

void PciFunction::RestoreState(const std::any& state) { FieldSnapshot::RestoreAny(*this, state); }

void PciFunction::SetPowered(bool powered) {
  // Reset runs only on the off-to-on transition. Powering off keeps config_, which PeekByte hides
  // until power returns and resets it.
  if (powered && !powered_) {
    Reset();
  }
  powered_ = powered;
}

std::uint8_t PciFunction::PeekByte(std::uint16_t offset) const {
  return powered_ && offset < kPciConfigSize ? config_[offset] : 0xFF;
}

}  // namespace sim
