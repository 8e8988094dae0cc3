// Platform services around the drive-password console: its trigger group, the preparation hook, the
// key-wait flag and the millisecond delay.
#pragma once
#include <Uefi/UefiBaseType.h>

// Event group signalled when the console is to run.
inline constexpr EFI_GUID gConsoleTriggerGroupGuid = {
    0xEF3E6FC2, 0x24A7, 0x4470, {0xAF, 0xF4, 0x91, 0x66, 0x34, 0x4C, 0x16, 0x2E}};

struct CONSOLE_PREPARE_PROTOCOL {
  void(EFIAPI* Prepare)(CONSOLE_PREPARE_PROTOCOL* This);
};
inline constexpr EFI_GUID gConsolePrepareProtocolGuid = {
    0x2CCF5E9F, 0x5AFA, 0x4D77, {0xB6, 0x19, 0x0B, 0xF4, 0x11, 0x9E, 0xB9, 0xD5}};

// The first byte is 1 while the console waits for a key.
struct KEY_WAIT_FLAG_PROTOCOL {
  UINT8 Waiting;
  UINT8 Reserved[7];
  UINT64 WaitCount;
};
inline constexpr EFI_GUID gKeyWaitFlagProtocolGuid = {
    0x54DBF351, 0x73F2, 0x401E, {0xA3, 0xA8, 0xE4, 0xB2, 0x74, 0x48, 0x82, 0xD1}};

struct DELAY_SERVICE_PROTOCOL {
  EFI_STATUS(EFIAPI* Reserved)();
  void(EFIAPI* Delay)(UINT32 Milliseconds);
};
inline constexpr EFI_GUID gDelayServiceProtocolGuid = {
    0xB13CB38E, 0xDFDF, 0x488D, {0xBC, 0xF5, 0xB1, 0xAE, 0xB6, 0x65, 0xAF, 0x0A}};
