// Which processor raised the SMI being served: the SMI value source reads the command value (and fills a
// 16-byte buffer with what it saw), the CPU finder names the processor whose save state goes with it.
#pragma once
#include <Uefi/UefiBaseType.h>

inline constexpr UINTN SMI_VALUE_BUFFER_SIZE = 16;

struct SMI_VALUE_SOURCE_PROTOCOL {
  UINT16(EFIAPI* ReadSmiValue)(void* Buffer);  // Buffer: SMI_VALUE_BUFFER_SIZE bytes
};

struct SMI_CPU_FINDER_PROTOCOL {
  EFI_STATUS(EFIAPI* FindSmiCpu)(UINT16 Value, void* Buffer);
  UINTN CpuIndex;  // the processor the last FindSmiCpu named
};
static_assert(__builtin_offsetof(SMI_CPU_FINDER_PROTOCOL, CpuIndex) == 8);

inline constexpr EFI_GUID gSmiValueSourceProtocolGuid = {
    0x4896BF7B, 0xC3A2, 0x4040, {0xA6, 0x92, 0x6A, 0x72, 0xF3, 0x6C, 0x29, 0x4B}};
inline constexpr EFI_GUID gSmiCpuFinderProtocolGuid = {
    0x226824A3, 0x1989, 0x4D6C, {0xBD, 0x17, 0xC8, 0x63, 0x84, 0x5F, 0x7E, 0x99}};
