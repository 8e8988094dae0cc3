/*
 * Splits each access into bytes by port, keeps the last command and status bytes, and calls the
 * SMI trigger once per write that touched the command port.
 */
#include "Machine/ApmControlPorts.h"

namespace sim {

std::uint32_t ApmControlPorts::Read(std::uint16_t port, std::uint8_t width) {
  std::uint32_t value = 0xFFFFFFFFu;
  for (std::uint8_t i = 0; i < width; ++i) {
    const std::uint32_t at = std::uint32_t{port} + i;
    std::uint32_t byte = 0xFF;
    if (at == kApmCnt) {
      byte = command_;
    } else if (at == kApmSts) {
      byte = status_;
    }
    // Bytes for other ports, and any above the width, stay 0xFF: a 1-byte read of 0xB3 gives
    // 0xFFFFFF00 | status.
    value = (value & ~(0xFFu << (8 * i))) | (byte << (8 * i));
  }
  return value;
}

void ApmControlPorts::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  bool command = false;
  for (std::uint8_t i = 0; i < width; ++i) {
    const std::uint32_t at = std::uint32_t{port} + i;
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (at == kApmCnt) {
      command_ = byte;
      command = true;
    } else if (at == kApmSts) {
      status_ = byte;
    }
  }
  if (command && trigger_) {
    trigger_(command_, status_);
  }
}

void ApmControlPorts::Reset() {
  command_ = 0;
  status_ = 0;
}

}  // namespace sim
