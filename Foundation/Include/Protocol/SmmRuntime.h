// SMM runtime protocol: the SMM protocol database as SMM drivers reach it.
#pragma once
#include <Uefi/UefiTables.h>

using SMM_PROTOCOL_NOTIFY_FUNCTION = void(EFIAPI*)(EFI_EVENT Event, void* Context);

// None of these members takes an interface pointer, unlike the SMM base protocol, so each call
// passes only its own arguments.
struct EFI_SMM_RUNTIME_PROTOCOL {
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, void* Registration, void** Interface);   // slot 0
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void* Interface);       // slot 1
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                 void* Interface);                                      // slot 2
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);     // slot 3
  EFI_STATUS(EFIAPI* SignalProtocolEvent)(EFI_EVENT Event);                                             // slot 4
  // The event returned in *Event is the value CloseProtocolNotify takes to end the registration;
  // Context is passed unchanged to Function.
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(SMM_PROTOCOL_NOTIFY_FUNCTION Function, void* Context,
                                             const EFI_GUID* Protocol, EFI_EVENT* Event);               // slot 5
  EFI_STATUS(EFIAPI* CloseProtocolNotify)(EFI_EVENT Event);                                             // slot 6
};
// Seven 8-byte slots, numbered from 0 in the member comments, so slot n sits at n * 8.
static_assert(__builtin_offsetof(EFI_SMM_RUNTIME_PROTOCOL, SignalProtocolEvent) == 4 * 8);
static_assert(__builtin_offsetof(EFI_SMM_RUNTIME_PROTOCOL, RegisterProtocolNotify) == 5 * 8);
static_assert(__builtin_offsetof(EFI_SMM_RUNTIME_PROTOCOL, CloseProtocolNotify) == 6 * 8);

inline constexpr EFI_GUID gEfiSmmRuntimeProtocolGuid = {0xA56897A1, 0xA77F, 0x4600, {0x84, 0xDB, 0x22, 0xB0, 0xA8, 0x01, 0xFA, 0x9A}};
