// HybridGfxInfoProducer: the platform graphics information protocol. Its interface points to the
// platform's graphics record (in boot pool memory), where the ACPI drivers leave their NVS area addresses
// for the SMM drivers.
//
//   auto& info = sim::HybridGfxInfoProducer::Install(platform);
//   info.Record()->NvidiaAreaAddress;   // 0 until the NVIDIA ACPI driver made its area
#pragma once

#include <Platform/HybridGfxInfo.h>

#include <tuple>

namespace sim {

class Platform;

class HybridGfxInfoProducer {
 public:
  explicit HybridGfxInfoProducer(Platform& platform);
  ~HybridGfxInfoProducer();
  HybridGfxInfoProducer(const HybridGfxInfoProducer&) = delete;
  HybridGfxInfoProducer& operator=(const HybridGfxInfoProducer&) = delete;

  static HybridGfxInfoProducer& Install(Platform& platform);

  [[nodiscard]] HYBRID_GFX_PLATFORM_RECORD* Record() const {
    return protocol_ == nullptr ? nullptr : protocol_->Record;
  }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(protocol_, handle_); }

  Platform& platform_;
  HYBRID_GFX_INFO_PROTOCOL* protocol_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
