// PlatformIdentityProducer: the platform component that produces PlatformIdentity, two entries (vendor,
// product) whose name buffers a driver fills and whose identifier values come from the board.
//
//   PlatformIdentityProducer identity(0x1028, 0x04A3);
//   identity.Install(platform);          // protocol, entries and buffers in boot pool memory
//   identity.VendorName();               // what a driver wrote, for the report
//
// The name buffers hold NameCapacity CHAR16 (terminator included) and start empty; readers stop at the
// capacity even when a writer left no terminator.
#pragma once

#include <Platform/PlatformIdentity.h>

#include <cstdint>
#include <string>
#include <tuple>

namespace sim {

class Platform;

class PlatformIdentityProducer {
 public:
  static constexpr std::uint16_t kNameCapacity = 64;

  PlatformIdentityProducer(std::uint16_t vendorId, std::uint16_t productId);
  PlatformIdentityProducer(const PlatformIdentityProducer&) = delete;
  PlatformIdentityProducer& operator=(const PlatformIdentityProducer&) = delete;

  // Allocates the protocol, the entries and the name buffers from the platform's boot pool and installs
  // the protocol on a new handle of the boot-services database. Installing twice is EFI_ALREADY_STARTED.
  EFI_STATUS Install(Platform& platform);

  [[nodiscard]] PLATFORM_IDENTITY_PROTOCOL* Protocol() const { return protocol_; }
  [[nodiscard]] EFI_HANDLE Handle() const { return handle_; }
  [[nodiscard]] std::uint16_t VendorId() const { return vendorId_; }
  [[nodiscard]] std::uint16_t ProductId() const { return productId_; }
  // The names as the buffers hold them now (empty before Install), and in UTF-8 for reports.
  [[nodiscard]] std::u16string VendorName() const;
  [[nodiscard]] std::u16string ProductName() const;
  [[nodiscard]] std::string VendorNameUtf8() const;
  [[nodiscard]] std::string ProductNameUtf8() const;

 private:
  friend class FieldSnapshot;
  // For platform snapshots (the protocol and its names are simulated memory, restored with it).
  auto SnapshotFields() { return std::tie(protocol_, handle_); }

  std::uint16_t vendorId_;
  std::uint16_t productId_;
  PLATFORM_IDENTITY_PROTOCOL* protocol_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
