// GpuPowerPort: the 32-bit general-purpose output register that switches the discrete GPU's power rail.
// While every bit of the power mask is set the GPU's functions are powered; clearing any of them cuts the
// power (the functions read all ones, as an absent device does), and setting them again brings the GPU
// back from its power-on registers. The other bits are plain storage.
//
//   sim::GpuPowerPort port(0x0538, 0x00400000, /*poweredAtReset=*/true);
//   port.Attach(gpuDisplay); port.Attach(gpuAudio);
//   bus.Claim(port.Port(), 4, port);
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Machine/IoBus.h"

namespace sim {

class PciFunction;

class GpuPowerPort final : public IoDevice {
 public:
  GpuPowerPort(std::uint16_t port, std::uint32_t mask, bool poweredAtReset);

  void Attach(PciFunction& function);

  std::string_view Name() const override { return "gpu power"; }
  std::uint32_t Read(std::uint16_t port, std::uint8_t width) override;
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override;
  void Reset() override;
  // The register and the switch count; the functions' power is theirs (the configuration space saves it).
  std::any CaptureState() const override { return FieldSnapshot::CaptureAny(*this); }
  void RestoreState(const std::any& state) override { FieldSnapshot::RestoreAny(*this, state); }

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::uint32_t Mask() const { return mask_; }
  [[nodiscard]] std::uint32_t Value() const { return value_; }
  [[nodiscard]] bool Powered() const { return (value_ & mask_) == mask_; }
  // Power switches since power-on (on or off), for reports.
  [[nodiscard]] std::uint64_t Switches() const { return switches_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(value_, switches_); }

  void Apply();

  std::uint16_t port_;
  std::uint32_t mask_;
  std::uint32_t resetValue_;
  std::uint32_t value_;
  std::uint64_t switches_ = 0;
  std::vector<PciFunction*> functions_;
};

}  // namespace sim
