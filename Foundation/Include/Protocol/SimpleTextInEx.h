// UEFI extended simple text input protocol: keys with their shift and toggle state.
#pragma once
#include <Uefi/UefiBaseType.h>

// A key with no printable character arrives with a ScanCode such as SCAN_UP, and UnicodeChar is
// then 0 under UEFI.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

// The bits of KeyShiftState mean something only when EFI_SHIFT_STATE_VALID is set in it.
struct EFI_KEY_STATE {
  UINT32 KeyShiftState;
  UINT8 KeyToggleState;
};

struct EFI_KEY_DATA {
  EFI_INPUT_KEY Key;
  EFI_KEY_STATE KeyState;
};
// Key fills bytes 0 to 3, KeyShiftState 4 to 7 and KeyToggleState byte 8. Three bytes of padding
// then round the struct up to the 4-byte alignment of the UINT32.
static_assert(sizeof(EFI_KEY_DATA) == 12);

// Scan codes.
inline constexpr UINT16 SCAN_NULL = 0x00;
inline constexpr UINT16 SCAN_UP = 0x01;
inline constexpr UINT16 SCAN_DOWN = 0x02;
inline constexpr UINT16 SCAN_RIGHT = 0x03;
inline constexpr UINT16 SCAN_LEFT = 0x04;
inline constexpr UINT16 SCAN_ESC = 0x17;

// Shift state: valid flag and the modifier keys.
inline constexpr UINT32 EFI_SHIFT_STATE_VALID = 0x80000000;
// Each side has its own bit, so a test for either Control key needs both masks: state & (0x4 |
// 0x8).
inline constexpr UINT32 EFI_RIGHT_SHIFT_PRESSED = 0x00000001;
inline constexpr UINT32 EFI_LEFT_SHIFT_PRESSED = 0x00000002;
inline constexpr UINT32 EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
inline constexpr UINT32 EFI_LEFT_CONTROL_PRESSED = 0x00000008;
inline constexpr UINT32 EFI_RIGHT_ALT_PRESSED = 0x00000010;
inline constexpr UINT32 EFI_LEFT_ALT_PRESSED = 0x00000020;

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL;
using EFI_KEY_NOTIFY_FUNCTION = EFI_STATUS(EFIAPI*)(EFI_KEY_DATA* KeyData);

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadKeyStrokeEx)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData);
  // Event to wait on until a key is ready for ReadKeyStrokeEx.
  EFI_EVENT WaitForKeyEx;
  EFI_STATUS(EFIAPI* SetState)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, UINT8* KeyToggleState);
  // KeyData describes the keystroke to match. The handle returned in *NotifyHandle is the value
  // UnregisterKeyNotify takes.
  EFI_STATUS(EFIAPI* RegisterKeyNotify)
  (EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData, EFI_KEY_NOTIFY_FUNCTION KeyNotificationFunction,
   void** NotifyHandle);
  EFI_STATUS(EFIAPI* UnregisterKeyNotify)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, void* NotificationHandle);
};
// Reset at 0 and ReadKeyStrokeEx at 8 put the event at 0x10.
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 0x10);

inline constexpr EFI_GUID gEfiSimpleTextInputExProtocolGuid = {
    0xDD9E7534, 0x7762, 0x4698, {0x8C, 0x14, 0xF5, 0x85, 0x17, 0xA6, 0x25, 0xAA}};
