/*
 * Allocates a HybridGfxInfo protocol and the platform record it points to, both in boot pool, and
 * installs the protocol in the boot-services database. The destructor uninstalls it only when a
 * handle was obtained.
 */
#include "HybridGfxInfoProducer.h"

#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {

HybridGfxInfoProducer::HybridGfxInfoProducer(Platform& platform) : platform_(platform) {}

HybridGfxInfoProducer::~HybridGfxInfoProducer() {
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gHybridGfxInfoProtocolGuid, protocol_);
  }
}

HybridGfxInfoProducer& HybridGfxInfoProducer::Install(Platform& platform) {
  auto& producer = platform.Emplace<HybridGfxInfoProducer>(platform);
  auto* protocol = static_cast<HYBRID_GFX_INFO_PROTOCOL*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(HYBRID_GFX_INFO_PROTOCOL), EfiBootServicesData));
  auto* record = static_cast<HYBRID_GFX_PLATFORM_RECORD*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(HYBRID_GFX_PLATFORM_RECORD), EfiBootServicesData));
  // Both blocks are checked together. Only the pointer from protocol to record is set here, not
  // the record's fields.
  if (protocol == nullptr || record == nullptr) {
    throw std::runtime_error("boot pool too small for the graphics record");
  }
  protocol->Record = record;
  // protocol_ is stored before installing, so the destructor can hand the same interface pointer
  // to Uninstall.
  producer.protocol_ = protocol;
  if (EFI_ERROR(
          platform.BootDatabase().Install(&producer.handle_, gHybridGfxInfoProtocolGuid, protocol, "HybridGfxInfo"))) {
    throw std::runtime_error("cannot install HybridGfxInfo");
  }
  return producer;
}

}  // namespace sim
