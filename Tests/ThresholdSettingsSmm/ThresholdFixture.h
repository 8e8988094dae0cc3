// A simulated notebook with SMM, the SMI controller, the setting store, notification services, the request
// dispatcher, unit limits and the condition query, on which ThresholdSettingsSmm.so is dispatched. Tests
// act as the outside caller: request records and caller buffers in boot pool, the request raised by a
// write to APM_CNT.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "ConditionQuery.h"
#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "SettingStoreComponent.h"
#include "SmiRequestDispatcher.h"
#include "SmmNotifyServices.h"
#include "TempDirectory.h"
#include "UnitLimitsProducer.h"

namespace threshold_test {

inline constexpr EFI_GUID kPlatform = {0x417ACEE0, 0x6FA9, 0x4A82, {0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48}};
inline constexpr std::uint32_t kFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kBadBuffer = 0xFFFFFFFB;
inline constexpr std::uint32_t kSignature = 0x30313030;  // "0010"

struct Reply {
  sim::RequestOutcome outcome = sim::RequestOutcome::Dispatched;
  std::array<std::uint32_t, 4> out{};
};

// LowMin 50, HighMax 100, MinGap 5, aux levels 2..9; unit 1 reports the limits, unit 2 is kind 1.
inline sim::UnitLimitsConfig DefaultLimits() {
  return {.lowMin = 50,
          .highMax = 100,
          .minGap = 5,
          .auxMin = 2,
          .auxMax = 9,
          .units = {{.capabilityMask = 0x5F, .kind = 0}, {.capabilityMask = 0x0F, .kind = 1}}};
}

class ThresholdTest : public ::testing::Test {
 protected:
  void TearDown() override { platform_.reset(); }

  void Boot(const sim::UnitLimitsConfig& limits = DefaultLimits(),
            std::optional<sim::ConditionConfig> condition = sim::ConditionConfig{}) {
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), SIM_IMAGE_DIR});
    smm_ = &sim::Smm::Install(*platform_);
    sim::SmiController::Install(*platform_);
    settings_ = &sim::SettingStoreComponent::Install(*platform_);
    sim::SmmNotifyServices::Install(*platform_);
    dispatcher_ = &sim::SmiRequestDispatcher::Install(*platform_);
    sim::UnitLimitsProducer::Install(*platform_, limits);
    if (condition) {
      sim::ConditionQuery::Install(*platform_, *condition);
    }
    for (const auto& [id, value] : presets_) {
      settings_->Store().Set(kPlatform, id, value);
    }
    const auto results = platform_->Dispatch({"ThresholdSettingsSmm"});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].status, EFI_SUCCESS) << results[0].error;
  }

  // Settings stored before the boot.
  void Preset(std::uint32_t id, std::vector<std::uint8_t> value) { presets_.emplace_back(id, std::move(value)); }
  void PresetValue(std::uint32_t id, std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    Preset(id, bytes);
  }

  std::optional<std::vector<std::uint8_t>> Setting(std::uint32_t id) const {
    return settings_->Store().Get(kPlatform, id);
  }
  std::optional<std::uint8_t> Byte(std::uint32_t id) const {
    const auto value = Setting(id);
    return value && value->size() == 1 ? std::optional<std::uint8_t>((*value)[0]) : std::nullopt;
  }
  std::optional<std::uint32_t> Value(std::uint32_t id) const {
    const auto value = Setting(id);
    if (!value || value->size() != 4) {
      return std::nullopt;
    }
    std::uint32_t number = 0;
    std::memcpy(&number, value->data(), 4);
    return number;
  }
  std::vector<sim::Setting> AllSettings() const { return settings_->Store().List(); }

  // Boot-pool memory the caller owns (freed with the platform).
  std::uint8_t* CallerMemory(std::size_t size) {
    return static_cast<std::uint8_t*>(
        platform_->Memory().Allocate(sim::MemoryRegion::BootPool, size, EfiBootServicesData));
  }
  static std::uint32_t Address(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
  }

  // A caller buffer: Length, then "0010" (or `signature`) and the values.
  std::uint8_t* CallerBuffer(std::array<std::uint32_t, 7> values = {}, std::uint32_t length = 32,
                             std::uint32_t signature = kSignature) {
    std::uint8_t* buffer = CallerMemory(36);
    std::memcpy(buffer, &length, 4);
    std::memcpy(buffer + 4, &signature, 4);
    std::memcpy(buffer + 8, values.data(), 28);
    return buffer;
  }

  Reply Request(std::uint16_t select, std::uint8_t sub, std::uint8_t unit, std::uint32_t in1, std::uint32_t in2 = 0,
                std::uint16_t requestClass = 8) {
    std::uint8_t* record = CallerMemory(36);
    std::memset(record, 0xEE, 36);
    std::memcpy(record, &requestClass, 2);
    std::memcpy(record + 2, &select, 2);
    record[4] = sub;
    record[5] = unit;
    std::memcpy(record + 8, &in1, 4);
    std::memcpy(record + 12, &in2, 4);
    Reply reply;
    reply.outcome = sim::SmiRequestDispatcher::Send(*platform_, Address(record));
    std::memcpy(reply.out.data(), record + 20, 16);
    platform_->Memory().Free(record);
    return reply;
  }
  Reply Get(std::uint8_t sub, std::uint8_t unit, std::uint32_t in1 = 0) { return Request(18, sub, unit, in1); }
  Reply Set(std::uint8_t sub, std::uint8_t unit, std::uint32_t in1, std::uint32_t in2 = 0) {
    return Request(19, sub, unit, in1, in2);
  }
  static std::uint32_t ModeIn(std::uint8_t mode, std::uint8_t low = 0, std::uint8_t high = 0) {
    return std::uint32_t{mode} | std::uint32_t{low} << 8 | std::uint32_t{high} << 16;
  }

  // The store's next `count` writes succeed, the one after fails like a full disk, later ones succeed.
  void FailWriteAfter(int count) {
    auto remaining = std::make_shared<int>(count);
    settings_->Store().SetBeforeRenameHookForTesting([remaining] {
      if ((*remaining)-- == 0) {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
      }
    });
  }

  // SMRAM as it is, less what every SMI changes by design: the save state and the dispatcher's copy of
  // the request.
  std::vector<std::uint8_t> SmramSnapshot() {
    const auto& layout = sim::PhysicalMemory::Layout(sim::MemoryRegion::Smram);
    const std::uint8_t* bytes = platform_->Memory().Physical(layout.base, layout.size);
    std::vector<std::uint8_t> copy(bytes, bytes + layout.size);
    const auto blank = [&](const void* start, std::size_t size) {
      std::memset(copy.data() + (reinterpret_cast<std::uintptr_t>(start) - layout.base), 0, size);
    };
    blank(&smm_->SaveState(), sizeof(EFI_SMI_CPU_SAVE_STATE));
    blank(dispatcher_->SmramRecord(), sizeof(SMI_REQUEST_RECORD));
    return copy;
  }

  sim::testing::TempDirectory dir_{"threshold-test"};
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> presets_;
  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SettingStoreComponent* settings_ = nullptr;
  sim::SmiRequestDispatcher* dispatcher_ = nullptr;
};

}  // namespace threshold_test
