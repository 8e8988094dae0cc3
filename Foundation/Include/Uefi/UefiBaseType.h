// Base types of the UEFI and PI interfaces, written for freestanding C++20.
#pragma once

using UINT8 = unsigned char;
using UINT16 = unsigned short;
using UINT32 = unsigned int;
using UINT64 = unsigned long long;
using INT8 = signed char;
using INT16 = short;
using INT32 = int;
using INT64 = long long;
using UINTN = UINT64;
using INTN = INT64;
using BOOLEAN = unsigned char;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// Every table layout asserted in UefiTables.h assumes 8-byte pointers and UINTN, so a build for
// any other width stops here.
static_assert(sizeof(UINTN) == 8 && sizeof(void*) == 8, "x86-64 only");
// Strings handed to and from firmware use 2-byte units, so char16_t must match that width.
static_assert(sizeof(CHAR16) == 2);

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Firmware calls use the Microsoft x64 convention whatever the compiler's default, so every table
// function pointer and every callback the firmware invokes must carry this.
#define EFIAPI __attribute__((ms_abi))

// Variable argument lists follow the Microsoft x64 convention on both targets.
#if defined(_WIN32)
using VA_LIST = __builtin_va_list;
// On a Windows target the native list already follows that convention.
#define VA_START(ap, last) __builtin_va_start(ap, last)
#define VA_END(ap) __builtin_va_end(ap)
#else
using VA_LIST = __builtin_ms_va_list;
// Elsewhere the Microsoft list must be named explicitly, or variadic EFIAPI functions such as
// InstallMultipleProtocolInterfaces would read their arguments with the wrong layout.
#define VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define VA_END(ap) __builtin_ms_va_end(ap)
#endif
// One fetch serves both list kinds.
#define VA_ARG(ap, type) __builtin_va_arg(ap, type)

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// CompareGuid compares all 16 bytes, so the size with no padding is relied on.
static_assert(sizeof(EFI_GUID) == 16);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
// Pad1 keeps Nanosecond 4-byte aligned, so the 16-byte layout needs no packing.
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Status codes.
inline constexpr EFI_STATUS EFI_MAX_BIT = 0x8000000000000000ULL;
// An error is any status with the top bit set: EfiErrorCode(14), EFI_NOT_FOUND, is
// 0x800000000000000E. Nonzero values without that bit pass EFI_ERROR as non-errors.
constexpr EFI_STATUS EfiErrorCode(UINTN Code) { return EFI_MAX_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_MAX_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErrorCode(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErrorCode(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErrorCode(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErrorCode(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErrorCode(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErrorCode(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErrorCode(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErrorCode(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErrorCode(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErrorCode(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErrorCode(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErrorCode(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErrorCode(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErrorCode(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErrorCode(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErrorCode(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErrorCode(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErrorCode(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErrorCode(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErrorCode(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErrorCode(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErrorCode(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErrorCode(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErrorCode(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErrorCode(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErrorCode(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErrorCode(27);

// Memory types.
enum EFI_MEMORY_TYPE : UINT32 {
  // Values come from position, starting at 0 (EfiConventionalMemory is 7), so inserting or
  // reordering members changes what is passed to firmware.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiMaxMemoryType
};

// The fixed 32-bit underlying type makes the value travel as a 32-bit argument in firmware calls;
// values again come from position.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// Higher numbers block more; BindStatusCodeProtocol is registered at TPL_CALLBACK.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;
