// Graphics platform hooks (SMM): the platform's table of graphics callbacks. Slot 46 is told the device
// id and vendor of a display controller the switchable-graphics driver does not drive itself.
#pragma once
#include <Uefi/UefiBaseType.h>

inline constexpr UINTN GFX_PLATFORM_HOOK_COUNT = 48;
inline constexpr UINTN GFX_HOOK_FOREIGN_GPU = 46;

using GFX_PLATFORM_HOOK = EFI_STATUS(EFIAPI*)(UINTN Argument1, UINTN Argument2);

struct GFX_PLATFORM_HOOKS_PROTOCOL {
  GFX_PLATFORM_HOOK Hooks[GFX_PLATFORM_HOOK_COUNT];
};
static_assert(__builtin_offsetof(GFX_PLATFORM_HOOKS_PROTOCOL, Hooks[GFX_HOOK_FOREIGN_GPU]) == 368);

inline constexpr EFI_GUID gGfxPlatformHooksProtocolGuid = {
    0xB761DA21, 0x76EC, 0x4AB0, {0x99, 0xE8, 0x4D, 0xC2, 0x51, 0xB7, 0x2C, 0xB5}};
