/*
 * Builds the UnitLimits record from a config and publishes it in the boot-services database. The
 * constructor lays out one boot-pool block holding the record, then the count masks, then the
 * count kinds, and copies each unit's fields into those arrays. Install attaches the producer to
 * the platform and installs record_ as the protocol interface.
 */
#include "UnitLimitsProducer.h"

#include <stdexcept>

#include "Core/Platform.h"

namespace sim {

UnitLimitsProducer::UnitLimitsProducer(Platform& platform, const UnitLimitsConfig& config) : config_(config) {
  if (config_.units.size() > 0xFF) {
    throw std::invalid_argument("at most 255 units");
  }
  const std::size_t count = config_.units.size();
  // The record and both arrays in one block: record, masks, kinds.
  const std::size_t arrays = sizeof(UNIT_LIMITS) + 2;  // keep the arrays 4-byte aligned
  auto* block = static_cast<std::uint8_t*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, arrays + 2 * count * sizeof(UINT32), EfiBootServicesData));
  if (block == nullptr) {
    throw std::runtime_error("boot pool exhausted for the unit limits");
  }
  auto* masks = reinterpret_cast<UINT32*>(block + arrays);
  auto* kinds = masks + count;
  for (std::size_t i = 0; i < count; ++i) {
    masks[i] = config_.units[i].capabilityMask;
    kinds[i] = config_.units[i].kind;
  }
  record_ = reinterpret_cast<UNIT_LIMITS*>(block);
  record_->Count = static_cast<UINT8>(count);
  record_->LowMin = config_.lowMin;
  record_->HighMax = config_.highMax;
  record_->MinGap = config_.minGap;
  // With no units, both array pointers are null instead of pointing past the record.
  record_->CapabilityMask = count != 0 ? masks : nullptr;
  record_->UnitKind = count != 0 ? kinds : nullptr;
  record_->AuxMin = config_.auxMin;
  record_->AuxMax = config_.auxMax;
}

UnitLimitsProducer& UnitLimitsProducer::Install(Platform& platform, const UnitLimitsConfig& config) {
  auto& producer = platform.Emplace<UnitLimitsProducer>(platform, config);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootDatabase().Install(&handle, gUnitLimitsProtocolGuid, producer.record_, "UnitLimits"))) {
    throw std::runtime_error("cannot install the unit limits");
  }
  return producer;
}

}  // namespace sim
