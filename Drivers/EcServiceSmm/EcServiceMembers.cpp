// The twelve members of the EC service, the interface the proxy forwards to, the EC request handler and
// the ACPI-EC hook.
#include "EcServiceSmm.h"

// Shared command buffer: byte 0 holds the command and the data start at byte 2. RunCommand, the
// stream members and the EC request handler all use it, and both interfaces expose it as their
// last member.
UINT8 mCommandBuffer[EC_COMMAND_BUFFER_SIZE];

namespace {

// Offsets index MailboxIndexTable, so only values below EC_MAILBOX_OFFSETS are accepted.
BOOLEAN ValidOffset(UINT8 Offset) { return Offset < EC_MAILBOX_OFFSETS ? TRUE : FALSE; }

// Offset 0 written is the command register itself; read, it is the first result byte.
UINT8 WriteIndex(UINT8 Offset) { return Offset == 0 ? EC_COMMAND_REGISTER : MailboxIndexTable[Offset]; }

// A null buffer is accepted only with a zero length.
BOOLEAN Missing(const void* Buffer, UINTN Length) { return Buffer == nullptr && Length != 0 ? TRUE : FALSE; }

// An invalid offset or a null Value returns without reading and without reporting an error.
void EFIAPI ReadMailboxByte(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Offset, UINT8* Value) {
  if (!ValidOffset(Offset) || Value == nullptr) {
    return;
  }
  // Every interface member brackets its mailbox access by opening and then closing the window; the
  // request handler does not.
  OpenMailboxWindow();
  *Value = MailboxReadRegister(MailboxIndexTable[Offset]);
  CloseMailboxWindow();
}

void EFIAPI WriteMailboxByte(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Offset, UINT8 Value) {
  if (!ValidOffset(Offset)) {
    return;
  }
  OpenMailboxWindow();
  MailboxWriteRegister(WriteIndex(Offset), Value);
  CloseMailboxWindow();
}

// Sends whatever mCommandBuffer holds with DataLength data bytes, so callers must fill the buffer
// first.
EFI_STATUS EFIAPI RunCommand(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Command, UINT8 DataLength) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxCommandResult(mCommandBuffer, Command, DataLength);
  CloseMailboxWindow();
  return Status;
}

// Each extra argument is read as a UINT32 and truncated to a byte. Example: with Count 2,
// arguments 0x12 and 0x1FF put 0x12 and 0xFF in bytes 2 and 3. Count is clamped to
// EC_MAX_COMMAND_DATA before any argument is read.
EFI_STATUS EFIAPI RunCommandWithBytes(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Command, UINT8 Count, ...) {
  if (Count > EC_MAX_COMMAND_DATA) {
    Count = EC_MAX_COMMAND_DATA;
  }
  mCommandBuffer[0] = Command;
  VA_LIST Marker;
  // Every argument of this calling convention has its own 8-byte slot, so the list starts right after the
  // byte-wide Count as it would after a wider one.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  VA_START(Marker, Count);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  for (UINT8 Index = 0; Index < Count; ++Index) {
    mCommandBuffer[2 + Index] = static_cast<UINT8>(VA_ARG(Marker, UINT32));
  }
  VA_END(Marker);
  return RunCommand(nullptr, Command, Count);
}

EFI_STATUS EFIAPI RunCommandWithData(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Command, UINT8* Data, UINT8 DataLength,
                                     UINT8* Out, UINT8 OutLength) {
  // Null buffers are refused only when their length is nonzero.
  if (Missing(Data, DataLength) || Missing(Out, OutLength)) {
    return EFI_INVALID_PARAMETER;
  }
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxCommandData(Command, Data, DataLength, Out, OutLength);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI ReadMailboxBlock(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Offset, UINT8* Buffer, UINT8 Length) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxRead(Offset, Buffer, Length);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI WriteMailboxBlock(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Offset, UINT8* Data, UINT8 Length) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxWrite(Offset, Data, Length);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI SendCommandBlock(EC_SERVICE_PROTOCOL* /*This*/, UINT8* Request, UINT8 DataLength) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxCommand(Request, DataLength);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI StreamWrite(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Length, UINT8* Data) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxStreamWrite(mCommandBuffer, Length, Data);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI StreamRead(EC_SERVICE_PROTOCOL* /*This*/, UINT8 MaxLength, UINT8* Out) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxStreamRead(mCommandBuffer, MaxLength, Out);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI PassThroughRead(UINT8* Header, UINT8* Out, UINT8* Count, UINT8* EcStatus) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxPassThroughRead(Header, Out, Count, EcStatus);
  CloseMailboxWindow();
  return Status;
}

EFI_STATUS EFIAPI PassThroughWrite(UINT8* Header, UINT8* Data, UINT8* Count, UINT8* EcStatus) {
  OpenMailboxWindow();
  const EFI_STATUS Status = MailboxPassThroughWrite(Header, Data, Count, EcStatus);
  CloseMailboxWindow();
  return Status;
}

// Boot-time callers through the proxy: the argument bytes of member 3 are not described, so they never
// arrive (the command goes with the buffer's bytes as they stand), and the request, data and output
// buffers of members 7, 10 and 11 arrive one byte long, so only what fits in one byte is taken.
EFI_STATUS EFIAPI ProxiedRunCommandWithBytes(EC_SERVICE_PROTOCOL* /*This*/, UINT8 Command, UINT8 Count, ...) {
  // Count is clamped the same way as in the direct member.
  return RunCommand(nullptr, Command, Count > EC_MAX_COMMAND_DATA ? EC_MAX_COMMAND_DATA : Count);
}

EFI_STATUS EFIAPI ProxiedSendCommandBlock(EC_SERVICE_PROTOCOL* This, UINT8* Request, UINT8 DataLength) {
  // The proxy delivers a one-byte request, so only a zero DataLength passes; anything larger gets
  // EFI_BAD_BUFFER_SIZE.
  return DataLength != 0 ? EFI_BAD_BUFFER_SIZE : SendCommandBlock(This, Request, DataLength);
}

EFI_STATUS EFIAPI ProxiedPassThroughRead(UINT8* Header, UINT8* Out, UINT8* Count, UINT8* EcStatus) {
  // A null Count passes through; a count above 1 is refused because the output arrives one byte
  // long.
  if (Count != nullptr && *Count > 1) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return PassThroughRead(Header, Out, Count, EcStatus);
}

EFI_STATUS EFIAPI ProxiedPassThroughWrite(UINT8* Header, UINT8* Data, UINT8* Count, UINT8* EcStatus) {
  // For writes, only a zero count passes.
  if (Count != nullptr && *Count != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return PassThroughWrite(Header, Data, Count, EcStatus);
}

}  // namespace

// The members are in kMembers' order. This is the interface that both copies install and that the
// request handler gets as its context.
EC_SERVICE_PROTOCOL mEcService = {
    ReadMailboxByte,  WriteMailboxByte,  RunCommand,       RunCommandWithBytes, RunCommandWithData,
    ReadMailboxBlock, WriteMailboxBlock, SendCommandBlock, StreamWrite,         StreamRead,
    PassThroughRead,  PassThroughWrite,  mCommandBuffer,
};

// Matches mEcService except for the four proxied members; it is installed only as the proxy's
// target.
EC_SERVICE_PROTOCOL mEcServiceProxyTarget = {
    ReadMailboxByte,
    WriteMailboxByte,
    RunCommand,
    ProxiedRunCommandWithBytes,
    RunCommandWithData,
    ReadMailboxBlock,
    WriteMailboxBlock,
    ProxiedSendCommandBlock,
    StreamWrite,
    StreamRead,
    ProxiedPassThroughRead,
    ProxiedPassThroughWrite,
    mCommandBuffer,
};

// Serves one EC request from the sender's record and writes the status back into it; an unknown
// function gets EFI_UNSUPPORTED.
void EFIAPI EcRequestHandler(void* /*Reserved*/, void* /*Context*/, void* EventData, void* /*Reserved2*/) {
  auto* Request = static_cast<EC_REQUEST*>(EventData);
  if (Request == nullptr) {
    return;
  }
  // Read each field once: the record lies in the sender's memory.
  const UINT32 Function = Request->Function;
  const UINT8 Command = Request->Command;
  UINT8* const Block = Request->Block;
  const UINT8 Offset = Request->Offset;
  UINT8* const Data = Request->Data;
  UINT8 DataLength = Request->DataLength;
  UINT8* const Out = Request->Out;
  const UINT8 OutLength = Request->OutLength;

  EFI_STATUS Status = EFI_SUCCESS;
  switch (Function) {
    case EcRequestReadByte:
      // A read needs a valid offset and room for at least one output byte.
      if (!ValidOffset(Offset) || Out == nullptr || OutLength == 0) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      Out[0] = MailboxReadRegister(MailboxIndexTable[Offset]);
      break;
    case EcRequestWriteByte:
      if (!ValidOffset(Offset) || Data == nullptr || DataLength == 0) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      MailboxWriteRegister(WriteIndex(Offset), Data[0]);
      break;
    case EcRequestRunCommand:
      if (Block == nullptr) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      // Example: a DataLength of 3 copies 5 bytes in, namely the command, the byte after it and 3
      // data bytes. A length above EC_MAX_COMMAND_DATA is clamped and written back so the sender
      // sees what was used. Afterwards the whole buffer, with the result, is copied back.
      if (DataLength > EC_MAX_COMMAND_DATA) {
        DataLength = EC_MAX_COMMAND_DATA;
      }
      Request->DataLength = DataLength;
      CopyMem(mCommandBuffer, Block, DataLength + 2u);
      Status = MailboxCommandResult(mCommandBuffer, Command, DataLength);
      CopyMem(Block, mCommandBuffer, EC_COMMAND_BUFFER_SIZE);
      break;
    case EcRequestCommandData:
      if (Missing(Data, DataLength) || Missing(Out, OutLength)) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      Status = MailboxCommandData(Command, Data, DataLength, Out, OutLength);
      break;
    // These cases pass the sender's offsets, pointers and lengths on to the mailbox routines as
    // they arrive.
    case EcRequestReadBlock:
      Status = MailboxRead(Offset, Out, OutLength);
      break;
    case EcRequestWriteBlock:
      Status = MailboxWrite(Offset, Data, DataLength);
      break;
    case EcRequestSendCommand:
      Status = MailboxCommand(Block, DataLength);
      break;
    case EcRequestStreamWrite:
      Status = MailboxStreamWrite(Block, DataLength, Data);
      break;
    case EcRequestStreamRead:
      Status = MailboxStreamRead(Block, OutLength, Out);
      break;
    default:
      Status = EFI_UNSUPPORTED;
      break;
  }
  Request->Status = Status;
}

// Byte 0 holds the operation, byte 1 the address and byte 2 the value to write; the result
// replaces byte 0. Any other operation leaves the request untouched.
void EFIAPI EcHookHandler(UINT8* Request) {
  if (Request == nullptr) {
    return;
  }
  if (Request[0] == EC_HOOK_READ) {
    Request[0] = EcAcpiRead(Request[1]);
  } else if (Request[0] == EC_HOOK_WRITE) {
    Request[0] = EcAcpiWrite(Request[1], Request[2]);
  }
}
