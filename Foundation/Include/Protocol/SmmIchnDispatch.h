// Framework ICHn SMI dispatch protocol: attaches SMM handlers to the chipset's SMI sources.
#pragma once
#include <Uefi/UefiBaseType.h>

// SMI sources, by their Framework numbers (the ones this platform knows).
enum EFI_SMM_ICHN_SMI_TYPE : UINT32 {
  IchnMch = 0,
  IchnPme = 1,
  IchnRtcAlarm = 2,
  IchnRingIndicate = 3,
  IchnAc97Wake = 4,
  IchnSerialIrq = 5,
};

struct EFI_SMM_ICHN_DISPATCH_CONTEXT {
  EFI_SMM_ICHN_SMI_TYPE Type;
};
static_assert(sizeof(EFI_SMM_ICHN_DISPATCH_CONTEXT) == 4);

// Runs in SMM for every SMI of the registered source. The dispatcher records the status a handler
// returns; a handler that has none to give returns EFI_SUCCESS.
using EFI_SMM_ICHN_DISPATCH = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle,
                                                  EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext);

struct EFI_SMM_ICHN_DISPATCH_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)
  (EFI_SMM_ICHN_DISPATCH_PROTOCOL* This, EFI_SMM_ICHN_DISPATCH DispatchFunction,
   EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* UnRegister)(EFI_SMM_ICHN_DISPATCH_PROTOCOL* This, EFI_HANDLE DispatchHandle);
};
static_assert(__builtin_offsetof(EFI_SMM_ICHN_DISPATCH_PROTOCOL, UnRegister) == 8);

inline constexpr EFI_GUID gEfiSmmIchnDispatchProtocolGuid = {
    0xC50B323E, 0x9075, 0x4F2A, {0xAC, 0x8E, 0xD2, 0x59, 0x6A, 0x10, 0x85, 0xCC}};
