/*
 * Models the super-I/O chip's port decoding. Read and Write split every access into bytes, and
 * ReadByte and WriteByte route each byte by port to the index/data configuration pair, the message
 * block or the event block. Configuration writes go through WriteConfig, which keeps the read-only
 * and strapped registers unchanged. Writes to message control, event acknowledge and SMI enable,
 * and SetMessageWaiting, all call Evaluate, which raises the SMI through the trigger once per
 * assertion. All mutable state sits in State, so Reset, CaptureState and RestoreState replace it
 * whole.
 */
#include "Machine/SuperIo/SuperIoChip.h"

#include <stdexcept>
#include <utility>

namespace sim {
namespace {

// The subtraction is unsigned, so it is reached only when port >= base; with base 0xA00 and size
// 16, 0xA0F is inside (15 < 16) and 0xA10 is not.
bool Within(std::uint32_t port, std::uint16_t base, std::uint16_t size) { return port >= base && port - base < size; }

}  // namespace

SuperIoChip::SuperIoChip(IoBus& bus, SuperIoConfig config, SmiTrigger trigger)
    : bus_(bus), config_(config), trigger_(std::move(trigger)) {
  // Half-open ranges: the index pair at 0x2E (size 2) and a block at 0x2F overlap, since 0x2E <
  // 0x3F and 0x2F < 0x30.
  const auto overlap = [](std::uint32_t a, std::uint32_t aSize, std::uint32_t b, std::uint32_t bSize) {
    return a < b + bSize && b < a + aSize;
  };
  // Widened to 32 bits so base plus size cannot wrap: an event block at 0xFFF0 ends at 0x10010 and
  // is refused, one at 0xFFE0 fits exactly.
  if (std::uint32_t{config_.configPort} + 2 > 0x10000 ||
      std::uint32_t{config_.messageBlockBase} + kMessageBlockSize > 0x10000 ||
      std::uint32_t{config_.eventBlockBase} + kEventBlockSize > 0x10000) {
    throw std::invalid_argument("super-I/O ports past 0xFFFF");
  }
  if (overlap(config_.configPort, 2, config_.messageBlockBase, kMessageBlockSize) ||
      overlap(config_.configPort, 2, config_.eventBlockBase, kEventBlockSize) ||
      overlap(config_.messageBlockBase, kMessageBlockSize, config_.eventBlockBase, kEventBlockSize)) {
    throw std::invalid_argument("super-I/O configuration ports and register blocks overlap");
  }
  Reset();
  // The destructor does not run when the constructor throws, so claims already made must be
  // released here before rethrowing.
  try {
    bus_.Claim(config_.configPort, 2, *this);
    bus_.Claim(config_.messageBlockBase, kMessageBlockSize, *this);
    bus_.Claim(config_.eventBlockBase, kEventBlockSize, *this);
  } catch (...) {
    bus_.Release(*this);
    throw;
  }
}

SuperIoChip::~SuperIoChip() { bus_.Release(*this); }

void SuperIoChip::Reset() {
  // Replacing State leaves configuration mode and clears the message flag, the SMI assertion and
  // both counters.
  state_ = State{};
  state_.global[0x20] = config_.deviceId;
  state_.global[0x21] = config_.revision;
  auto& mgmt = state_.ldn[kMgmtLdn];
  mgmt[0x30] = 0x01;  // active
  mgmt[0x42] = config_.register42;
  // Each base is split low byte first: 0x0A40 stores 0x40 at 0x72 and 0x0A at 0x73.
  mgmt[0x66] = static_cast<std::uint8_t>(config_.messageBlockBase);
  mgmt[0x67] = static_cast<std::uint8_t>(config_.messageBlockBase >> 8);
  mgmt[0x72] = static_cast<std::uint8_t>(config_.eventBlockBase);
  mgmt[0x73] = static_cast<std::uint8_t>(config_.eventBlockBase >> 8);
  state_.message[kMessageControl] = config_.messageControl;
  state_.event[kEventStartStatus] = 0x01;
}

std::string_view SuperIoChip::Responder(std::uint16_t port, std::uint8_t /*width*/) const {
  if (Within(port, config_.messageBlockBase, kMessageBlockSize)) {
    return "superio message block";
  }
  if (Within(port, config_.eventBlockBase, kEventBlockSize)) {
    return "superio event block";
  }
  return Name();
}

std::uint32_t SuperIoChip::Read(std::uint16_t port, std::uint8_t width) {
  std::uint32_t value = 0;
  // Bytes are assembled little-endian, one port per byte: a 16-bit read at the message status
  // offset returns the status in the low byte and offset 9 in the high byte.
  for (std::uint8_t i = 0; i < width; ++i) {
    value |= std::uint32_t{ReadByte(static_cast<std::uint16_t>(port + i))} << (8 * i);
  }
  return value;
}

void SuperIoChip::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  // Low byte first, so a 16-bit write of 0xAA55 to the index port enters configuration mode and
  // then writes 0xAA to the selected register through the data port.
  for (std::uint8_t i = 0; i < width; ++i) {
    WriteByte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

std::uint8_t SuperIoChip::ReadByte(std::uint16_t port) {
  if (port == config_.configPort) {
    return state_.configMode ? state_.index : 0xFF;
  }
  if (port == config_.configPort + 1) {
    return state_.configMode ? ReadConfig(state_.index) : 0xFF;
  }
  if (Within(port, config_.messageBlockBase, kMessageBlockSize)) {
    return MessageRegister(static_cast<std::uint8_t>(port - config_.messageBlockBase));
  }
  if (Within(port, config_.eventBlockBase, kEventBlockSize)) {
    return EventRegister(static_cast<std::uint8_t>(port - config_.eventBlockBase));
  }
  return 0xFF;  // a wide access reaching past our ports
}

void SuperIoChip::WriteByte(std::uint16_t port, std::uint8_t value) {
  if (port == config_.configPort) {
    // Inside the mode 0xAA always exits, so it can never be selected as an index, while 0x55 can.
    if (!state_.configMode) {
      state_.configMode = value == kEnterKey;
    } else if (value == kExitKey) {
      state_.configMode = false;
    } else {
      state_.index = value;
    }
  } else if (port == config_.configPort + 1) {
    if (state_.configMode) {
      WriteConfig(state_.index, value);
    }
  } else if (Within(port, config_.messageBlockBase, kMessageBlockSize)) {
    WriteMessage(static_cast<std::uint8_t>(port - config_.messageBlockBase), value);
  } else if (Within(port, config_.eventBlockBase, kEventBlockSize)) {
    WriteEvent(static_cast<std::uint8_t>(port - config_.eventBlockBase), value);
  }
}

std::uint8_t SuperIoChip::ConfigRegister(std::uint8_t ldn, std::uint8_t index) const {
  // Indices below 0x30 are global whatever device is selected; a device number of 0x10 or more
  // reads 0xFF.
  if (index < state_.global.size()) {
    return state_.global[index];
  }
  return ldn < kLdnCount ? state_.ldn[ldn][index] : 0xFF;
}

std::uint8_t SuperIoChip::ReadConfig(std::uint8_t index) const {
  return ConfigRegister(state_.global[kLdnRegister], index);
}

bool SuperIoChip::IsStrapped(std::uint8_t ldn, std::uint8_t index) const {
  return ldn == kMgmtLdn && (index == 0x66 || index == 0x67 || index == 0x72 || index == 0x73);
}

void SuperIoChip::WriteConfig(std::uint8_t index, std::uint8_t value) {
  if (index < state_.global.size()) {
    // Register 0x07 is writable, so the selected device can be set to any byte value.
    if (index != 0x20 && index != 0x21) {
      state_.global[index] = value;
    }
    return;
  }
  const std::uint8_t ldn = state_.global[kLdnRegister];
  if (ldn < kLdnCount && !IsStrapped(ldn, index)) {
    state_.ldn[ldn][index] = value;
  }
}

std::uint8_t SuperIoChip::MessageRegister(std::uint8_t offset) const {
  if (offset >= kMessageBlockSize) {
    return 0xFF;
  }
  if (offset == kMessageStatus) {
    // The status byte comes from the message flag, not from the stored array.
    return state_.messageWaiting ? kMessageWaitingBit : 0;
  }
  return state_.message[offset];
}

std::uint8_t SuperIoChip::EventRegister(std::uint8_t offset) const {
  if (offset >= kEventBlockSize) {
    return 0xFF;
  }
  return offset == kEventAck ? 0 : state_.event[offset];
}

void SuperIoChip::WriteMessage(std::uint8_t offset, std::uint8_t value) {
  if (offset == kMessageStatus) {
    return;  // read-only: the controller owns the message flag
  }
  state_.message[offset] = value;
  // Only the control register re-evaluates, so unmasking or routing can assert an SMI for a
  // message already waiting.
  if (offset == kMessageControl) {
    Evaluate();
  }
}

void SuperIoChip::WriteEvent(std::uint8_t offset, std::uint8_t value) {
  switch (offset) {
    case kEventAck:
      // A write with bit 0 clear is neither counted nor stored; with it set, Evaluate reasserts at
      // once if a message still waits.
      if ((value & 0x01) != 0) {
        ++state_.acknowledged;
        state_.smiAsserted = false;
        Evaluate();
      }
      return;
    case kEventStartStatus:
    case kEventSmiStatus:
      // With status 0x40, writing 0x40 clears it and writing 0x01 leaves 0x40.
      state_.event[offset] &= static_cast<std::uint8_t>(~value);  // write 1 to clear
      return;
    default:
      state_.event[offset] = value;
      if (offset == kEventSmiEnable) {
        Evaluate();
      }
      return;
  }
}

bool SuperIoChip::SmiEnabled() const {
  const std::uint8_t control = state_.message[kMessageControl];
  // Control 0x08 routes the SMI; 0x09 is masked, and the power-on 0x01 is both masked and
  // unrouted.
  return (control & 0x08) != 0 && (control & 0x01) == 0 && (state_.event[kEventSmiEnable] & kMailboxSmiBit) != 0;
}

void SuperIoChip::SetMessageWaiting(bool waiting) {
  // Clearing the flag does not end an asserted SMI; only the acknowledge register does.
  state_.messageWaiting = waiting;
  Evaluate();
}

void SuperIoChip::Evaluate() {
  if (state_.smiAsserted || !state_.messageWaiting || !SmiEnabled()) {
    return;
  }
  state_.smiAsserted = true;
  state_.event[kEventSmiStatus] |= kMailboxSmiBit;
  ++state_.smisRaised;
  // With no trigger the assertion is still latched and counted.
  if (trigger_) {
    trigger_();
  }
}

}  // namespace sim
