// Management controller messages: the MCTP control and PLDM discovery replies, the passed-on event,
// and the members of MgmtControllerProtocol.
#include "SuperIoMgmtSmm.h"

// The tag wraps in 3 bits and the instance id in 5 bits, both starting at 1.
UINT8 mRequestTag = 1;
UINT8 mRequestInstance = 1;

// The order of these members is their order in the protocol table.
MGMT_CONTROLLER_PROTOCOL mMgmtControllerProtocol = {
    SendTypeSupportQuery, IsReady,         SendBiosControlRequest, GetLastPldmMessage, SendFrame,
    GetLastMessage,       ReservedMember6,
};

namespace {

// Bytes[0..Count) go to the reply from a start byte, with OWN_EID_MARK replaced. Length is what
// the reply sends, independent of Count.
struct REPLY_ROW {
  UINT8 Length;     // frame length
  UINT8 Count;      // bytes from the first reply byte on
  UINT8 Bytes[10];  // 0xEE: the endpoint's own id
};
inline constexpr UINT8 OWN_EID_MARK = 0xEE;

// MCTP control replies, from byte 9.
constexpr REPLY_ROW kSetEndpointIdReply = {14, 5, {1, 0, 0, OWN_EID_MARK, 0}};
constexpr REPLY_ROW kGetEndpointIdReply = {14, 5, {2, 0, OWN_EID_MARK, 0, 0}};
constexpr REPLY_ROW kVersionSupportReply = {16, 7, {4, 0, 1, 0xF1, 0xF0, 0xFF, 0x00}};
constexpr REPLY_ROW kMessageTypeSupportReply = {13, 4, {5, 0, 1, 1}};
// PLDM type 0 replies, from byte 10.
constexpr REPLY_ROW kPldmVersionReply = {17, 7, {3, 0, 1, 0xF1, 0xF0, 0xF0, 0}};
constexpr REPLY_ROW kPldmTypesReply = {20, 10, {4, 0, 9, 0, 0, 0, 0, 0, 0, 0}};
constexpr REPLY_ROW kPldmCommandsReply = {20, 10, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// The own endpoint id is read once per reply. Example: kSetEndpointIdReply at byte 9 writes
// Reply[9..13], puts the own id in Reply[12], and returns 14.
UINT8 FillReply(UINT8* Reply, UINTN First, const REPLY_ROW& Row) {
  const UINT8 OwnEid = ReadTransportItem(MGMT_ITEM_OWN_EID);
  for (UINTN Index = 0; Index < Row.Count; ++Index) {
    Reply[First + Index] = Row.Bytes[Index] == OWN_EID_MARK ? OwnEid : Row.Bytes[Index];
  }
  return Row.Length;
}

// Returns the length up to the completion byte: 11 for a control reply at byte 9, 12 for a PLDM
// reply at byte 10.
UINT8 RefuseReply(UINT8* Reply, UINTN First, UINT8 Command, UINT8 Completion) {
  Reply[First] = Command;
  Reply[First + 1] = Completion;
  return static_cast<UINT8>(First + 2);
}

// Byte 6 and 8 of a reply from the request's; the request, datagram and tag-owner bits cleared.
void FinishReply(const UINT8* Rx, UINT8* Reply, UINT8 MessageType) {
  Reply[6] = static_cast<UINT8>(0xC0 | (Rx[6] & 0x37));
  Reply[7] = MessageType;
  Reply[8] = Rx[8] & 0x1F;
}

// Replies go out through this driver's own SendFrame, which rewrites bytes 0 to 5 and checks the
// length. Any failure, including a missing interface, becomes EFI_DEVICE_ERROR.
EFI_STATUS SendReply(UINT8* Reply, UINT8 Length) {
  if (mOwnInterface == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_ERROR(mOwnInterface->SendFrame(mOwnInterface, Reply, Length)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Nothing happens if the notification services or their event services are absent.
void SignalControllerMessage() {
  UINT32 Data[2] = {5, 0};
  if (mNotify != nullptr && mNotify->EventServices != nullptr) {
    mNotify->EventServices->SignalPlatformEvent(&gControllerMessageEventGuid, Data);
  }
}

// The caller's buffer is zeroed first, and *FrameLength is set even when the buffer is too small,
// so the caller learns the size it needs.
EFI_STATUS GetMessage(UINT8* Buffer, UINT8 BufferSize, UINT8* FrameLength) {
  if (Buffer == nullptr || FrameLength == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SetMem(Buffer, BufferSize, 0);
  *FrameLength = mRxLength;
  if (mRxLength > BufferSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Buffer, mRxBuffer, mRxLength);
  return EFI_SUCCESS;
}

}  // namespace

// Returns 0 both when the transport is missing and when the read fails, so callers cannot tell a
// failure from a value of 0.
UINT8 ReadTransportItem(UINT16 Item) {
  UINT8 Value = 0;
  if (mTransport == nullptr) {
    return 0;
  }
  const MANAGEMENT_TRANSPORT_REQUEST Request = {MGMT_TRANSPORT_KIND_ITEM, MGMT_TRANSPORT_ITEM_READ, Item, {0, 0, 0, 0}};
  if (EFI_ERROR(mTransport->ReadItem(mTransport, Request, &Value))) {
    return 0;
  }
  return Value;
}

// mTransport must be non-null; it is not checked here.
EFI_STATUS TransportTransfer(UINT8 Operation, UINT8* Buffer, UINTN* Length) {
  const MANAGEMENT_TRANSPORT_REQUEST Request = {MGMT_TRANSPORT_KIND_TRANSFER, Operation, 0, {0, 0, 0, 0}};
  return mTransport->Transfer(mTransport, Request, Buffer, Length);
}

// A frame for another endpoint, or with a different first byte, is ignored with EFI_SUCCESS. A
// frame without the request bit (bit 7 of byte 8) is passed on as an event. A request is answered,
// and the send status is returned.
EFI_STATUS HandleControlMessage(const UINT8* Rx, UINT8* Reply) {
  if (Rx[4] != ReadTransportItem(MGMT_ITEM_OWN_EID) || Rx[0] != MGMT_SMBUS_COMMAND) {
    return EFI_SUCCESS;  // for another endpoint
  }
  if ((Rx[8] & 0x80) == 0) {
    SignalControllerMessage();
    return EFI_SUCCESS;
  }
  const UINT8 Command = Rx[9];
  UINT8 Length = 0;
  switch (Command) {
    case 1:
      Length = FillReply(Reply, 9, kSetEndpointIdReply);
      break;
    case 2:
      Length = FillReply(Reply, 9, kGetEndpointIdReply);
      break;
    case 4:
      // Accepted only for these three values of byte 12; any other value gets the unsupported
      // completion.
      Length = Rx[12] == 0x00 || Rx[12] == 0x01 || Rx[12] == 0xFF
                   ? FillReply(Reply, 9, kVersionSupportReply)
                   : RefuseReply(Reply, 9, Command, MCTP_COMPLETION_UNSUPPORTED);
      break;
    case 5:
      Length = FillReply(Reply, 9, kMessageTypeSupportReply);
      break;
    default:
      Length = RefuseReply(Reply, 9, Command, MCTP_COMPLETION_UNSUPPORTED);
      break;
  }
  // The header bytes come from the request after the body is written, so every control reply takes
  // its tag and instance from the request it answers.
  FinishReply(Rx, Reply, MCTP_TYPE_CONTROL);
  return SendReply(Reply, Length);
}

// Type 0 requests are answered, and type 0 frames without the request bit are dropped. Type 3
// frames are passed on as events whatever their request bit, and other types are refused.
EFI_STATUS HandlePldmMessage(const UINT8* Rx, UINT8* Reply) {
  if (Rx[4] != ReadTransportItem(MGMT_ITEM_OWN_EID) || (Rx[7] & 0x7F) != MCTP_TYPE_PLDM) {
    return EFI_SUCCESS;
  }
  const UINT8 PldmType = Rx[9] & 0x3F;
  const UINT8 Command = Rx[10];
  UINT8 Length = 0;
  if (PldmType == 0) {
    if ((Rx[8] & 0x80) == 0) {
      return EFI_SUCCESS;
    }
    switch (Command) {
      case 3:
        Length = FillReply(Reply, 10, kPldmVersionReply);
        break;
      case 4:
        Length = FillReply(Reply, 10, kPldmTypesReply);
        break;
      case 5:
        // A type this endpoint has no commands for is refused as the request's data names it.
        Length = Rx[12] == 0 || Rx[12] == 3 ? FillReply(Reply, 10, kPldmCommandsReply)
                                            : RefuseReply(Reply, 10, Command, PLDM_INVALID_TYPE_IN_REQUEST);
        break;
      default:
        Length = RefuseReply(Reply, 10, Command, MCTP_COMPLETION_UNSUPPORTED);
        break;
    }
  } else if (PldmType == 3) {
    SignalControllerMessage();
    return EFI_SUCCESS;
  } else {
    Length = RefuseReply(Reply, 10, Command, MCTP_COMPLETION_UNSUPPORTED);
  }
  FinishReply(Rx, Reply, MCTP_TYPE_PLDM);
  // Byte 9 of every reply sent from here is zero, whatever the PLDM type of the request.
  Reply[9] = 0;
  return SendReply(Reply, Length);
}

// Without a transport it returns EFI_SUCCESS and sends nothing. Bytes 0 to 2 are not sent, so the
// transport gets 7 bytes starting at byte 3. Control command 5 is the number HandleControlMessage
// answers with kMessageTypeSupportReply.
EFI_STATUS EFIAPI SendTypeSupportQuery(MGMT_CONTROLLER_PROTOCOL* /*This*/) {
  if (mTransport == nullptr) {
    return EFI_SUCCESS;
  }
  UINT8 Frame[10] = {MGMT_SMBUS_COMMAND,
                     0,
                     ReadTransportItem(MGMT_ITEM_OWN_SMBUS_ADDRESS),
                     0x01,
                     ReadTransportItem(MGMT_ITEM_CONTROLLER_EID),
                     ReadTransportItem(MGMT_ITEM_OWN_EID),
                     0xC8,
                     MCTP_TYPE_CONTROL,
                     0x80,
                     0x05};
  UINTN Length = sizeof(Frame) - MGMT_FRAME_PACKET;
  return TransportTransfer(MGMT_TRANSPORT_SEND, Frame + MGMT_FRAME_PACKET, &Length);
}

BOOLEAN EFIAPI IsReady(MGMT_CONTROLLER_PROTOCOL* /*This*/) { return TRUE; }

// mTxBuffer is cleared even when the call fails its checks. The frame is PayloadLength + 11 bytes,
// and the transport gets all of it from byte 3: for a 4-byte payload the frame is 15 bytes and 12
// are sent. The limit of 60 keeps the frame within MGMT_FRAME_SIZE.
EFI_STATUS EFIAPI SendBiosControlRequest(MGMT_CONTROLLER_PROTOCOL* /*This*/, UINT8* Payload, UINT8 Command,
                                         UINT8 PayloadLength) {
  SetMem(mTxBuffer, sizeof(mTxBuffer), 0);
  if (mTransport == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (PayloadLength > MGMT_MAX_BIOS_PAYLOAD) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Payload == nullptr && PayloadLength != 0) {
    return EFI_INVALID_PARAMETER;
  }
  mTxBuffer[0] = MGMT_SMBUS_COMMAND;
  mTxBuffer[1] = static_cast<UINT8>(PayloadLength + 11);
  mTxBuffer[2] = ReadTransportItem(MGMT_ITEM_OWN_SMBUS_ADDRESS);
  mTxBuffer[3] = 0x01;
  mTxBuffer[4] = ReadTransportItem(MGMT_ITEM_CONTROLLER_EID);
  mTxBuffer[5] = ReadTransportItem(MGMT_ITEM_OWN_EID);
  // Each request its own tag and instance id, so the controller never reads one as a retry.
  mTxBuffer[6] = static_cast<UINT8>(0xC8 | (mRequestTag & 0x07));
  mTxBuffer[7] = MCTP_TYPE_PLDM;
  mTxBuffer[8] = static_cast<UINT8>(0x80 | (mRequestInstance & 0x1F));
  mTxBuffer[9] = 3;
  mTxBuffer[10] = Command;
  if (PayloadLength != 0) {
    CopyMem(mTxBuffer + 11, Payload, PayloadLength);
  }
  // The counters advance before the send, so a failed send still uses up its tag and instance id.
  mRequestTag = static_cast<UINT8>((mRequestTag + 1) & 0x07);
  mRequestInstance = static_cast<UINT8>((mRequestInstance + 1) & 0x1F);
  UINTN Length = UINTN{PayloadLength} + 8;
  return TransportTransfer(MGMT_TRANSPORT_SEND, mTxBuffer + MGMT_FRAME_PACKET, &Length);
}

EFI_STATUS EFIAPI GetLastPldmMessage(MGMT_CONTROLLER_PROTOCOL* /*This*/, UINT8* Buffer, UINT8 BufferSize,
                                     UINT8* FrameLength) {
  // Looks only at the type of the last received frame. Before any receive, mRxBuffer is all zero,
  // which is the control type, so the result is EFI_NOT_FOUND.
  if ((mRxBuffer[7] & 0x7F) != MCTP_TYPE_PLDM) {
    return EFI_NOT_FOUND;
  }
  return GetMessage(Buffer, BufferSize, FrameLength);
}

// Bytes 0 to 5 of the caller's frame are rewritten in place, and byte 3 keeps its high nibble. The
// copy in mTxBuffer is kept, but the transport sends FrameLength - 3 bytes from the caller's
// buffer.
EFI_STATUS EFIAPI SendFrame(MGMT_CONTROLLER_PROTOCOL* /*This*/, UINT8* Frame, UINT8 FrameLength) {
  if (mTransport == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Frame == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (FrameLength < MGMT_MIN_SEND_FRAME || FrameLength > MGMT_FRAME_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  Frame[0] = MGMT_SMBUS_COMMAND;
  Frame[1] = FrameLength;
  Frame[2] = ReadTransportItem(MGMT_ITEM_OWN_SMBUS_ADDRESS);
  Frame[3] = static_cast<UINT8>((Frame[3] & 0xF0) | 1);
  Frame[4] = ReadTransportItem(MGMT_ITEM_CONTROLLER_EID);
  Frame[5] = ReadTransportItem(MGMT_ITEM_OWN_EID);
  SetMem(mTxBuffer, sizeof(mTxBuffer), 0);
  CopyMem(mTxBuffer, Frame, FrameLength);
  UINTN Length = UINTN{FrameLength} - MGMT_FRAME_PACKET;
  return TransportTransfer(MGMT_TRANSPORT_SEND, Frame + MGMT_FRAME_PACKET, &Length);
}

EFI_STATUS EFIAPI GetLastMessage(MGMT_CONTROLLER_PROTOCOL* /*This*/, UINT8* Buffer, UINT8 BufferSize,
                                 UINT8* FrameLength) {
  // Returns the last frame whatever its type.
  return GetMessage(Buffer, BufferSize, FrameLength);
}

EFI_STATUS EFIAPI ReservedMember6(MGMT_CONTROLLER_PROTOCOL* /*This*/) { return EFI_UNSUPPORTED; }
