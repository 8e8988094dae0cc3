/*
 * Produces the platform identity protocol as one boot pool block that holds the protocol, its
 * vendor and product entries and their name buffers. The same block is read back to report the
 * names drivers wrote. Install fills the entries with the board's ids and empty buffers, publishes
 * the protocol, and only on success records the protocol and handle. The name readers use that
 * record to find the block and return empty strings while it is null.
 */
#include "PlatformIdentityProducer.h"

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Unicode.h"

namespace sim {
namespace {

// The protocol, its two entries and their name buffers in one pool block, so that drivers see ordinary
// pool addresses.
struct IdentityBlock {
  PLATFORM_IDENTITY_PROTOCOL protocol;
  PLATFORM_IDENTITY_ENTRY vendor;
  PLATFORM_IDENTITY_ENTRY product;
  CHAR16 vendorName[PlatformIdentityProducer::kNameCapacity];
  CHAR16 productName[PlatformIdentityProducer::kNameCapacity];
};

// Reads our own buffer, not the entry's Name pointer, which lies in memory any driver can write.
std::u16string ReadName(const CHAR16 (&buffer)[PlatformIdentityProducer::kNameCapacity]) {
  std::u16string name;
  // Stops at the first zero or at the capacity, so an unterminated buffer yields at most 64
  // characters.
  for (std::size_t i = 0; i < PlatformIdentityProducer::kNameCapacity && buffer[i] != 0; ++i) {
    name += buffer[i];
  }
  return name;
}

const IdentityBlock* BlockOf(const PLATFORM_IDENTITY_PROTOCOL* protocol) {
  // Works because protocol is the block's first member, so the protocol address Install recorded
  // is the block's own address.
  return reinterpret_cast<const IdentityBlock*>(protocol);
}


}  // namespace

PlatformIdentityProducer::PlatformIdentityProducer(std::uint16_t vendorId, std::uint16_t productId)
    : vendorId_(vendorId), productId_(productId) {}

EFI_STATUS PlatformIdentityProducer::Install(Platform& platform) {
  if (protocol_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  auto* block = static_cast<IdentityBlock*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(IdentityBlock), EfiBootServicesData));
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *block = IdentityBlock{};
  block->vendor = {block->vendorName, vendorId_, kNameCapacity, 0};
  block->product = {block->productName, productId_, kNameCapacity, 0};
  block->protocol = {&block->vendor, &block->product};

  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      platform.BootDatabase().Install(&handle, gPlatformIdentityProtocolGuid, &block->protocol, "platform");
  // On failure the block goes back to the pool and protocol_ stays null, so a later Install can
  // try again.
  if (EFI_ERROR(status)) {
    platform.Memory().Free(block);
    return status;
  }
  protocol_ = &block->protocol;
  handle_ = handle;
  return EFI_SUCCESS;
}

std::u16string PlatformIdentityProducer::VendorName() const {
  return protocol_ == nullptr ? std::u16string() : ReadName(BlockOf(protocol_)->vendorName);
}

std::u16string PlatformIdentityProducer::ProductName() const {
  return protocol_ == nullptr ? std::u16string() : ReadName(BlockOf(protocol_)->productName);
}

std::string PlatformIdentityProducer::VendorNameUtf8() const { return Utf16ToUtf8(VendorName()); }

std::string PlatformIdentityProducer::ProductNameUtf8() const { return Utf16ToUtf8(ProductName()); }

}  // namespace sim
