// EC hook registry: an SMM service of the platform through which other SMM code has byte reads and writes
// of the embedded controller's ACPI address space done by whoever registered the hook.
#pragma once
#include <Uefi/UefiBaseType.h>

// A hook request: byte 0 the command (EC_HOOK_READ or EC_HOOK_WRITE), byte 1 the EC address, byte 2 the
// value to write. The handler leaves its result in byte 0.
inline constexpr UINTN EC_HOOK_REQUEST_SIZE = 3;
inline constexpr UINT8 EC_HOOK_READ = 0x80;
inline constexpr UINT8 EC_HOOK_WRITE = 0x81;
// The number the EC service registers its hook under.
inline constexpr UINTN EC_HOOK_ACPI_EC = 8;

using EC_HOOK_HANDLER = void(EFIAPI*)(UINT8* Request);

struct EC_HOOK_REGISTRY {
  EFI_STATUS(EFIAPI* RegisterHook)(UINTN Number, EC_HOOK_HANDLER Handler);  // no interface argument
};

inline constexpr EFI_GUID gEcHookRegistryGuid = {
    0xEE7144BE, 0x6454, 0x4743, {0x9D, 0x23, 0x5D, 0xD8, 0xDF, 0xEA, 0x5B, 0x5B}};
