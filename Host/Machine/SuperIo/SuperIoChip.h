// SuperIoChip: the notebook's super-I/O chip as the firmware sees it. Configuration registers behind an
// index/data pair (0x2E/0x2F), a logical device for the management controller (0x0C) whose registers
// hold the I/O bases of its two register blocks, and the two blocks: the message block (a waiting
// message from the controller, the message interrupt control) and the event block (the SMI enable,
// status and acknowledge registers). The chip raises its SMI over the serial IRQ line.
//
//   sim::SuperIoChip chip(platform.Io(), {.messageBlockBase = 0xA00, .eventBlockBase = 0xA40},
//                         [&] { smi.Raise({.source = sim::SmiSource::SerialIrq}); });
//   chip.SetMessageWaiting(true);    // the controller has a message for the host
//
// Configuration mode: 0x55 written to the index port enters it, 0xAA leaves it. Outside it the index and
// data ports read 0xFF and ignore every write but the entry key; inside, the index port reads back the
// selected index. Registers 0x00..0x2F are global (0x07 selects the logical device; 0x20 and 0x21, the
// device id and revision, are read-only); 0x30..0xFF belong to the selected logical device (0x00..0x0F;
// others read 0xFF and drop writes). The block bases (management device registers 0x66/0x67 and
// 0x72/0x73) are set by the board, strapped before the firmware runs: they read back and drop writes,
// and the blocks are decoded at those bases from power-on.
//
// SMI: the chip asserts its SMI when a message waits, the message block's control register routes it
// (bit 3 set, bit 0 clear: not masked) and the event block's enable register has bit 6 set. It asserts
// once; writing 1 to the acknowledge register ends it, and if the condition still holds (another
// message waits) it asserts again at once. Each assertion latches bit 6 of the event status register
// (write 1 to clear).
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "Machine/IoBus.h"

namespace sim {

struct SuperIoConfig {
  std::uint16_t configPort = 0x2E;  // index port; data at configPort + 1
  std::uint16_t messageBlockBase = 0x0A00;
  std::uint16_t eventBlockBase = 0x0A40;
  std::uint8_t deviceId = 0x00;  // global register 0x20
  std::uint8_t revision = 0x00;  // global register 0x21
  // Power-on value of the management device's register 0x42.
  std::uint8_t register42 = 0xFF;
  // Power-on value of the message control register (masked, not routed).
  std::uint8_t messageControl = 0x01;
};

class SuperIoChip final : public IoDevice {
 public:
  static constexpr std::uint8_t kEnterKey = 0x55;
  static constexpr std::uint8_t kExitKey = 0xAA;
  static constexpr std::uint8_t kLdnRegister = 0x07;
  static constexpr std::uint8_t kMgmtLdn = 0x0C;
  static constexpr std::uint8_t kLdnCount = 0x10;
  static constexpr std::uint16_t kMessageBlockSize = 16;
  static constexpr std::uint16_t kEventBlockSize = 32;
  // Message block offsets.
  static constexpr std::uint8_t kMessageStatus = 8;    // bit 3: a message waits (read-only)
  static constexpr std::uint8_t kMessageControl = 10;  // bit 3: route to SMI, bit 0: mask
  // Event block offsets.
  static constexpr std::uint8_t kEventAck = 16;          // write 1: end of the SMI
  static constexpr std::uint8_t kEventStartStatus = 17;  // bit 0: set at power-on, write 1 to clear
  static constexpr std::uint8_t kEventSmiEnable = 21;    // bit 6: mailbox SMI enable
  static constexpr std::uint8_t kEventSmiStatus = 22;    // bit 6: mailbox SMI latched, write 1 to clear
  static constexpr std::uint8_t kMessageWaitingBit = 0x08;
  static constexpr std::uint8_t kMailboxSmiBit = 0x40;

  using SmiTrigger = std::function<void()>;

  // Claims the configuration ports and both blocks on `bus` (throws std::invalid_argument when they
  // overlap each other or another device); releases them when destroyed.
  SuperIoChip(IoBus& bus, SuperIoConfig config, SmiTrigger trigger);
  ~SuperIoChip() override;
  SuperIoChip(const SuperIoChip&) = delete;
  SuperIoChip& operator=(const SuperIoChip&) = delete;

  std::string_view Name() const override { return "superio"; }
  std::string_view Responder(std::uint16_t port, std::uint8_t width) const override;
  std::uint32_t Read(std::uint16_t port, std::uint8_t width) override;
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override;
  void Reset() override;
  std::any CaptureState() const override { return state_; }
  void RestoreState(const std::any& state) override { state_ = std::any_cast<State>(state); }

  [[nodiscard]] const SuperIoConfig& Config() const { return config_; }

  // The controller's side of the mailbox.
  void SetMessageWaiting(bool waiting);
  [[nodiscard]] bool MessageWaiting() const { return state_.messageWaiting; }

  // What the firmware has programmed, for tests and reports.
  [[nodiscard]] bool InConfigMode() const { return state_.configMode; }
  [[nodiscard]] std::uint8_t ConfigRegister(std::uint8_t ldn, std::uint8_t index) const;
  [[nodiscard]] std::uint8_t MessageRegister(std::uint8_t offset) const;
  [[nodiscard]] std::uint8_t EventRegister(std::uint8_t offset) const;
  [[nodiscard]] bool SmiEnabled() const;
  [[nodiscard]] bool SmiAsserted() const { return state_.smiAsserted; }
  // SMIs raised and acknowledge writes seen since power-on.
  [[nodiscard]] std::uint64_t SmisRaised() const { return state_.smisRaised; }
  [[nodiscard]] std::uint64_t Acknowledged() const { return state_.acknowledged; }

 private:
  struct State {
    bool configMode = false;
    std::uint8_t index = 0;
    std::array<std::uint8_t, 0x30> global{};
    std::array<std::array<std::uint8_t, 0x100>, kLdnCount> ldn{};
    std::array<std::uint8_t, kMessageBlockSize> message{};
    std::array<std::uint8_t, kEventBlockSize> event{};
    bool messageWaiting = false;
    bool smiAsserted = false;
    std::uint64_t smisRaised = 0;
    std::uint64_t acknowledged = 0;
  };

  std::uint8_t ReadByte(std::uint16_t port);
  void WriteByte(std::uint16_t port, std::uint8_t value);
  std::uint8_t ReadConfig(std::uint8_t index) const;
  void WriteConfig(std::uint8_t index, std::uint8_t value);
  void WriteMessage(std::uint8_t offset, std::uint8_t value);
  void WriteEvent(std::uint8_t offset, std::uint8_t value);
  // Asserts the SMI when the condition holds and it is not asserted already.
  void Evaluate();
  [[nodiscard]] bool IsStrapped(std::uint8_t ldn, std::uint8_t index) const;

  IoBus& bus_;
  SuperIoConfig config_;
  SmiTrigger trigger_;
  State state_;
};

}  // namespace sim
