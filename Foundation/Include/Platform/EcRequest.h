// EC requests: a platform event whose data is one EC_REQUEST record; the EC service's SMM copy carries
// out the function it names on the mailbox and leaves the status in the record.
#pragma once
#include <Uefi/UefiBaseType.h>

enum EC_REQUEST_FUNCTION : UINT32 {
  EcRequestReadByte = 0,     // Out[0] := mailbox offset Offset (0: the command register when written)
  EcRequestWriteByte = 1,    // mailbox offset Offset := Data[0]
  EcRequestRunCommand = 2,   // Block (32 bytes): command buffer in and out
  EcRequestCommandData = 3,  // Command with Data/DataLength, result into Out/OutLength
  EcRequestReadBlock = 4,    // mailbox offsets Offset.. into Out/OutLength
  EcRequestWriteBlock = 5,   // Data/DataLength into mailbox offsets Offset..
  EcRequestSendCommand = 6,  // Block: command code at 0, data from 2, DataLength bytes
  EcRequestStreamWrite = 7,  // Data/DataLength to the EC; Block receives the result
  EcRequestStreamRead = 8,   // the EC's stream into Out/OutLength; Block receives the result
};

struct EC_REQUEST {
  UINT32 Function;
  UINT8 Command;
  UINT8 Reserved0[3];
  UINT8* Block;  // 32 bytes
  UINT8 Offset;
  UINT8 Reserved1[7];
  UINT8* Data;
  UINT8 DataLength;
  UINT8 Reserved2[7];
  UINT8* Out;
  UINT8 OutLength;
  UINT8 Reserved3[7];
  EFI_STATUS Status;
};
static_assert(sizeof(EC_REQUEST) == 64);
static_assert(__builtin_offsetof(EC_REQUEST, Block) == 8);
static_assert(__builtin_offsetof(EC_REQUEST, Offset) == 16);
static_assert(__builtin_offsetof(EC_REQUEST, Data) == 24);
static_assert(__builtin_offsetof(EC_REQUEST, DataLength) == 32);
static_assert(__builtin_offsetof(EC_REQUEST, Out) == 40);
static_assert(__builtin_offsetof(EC_REQUEST, OutLength) == 48);
static_assert(__builtin_offsetof(EC_REQUEST, Status) == 56);

inline constexpr EFI_GUID gEcRequestEventGuid = {
    0x50FECAC3, 0xD781, 0x4C04, {0x97, 0xF0, 0xDB, 0xE5, 0x1A, 0x13, 0x84, 0x94}};
