// The platform data and switches the manufacturing-mode service reads at its start, and the source of the
// platform event it follows:
//   SupportedFlagList, FlagMirrorSwitch, PlatformEventSwitch       boot-services database
//   FactoryAccess, EventSourceControl, FlagGroupTable (SMM)        SMM database
//   FlagGroupTable (boot time)                                     boot-services database
//
//   auto& factory = sim::FactoryPlatform::Install(platform, config);
//   factory.RaisePlatformEvent(8);          // what `boardsim event platform --code 8` does
//   factory.EnabledCodes()                  // codes a driver enabled through EventSourceControl
#pragma once

#include <Platform/FactoryPlatform.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

enum class FactoryAccessMode {
  Granted,  // an interface whose answer is yes
  Denied,   // an interface whose answer is no
  Absent,   // installed with a null interface pointer
};

using FlagGroup = std::array<std::uint32_t, FLAG_GROUP_ENTRIES>;

struct FactoryPlatformConfig {
  std::vector<std::uint32_t> supportedFlags;  // at most 32 ids, no 0 among them
  bool mirror = false;
  bool platformEvent = true;
  FactoryAccessMode access = FactoryAccessMode::Granted;
  std::vector<FlagGroup> groups;  // at most 22; the rest are empty

  // The flags a board lists when it says nothing: every flag there is.
  static std::vector<std::uint32_t> AllFlags();
};

class FactoryPlatform {
 public:
  // Throws std::logic_error when another instance lives, std::invalid_argument for a config that breaks
  // the limits above.
  explicit FactoryPlatform(const FactoryPlatformConfig& config);
  ~FactoryPlatform();
  FactoryPlatform(const FactoryPlatform&) = delete;
  FactoryPlatform& operator=(const FactoryPlatform&) = delete;

  // Attaches an instance and installs every interface; throws std::runtime_error when memory or an
  // installation fails.
  static FactoryPlatform& Install(Platform& platform, const FactoryPlatformConfig& config);
  static FactoryPlatform* Current();

  [[nodiscard]] const FactoryPlatformConfig& Config() const { return config_; }
  [[nodiscard]] const std::set<std::uint32_t>& EnabledCodes() const { return enabledCodes_; }
  [[nodiscard]] std::size_t AccessQueries() const { return accessQueries_; }

  // Raises the platform event with its data (length byte, then the code) through the SMM notification
  // services; how many handlers ran.
  std::size_t RaisePlatformEvent(std::uint32_t code);
  static std::vector<std::uint8_t> PlatformEventData(std::uint32_t code);

  // The interface members, reached through the one live instance.
  EFI_STATUS EnableEventCode(std::uint32_t code);
  bool AccessGranted();

 private:
  friend class FieldSnapshot;
  // For platform snapshots.
  auto SnapshotFields() { return std::tie(enabledCodes_, accessQueries_); }

  FactoryPlatformConfig config_;
  std::set<std::uint32_t> enabledCodes_;
  std::size_t accessQueries_ = 0;
};

}  // namespace sim
