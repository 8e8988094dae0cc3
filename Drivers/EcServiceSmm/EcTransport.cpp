// Port-level transactions with the embedded controller: the ACPI EC interface, the mailbox accessors,
// command issue, the stream and pass-through transfers, and the LPC decode window around them.
//
// Every wait on the EC is bounded: an EC that stops answering, or a mailbox the decoder no longer reaches
// (reading all ones), ends the transaction with a status instead of holding the SMI.
#include "EcServiceSmm.h"

// Talks to the embedded controller over two I/O port pairs: the ACPI EC status and data ports for
// single-byte reads and writes, and an index/data pair that reaches mailbox registers by mapping
// each mailbox offset through MailboxIndexTable. Every wait uses an EC_WAIT that EcWaitStart arms
// and EcWaitExpired polls, on the SMM timer once mTimerServices is set and on a poll counter
// otherwise. A mailbox command puts its argument bytes at offsets from 2, writes the command byte
// to register 0 and waits for the EC to clear it. The result is then read back from offset 0 or 1.
// Stream and pass-through transfers run flag handshakes on offsets 2, 3, 7 and 8 to move data in
// pieces. OpenMailboxWindow and CloseMailboxWindow retune the LPC decode ranges only when
// WindowSwitchEnabled is nonzero.
const UINT8 MailboxIndexTable[EC_MAILBOX_OFFSETS] = {
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
};

// While this is zero, which is its value as an uninitialised global, both window functions return
// without touching PCI configuration space.
UINT8 WindowSwitchEnabled;
// EcWaitStart and EcWaitExpired each test this pointer, so a wait is measured consistently only if
// it does not change between the two calls.
SMM_TIMER_SERVICES* mTimerServices;

// Both fields are zeroed so the poll-count path starts from zero; with the timer, Context is armed
// for EC_PORT_TIMEOUT_TICKS.
void EcWaitStart(EC_WAIT* Wait) {
  Wait->Context = 0;
  Wait->Polls = 0;
  if (mTimerServices != nullptr) {
    mTimerServices->TimerStart(&Wait->Context, EC_PORT_TIMEOUT_TICKS);
  }
}

BOOLEAN EcWaitExpired(EC_WAIT* Wait) {
  if (mTimerServices != nullptr) {
    return mTimerServices->TimerExpired(&Wait->Context) != 0 ? TRUE : FALSE;
  }
  // The counter is incremented before the compare, so calls 1 through 500000 return FALSE and call
  // 500001 is the first to return TRUE.
  return ++Wait->Polls > EC_MAX_POLLS ? TRUE : FALSE;
}

namespace {

// Expiry is checked before each status read, so a wait allows EC_MAX_POLLS reads. A time-out here
// is EFI_NOT_READY, not WaitRegister's EFI_TIMEOUT, and the EC byte functions return it unchanged.
EFI_STATUS WaitStatus(UINT8 Mask, UINT8 Expected) {
  EC_WAIT Wait;
  EcWaitStart(&Wait);
  for (;;) {
    if (EcWaitExpired(&Wait)) {
      return EFI_NOT_READY;
    }
    if ((IoRead8(EC_SC) & Mask) == Expected) {
      return EFI_SUCCESS;
    }
  }
}

// Waits until the mailbox register at `Index` satisfies `Done`; EFI_TIMEOUT when the budget runs out.
template <class Predicate>
EFI_STATUS WaitRegister(UINT8 Index, Predicate Done) {
  EC_WAIT Wait;
  EcWaitStart(&Wait);
  for (;;) {
    // The register is read before the budget is checked, so a condition that already holds
    // succeeds even on an exhausted budget.
    if (Done(MailboxReadRegister(Index))) {
      return EFI_SUCCESS;
    }
    if (EcWaitExpired(&Wait)) {
      return EFI_TIMEOUT;
    }
  }
}

// The table is indexed directly, so Offset must be below EC_MAILBOX_OFFSETS; MailboxRead and
// MailboxWrite check that before calling here.
UINT8 OffsetIndex(UINT8 Offset) { return MailboxIndexTable[Offset]; }

}  // namespace

// A clear IBF means the EC has taken the last command or data byte and the next one may be
// written.
EFI_STATUS EcWaitInputEmpty() { return WaitStatus(EC_IBF, 0); }

// A set OBF means a byte is waiting in EC_DATA.
EFI_STATUS EcWaitOutputFull() { return WaitStatus(EC_OBF, EC_OBF); }

// The read runs as: wait for IBF clear, send the read command to EC_SC, wait for IBF clear, send
// the address to EC_DATA, wait for OBF set, then read EC_DATA.
EFI_STATUS EcAcpiReadByte(UINT8 Address, UINT8* Value) {
  *Value = 0xFF;
  EFI_STATUS Status = EcWaitInputEmpty();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IoWrite8(EC_SC, EC_RD_EC);
  Status = EcWaitInputEmpty();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IoWrite8(EC_DATA, Address);
  Status = EcWaitOutputFull();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Value = IoRead8(EC_DATA);
  return EFI_SUCCESS;
}

// The command, address and value bytes each wait for IBF clear before they are written. The
// command goes to EC_SC and the other two go to EC_DATA. After a final IBF wait, EC_DATA is read
// without any OBF wait, so ReadBack is whatever the data port holds at that moment.
EFI_STATUS EcAcpiWriteByte(UINT8 Address, UINT8 Value, UINT8* ReadBack) {
  *ReadBack = 0xFF;
  const UINT8 Sequence[3] = {EC_WR_EC, Address, Value};
  for (UINTN Step = 0; Step < 3; ++Step) {
    const EFI_STATUS Status = EcWaitInputEmpty();
    if (EFI_ERROR(Status)) {
      return Status;
    }
    IoWrite8(Step == 0 ? EC_SC : EC_DATA, Sequence[Step]);
  }
  const EFI_STATUS Status = EcWaitInputEmpty();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *ReadBack = IoRead8(EC_DATA);
  return EFI_SUCCESS;
}

// The status is dropped, so a failed transaction shows only as 0xFF, which is also a legal EC
// byte.
UINT8 EcAcpiRead(UINT8 Address) {
  UINT8 Value = 0xFF;
  EcAcpiReadByte(Address, &Value);
  return Value;
}

UINT8 EcAcpiWrite(UINT8 Address, UINT8 Value) {
  UINT8 ReadBack = 0xFF;
  EcAcpiWriteByte(Address, Value, &ReadBack);
  return ReadBack;
}

// The index write selects the register. The two accesses must stay in this order and must not be
// interleaved with another mailbox access.
UINT8 MailboxReadRegister(UINT8 Index) {
  IoWrite8(EC_MAILBOX_INDEX, Index);
  return IoRead8(EC_MAILBOX_DATA);
}

void MailboxWriteRegister(UINT8 Index, UINT8 Value) {
  IoWrite8(EC_MAILBOX_INDEX, Index);
  IoWrite8(EC_MAILBOX_DATA, Value);
}

// The EC clears register 0 when it finishes a command, and this waits for that.
EFI_STATUS MailboxWaitIdle() {
  return WaitRegister(EC_COMMAND_REGISTER, [](UINT8 Value) { return Value == 0; });
}

EFI_STATUS MailboxRead(UINT8 Offset, UINT8* Buffer, UINT8 Length) {
  // Offset is checked first so that the subtraction cannot go below zero. A Length of 0 is
  // accepted with a null buffer and reads nothing.
  if (Offset >= EC_MAILBOX_OFFSETS || Length > EC_MAILBOX_OFFSETS - Offset || (Buffer == nullptr && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT8 Index = 0; Index < Length; ++Index) {
    Buffer[Index] = MailboxReadRegister(OffsetIndex(static_cast<UINT8>(Offset + Index)));
  }
  return EFI_SUCCESS;
}

EFI_STATUS MailboxWrite(UINT8 Offset, const UINT8* Data, UINT8 Length) {
  if (Offset >= EC_MAILBOX_OFFSETS || Length > EC_MAILBOX_OFFSETS - Offset || (Data == nullptr && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINT8 Index = 0; Index < Length; ++Index) {
    MailboxWriteRegister(OffsetIndex(static_cast<UINT8>(Offset + Index)), Data[Index]);
  }
  return EFI_SUCCESS;
}

// Block is laid out like the mailbox: Block[0] is the command and the arguments start at Block[2],
// while Length counts only the arguments. The command byte is written last because writing
// register 0 starts the EC.
EFI_STATUS MailboxCommand(const UINT8* Block, UINT8 Length) {
  if (Length > EC_MAX_COMMAND_DATA || Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length != 0) {
    const EFI_STATUS Status = MailboxWrite(2, Block + 2, Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  MailboxWriteRegister(EC_COMMAND_REGISTER, Block[0]);
  return MailboxWaitIdle();
}

// Block must hold at least 16 bytes, because after the command it is overwritten with mailbox
// offsets 0 through 15.
EFI_STATUS MailboxCommandResult(UINT8* Block, UINT8 Command, UINT8 Length) {
  Block[0] = Command;
  const EFI_STATUS Status = MailboxCommand(Block, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return MailboxRead(0, Block, 16);
}

// Unlike MailboxCommand, this clamps oversize lengths instead of rejecting them. The output is
// capped to the offsets from 1 to the end, since it is read from offset 1.
EFI_STATUS MailboxCommandData(UINT8 Command, const UINT8* Data, UINT8 Length, UINT8* Out, UINT8 OutLength) {
  if (OutLength > EC_MAILBOX_OFFSETS - 1) {
    OutLength = EC_MAILBOX_OFFSETS - 1;
  }
  if (Length > EC_MAX_COMMAND_DATA) {
    Length = EC_MAX_COMMAND_DATA;
  }
  // MailboxWrite still rejects a Length that runs past the mailbox end from offset 2, and a null
  // Data with a nonzero Length.
  EFI_STATUS Status = MailboxWrite(2, Data, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MailboxWriteRegister(EC_COMMAND_REGISTER, Command);
  Status = MailboxWaitIdle();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return MailboxRead(1, Out, OutLength);
}

// Bit 0 of offset 2 is the stream handshake flag. If register 0 reads zero, the EC has already
// ended the command; that yields EFI_NOT_READY before the flag is looked at.
EFI_STATUS MailboxWaitHandshake(UINT8 Expected) {
  EC_WAIT Wait;
  EcWaitStart(&Wait);
  for (;;) {
    if (MailboxReadRegister(EC_COMMAND_REGISTER) == 0) {
      return EFI_NOT_READY;
    }
    if ((MailboxReadRegister(OffsetIndex(2)) & 1) == Expected) {
      return EFI_SUCCESS;
    }
    if (EcWaitExpired(&Wait)) {
      return EFI_TIMEOUT;
    }
  }
}

namespace {

// The chunk length (offset 3) and the flag (offset 2) are cleared before the command byte, so the
// EC never sees a stale chunk.
void StartStream() {
  MailboxWriteRegister(OffsetIndex(3), 0);
  MailboxWriteRegister(OffsetIndex(2), 0);
  MailboxWriteRegister(EC_COMMAND_REGISTER, EC_STREAM_COMMAND);
}

// The command's end and its result block; a result that never comes is a time-out.
EFI_STATUS FinishStream(UINT8* Block, EFI_STATUS Result) {
  // If register 0 never clears, the time-out is returned and the result block is left unread.
  const EFI_STATUS Idle = MailboxWaitIdle();
  if (EFI_ERROR(Idle)) {
    return Idle;
  }
  return Result | MailboxRead(0, Block, 16);
}

}  // namespace

// Each step waits for the flag to read 0, puts up to EC_STREAM_CHUNK bytes at offset 4, writes the
// length to offset 3 and sets the flag to 1. A zero length with the flag set ends the stream. For
// example, a Total of 20 goes out as chunks of 8, 8 and 4, then the zero chunk.
EFI_STATUS MailboxStreamWrite(UINT8* Block, UINT8 Total, const UINT8* Data) {
  if (Block == nullptr || (Data == nullptr && Total != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  StartStream();
  EFI_STATUS Status = MailboxWaitHandshake(0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_STATUS ChunkStatus = EFI_SUCCESS;
  UINT8 Remaining = Total;
  while (Remaining != 0) {
    const UINT8 Chunk = Remaining < EC_STREAM_CHUNK ? Remaining : EC_STREAM_CHUNK;
    ChunkStatus = MailboxWrite(4, Data, Chunk);
    // A failed chunk write stops sending. The stream is still closed with a zero chunk, and the
    // error comes back through FinishStream.
    if (EFI_ERROR(ChunkStatus)) {
      break;
    }
    Data += Chunk;
    MailboxWriteRegister(OffsetIndex(3), Chunk);
    MailboxWriteRegister(OffsetIndex(2), 1);
    Remaining = static_cast<UINT8>(Remaining - Chunk);
    Status = MailboxWaitHandshake(0);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  MailboxWriteRegister(OffsetIndex(3), 0);
  MailboxWriteRegister(OffsetIndex(2), 1);
  return FinishStream(Block, ChunkStatus);
}

// This mirrors the write side: wait for flag 1, read the length (capped at EC_STREAM_CHUNK), and
// copy the data into Block+4, so Block needs 4 + EC_STREAM_CHUNK bytes. Clearing the length and
// the flag hands the mailbox back. A zero length marks the end and still clears the flag.
EFI_STATUS MailboxStreamReadChunk(UINT8* Block, UINT8* ChunkLength) {
  *ChunkLength = 0;
  const EFI_STATUS Status = MailboxWaitHandshake(1);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  *ChunkLength = MailboxReadRegister(OffsetIndex(3));
  if (*ChunkLength != 0) {
    if (*ChunkLength > EC_STREAM_CHUNK) {
      *ChunkLength = EC_STREAM_CHUNK;
    }
    ReadStatus = MailboxRead(4, Block + 4, *ChunkLength);
    MailboxWriteRegister(OffsetIndex(3), 0);
  }
  MailboxWriteRegister(OffsetIndex(2), 0);
  return ReadStatus;
}

EFI_STATUS MailboxStreamRead(UINT8* Block, UINT8 Maximum, UINT8* Out) {
  if (Block == nullptr || (Out == nullptr && Maximum != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  StartStream();
  EFI_STATUS Result = EFI_SUCCESS;
  UINT8 Chunk = 0;
  EFI_STATUS Status = MailboxStreamReadChunk(Block, &Chunk);
  if (EFI_ERROR(Status)) {
    // An EC that stopped answering is not waited for again at the end.
    return Status == EFI_TIMEOUT ? EFI_TIMEOUT : FinishStream(Block, EFI_NOT_READY);
  }
  // A stream moves at most 255 bytes; an EC (or a floating bus) that offers chunks beyond that is not
  // followed further.
  UINTN Chunks = 0;
  while (Chunk != 0) {
    if (++Chunks > EC_MAX_STREAM_CHUNKS) {
      Result = EFI_DEVICE_ERROR;
      break;
    }
    // Once the space is used up, chunks are still drained so the EC can finish, but the result
    // becomes EFI_BAD_BUFFER_SIZE. For example, with Maximum 10 and two chunks of 8, the first 8
    // bytes are copied, then 2 bytes, and nothing after that.
    if (Maximum == 0) {
      Result = EFI_BAD_BUFFER_SIZE;
    } else {
      if (Chunk > Maximum) {
        Chunk = Maximum;
        Result = EFI_BAD_BUFFER_SIZE;
      }
      CopyMem(Out, Block + 4, Chunk);
      Out += Chunk;
      Maximum = static_cast<UINT8>(Maximum - Chunk);
    }
    Status = MailboxStreamReadChunk(Block, &Chunk);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_TIMEOUT) {
        return EFI_TIMEOUT;
      }
      Result = EFI_NOT_READY;
      break;
    }
  }
  // Both the zero end chunk and the chunk cap close the stream through FinishStream.
  return FinishStream(Block, Result);
}

// Setup fills offsets 2 through 8 and then issues the command. Bytes are then fed one at a time
// through offset 8, using offset 7 as a busy flag: write the byte, set offset 7 to 0xFF, and wait
// for the EC to clear it. A nonzero offset 5 is the EC's error status and stops the transfer.
EFI_STATUS MailboxPassThroughWrite(const UINT8* Header, const UINT8* Data, const UINT8* Count, UINT8* EcStatus) {
  if (Header == nullptr || Data == nullptr || Count == nullptr || EcStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Total = *Count;
  const UINT8 Setup[7] = {Header[0], Header[1], Header[2], 0, Total, 0, 0};
  MailboxWrite(2, Setup, sizeof(Setup));
  MailboxWriteRegister(EC_COMMAND_REGISTER, EC_PASS_THROUGH_COMMAND);

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Position = 0;
  EC_WAIT Wait;
  EcWaitStart(&Wait);
  for (;;) {
    *EcStatus = MailboxReadRegister(OffsetIndex(5));
    if (*EcStatus != 0) {
      Result = EFI_DEVICE_ERROR;
      break;
    }
    if (MailboxReadRegister(OffsetIndex(7)) != 0) {
      // The EC has not taken the last byte. One that finished, or stopped answering, takes no more.
      if (MailboxReadRegister(EC_COMMAND_REGISTER) == 0) {
        Result = EFI_DEVICE_ERROR;
        break;
      }
      if (EcWaitExpired(&Wait)) {
        return EFI_TIMEOUT;
      }
      continue;
    }
    // The loop ends only once Position has passed Total.
    if (Position > Total) {
      break;
    }
    MailboxWriteRegister(OffsetIndex(8), Data[Position]);
    ++Position;
    MailboxWriteRegister(OffsetIndex(7), 0xFF);
    // Restarting the wait after each byte makes the budget apply per byte, not per transfer.
    EcWaitStart(&Wait);
  }
  // This is waited for even after an error, and offset 5 is read again so *EcStatus gives the end
  // state. An idle time-out takes precedence over Result.
  const EFI_STATUS Idle = MailboxWaitIdle();
  *EcStatus = MailboxReadRegister(OffsetIndex(5));
  return EFI_ERROR(Idle) ? Idle : Result;
}

// The header and the wanted count are sent as arguments, and 8 bytes are read back from offset 1:
// Reply[4] is the EC status and Reply[5] is how many bytes the EC offers. Each byte is fetched by
// waiting for offset 7 to be nonzero, reading offset 8, and clearing offset 7.
EFI_STATUS MailboxPassThroughRead(const UINT8* Header, UINT8* Out, UINT8* Count, UINT8* EcStatus) {
  if (Header == nullptr || Count == nullptr || EcStatus == nullptr || (Out == nullptr && *Count != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Request[4] = {Header[0], Header[1], Header[2], *Count};
  UINT8 Reply[8] = {};
  if (EFI_ERROR(MailboxCommandData(EC_PASS_THROUGH_COMMAND, Request, sizeof(Request), Reply, sizeof(Reply)))) {
    return EFI_ABORTED;
  }
  *EcStatus = Reply[4];
  if (*EcStatus != 0) {
    return EFI_DEVICE_ERROR;
  }
  const UINT8 Available = Reply[5];
  const UINT8 Wanted = *Count;
  // Even when too few bytes were wanted, every offered byte is drained so the EC can complete.
  const EFI_STATUS Result = Wanted < Available ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  SetMem(Out, Wanted, 0);
  for (UINT8 Index = 0; Index < Available; ++Index) {
    const EFI_STATUS Status = WaitRegister(OffsetIndex(7), [](UINT8 Value) { return Value != 0; });
    if (EFI_ERROR(Status)) {
      return Status;
    }
    const UINT8 Byte = MailboxReadRegister(OffsetIndex(8));
    // The first byte is the block's own count.
    if (Index > 0 && Index < Wanted) {
      Out[Index - 1] = Byte;
    }
    MailboxWriteRegister(OffsetIndex(7), 0);
  }
  *Count = Available;
  return Result;
}

// Scans generic decode registers 0x84, 0x88, 0x8C and 0x90. A range based at 0x920 is moved to
// 0x900 with a widened mask. For example, mask 0x040000 becomes 0x1C0000, 0x400000 becomes
// 0x600000, and 0xE00000 is clamped to 0xFC0000.
void OpenMailboxWindow() {
  if (WindowSwitchEnabled == 0) {
    return;
  }
  for (UINT8 Register = 0x84; Register <= 0x90; Register = static_cast<UINT8>(Register + 4)) {
    const UINT32 Value = PciConfigRead32(EC_LPC_BRIDGE, Register);
    if ((Value & EC_DECODE_BASE_BITS) != 0x920) {
      continue;
    }
    const UINT32 Mask = Value & EC_DECODE_MASK_BITS;
    // The mask field ends at bit 23: a wider window than all of it does not exist.
    UINT32 NewMask = Mask >= 0x200000 ? Mask + 0x200000 : 0x1C0000;
    if (NewMask > EC_DECODE_MASK_BITS) {
      NewMask = EC_DECODE_MASK_BITS;
    }
    PciConfigModify32(EC_LPC_BRIDGE, Register, EC_DECODE_MASK_BITS | EC_DECODE_BASE_BITS, NewMask | 0x900);
  }
}

// A range based at 0x900 goes back to 0x920 with its mask narrowed. For example, 0x600000 becomes
// 0x400000, and any mask of 0x200000 or less becomes 0.
void CloseMailboxWindow() {
  if (WindowSwitchEnabled == 0) {
    return;
  }
  for (UINT8 Register = 0x84; Register <= 0x90; Register = static_cast<UINT8>(Register + 4)) {
    const UINT32 Value = PciConfigRead32(EC_LPC_BRIDGE, Register);
    if ((Value & EC_DECODE_BASE_BITS) != 0x900) {
      continue;
    }
    const UINT32 Mask = Value & EC_DECODE_MASK_BITS;
    const UINT32 NewMask = Mask > 0x200000 ? Mask - 0x200000 : 0;
    PciConfigModify32(EC_LPC_BRIDGE, Register, EC_DECODE_MASK_BITS | EC_DECODE_BASE_BITS, NewMask | 0x920);
  }
}
