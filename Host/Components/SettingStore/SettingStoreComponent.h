// The setting store as a platform component: one store in the state directory, its boot-time interface
// in the boot-services database and its SMM interface in the SMM database.
//
//   auto& settings = sim::SettingStoreComponent::Install(platform);   // throws SettingStoreError
//   settings.Store().Preset(gPlatformSettingsGuid, 1163, bytes);      // a board's defaults
#pragma once

#include <filesystem>

#include "SettingStore.h"
#include "SettingStoreProtocol.h"

namespace sim {

class Platform;

class SettingStoreComponent {
 public:
  SettingStoreComponent(const std::filesystem::path& stateDirectory, CorruptStorePolicy policy);

  // Opens <stateDir>/settings.json, attaches the component to the platform and installs both interfaces.
  static SettingStoreComponent& Install(Platform& platform, CorruptStorePolicy policy = CorruptStorePolicy::Fail);

  SettingStore& Store() { return store_; }
  SettingStoreProtocols& Protocols() { return protocols_; }

  // For platform snapshots: the store (the interfaces never change).
  [[nodiscard]] std::shared_ptr<const SettingStore::State> CaptureState() const { return store_.CaptureState(); }
  void RestoreState(const std::shared_ptr<const SettingStore::State>& saved) { store_.RestoreState(*saved); }

 private:
  SettingStore store_;
  SettingStoreProtocols protocols_;
};

}  // namespace sim
