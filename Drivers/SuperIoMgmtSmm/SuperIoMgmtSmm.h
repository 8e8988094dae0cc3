// Super-I/O management controller service: the firmware's MCTP endpoint towards the management
// controller in the super-I/O chip. The chip raises a serial-IRQ SMI when the controller has a message;
// the handler receives it through the management transport, answers MCTP control and PLDM discovery
// requests, and passes the rest on as ControllerMessageEvent. MgmtControllerProtocol lets SMM code send
// requests to the controller and read the last message.
#pragma once
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/SmmDriverLib.h>
#include <Platform/ManagementTransport.h>
#include <Protocol/MgmtController.h>
#include <Protocol/SmmIchnDispatch.h>

// Chip configuration access.
inline constexpr UINT16 SIO_INDEX_PORT = 0x2E;
inline constexpr UINT16 SIO_DATA_PORT = 0x2F;
inline constexpr UINT8 SIO_ENTER_KEY = 0x55;
inline constexpr UINT8 SIO_EXIT_KEY = 0xAA;
inline constexpr UINT8 SIO_LDN_SELECT = 0x07;
inline constexpr UINT8 SIO_MGMT_LDN = 0x0C;
inline constexpr UINT8 SIO_MESSAGE_BASE_REGISTER = 0x66;
inline constexpr UINT8 SIO_EVENT_BASE_REGISTER = 0x72;
inline constexpr UINT8 SIO_ROUTING_REGISTER = 0x42;

// Register block offsets.
inline constexpr UINT16 MESSAGE_STATUS = 8;  // bit 3: a message waits
inline constexpr UINT16 MESSAGE_CONTROL = 10;
inline constexpr UINT16 EVENT_ACK = 16;
inline constexpr UINT16 EVENT_START_STATUS = 17;
inline constexpr UINT16 EVENT_SMI_ENABLE = 21;
inline constexpr UINT16 EVENT_SMI_STATUS = 22;
inline constexpr UINT8 MESSAGE_WAITING = 0x08;

// Frame layout (MGMT_FRAME_SIZE bytes); the transport carries byte MGMT_FRAME_PACKET onward.
inline constexpr UINTN MGMT_FRAME_PACKET = 3;
inline constexpr UINTN MGMT_PACKET_ROOM = MGMT_FRAME_SIZE - MGMT_FRAME_PACKET;  // 68
inline constexpr UINT8 MGMT_SMBUS_COMMAND = 0x0F;
inline constexpr UINT8 MGMT_MAX_BIOS_PAYLOAD = MGMT_FRAME_SIZE - 11;  // 60
// Shortest frames the handlers read: through the control command, through the PLDM command.
inline constexpr UINT8 MGMT_MIN_CONTROL_FRAME = 10;
inline constexpr UINT8 MGMT_MIN_PLDM_FRAME = 11;
inline constexpr UINT8 MGMT_MIN_SEND_FRAME = 6;  // SendFrame writes bytes 0 to 5

inline constexpr UINT8 MCTP_TYPE_CONTROL = 0;
inline constexpr UINT8 MCTP_TYPE_PLDM = 1;
inline constexpr UINT8 MCTP_COMPLETION_UNSUPPORTED = 5;
inline constexpr UINT8 PLDM_INVALID_TYPE_IN_REQUEST = 0x83;

// Driver state, one copy in SMRAM.
extern UINT16 mMessageBlockBase;
extern UINT16 mEventBlockBase;
extern UINT8 mRxBuffer[MGMT_FRAME_SIZE];
extern UINT8 mRxLength;
extern UINT8 mTxBuffer[MGMT_FRAME_SIZE];
extern MANAGEMENT_TRANSPORT_PROTOCOL* mTransport;
extern MGMT_CONTROLLER_PROTOCOL* mOwnInterface;
extern SMM_NOTIFY_SERVICES* mNotify;
extern MGMT_CONTROLLER_PROTOCOL mMgmtControllerProtocol;
// Tag and instance id of the next BIOS control request.
extern UINT8 mRequestTag;
extern UINT8 mRequestInstance;

// Chip access.
UINT8 SioConfigRead(UINT8 Register);
void SioConfigWrite(UINT8 Register, UINT8 Value);
void SioSelectLogicalDevice(UINT8 Ldn);
UINT16 SioReadBase(UINT8 FirstRegister);

// The SMRAM run's set-up, after SmmDriverLibInitialize.
EFI_STATUS SuperIoMgmtSmmSetup();
EFI_STATUS EFIAPI MgmtSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_ICHN_DISPATCH_CONTEXT* DispatchContext);

// Transport items (0 when the read fails) and transfers.
UINT8 ReadTransportItem(UINT16 Item);
EFI_STATUS TransportTransfer(UINT8 Operation, UINT8* Buffer, UINTN* Length);

// Message handling: Rx is the received frame, Reply a zeroed frame buffer.
EFI_STATUS HandleControlMessage(const UINT8* Rx, UINT8* Reply);
EFI_STATUS HandlePldmMessage(const UINT8* Rx, UINT8* Reply);

// The protocol's members.
EFI_STATUS EFIAPI SendTypeSupportQuery(MGMT_CONTROLLER_PROTOCOL* This);
BOOLEAN EFIAPI IsReady(MGMT_CONTROLLER_PROTOCOL* This);
EFI_STATUS EFIAPI SendBiosControlRequest(MGMT_CONTROLLER_PROTOCOL* This, UINT8* Payload, UINT8 Command,
                                         UINT8 PayloadLength);
EFI_STATUS EFIAPI GetLastPldmMessage(MGMT_CONTROLLER_PROTOCOL* This, UINT8* Buffer, UINT8 BufferSize,
                                     UINT8* FrameLength);
EFI_STATUS EFIAPI SendFrame(MGMT_CONTROLLER_PROTOCOL* This, UINT8* Frame, UINT8 FrameLength);
EFI_STATUS EFIAPI GetLastMessage(MGMT_CONTROLLER_PROTOCOL* This, UINT8* Buffer, UINT8 BufferSize, UINT8* FrameLength);
EFI_STATUS EFIAPI ReservedMember6(MGMT_CONTROLLER_PROTOCOL* This);
