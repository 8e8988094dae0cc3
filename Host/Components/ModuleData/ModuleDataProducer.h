// The platform's module data protocols (ModuleSwitch, ModuleTable) as the board describes them, installed
// in the boot-services database with their records in boot pool memory.
//
//   sim::ModuleDataProducer::Install(platform, switchValue, hasTable, valid, {{kind, value}, ...});
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class Platform;

struct ModuleDataEntry {
  std::uint8_t kind = 0;
  std::uint8_t value = 0;
};

class ModuleDataProducer {
 public:
  // Installs ModuleSwitch when `switchValue` is given and ModuleTable when `hasTable`; throws
  // std::runtime_error when the platform refuses.
  static void Install(Platform& platform, std::optional<std::uint8_t> switchValue, bool hasTable, std::uint8_t valid,
                      const std::vector<ModuleDataEntry>& entries);
};

}  // namespace sim
