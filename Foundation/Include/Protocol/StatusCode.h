// Framework status codes: the runtime protocol, its data records and the code values the drivers use.
#pragma once
#include <Uefi/UefiBaseType.h>

using EFI_STATUS_CODE_TYPE = UINT32;
using EFI_STATUS_CODE_VALUE = UINT32;

// HeaderSize and Size take 2 bytes each and the GUID 16, for 20 bytes. The Type GUID says which
// record layout follows the header.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

// EFI_ERROR_UNRECOVERED is a severity bit that is ORed onto EFI_ERROR_CODE, which gives
// 0x90000002.
inline constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002;
inline constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003;
inline constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000;

// A value ORs a class/subclass with an operation code, so EFI_SOFTWARE_SMM_DRIVER |
// EFI_SW_EC_ILLEGAL_SOFTWARE_STATE is 0x03070007.
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_DXE_BS_DRIVER = 0x03050000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SOFTWARE_SMM_DRIVER = 0x03070000;
inline constexpr EFI_STATUS_CODE_VALUE EFI_SW_EC_ILLEGAL_SOFTWARE_STATE = 0x00000007;

// Offsets of the debug and assertion records that follow the data header.
inline constexpr UINTN STATUS_CODE_RECORD_BUFFER_SIZE = 1600;
// Offsets count from the start of EFI_STATUS_CODE_DATA, so the error level follows the 20-byte
// header directly. Twelve 8-byte arguments run from 24 to 24 + 12 * 8 = 120, which is where the
// format string begins. The string ends by 200, well inside the 1600-byte buffer.
inline constexpr UINTN DEBUG_RECORD_ERROR_LEVEL_OFFSET = 20;
inline constexpr UINTN DEBUG_RECORD_ARGUMENTS_OFFSET = 24;
inline constexpr UINTN DEBUG_RECORD_ARGUMENT_COUNT = 12;
inline constexpr UINTN DEBUG_RECORD_FORMAT_OFFSET = 120;
inline constexpr UINTN DEBUG_RECORD_FORMAT_MAX = 80;  // 79 characters and the NUL
inline constexpr UINTN ASSERT_RECORD_LINE_OFFSET = 40;
inline constexpr UINTN ASSERT_RECORD_TEXT_OFFSET = 60;

using EFI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI*)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, const EFI_GUID* CallerId,
                                                   EFI_STATUS_CODE_DATA* Data);

// The status-code runtime protocol's single member.
struct EFI_STATUS_CODE_RUNTIME_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};

inline constexpr EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
// Values placed in EFI_STATUS_CODE_DATA.Type to tell a debug record from an assert record.
inline constexpr EFI_GUID gEfiStatusCodeDataTypeDebugGuid = {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
inline constexpr EFI_GUID gEfiStatusCodeDataTypeAssertGuid = {0xDA571595, 0x4D99, 0x487C, {0x82, 0x7C, 0x26, 0x22, 0x67, 0x7D, 0x33, 0x07}};
inline constexpr EFI_GUID gEfiStandardCallerIdGuid = {0xC9DCF469, 0xA7C4, 0x11D5, {0x87, 0xDA, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
