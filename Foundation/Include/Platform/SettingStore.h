// The platform's store of numbered settings (boot-time and SMM instances share this interface).
#pragma once
#include <Uefi/UefiBaseType.h>

// Callers in SMM locate this interface under gSmmSettingStoreProtocolGuid, and boot-time callers
// under gSettingStoreProtocolGuid.
struct SETTING_STORE_PROTOCOL {
  // Size passes by pointer here but by value in SetSetting, so only the getter can hand a size
  // back.
  EFI_STATUS(EFIAPI* GetSetting)(SETTING_STORE_PROTOCOL* This, UINT32 SettingId, const EFI_GUID* NamespaceGuid,
                                 UINTN* Size, void* Buffer);
  EFI_STATUS(EFIAPI* SetSetting)(SETTING_STORE_PROTOCOL* This, UINT32 SettingId, const EFI_GUID* NamespaceGuid,
                                 UINTN Size, const void* Buffer);
};

inline constexpr EFI_GUID gSettingStoreProtocolGuid = {0x71DB7B7E, 0x4165, 0x48FA, {0xAC, 0x9D, 0xF9, 0xAF, 0x4C, 0xEF, 0xC5, 0x34}};
inline constexpr EFI_GUID gSmmSettingStoreProtocolGuid = {0xB7A777D1, 0x6EB6, 0x469E, {0xAD, 0x1F, 0x11, 0x65, 0xEB, 0x92, 0xB3, 0xFF}};
// Namespace of the settings that FACTORY_SETTING_* mark platform, and of boot-list mode setting
// 1163; those marked factory use the next GUID.
inline constexpr EFI_GUID gPlatformSettingsGuid = {0x417ACEE0, 0x6FA9, 0x4A82, {0x99, 0xD7, 0xF9, 0xB1, 0xDD, 0x27, 0x1E, 0x48}};
inline constexpr EFI_GUID gFactorySettingsGuid = {0x9746C6F7, 0x68D6, 0x49E7, {0xB1, 0x01, 0xD0, 0x28, 0x4F, 0x2D, 0xC8, 0xB5}};
