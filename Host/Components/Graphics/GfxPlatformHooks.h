// GfxPlatformHooks: the platform's table of graphics callbacks in the SMM protocol database. Only slot 46
// (a display controller the switchable-graphics driver does not drive) does something: it records the
// call. Every other slot answers EFI_UNSUPPORTED.
#pragma once

#include <Platform/GfxPlatformHooks.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace sim {

class Platform;

class GfxPlatformHooks {
 public:
  explicit GfxPlatformHooks(Platform& platform);
  ~GfxPlatformHooks();
  GfxPlatformHooks(const GfxPlatformHooks&) = delete;
  GfxPlatformHooks& operator=(const GfxPlatformHooks&) = delete;

  static GfxPlatformHooks& Install(Platform& platform);

  // (device id, vendor id) of each slot-46 call.
  [[nodiscard]] const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ForeignGpus() const { return foreign_; }
  void RecordForeignGpu(UINTN deviceId, UINTN vendorId);

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(foreign_, handle_); }

  Platform& platform_;
  GFX_PLATFORM_HOOKS_PROTOCOL protocol_{};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> foreign_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
