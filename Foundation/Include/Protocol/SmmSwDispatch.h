// Framework SMM software-SMI dispatch protocol: a handler per value written to the SMI command port.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_SMM_SW_DISPATCH_PROTOCOL;

// The value written to the SMI command port that should run the handler registered with this
// context.
struct EFI_SMM_SW_DISPATCH_CONTEXT {
  UINTN SwSmiInputValue;
};

using EFI_SMM_SW_DISPATCH = void(EFIAPI*)(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext);

// Register fills *DispatchHandle, which is also the value UnRegister takes. The handler type
// returns void, so a handler passes back no status.
struct EFI_SMM_SW_DISPATCH_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)
  (EFI_SMM_SW_DISPATCH_PROTOCOL* This, EFI_SMM_SW_DISPATCH DispatchFunction,
   EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* UnRegister)(EFI_SMM_SW_DISPATCH_PROTOCOL* This, EFI_HANDLE DispatchHandle);
  UINTN MaximumSwiValue;
};
// Two function pointers of 8 bytes each come first, so MaximumSwiValue starts at 16.
static_assert(__builtin_offsetof(EFI_SMM_SW_DISPATCH_PROTOCOL, MaximumSwiValue) == 16);

inline constexpr EFI_GUID gEfiSmmSwDispatchProtocolGuid = {
    0xE541B773, 0xDD11, 0x420C, {0xB0, 0x26, 0xDF, 0x99, 0x36, 0x53, 0xF8, 0xBF}};
