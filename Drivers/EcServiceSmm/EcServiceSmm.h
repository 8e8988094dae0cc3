// Embedded-controller service: the port transactions on the ACPI EC interface and the mailbox, the
// protocol built on them, and the SMM copy's request handler, hook and proxy publication.
#pragma once
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/SmmDriverLib.h>
#include <Library/SmmProxyLib.h>
#include <Platform/EcHookRegistry.h>
#include <Platform/EcRequest.h>
#include <Platform/SmmProtocolProxy.h>
#include <Protocol/EcService.h>
#include <Protocol/FactoryState.h>

// Ports.
inline constexpr UINT16 EC_DATA = 0x930;
inline constexpr UINT16 EC_SC = 0x934;
inline constexpr UINT8 EC_OBF = 0x01;
inline constexpr UINT8 EC_IBF = 0x02;
inline constexpr UINT8 EC_RD_EC = 0x80;
inline constexpr UINT8 EC_WR_EC = 0x81;
inline constexpr UINT16 EC_MAILBOX_INDEX = 0x910;
inline constexpr UINT16 EC_MAILBOX_DATA = 0x911;
inline constexpr UINT8 EC_COMMAND_REGISTER = 0x00;

inline constexpr UINT8 EC_STREAM_COMMAND = 0x17;
inline constexpr UINT8 EC_PASS_THROUGH_COMMAND = 0x07;
inline constexpr UINT8 EC_STREAM_CHUNK = 8;
inline constexpr UINT8 EC_MAX_COMMAND_DATA = 30;
inline constexpr UINTN EC_MAX_STREAM_CHUNKS = 255;

// Budget of every wait on the EC, in ticks of the SMM timer (one second at the ACPI timer rate). Without
// the timer (the boot-time copy) a wait gives up after EC_MAX_POLLS polls, each at least one bus cycle.
inline constexpr UINT32 EC_PORT_TIMEOUT_TICKS = 3580000;
inline constexpr UINT32 EC_MAX_POLLS = 500000;

// LPC generic I/O decode ranges of 00:1f.0.
inline constexpr PciFunctionAddress EC_LPC_BRIDGE = 0xF800;
inline constexpr UINT32 EC_DECODE_BASE_BITS = 0xFFFC;
inline constexpr UINT32 EC_DECODE_MASK_BITS = 0xFC0000;

extern const UINT8 MailboxIndexTable[EC_MAILBOX_OFFSETS];
extern UINT8 WindowSwitchEnabled;
extern SMM_TIMER_SERVICES* mTimerServices;
extern UINT8 mCommandBuffer[EC_COMMAND_BUFFER_SIZE];
extern EC_SERVICE_PROTOCOL mEcService;
extern EC_SERVICE_PROTOCOL mEcServiceProxyTarget;

// A bounded wait: the SMM timer when there is one, a poll count otherwise.
struct EC_WAIT {
  UINT64 Context;
  UINT32 Polls;
};
void EcWaitStart(EC_WAIT* Wait);
BOOLEAN EcWaitExpired(EC_WAIT* Wait);

// ACPI EC interface.
EFI_STATUS EcWaitInputEmpty();
EFI_STATUS EcWaitOutputFull();
// Byte read and write; a wait that runs out ends the transaction (Value 0xFF, EFI_NOT_READY).
EFI_STATUS EcAcpiReadByte(UINT8 Address, UINT8* Value);
EFI_STATUS EcAcpiWriteByte(UINT8 Address, UINT8 Value, UINT8* ReadBack);
UINT8 EcAcpiRead(UINT8 Address);
UINT8 EcAcpiWrite(UINT8 Address, UINT8 Value);

// Mailbox.
UINT8 MailboxReadRegister(UINT8 Index);
void MailboxWriteRegister(UINT8 Index, UINT8 Value);
EFI_STATUS MailboxWaitIdle();
EFI_STATUS MailboxRead(UINT8 Offset, UINT8* Buffer, UINT8 Length);
EFI_STATUS MailboxWrite(UINT8 Offset, const UINT8* Data, UINT8 Length);
EFI_STATUS MailboxCommand(const UINT8* Block, UINT8 Length);
EFI_STATUS MailboxCommandResult(UINT8* Block, UINT8 Command, UINT8 Length);
EFI_STATUS MailboxCommandData(UINT8 Command, const UINT8* Data, UINT8 Length, UINT8* Out, UINT8 OutLength);
EFI_STATUS MailboxWaitHandshake(UINT8 Expected);
EFI_STATUS MailboxStreamWrite(UINT8* Block, UINT8 Total, const UINT8* Data);
EFI_STATUS MailboxStreamReadChunk(UINT8* Block, UINT8* ChunkLength);
EFI_STATUS MailboxStreamRead(UINT8* Block, UINT8 Maximum, UINT8* Out);
EFI_STATUS MailboxPassThroughRead(const UINT8* Header, UINT8* Out, UINT8* Count, UINT8* EcStatus);
EFI_STATUS MailboxPassThroughWrite(const UINT8* Header, const UINT8* Data, const UINT8* Count, UINT8* EcStatus);
void OpenMailboxWindow();
void CloseMailboxWindow();

// SMM copy.
void EFIAPI EcRequestHandler(void* Reserved, void* Context, void* EventData, void* Reserved2);
void EFIAPI EcHookHandler(UINT8* Request);
void EFIAPI EcReadyToBoot(void* Reserved, void* Context, void* EventData, void* Reserved2);
EFI_STATUS EcServiceSmmSetup();

// Where the proxy finds the SMM interface its boot-time callers reach: members 3, 7, 10 and 11 there
// take only what the proxy's descriptors carry.
inline constexpr EFI_GUID gEcServiceProxyTargetGuid = {
    0x60357CD3, 0x098B, 0x49C8, {0xA9, 0xD4, 0xC2, 0xC1, 0xC5, 0x94, 0x5A, 0xFB}};
inline constexpr UINTN EC_SERVICE_MEMBER_COUNT = 13;
