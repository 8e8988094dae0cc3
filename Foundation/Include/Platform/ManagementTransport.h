// Management transport: the platform's path to the super-I/O chip's management controller. Items are
// numbered values of the platform (the endpoint ids and the firmware's SMBus address); transfers move
// MCTP packets (from the header version byte on) to and from the controller.
#pragma once
#include <Uefi/UefiBaseType.h>

// Every call takes this 8-byte request by value.
struct MANAGEMENT_TRANSPORT_REQUEST {
  UINT8 Kind;
  UINT8 SubCode;
  UINT16 Number;
  UINT8 Reserved[4];  // zero
};
static_assert(sizeof(MANAGEMENT_TRANSPORT_REQUEST) == 8);

inline constexpr UINT8 MGMT_TRANSPORT_KIND_ITEM = 1;  // SubCode 1, Number: the item
inline constexpr UINT8 MGMT_TRANSPORT_ITEM_READ = 1;
inline constexpr UINT8 MGMT_TRANSPORT_KIND_TRANSFER = 6;  // SubCode: the operation, Number 0
inline constexpr UINT8 MGMT_TRANSPORT_RECEIVE = 0x05;     // the waiting message into the buffer
inline constexpr UINT8 MGMT_TRANSPORT_SEND = 0x82;        // the buffer's bytes to the controller

inline constexpr UINT16 MGMT_ITEM_OWN_EID = 1438;
inline constexpr UINT16 MGMT_ITEM_OWN_SMBUS_ADDRESS = 1439;  // as the SMBus source byte: address << 1 | 1
inline constexpr UINT16 MGMT_ITEM_CONTROLLER_EID = 1442;

struct MANAGEMENT_TRANSPORT_PROTOCOL;

struct MANAGEMENT_TRANSPORT_PROTOCOL {
  // Slot 0: one byte of a platform item.
  EFI_STATUS(EFIAPI* ReadItem)(MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST Request, UINT8* Value);
  void* Reserved1;  // slot 1
  // Slot 2: *Length is the bytes to send or the room to receive; on return, the bytes received (or, when
  // the message does not fit, the room it needs).
  EFI_STATUS(EFIAPI* Transfer)
  (MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST Request, UINT8* Buffer, UINTN* Length);
};
static_assert(__builtin_offsetof(MANAGEMENT_TRANSPORT_PROTOCOL, Transfer) == 2 * 8);

inline constexpr EFI_GUID gManagementTransportProtocolGuid = {
    0x59DAEBC7, 0x6B3E, 0x4F48, {0xB8, 0x27, 0x1B, 0x19, 0xE0, 0x7D, 0xC9, 0x05}};
