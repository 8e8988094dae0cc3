// Condition query: an SMM service that tells whether the platform condition holds that limits unit 1's
// modes.
#pragma once
#include <Uefi/UefiBaseType.h>

struct CONDITION_RECORD {
  UINT8 Reserved1[10];
  UINT8 Flags;  // byte 10: CONDITION_RECORD_CONDITION
  UINT8 Reserved2[5];
};
static_assert(sizeof(CONDITION_RECORD) == 16);
static_assert(__builtin_offsetof(CONDITION_RECORD, Flags) == 10);

inline constexpr UINT8 CONDITION_RECORD_CONDITION = 0x80;
inline constexpr UINTN CONDITION_QUERY_SUPPORTED = 0x1;

struct CONDITION_QUERY_PROTOCOL {
  UINTN(EFIAPI* GetCapabilities)(void);  // slot 0: CONDITION_QUERY_SUPPORTED when the condition can be queried
  void* Reserved;                        // slot 1
  // Slot 2: fills the whole record.
  EFI_STATUS(EFIAPI* GetCondition)(UINTN Reserved1, UINTN Reserved2, CONDITION_RECORD* Record);
};
static_assert(__builtin_offsetof(CONDITION_QUERY_PROTOCOL, GetCondition) == 2 * 8);

inline constexpr EFI_GUID gConditionQueryProtocolGuid = {
    0x4FADCC12, 0x6F7D, 0x4199, {0x8D, 0xB4, 0x33, 0x2A, 0x80, 0xC2, 0xC4, 0x48}};
