// Debug-mask protocol: a per-image mask that selects which debug messages are reported.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_DEBUG_MASK_PROTOCOL {
  INT64 Revision;
  EFI_STATUS(EFIAPI* GetDebugMask)(EFI_DEBUG_MASK_PROTOCOL* This, UINT64* CurrentDebugMask);
  EFI_STATUS(EFIAPI* SetDebugMask)(EFI_DEBUG_MASK_PROTOCOL* This, UINT64 NewDebugMask);
};
static_assert(__builtin_offsetof(EFI_DEBUG_MASK_PROTOCOL, GetDebugMask) == 8);

inline constexpr EFI_GUID gEfiDebugMaskProtocolGuid = {0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
