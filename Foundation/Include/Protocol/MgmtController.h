// Management controller protocol: SMM code's way to the super-I/O management controller — requests to
// it, and the last message it sent.
#pragma once
#include <Uefi/UefiBaseType.h>

struct MGMT_CONTROLLER_PROTOCOL;

// Frames are the 71-byte layout: 0x0F, frame length, the firmware's SMBus source byte, then the MCTP
// packet (header version, destination and source endpoint ids, flags, message type, message).
inline constexpr UINT8 MGMT_FRAME_SIZE = 71;

struct MGMT_CONTROLLER_PROTOCOL {
  EFI_STATUS(EFIAPI* SendTypeSupportQuery)(MGMT_CONTROLLER_PROTOCOL* This);  // slot 0
  BOOLEAN(EFIAPI* IsReady)(MGMT_CONTROLLER_PROTOCOL* This);                  // slot 1
  EFI_STATUS(EFIAPI* SendBiosControlRequest)
  (MGMT_CONTROLLER_PROTOCOL* This, UINT8* Payload, UINT8 Command,
   UINT8 PayloadLength);  // slot 2
  EFI_STATUS(EFIAPI* GetLastPldmMessage)
  (MGMT_CONTROLLER_PROTOCOL* This, UINT8* Buffer, UINT8 BufferSize,
   UINT8* FrameLength);                                                                            // slot 3
  EFI_STATUS(EFIAPI* SendFrame)(MGMT_CONTROLLER_PROTOCOL* This, UINT8* Frame, UINT8 FrameLength);  // slot 4
  EFI_STATUS(EFIAPI* GetLastMessage)
  (MGMT_CONTROLLER_PROTOCOL* This, UINT8* Buffer, UINT8 BufferSize,
   UINT8* FrameLength);                                                 // slot 5
  EFI_STATUS(EFIAPI* ReservedMember6)(MGMT_CONTROLLER_PROTOCOL* This);  // slot 6
};
static_assert(sizeof(MGMT_CONTROLLER_PROTOCOL) == 7 * 8);

inline constexpr EFI_GUID gMgmtControllerProtocolGuid = {
    0xAFBD77BE, 0x01E5, 0x4C7E, {0xA8, 0x98, 0x34, 0x01, 0x4D, 0x06, 0x70, 0x44}};

// Signalled through the SMM notification services when a message is passed on (PLDM type 3, MCTP
// control responses), with 8 bytes of data: UINT32 5, UINT32 0.
inline constexpr EFI_GUID gControllerMessageEventGuid = {
    0x2ABB12E9, 0xB524, 0x480C, {0xBA, 0xC7, 0x16, 0x9E, 0x36, 0x94, 0xCE, 0x37}};
