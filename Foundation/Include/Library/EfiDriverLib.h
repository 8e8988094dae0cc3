// Boot-time driver library: service-table globals, status-code reporting (debug messages, assertions),
// protocol notification, configuration-table and HOB lookups and pool routines. The memory and string
// routines come with it from BaseMemoryLib.
#pragma once
#include <Library/BaseMemoryLib.h>
#include <Protocol/DebugMask.h>
#include <Protocol/StatusCode.h>
#include <Uefi/UefiTables.h>

// One set per driver image; all null until EfiInitializeDriverLib.
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_DEBUG_MASK_PROTOCOL* DebugMaskInterface;
extern EFI_REPORT_STATUS_CODE ReportStatusCodeFn;

// Used when the image carries no debug-mask protocol.
inline constexpr UINT64 DefaultDebugMask = 0x80000004ULL;

// Debug levels the drivers print with.
inline constexpr UINT64 EFI_D_INIT = 0x00000001ULL;
inline constexpr UINT64 EFI_D_WARN = 0x00000002ULL;
inline constexpr UINT64 EFI_D_LOAD = 0x00000004ULL;
inline constexpr UINT64 EFI_D_INFO = 0x00000040ULL;
inline constexpr UINT64 EFI_D_ERROR = 0x80000000ULL;

// Offsets fixed by the status-code records. The debug record is ErrorLevel, twelve 64-bit arguments
// and the format; the assertion record has the line number at 40 and the two texts from 60 on.
struct DRIVER_LIB_DEBUG_RECORD {
  EFI_STATUS_CODE_DATA Header;
  UINT32 ErrorLevel;
  UINT64 Arguments[DEBUG_RECORD_ARGUMENT_COUNT];
  CHAR8 Format[DEBUG_RECORD_FORMAT_MAX];
};
static_assert(__builtin_offsetof(DRIVER_LIB_DEBUG_RECORD, ErrorLevel) == DEBUG_RECORD_ERROR_LEVEL_OFFSET);
static_assert(__builtin_offsetof(DRIVER_LIB_DEBUG_RECORD, Arguments) == DEBUG_RECORD_ARGUMENTS_OFFSET);
static_assert(__builtin_offsetof(DRIVER_LIB_DEBUG_RECORD, Format) == DEBUG_RECORD_FORMAT_OFFSET);

struct DRIVER_LIB_ASSERT_RECORD {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Unused1[20];
  UINT32 LineNumber;
  UINT8 Unused2[16];
  CHAR8 Text[STATUS_CODE_RECORD_BUFFER_SIZE - ASSERT_RECORD_TEXT_OFFSET];
};
static_assert(__builtin_offsetof(DRIVER_LIB_ASSERT_RECORD, LineNumber) == ASSERT_RECORD_LINE_OFFSET);
static_assert(__builtin_offsetof(DRIVER_LIB_ASSERT_RECORD, Text) == ASSERT_RECORD_TEXT_OFFSET);
static_assert(sizeof(DRIVER_LIB_ASSERT_RECORD) == STATUS_CODE_RECORD_BUFFER_SIZE);

// Status-code values of the library's two reports.
inline constexpr EFI_STATUS_CODE_TYPE DRIVER_LIB_DEBUG_TYPE = EFI_DEBUG_CODE;
inline constexpr EFI_STATUS_CODE_VALUE DRIVER_LIB_DEBUG_VALUE = EFI_SOFTWARE_DXE_BS_DRIVER;
inline constexpr EFI_STATUS_CODE_TYPE DRIVER_LIB_ASSERT_TYPE = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
inline constexpr EFI_STATUS_CODE_VALUE DRIVER_LIB_ASSERT_VALUE =
    EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

// Start-up: stores the tables, picks up the image's debug mask and binds the status-code protocol as
// soon as it is installed. Returns EFI_INVALID_PARAMETER (after asserting) when the system table or its
// boot services are missing, since nothing else can work then.
EFI_STATUS EFIAPI EfiInitializeDriverLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Reporting. All three end in one status-code call; without a bound function the message is lost.
EFI_STATUS EFIAPI DriverLibReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data);
// The format is handed to the listener unexpanded, with the first twelve 64-bit argument slots.
void EFIAPI DriverLibDebugPrint(UINT64 ErrorLevel, const CHAR8* Format, ...);
// Reports the failed condition, then traps into the debugger; returns if the debugger resumes.
void EFIAPI DriverLibAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description);

// Creates a notify-signal event for installations of ProtocolGuid and signals it once at once.
EFI_EVENT EFIAPI DriverLibProtocolNotify(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext, void** Registration);

EFI_STATUS EFIAPI DriverLibFindConfigTable(const EFI_GUID* Guid, void** Table);
// The first 8 data bytes of the first GUID-extension HOB named Guid.
EFI_STATUS EFIAPI DriverLibFindGuidHobPointer(const EFI_GUID* Guid, void** Pointer);

void* EFIAPI DriverLibAllocatePool(UINTN Size);
void* EFIAPI DriverLibAllocateZeroPool(UINTN Size);
void EFIAPI DriverLibFreePool(void* Buffer);

// Driver-side shorthands. The file name is the source's own name, stable across build trees.
#define DRIVER_DEBUG(Level, ...) DriverLibDebugPrint((Level), __VA_ARGS__)
#define DRIVER_ASSERT(Expression)                            \
  do {                                                       \
    if (!(Expression)) {                                     \
      DriverLibAssert(__FILE_NAME__, __LINE__, #Expression); \
    }                                                        \
  } while (0)
#define DRIVER_ASSERT_EFI_ERROR(Status) DRIVER_ASSERT(!(((INTN)(Status)) < 0))
