// Embedded-controller service: twelve functions over the EC mailbox transactions and a pointer to the
// driver's 32-byte command buffer. Installed at boot time by the boot-time copy of the EC service and in
// the SMM protocol database by its SMRAM copy (where the switchable-graphics SMM driver finds it).
#pragma once
#include <Uefi/UefiBaseType.h>

struct EC_SERVICE_PROTOCOL;

inline constexpr UINTN EC_COMMAND_BUFFER_SIZE = 32;
inline constexpr UINTN EC_MAILBOX_OFFSETS = 32;  // offsets members 0 and 1 accept

struct EC_SERVICE_PROTOCOL {
  void(EFIAPI* ReadMailboxByte)(EC_SERVICE_PROTOCOL* This, UINT8 Offset, UINT8* Value);        // 0
  void(EFIAPI* WriteMailboxByte)(EC_SERVICE_PROTOCOL* This, UINT8 Offset, UINT8 Value);        // 1
  EFI_STATUS(EFIAPI* RunCommand)(EC_SERVICE_PROTOCOL* This, UINT8 Command, UINT8 DataLength);  // 2
  // Count further arguments follow, each carrying one byte.
  EFI_STATUS(EFIAPI* RunCommandWithBytes)(EC_SERVICE_PROTOCOL* This, UINT8 Command, UINT8 Count, ...);  // 3
  EFI_STATUS(EFIAPI* RunCommandWithData)
  (EC_SERVICE_PROTOCOL* This, UINT8 Command, UINT8* Data, UINT8 DataLength, UINT8* Out, UINT8 OutLength);      // 4
  EFI_STATUS(EFIAPI* ReadMailboxBlock)(EC_SERVICE_PROTOCOL* This, UINT8 Offset, UINT8* Buffer, UINT8 Length);  // 5
  EFI_STATUS(EFIAPI* WriteMailboxBlock)(EC_SERVICE_PROTOCOL* This, UINT8 Offset, UINT8* Data, UINT8 Length);   // 6
  EFI_STATUS(EFIAPI* SendCommandBlock)(EC_SERVICE_PROTOCOL* This, UINT8* Request, UINT8 DataLength);           // 7
  EFI_STATUS(EFIAPI* StreamWrite)(EC_SERVICE_PROTOCOL* This, UINT8 Length, UINT8* Data);                       // 8
  EFI_STATUS(EFIAPI* StreamRead)(EC_SERVICE_PROTOCOL* This, UINT8 MaxLength, UINT8* Out);                      // 9
  // The pass-through members take no interface argument.
  EFI_STATUS(EFIAPI* PassThroughRead)(UINT8* Header, UINT8* Out, UINT8* Count, UINT8* EcStatus);    // 10
  EFI_STATUS(EFIAPI* PassThroughWrite)(UINT8* Header, UINT8* Data, UINT8* Count, UINT8* EcStatus);  // 11
  UINT8* CommandBuffer;                                                                             // 12
};
static_assert(sizeof(EC_SERVICE_PROTOCOL) == 104);
static_assert(__builtin_offsetof(EC_SERVICE_PROTOCOL, PassThroughRead) == 10 * 8);
static_assert(__builtin_offsetof(EC_SERVICE_PROTOCOL, CommandBuffer) == 12 * 8);

inline constexpr EFI_GUID gEcServiceProtocolGuid = {
    0x7310E28E, 0x96EA, 0x4360, {0x94, 0x6E, 0x5A, 0xDC, 0x6B, 0xE8, 0xF5, 0x31}};
// Boot-time proxy of the SMM interface, published while the factory allows it.
inline constexpr EFI_GUID gEcServiceProxyProtocolGuid = {
    0xA48E3FDC, 0xF716, 0x4F88, {0xA2, 0x36, 0xCE, 0xF8, 0x40, 0x33, 0x58, 0xAA}};
