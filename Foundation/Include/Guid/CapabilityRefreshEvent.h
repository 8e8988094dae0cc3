// Platform event raised through the SMM notification services when unit 1's allowed modes may have
// changed.
#pragma once
#include <Uefi/UefiBaseType.h>

inline constexpr EFI_GUID gCapabilityRefreshEventGuid = {0x28D4C00B, 0x34B5, 0x4927, {0x94, 0x12, 0x46, 0xD6, 0x71, 0xD7, 0x00, 0xD8}};
