// EcHookRegistry: the platform's SMM service that keeps one handler per hook number and runs it when
// the platform raises that hook (here: boardsim, tests), as an SMI would.
//
//   auto& hooks = sim::EcHookRegistry::Install(platform);   // SMM database, EE7144BE-...
//   std::array<std::uint8_t, 3> request{EC_HOOK_READ, 0x45, 0};
//   hooks.Run(EC_HOOK_ACPI_EC, request);                      // false when nothing is registered
//
// A later registration under the same number replaces the earlier one (the registry keeps one handler per
// number). The request travels in SMRAM; the handler runs in SMM.
#pragma once

#include <Platform/EcHookRegistry.h>

#include <array>
#include <cstdint>
#include <map>
#include <tuple>

namespace sim {

class Platform;

class EcHookRegistry {
 public:
  explicit EcHookRegistry(Platform& platform);
  ~EcHookRegistry();
  EcHookRegistry(const EcHookRegistry&) = delete;
  EcHookRegistry& operator=(const EcHookRegistry&) = delete;

  // Attaches an instance and installs the service; throws std::logic_error when one lives already,
  // std::runtime_error when SMRAM or the installation fails.
  static EcHookRegistry& Install(Platform& platform);
  static EcHookRegistry* Current();

  EFI_STATUS Register(UINTN number, EC_HOOK_HANDLER handler);
  // Runs the handler of `number` on the request; false (request unchanged) when none is registered.
  bool Run(UINTN number, std::array<std::uint8_t, EC_HOOK_REQUEST_SIZE>& request);

  [[nodiscard]] const std::map<UINTN, EC_HOOK_HANDLER>& Hooks() const { return hooks_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(hooks_); }

  Platform& platform_;
  EC_HOOK_REGISTRY* service_ = nullptr;  // in SMRAM
  std::map<UINTN, EC_HOOK_HANDLER> hooks_;
};

}  // namespace sim
