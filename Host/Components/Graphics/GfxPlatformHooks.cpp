/*
 * Builds the graphics hook table, installs it in the SMM protocol database, and records calls to
 * the foreign-GPU slot on the live instance. That instance is found through a process-wide pointer
 * set by Install and cleared by its own destructor.
 */
#include "GfxPlatformHooks.h"

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

// ForeignGpu reads this pointer and answers EFI_NOT_READY while it is null.
GfxPlatformHooks* gHooks = nullptr;

EFI_STATUS EFIAPI Unsupported(UINTN, UINTN) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ForeignGpu(UINTN deviceId, UINTN vendorId) {
  if (gHooks == nullptr) {
    return EFI_NOT_READY;
  }
  gHooks->RecordForeignGpu(deviceId, vendorId);
  return EFI_SUCCESS;
}

}  // namespace

GfxPlatformHooks::GfxPlatformHooks(Platform& platform) : platform_(platform) {
  // Every slot first gets Unsupported so none is left null; then only GFX_HOOK_FOREIGN_GPU is
  // replaced.
  for (auto& hook : protocol_.Hooks) {
    hook = Unsupported;
  }
  protocol_.Hooks[GFX_HOOK_FOREIGN_GPU] = ForeignGpu;
}

GfxPlatformHooks::~GfxPlatformHooks() {
  if (handle_ != nullptr) {
    platform_.SmmDatabase().Uninstall(handle_, gGfxPlatformHooksProtocolGuid, &protocol_);
  }
  if (gHooks == this) {
    gHooks = nullptr;
  }
}

GfxPlatformHooks& GfxPlatformHooks::Install(Platform& platform) {
  auto& hooks = platform.Emplace<GfxPlatformHooks>(platform);
  gHooks = &hooks;
  if (EFI_ERROR(platform.SmmDatabase().Install(&hooks.handle_, gGfxPlatformHooksProtocolGuid, &hooks.protocol_,
                                               "GfxPlatformHooks"))) {
    throw std::runtime_error("cannot install the graphics platform hooks");
  }
  return hooks;
}

void GfxPlatformHooks::RecordForeignGpu(UINTN deviceId, UINTN vendorId) {
  // At most 1024 calls are kept. Later ones are dropped, though the hook still returns
  // EFI_SUCCESS. Both ids are cut to their low 16 bits.
  if (foreign_.size() < 1024) {
    foreign_.emplace_back(static_cast<std::uint16_t>(deviceId), static_cast<std::uint16_t>(vendorId));
  }
}

}  // namespace sim
