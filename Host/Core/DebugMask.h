// DebugMask: one EFI_DEBUG_MASK_PROTOCOL instance with its own mask, for the platform to install on an
// image handle (a board may give each image its own mask).
//
//   auto mask = std::make_unique<DebugMask>(0x80000044);
//   mask->InstallOn(platform.BootDatabase(), imageHandle);
//
// The object must outlive its installation and does not move (drivers keep the interface pointer).
#pragma once

#include <Protocol/DebugMask.h>

#include <cstdint>

namespace sim {

class ProtocolDatabase;

class DebugMask {
 public:
  explicit DebugMask(std::uint64_t mask);
  ~DebugMask();
  DebugMask(const DebugMask&) = delete;
  DebugMask& operator=(const DebugMask&) = delete;

  [[nodiscard]] std::uint64_t Mask() const { return mask_; }
  void SetMask(std::uint64_t mask) { mask_ = mask; }

  EFI_DEBUG_MASK_PROTOCOL* Protocol() { return &protocol_; }
  EFI_STATUS InstallOn(ProtocolDatabase& database, EFI_HANDLE imageHandle);

  // The DebugMask behind an interface pointer, or nullptr when the pointer is not one of ours (decided by
  // address alone: a foreign pointer is never read).
  static DebugMask* FromProtocol(const EFI_DEBUG_MASK_PROTOCOL* protocol);

 private:
  EFI_DEBUG_MASK_PROTOCOL protocol_;
  std::uint64_t mask_;
};

}  // namespace sim
