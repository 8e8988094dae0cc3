// The boot-time and SMM interfaces of the setting store, both over one SettingStore.
#pragma once

#include <Platform/SettingStore.h>

#include "SettingStore.h"

namespace sim {

class SettingStoreProtocols {
 public:
  explicit SettingStoreProtocols(SettingStore& store);
  ~SettingStoreProtocols();
  SettingStoreProtocols(const SettingStoreProtocols&) = delete;
  SettingStoreProtocols& operator=(const SettingStoreProtocols&) = delete;

  SETTING_STORE_PROTOCOL* BootInterface() { return &boot_.Protocol; }
  SETTING_STORE_PROTOCOL* SmmInterface() { return &smm_.Protocol; }
  [[nodiscard]] SettingStore& Store() const { return store_; }

  // Maps an interface pointer a caller handed back to its owner; null for anything else.
  static SettingStoreProtocols* FromInterface(const SETTING_STORE_PROTOCOL* protocol);

 private:
  struct Instance {
    SETTING_STORE_PROTOCOL Protocol;  // first, so the interface pointer is the instance's address
    SettingStoreProtocols* Owner;
  };
  SettingStore& store_;
  Instance boot_;
  Instance smm_;
};

}  // namespace sim
