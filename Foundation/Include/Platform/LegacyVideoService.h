// Legacy video service (SMM): runs functions of the video BIOS on a register record and leaves the
// resulting registers in it. The first member serves the platform's system-BIOS functions, the second the
// video BIOS's own.
#pragma once
#include <Uefi/UefiBaseType.h>

struct VIDEO_REGISTERS {
  UINT32 EAX;
  UINT32 EBX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 ESI;
  UINT32 EDI;
  UINT32 EFLAGS;
  UINT32 Reserved;
};
static_assert(__builtin_offsetof(VIDEO_REGISTERS, EDI) == 20);

struct LEGACY_VIDEO_SERVICE_PROTOCOL {
  void(EFIAPI* SystemFunction)(VIDEO_REGISTERS* Registers);  // first function
  void(EFIAPI* VideoFunction)(VIDEO_REGISTERS* Registers);   // second function
};

inline constexpr EFI_GUID gLegacyVideoServiceProtocolGuid = {
    0x04F7F9B7, 0x1248, 0x497C, {0xB0, 0xEB, 0x8F, 0x74, 0x8A, 0xBF, 0xCA, 0xF0}};
