// Super-I/O management controller service: entry point, chip access, start-up and the SMI handler.
#include "SuperIoMgmtSmm.h"

extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigSuperIoMgmtSmm;

// Both bases stay zero until SuperIoMgmtSmmSetup reads them from the chip.
UINT16 mMessageBlockBase;
UINT16 mEventBlockBase;
UINT8 mRxBuffer[MGMT_FRAME_SIZE];
UINT8 mRxLength;
UINT8 mTxBuffer[MGMT_FRAME_SIZE];
MANAGEMENT_TRANSPORT_PROTOCOL* mTransport;
MGMT_CONTROLLER_PROTOCOL* mOwnInterface;
SMM_NOTIFY_SERVICES* mNotify;

// An index/data port pair; the caller must already have entered configuration mode and selected
// the device.
UINT8 SioConfigRead(UINT8 Register) {
  IoWrite8(SIO_INDEX_PORT, Register);
  return IoRead8(SIO_DATA_PORT);
}

void SioConfigWrite(UINT8 Register, UINT8 Value) {
  IoWrite8(SIO_INDEX_PORT, Register);
  IoWrite8(SIO_DATA_PORT, Value);
}

void SioSelectLogicalDevice(UINT8 Ldn) { SioConfigWrite(SIO_LDN_SELECT, Ldn); }

// Reads the high byte from FirstRegister + 1 and the low byte from FirstRegister. Example: 0x0A
// and 0x40 give 0x0A40.
UINT16 SioReadBase(UINT8 FirstRegister) {
  IoWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  SioSelectLogicalDevice(SIO_MGMT_LDN);
  const UINT8 High = SioConfigRead(static_cast<UINT8>(FirstRegister + 1));
  const UINT8 Low = SioConfigRead(FirstRegister);
  IoWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY);
  return static_cast<UINT16>(High * 256 + Low);
}

namespace {

// Uses both block bases, so it must run after they are read. In setup it also runs after the SMI
// handler is registered.
void ProgramChip() {
  const UINTN Control = mMessageBlockBase + MESSAGE_CONTROL;
  IoWrite8(Control, static_cast<UINT8>((IoRead8(Control) | 0x08) & ~0x01));
  const UINTN Enable = mEventBlockBase + EVENT_SMI_ENABLE;
  IoWrite8(Enable, static_cast<UINT8>(IoRead8(Enable) | 0x40));
  IoRead8(mEventBlockBase + EVENT_SMI_STATUS);
  IoWrite8(mEventBlockBase + EVENT_SMI_STATUS, 0x40);

  IoWrite8(SIO_INDEX_PORT, SIO_ENTER_KEY);
  SioSelectLogicalDevice(SIO_MGMT_LDN);
  // Every bit of the routing register except bit 7 is cleared.
  SioConfigWrite(SIO_ROUTING_REGISTER, static_cast<UINT8>(SioConfigRead(SIO_ROUTING_REGISTER) & 0x80));
  IoWrite8(SIO_INDEX_PORT, SIO_EXIT_KEY);

  IoRead8(mEventBlockBase + EVENT_START_STATUS);
  IoWrite8(mEventBlockBase + EVENT_START_STATUS, 1);
}

}  // namespace

// The order matters: the bases are read before ProgramChip uses them, the transport must exist
// before the handler is registered, and the chip is programmed last. The statuses of the two
// protocol installs are ignored; the boot-services install carries a null interface.
EFI_STATUS SuperIoMgmtSmmSetup() {
  // Replies signal their events through the notification services: without them there is no start.
  mNotify = SmmNotifyInterface;
  if (mNotify == nullptr || SmmRuntimeInterface == nullptr || gBS == nullptr) {
    return EFI_NOT_FOUND;
  }
  SetMem(mTxBuffer, sizeof(mTxBuffer), 0);
  SetMem(mRxBuffer, sizeof(mRxBuffer), 0);
  mRxLength = 0;

  mMessageBlockBase = SioReadBase(SIO_MESSAGE_BASE_REGISTER);
  mEventBlockBase = SioReadBase(SIO_EVENT_BASE_REGISTER);

  EFI_STATUS Status = SmmRuntimeInterface->LocateProtocol(&gManagementTransportProtocolGuid, nullptr,
                                                          reinterpret_cast<void**>(&mTransport));
  if (EFI_ERROR(Status)) {
    mTransport = nullptr;
    return Status;
  }
  EFI_SMM_ICHN_DISPATCH_PROTOCOL* Ichn = nullptr;
  Status = gBS->LocateProtocol(&gEfiSmmIchnDispatchProtocolGuid, nullptr, reinterpret_cast<void**>(&Ichn));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SMM_ICHN_DISPATCH_CONTEXT Context = {IchnSerialIrq};
  EFI_HANDLE DispatchHandle = nullptr;
  Status = Ichn->Register(Ichn, MgmtSmiHandler, &Context, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_HANDLE SmmHandle = nullptr;
  SmmRuntimeInterface->InstallProtocolInterface(&SmmHandle, &gMgmtControllerProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &mMgmtControllerProtocol);
  EFI_HANDLE BootHandle = nullptr;
  gBS->InstallProtocolInterface(&BootHandle, const_cast<EFI_GUID*>(&gMgmtControllerProtocolGuid), EFI_NATIVE_INTERFACE,
                                nullptr);
  // mOwnInterface is whatever the SMM database returns for the GUID. If the lookup fails it stays
  // null, and every reply then fails with EFI_DEVICE_ERROR.
  if (EFI_ERROR(SmmRuntimeInterface->LocateProtocol(&gMgmtControllerProtocolGuid, nullptr,
                                                    reinterpret_cast<void**>(&mOwnInterface)))) {
    mOwnInterface = nullptr;
  }

  ProgramChip();
  return EFI_SUCCESS;
}

// Without the waiting bit it returns EFI_DEVICE_ERROR and writes no acknowledgement; on every
// other path the event is acknowledged. A transfer error is returned as is, and the handlers' own
// statuses are not passed on.
EFI_STATUS EFIAPI MgmtSmiHandler(EFI_HANDLE /*DispatchHandle*/, EFI_SMM_ICHN_DISPATCH_CONTEXT* /*DispatchContext*/) {
  if ((IoRead8(mMessageBlockBase + MESSAGE_STATUS) & MESSAGE_WAITING) == 0) {
    return EFI_DEVICE_ERROR;  // not the controller's SMI
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (mTransport == nullptr) {
    Status = EFI_UNSUPPORTED;
  } else {
    // Received apart first: a failed or oversized receive leaves the last message as it was.
    UINT8 Packet[MGMT_PACKET_ROOM];
    UINTN Received = sizeof(Packet);
    Status = TransportTransfer(MGMT_TRANSPORT_RECEIVE, Packet, &Received);
    if (!EFI_ERROR(Status) && Received <= sizeof(Packet)) {
      SetMem(mRxBuffer, sizeof(mRxBuffer), 0);
      CopyMem(mRxBuffer + MGMT_FRAME_PACKET, Packet, Received);
      // Received is at most 68 here, so the length is at most 71 and fits a UINT8.
      mRxLength = static_cast<UINT8>(Received + MGMT_FRAME_PACKET);
      mRxBuffer[0] = MGMT_SMBUS_COMMAND;
      mRxBuffer[1] = mRxLength;
      mRxBuffer[2] = ReadTransportItem(MGMT_ITEM_OWN_SMBUS_ADDRESS);

      UINT8 Reply[MGMT_FRAME_SIZE];
      SetMem(Reply, sizeof(Reply), 0);
      // Reply is zeroed first, and frames shorter than a handler's minimum are kept but not
      // answered.
      const UINT8 Type = mRxBuffer[7] & 0x7F;
      if (mRxLength >= MGMT_MIN_CONTROL_FRAME && Type == MCTP_TYPE_CONTROL) {
        HandleControlMessage(mRxBuffer, Reply);
      } else if (mRxLength >= MGMT_MIN_PLDM_FRAME && Type == MCTP_TYPE_PLDM) {
        HandlePldmMessage(mRxBuffer, Reply);
      }
      Status = EFI_SUCCESS;
    } else if (!EFI_ERROR(Status)) {
      Status = EFI_SUCCESS;  // more than the frame holds: not handled
    }
  }
  IoWrite8(mEventBlockBase + EVENT_ACK, 1);
  return Status;
}

EFI_STATUS EFIAPI SuperIoMgmtSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BOOLEAN InSmm = FALSE;
  SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
  // Outside SMM the entry point does nothing and returns success; setup runs only in SMM.
  if (!InSmm) {
    return EFI_SUCCESS;
  }
  return SuperIoMgmtSmmSetup();
}
