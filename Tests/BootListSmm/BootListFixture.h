// A simulated notebook with SMM, the setting store, notification services, the SMM variable service and
// a Legacy BIOS, on which BootListSmm.so is dispatched (boot-time run, then its SMRAM copy). Tests call the
// protocol found in the SMM database and look at the real variable store.
#pragma once

#include <Protocol/BootList.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Core/VariableStore.h"
#include "LegacyBios.h"
#include "LoadOptionBuilders.h"
#include "SettingStoreComponent.h"
#include "SmmNotifyServices.h"
#include "SmmVariableService.h"
#include "TempDirectory.h"

namespace bootlist_test {

// UEFI attribute masks: 7 is non-volatile, boot-service and runtime access; 6 is the same without
// non-volatile.
inline constexpr std::uint32_t kNvBsRt = 7;
inline constexpr std::uint32_t kBsRt = 6;

// BBS table behind the reorder cases: entry 1 SATA Disk A, 2 CD, 4 USB Disk B (0 and 3 have none).
inline std::vector<sim::BbsDevice> DefaultBbsDevices() {
  // The vector position is the BBS index. Entries 5 and 6 carry "HDD-0 Primary" and "HDD" for the
  // description prefix cases.
  return {
      {.deviceType = BBS_FLOPPY},
      {.deviceType = BBS_HARDDISK, .description = "SATA Disk A"},
      {.deviceType = BBS_CDROM, .description = "CD"},
      {.deviceType = BBS_HARDDISK},
      {.deviceType = BBS_HARDDISK, .description = "USB Disk B"},
      {.deviceType = BBS_HARDDISK, .description = "HDD-0 Primary"},
      {.deviceType = BBS_HARDDISK, .description = "HDD"},
  };
}

// What a Get member handed back, copied out of SMRAM (the buffer is freed).
struct GetResult {
  // Status and Size as the member returned them. data holds a copy of the returned buffer and
  // stays empty on error.
  EFI_STATUS status = EFI_SUCCESS;
  UINTN size = 0;
  Bytes data;
};

// Each test gets a platform built by Boot in the fixture's temporary directory. Tests that need a
// different BBS table or variable service call Boot again, which replaces the platform.
class BootListTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(DefaultBbsDevices()); }
  void TearDown() override { platform_.reset(); }

  // The old platform is reset before the new one is built, so two platforms never use dir_ at the
  // same time. All services are installed before the dispatch, which runs the driver's set-up
  // against them.
  void Boot(const std::vector<sim::BbsDevice>& bbsDevices) {
    platform_.reset();
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), SIM_IMAGE_DIR});
    smm_ = &sim::Smm::Install(*platform_);
    settings_ = &sim::SettingStoreComponent::Install(*platform_);
    notify_ = &sim::SmmNotifyServices::Install(*platform_);
    sim::SmmVariableService::Install(*platform_);
    sim::LegacyBios::Install(*platform_, bbsDevices);
    // Only when a test has set bootTimeVariableService_ before calling Boot; otherwise the set-up
    // finds the service installed above.
    if (bootTimeVariableService_ != nullptr) {
      // The set-up looks in the boot-services database first, so this instance is the one it takes.
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(platform_->BootDatabase().Install(&handle, gSmmVariableServiceProtocolGuid, bootTimeVariableService_),
                EFI_SUCCESS);
    }

    // Exactly one image must be dispatched and succeed. Tests call the interface found in the SMM
    // database; the boot-services database holds only a null marker.
    const auto results = platform_->Dispatch({"BootListSmm"});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].status, EFI_SUCCESS) << results[0].error;
    protocol_ = static_cast<BOOT_LIST_PROTOCOL*>(
        platform_->SmmDatabase().LocateProtocol(gBootListProtocolGuid).value_or(nullptr));
    ASSERT_NE(protocol_, nullptr);
  }

  sim::VariableStore& Variables() { return platform_->Variables(); }

  void SetVar(std::u16string_view name, const EFI_GUID& guid, std::uint32_t attributes, const Bytes& data) {
    ASSERT_EQ(Variables().Set(name, guid, attributes, data), EFI_SUCCESS);
  }
  std::optional<Bytes> Var(std::u16string_view name, const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    auto variable = Variables().Get(name, guid);
    return variable ? std::optional<Bytes>(variable->data) : std::nullopt;
  }
  std::optional<std::uint32_t> AttributesOf(std::u16string_view name) {
    auto variable = Variables().Get(name, gEfiGlobalVariableGuid);
    return variable ? std::optional<std::uint32_t>(variable->attributes) : std::nullopt;
  }

  // Four uppercase hex digits, high nibble first: 0x00FF gives "Boot00FF" and 0xFFF1 gives
  // "BootFFF1".
  static std::u16string OptionName(std::uint16_t number) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string name = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) {
      name.push_back(kHex[(number >> shift) & 0xF]);
    }
    return name;
  }
  // Numbers above 0xFFF0 are stored under the reserved vendor GUID. 0xFFF0 and below are stored
  // under the global variable GUID.
  static const EFI_GUID& OptionVendor(std::uint16_t number) {
    return number <= 0xFFF0 ? gEfiGlobalVariableGuid : gReservedBootOptionVendorGuid;
  }
  void SetOption(std::uint16_t number, const Bytes& data) {
    SetVar(OptionName(number), OptionVendor(number), kNvBsRt, data);
  }
  std::optional<Bytes> Option(std::uint16_t number) { return Var(OptionName(number), OptionVendor(number)); }

  void SetBootOrderVar(std::initializer_list<std::uint16_t> numbers) {
    SetVar(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Order(numbers));
  }
  std::optional<std::vector<std::uint16_t>> BootOrderVar() { return NumbersOf(Var(u"BootOrder")); }
  // An absent variable gives nullopt, which differs from an empty order. Numbers are read two
  // bytes at a time and an odd trailing byte is dropped, so 5 bytes give 2 numbers.
  static std::optional<std::vector<std::uint16_t>> NumbersOf(const std::optional<Bytes>& bytes) {
    if (!bytes) {
      return std::nullopt;
    }
    std::vector<std::uint16_t> numbers;
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
      numbers.push_back(Get16(bytes->data() + i));
    }
    return numbers;
  }

  void SetMode(std::uint8_t mode) {
    // The mode is stored as a one-byte setting.
    settings_->Store().Set(gPlatformSettingsGuid, BOOT_LIST_MODE_SETTING_ID, Bytes{mode});
  }

  // A non-null buffer must start inside SMRAM; only its first byte is checked. Data is copied only
  // on success, and the buffer is handed back to the SMM pool in either case. The test fails if
  // the pool refuses the free.
  GetResult Collect(EFI_STATUS status, UINTN size, void* buffer) {
    GetResult result{status, size, {}};
    if (buffer != nullptr) {
      EXPECT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(buffer), 1)) << "result not in SMRAM";
      if (!EFI_ERROR(status)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        result.data.assign(bytes, bytes + size);
      }
      EXPECT_TRUE(smm_->FreePool(buffer));
    }
    return result;
  }
  GetResult GetBootList(std::uint32_t kind, std::uint32_t source) {
    UINTN size = 0;
    void* buffer = nullptr;
    const EFI_STATUS status = protocol_->GetBootList(protocol_, kind, source, &size, &buffer);
    // The effective list carries its 4-byte tag in front of the Size bytes of data.
    const UINTN tag = !EFI_ERROR(status) && source == 0 && kind != 4 ? 4 : 0;
    // size + tag bytes are copied so the data keeps the tag. result.size is then set back to the
    // member's Size, which gives data.size() == size + 4 for the effective source.
    GetResult result = Collect(status, size + tag, buffer);
    result.size = size;
    return result;
  }
  GetResult GetBootOrder(std::uint32_t kind, std::uint32_t source) {
    UINTN size = 0;
    void* buffer = nullptr;
    const EFI_STATUS status = protocol_->GetBootOrder(protocol_, kind, source, &size, &buffer);
    return Collect(status, size, buffer);
  }
  EFI_STATUS SetBootList(std::uint32_t kind, std::uint32_t source, Bytes data) {
    // Empty data is passed as size 0 with a null pointer, which the set members treat as a delete.
    return protocol_->SetBootList(protocol_, kind, source, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS SetBootOrder(std::uint32_t kind, std::uint32_t source, Bytes data) {
    return protocol_->SetBootOrder(protocol_, kind, source, data.size(), data.empty() ? nullptr : data.data());
  }

  // Dereferences without a check, so call it only on results whose status is success.
  static std::vector<std::uint16_t> Numbers(const GetResult& result) { return *NumbersOf(result.data); }
  // The offset lets callers skip the effective list's 4-byte tag.
  static ParsedImage Image(const Bytes& bytes, std::size_t offset = 0) {
    ParsedImage image;
    EXPECT_TRUE(ParseImage(bytes.data() + offset, bytes.size() - offset, image)) << "malformed list image";
    return image;
  }

  sim::testing::TempDirectory dir_;
  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SettingStoreComponent* settings_ = nullptr;
  sim::SmmNotifyServices* notify_ = nullptr;
  BOOT_LIST_PROTOCOL* protocol_ = nullptr;
  SMM_VARIABLE_SERVICE_PROTOCOL* bootTimeVariableService_ = nullptr;  // installed by Boot() when set
};

}  // namespace bootlist_test
