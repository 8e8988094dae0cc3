// libFuzzer target: the manufacturing-mode members with arbitrary caller buffers and arbitrary stored
// records. The boot-time build's code is linked in (instrumented for coverage) and works on the real
// setting store of a simulated platform that lives for the whole run and is restored between inputs.
// Every caller buffer is a heap block of exactly the member's size, so a read or write past it is caught.
//
// Input: [member] [gates] [setting] [stored length] [stored bytes ...] [argument bytes ...]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/EfiCall.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "FactoryState.h"
#include "FuzzPlatform.h"
#include "SettingStoreComponent.h"
#include "TempDirectory.h"

namespace {

struct StoredSetting {
  const EFI_GUID* ns;
  UINT32 id;
};
const StoredSetting kSettings[] = {
    {&gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS}, {&gPlatformSettingsGuid, FACTORY_SETTING_FLAGS_LOW},
    {&gPlatformSettingsGuid, FACTORY_SETTING_FLAG_255},  {&gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD},
    {&gPlatformSettingsGuid, FACTORY_SETTING_TEXT1559},  {&gPlatformSettingsGuid, FACTORY_SETTING_TEXT1563},
    {&gPlatformSettingsGuid, FACTORY_SETTING_TEXT9752},  {&gPlatformSettingsGuid, FACTORY_SETTING_DATA1170},
    {&gFactorySettingsGuid, FACTORY_SETTING_DATE9474},   {&gFactorySettingsGuid, FACTORY_SETTING_DATE9475},
    {&gFactorySettingsGuid, FACTORY_SETTING_EVENT_LOG},
};

// The size of the buffer each member takes; 0 for members that take values or nothing.
constexpr UINTN kBufferSize[FACTORY_STATE_MEMBER_COUNT] = {
    1, 4, 0, 0, 0, 264, 264, 11, 11, 81, 81, 8, 8, 14, 14, 30, 30, 9, 9, 9, 0, 1, 7, 0, 0, 1,
};

// Set up once; every input starts from the snapshot taken after the set-up.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::SettingStoreComponent* settings = nullptr;
  FLAG_GROUP_TABLE groups{};
  FACTORY_ACCESS_PROTOCOL access{nullptr, nullptr, nullptr};

  FuzzPlatform() {
    sim::Smm::Install(*platform);
    settings = &sim::SettingStoreComponent::Install(*platform);
    for (UINTN g = 0; g < FLAG_GROUP_COUNT; ++g) {
      for (UINTN e = 0; e < FLAG_GROUP_ENTRIES; ++e) {
        groups.Groups[g][e] = static_cast<UINT32>((g + e) % 17);
      }
    }
    // What the start-up leaves behind.
    mSettingStore = settings->Protocols().BootInterface();
    mFlagGroupTable = &groups;
    mSupportedMask = 0x8000FFCF;
    Seal();
  }
};

FuzzPlatform& Platform() {
  static FuzzPlatform platform;
  return platform;
}

BOOLEAN EFIAPI Granted() { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  FuzzPlatform& fuzz = Platform();
  const auto restore = fuzz.RestoreAtEnd();
  const UINTN member = data[0] % FACTORY_STATE_MEMBER_COUNT;
  mPreBootPhase = data[1] & 1;
  mMirrorSwitch = (data[1] & 2) != 0 ? TRUE : FALSE;
  fuzz.access.IsAccessGranted = Granted;
  mFactoryAccess = (data[1] & 4) != 0 ? &fuzz.access : nullptr;
  const StoredSetting& setting = kSettings[data[2] % (sizeof(kSettings) / sizeof(kSettings[0]))];
  std::size_t offset = 4;
  const std::size_t storedLength = std::min<std::size_t>(data[3], size - offset);
  fuzz.settings->Store().Set(*setting.ns, setting.id, {data + offset, storedLength});
  offset += storedLength;
  const std::uint8_t* argument = data + offset;
  const std::size_t argumentSize = size - offset;

  auto* const* slots = reinterpret_cast<void* const*>(&mFactoryStateProtocol);
  void* function = slots[member];
  if (kBufferSize[member] != 0) {
    // Exactly the member's size: nothing past it is the caller's.
    std::vector<std::uint8_t> buffer(kBufferSize[member]);
    std::memcpy(buffer.data(), argument, std::min(buffer.size(), argumentSize));
    std::vector<std::uint64_t> values = {reinterpret_cast<UINT64>(buffer.data())};
    if (member == 0 || member == 1) {
      // IsGroupActive's index, or GetFlags' ids: values after the buffer, a 0 at the end.
      for (std::size_t i = buffer.size(); i + 4 <= argumentSize && values.size() < 34; i += 4) {
        UINT32 value = 0;
        std::memcpy(&value, argument + i, 4);
        values.push_back(value);
      }
      values.push_back(0);
    }
    sim::CallEfiFunction(function, values);
  } else {
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i + 4 <= argumentSize && values.size() < 33; i += 4) {
      UINT32 value = 0;
      std::memcpy(&value, argument + i, 4);
      values.push_back(value);
    }
    values.push_back(0);
    sim::CallEfiFunction(function, values);
  }
  return 0;
}
