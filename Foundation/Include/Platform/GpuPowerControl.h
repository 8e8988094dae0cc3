// GPU power control: where the discrete GPU's power switch is. The interface points to the record.
#pragma once
#include <Uefi/UefiBaseType.h>

struct GPU_POWER_CONTROL_RECORD {
  UINT16 Revision;
  UINT16 PowerPort;  // 32-bit I/O register; 0xFFFF: the board has none
  UINT32 PowerMask;  // bits that are all set while the GPU has power
};
static_assert(__builtin_offsetof(GPU_POWER_CONTROL_RECORD, PowerPort) == 2);
static_assert(__builtin_offsetof(GPU_POWER_CONTROL_RECORD, PowerMask) == 4);

inline constexpr UINT16 GPU_POWER_NO_PORT = 0xFFFF;

inline constexpr EFI_GUID gGpuPowerControlProtocolGuid = {
    0x32D514C5, 0xF49B, 0x4014, {0x95, 0x75, 0xDE, 0xE1, 0x01, 0x19, 0x45, 0xC3}};
