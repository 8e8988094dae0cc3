/*
 * Opens one SettingStore in the platform's state directory, builds both interface instances over
 * it, and installs the boot-time interface in the boot-services database and the SMM interface in
 * the SMM database.
 */
#include "SettingStoreComponent.h"

#include <stdexcept>

#include "Core/Platform.h"

namespace sim {

// store_ is declared before protocols_, so the store is open before the interfaces are built over
// it. A store that cannot open throws here, before anything is installed.
SettingStoreComponent::SettingStoreComponent(const std::filesystem::path& stateDirectory, CorruptStorePolicy policy)
    : store_(stateDirectory, policy), protocols_(store_) {}

SettingStoreComponent& SettingStoreComponent::Install(Platform& platform, CorruptStorePolicy policy) {
  auto& component = platform.Emplace<SettingStoreComponent>(platform.Config().stateDir, policy);
  EFI_HANDLE bootHandle = nullptr;
  EFI_HANDLE smmHandle = nullptr;
  // Because of the short-circuit, the SMM install is tried only after the boot install succeeded.
  if (EFI_ERROR(platform.BootDatabase().Install(&bootHandle, gSettingStoreProtocolGuid,
                                                component.Protocols().BootInterface(), "SettingStore")) ||
      EFI_ERROR(platform.SmmDatabase().Install(&smmHandle, gSmmSettingStoreProtocolGuid,
                                               component.Protocols().SmmInterface(), "SettingStore"))) {
    throw std::runtime_error("cannot install the setting store's interfaces");
  }
  return component;
}

}  // namespace sim
