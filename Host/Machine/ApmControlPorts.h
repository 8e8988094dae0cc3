// ApmControlPorts: the chipset's advanced power management ports. A write to APM_CNT (0xB2) raises a
// software SMI with the written byte as its command; APM_STS (0xB3) is a scratch byte that software
// uses to pass one more byte to the SMI handler. Both read back what was last written.
//
//   sim::ApmControlPorts apm([](std::uint8_t command, std::uint8_t status) { /* raise the SMI */ });
//   bus.Claim(sim::ApmControlPorts::kApmCnt, 2, apm);
//
// A 16- or 32-bit write at 0xB2 writes APM_STS from its second byte before the command byte triggers
// the SMI (bytes past 0xB3 belong to nobody and are dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

#include "Machine/IoBus.h"

namespace sim {

class ApmControlPorts final : public IoDevice {
 public:
  static constexpr std::uint16_t kApmCnt = 0xB2;
  static constexpr std::uint16_t kApmSts = 0xB3;

  using SmiTrigger = std::function<void(std::uint8_t command, std::uint8_t status)>;

  explicit ApmControlPorts(SmiTrigger trigger) : trigger_(std::move(trigger)) {}

  std::string_view Name() const override { return "apm"; }
  std::uint32_t Read(std::uint16_t port, std::uint8_t width) override;
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override;
  void Reset() override;

  [[nodiscard]] std::uint8_t Command() const { return command_; }
  [[nodiscard]] std::uint8_t Status() const { return status_; }

  std::any CaptureState() const override { return FieldSnapshot::CaptureAny(*this); }
  void RestoreState(const std::any& state) override { FieldSnapshot::RestoreAny(*this, state); }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(command_, status_); }

  SmiTrigger trigger_;
  std::uint8_t command_ = 0;
  std::uint8_t status_ = 0;
};

}  // namespace sim
