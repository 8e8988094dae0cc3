// UnitLimitsProducer: the platform data about the threshold units, published as the boot-time UnitLimits
// protocol (the interface pointer points at the packed record; both arrays follow it in boot pool).
//
//   sim::UnitLimitsConfig config{.lowMin = 40, .highMax = 95, .minGap = 5, .auxMin = 1, .auxMax = 10,
//                                .units = {{.capabilityMask = 0x5F, .kind = 0}, {.capabilityMask = 0x0F, .kind = 1}}};
//   sim::UnitLimitsProducer::Install(platform, config);
#pragma once

#include <Platform/UnitLimits.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

struct UnitDescription {
  std::uint32_t capabilityMask = 0;  // bit (m - 1): mode m allowed; bit 31: mode 0
  std::uint32_t kind = 0;            // low byte: 0 reports the limits, 255 none
};

struct UnitLimitsConfig {
  std::uint8_t lowMin = 0;
  std::uint8_t highMax = 0xFF;
  std::uint8_t minGap = 0;
  std::uint8_t auxMin = 0;
  std::uint8_t auxMax = 0xFF;
  std::vector<UnitDescription> units;  // at most 255
};

class UnitLimitsProducer {
 public:
  UnitLimitsProducer(Platform& platform, const UnitLimitsConfig& config);
  UnitLimitsProducer(const UnitLimitsProducer&) = delete;
  UnitLimitsProducer& operator=(const UnitLimitsProducer&) = delete;

  // Attaches to the platform and installs the protocol on a new handle of the boot-services database.
  // Throws std::invalid_argument for more than 255 units, std::runtime_error when the pool is out.
  static UnitLimitsProducer& Install(Platform& platform, const UnitLimitsConfig& config);

  [[nodiscard]] UNIT_LIMITS* Record() const { return record_; }
  [[nodiscard]] const UnitLimitsConfig& Config() const { return config_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(config_, record_); }

  UnitLimitsConfig config_;
  UNIT_LIMITS* record_ = nullptr;
};

}  // namespace sim
