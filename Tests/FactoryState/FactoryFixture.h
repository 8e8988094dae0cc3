// A simulated notebook with SMM, the setting store, the notification services and the factory platform
// data, on which one build of the manufacturing-mode service is dispatched. Tests call the interface
// the build publishes (SMM database for the SMM build, boot services for the boot-time build) and look
// at the real setting store.
#pragma once

#include <Guid/EventGroup.h>
#include <Platform/SmmProtocolProxy.h>
#include <Protocol/FactoryState.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "FactoryPlatform.h"
#include "SettingStoreComponent.h"
#include "SmmNotifyServices.h"
#include "TempDirectory.h"

namespace factory_test {

using Bytes = std::vector<std::uint8_t>;

enum class Build { Smm, Dxe };
inline std::string BuildName(const ::testing::TestParamInfo<Build>& info) {
  return info.param == Build::Smm ? "Smm" : "Dxe";
}

// Whatever the proxy service was handed by the last PublishProxy, copied while the call ran.
struct PublishedTable {
  EFI_GUID smmGuid{};
  EFI_GUID proxyGuid{};
  UINTN interfaceSize = 0;
  UINTN memberCount = 0;
  Bytes table;
  bool tableInSmram = false;
  int calls = 0;
};

class FactoryFixture {
 public:
  static inline PublishedTable published;
  static inline EFI_STATUS publishStatus = EFI_SUCCESS;

  static EFI_STATUS EFIAPI RecordPublish(const EFI_GUID* smmGuid, const EFI_GUID* proxyGuid, UINTN interfaceSize,
                                         UINTN memberCount, const PROXY_CALL_DESCRIPTOR* table) {
    published.smmGuid = *smmGuid;
    published.proxyGuid = *proxyGuid;
    published.interfaceSize = interfaceSize;
    published.memberCount = memberCount;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table);
    published.table.assign(bytes, bytes + memberCount * sizeof(PROXY_CALL_DESCRIPTOR));
    published.tableInSmram = sim::Smm::Current().OverlapsSmram(reinterpret_cast<std::uintptr_t>(table), 1);
    ++published.calls;
    return publishStatus;
  }

  static sim::FactoryPlatformConfig DefaultConfig() {
    sim::FactoryPlatformConfig config;
    config.supportedFlags = sim::FactoryPlatformConfig::AllFlags();
    config.mirror = true;
    config.platformEvent = true;
    config.access = sim::FactoryAccessMode::Granted;
    config.groups = {{13, 12}, {3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255, 3}};
    return config;
  }

  // Powers on and dispatches the build. `beforeDispatch` may change the platform (settings, the clock).
  // `installProxy` false: no proxy service, for callers that install the real one.
  void Boot(Build build, const sim::FactoryPlatformConfig& config = DefaultConfig(),
            const std::function<void()>& beforeDispatch = {}, bool installProxy = true) {
    build_ = build;
    platform_.reset();
    published = {};
    // Every boot starts from an empty store; what a test needs in it, it writes before the dispatch.
    std::filesystem::remove(dir_.Path() / "settings.json");
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), SIM_IMAGE_DIR});
    smm_ = &sim::Smm::Install(*platform_);
    settings_ = &sim::SettingStoreComponent::Install(*platform_);
    notify_ = &sim::SmmNotifyServices::Install(*platform_);
    factory_ = &sim::FactoryPlatform::Install(*platform_, config);
    if (installProxy) {
      auto* proxy = static_cast<SMM_PROTOCOL_PROXY*>(smm_->AllocatePool(sizeof(SMM_PROTOCOL_PROXY)));
      proxy->PublishProxy = RecordPublish;
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(smm_->Database().Install(&handle, gSmmProtocolProxyGuid, proxy, "test"), EFI_SUCCESS);
    }
    settings_->Store().SetBeforeRenameHookForTesting([this] { ++writes_; });
    if (beforeDispatch) {
      beforeDispatch();
    }
    const auto results = platform_->Dispatch({build == Build::Smm ? "FactoryStateSmm" : "FactoryStateDxe"});
    ASSERT_EQ(results.size(), 1u);
    startStatus_ = results[0].status;
    // The SMM build's boot-time run always succeeds; its SMRAM run is the start that matters.
    if (build == Build::Smm && !EFI_ERROR(startStatus_) && !smm_->Registrations().empty()) {
      startStatus_ = smm_->Registrations().back().status;
    }
    protocol_ = static_cast<FACTORY_STATE_PROTOCOL*>(
        (build == Build::Smm ? platform_->SmmDatabase() : platform_->BootDatabase())
            .LocateProtocol(build == Build::Smm ? gFactoryStateSmmProtocolGuid : gFactoryStateProtocolGuid)
            .value_or(nullptr));
    writes_ = 0;
  }

  FACTORY_STATE_PROTOCOL& P() { return *protocol_; }

  // Only the SMM build follows ready to boot.
  void ReadyToBoot() { notify_->Raise(gEfiEventReadyToBootGuid); }

  void SetRaw(const EFI_GUID& ns, std::uint32_t id, const Bytes& value) { settings_->Store().Set(ns, id, value); }
  std::optional<Bytes> Raw(const EFI_GUID& ns, std::uint32_t id) { return settings_->Store().Get(ns, id); }

  void StoreWord(std::uint32_t word) {
    SetRaw(gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS,
           {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
    SetRaw(gPlatformSettingsGuid, FACTORY_SETTING_FLAGS_LOW, {static_cast<std::uint8_t>(word)});
    SetRaw(gPlatformSettingsGuid, FACTORY_SETTING_FLAG_255, {static_cast<std::uint8_t>(word >> 31)});
    writes_ = 0;
  }
  // The word as setting 1281 holds it.
  std::uint32_t StoredWord() {
    auto bytes = Raw(gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS);
    EXPECT_TRUE(bytes && bytes->size() == 4);
    std::uint32_t word = 0;
    if (bytes && bytes->size() == 4) {
      std::memcpy(&word, bytes->data(), 4);
    }
    return word;
  }

  // The platform's runtime services, where a test can stand in for the clock.
  EFI_RUNTIME_SERVICES* RuntimeServices() { return platform_->SystemTable()->RuntimeServices; }

  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SettingStoreComponent* settings_ = nullptr;
  sim::SmmNotifyServices* notify_ = nullptr;
  sim::FactoryPlatform* factory_ = nullptr;
  FACTORY_STATE_PROTOCOL* protocol_ = nullptr;
  EFI_STATUS startStatus_ = EFI_SUCCESS;  // the boot-time build's entry, the SMM build's SMRAM run
  Build build_ = Build::Smm;
  int writes_ = 0;  // store file writes since the dispatch or the last StoreWord

 private:
  sim::testing::TempDirectory dir_;
};

inline constexpr std::uint32_t Bit(std::uint32_t id) {
  switch (id) {
    case 5:
      return 1u << 6;
    case 255:
      return 1u << 31;
    default:
      return id <= 4 ? 1u << (id - 1) : 1u << (id + 1);
  }
}

// A buffer of `size` bytes, "QMFG" repeated over all but the last, which is 0.
inline std::vector<char> PatternBuffer(std::size_t size) {
  std::vector<char> buffer(size);
  for (std::size_t i = 0; i + 1 < size; ++i) {
    buffer[i] = "QMFG"[i % 4];
  }
  buffer[size - 1] = 0;
  return buffer;
}

}  // namespace factory_test
