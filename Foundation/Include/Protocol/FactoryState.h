// Manufacturing-mode protocol: the flag word and the factory records in the setting store, behind one
// 26-member interface. No member takes an interface argument; every member returns a status.
//
// Published twice over: FactoryStateSmmProtocol in the SMM protocol database, FactoryStateProtocol at
// boot time (the boot-time build's own interface, or a proxy of the SMM interface).
#pragma once
#include <Uefi/UefiBaseType.h>

// Status record as callers see it: Code is an interface code (0..7; 0xFFFF for a stored code with no
// interface code), Text a zero-ended text of at most 256 characters.
struct FACTORY_STATUS_RECORD {
  UINT32 Code;
  CHAR8 Text[260];
};
static_assert(sizeof(FACTORY_STATUS_RECORD) == 264);
static_assert(__builtin_offsetof(FACTORY_STATUS_RECORD, Text) == 4);

inline constexpr UINTN FACTORY_STATUS_TEXT_MAX = 256;

// Event log: how many entries were appended since the last reset (modulo 256) and the first three.
struct FACTORY_EVENT_LOG {
  UINT8 Count;
  UINT8 Codes[3];
  UINT8 Values[3];
};
static_assert(sizeof(FACTORY_EVENT_LOG) == 7);

inline constexpr UINTN FACTORY_LOG_ENTRIES = 3;

// Buffer sizes of the members (texts with their terminating zero).
inline constexpr UINTN FACTORY_TEXT1559_SIZE = 11;
inline constexpr UINTN FACTORY_TEXT1563_SIZE = 81;
inline constexpr UINTN FACTORY_TEXT9752_SIZE = 8;
inline constexpr UINTN FACTORY_RESERVED_SIZE = 14;
inline constexpr UINTN FACTORY_DATA1170_SIZE = 30;
inline constexpr UINTN FACTORY_DATE_SIZE = 9;  // YYYYMMDD and a zero byte

// The most flag ids one GetFlags, SetFlags or ClearFlags call takes (the list ends with a 0 after them).
inline constexpr UINTN FACTORY_MAX_FLAG_IDS = 32;
inline constexpr UINTN FACTORY_GROUP_COUNT = 22;

using FACTORY_GET_BYTE = EFI_STATUS(EFIAPI*)(UINT8* Value);
using FACTORY_TEXT = EFI_STATUS(EFIAPI*)(CHAR8* Text);
using FACTORY_BUFFER = EFI_STATUS(EFIAPI*)(void* Buffer);
using FACTORY_DATA = EFI_STATUS(EFIAPI*)(UINT8* Buffer);
using FACTORY_ACTION = EFI_STATUS(EFIAPI*)();

struct FACTORY_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI* IsGroupActive)(UINT8* Active, UINT32 GroupIndex);  // 0
  EFI_STATUS(EFIAPI* GetFlags)(UINT32* Result, UINT32 Id, ...);         // 1
  EFI_STATUS(EFIAPI* SetFlags)(UINT32 Id, ...);                         // 2
  EFI_STATUS(EFIAPI* ClearFlags)(UINT32 Id, ...);                       // 3
  FACTORY_ACTION ClearAllFlags;                                         // 4
  EFI_STATUS(EFIAPI* GetStatusRecord)(FACTORY_STATUS_RECORD* Record);   // 5
  EFI_STATUS(EFIAPI* SetStatusRecord)(FACTORY_STATUS_RECORD* Record);   // 6
  FACTORY_TEXT GetText1559;                                             // 7
  FACTORY_TEXT SetText1559;                                             // 8
  FACTORY_TEXT GetText1563;                                             // 9
  FACTORY_TEXT SetText1563;                                             // 10
  FACTORY_TEXT GetText9752;                                             // 11
  FACTORY_TEXT SetText9752;                                             // 12
  FACTORY_BUFFER ReservedGet;                                           // 13
  FACTORY_BUFFER ReservedSet;                                           // 14
  FACTORY_DATA GetData1170;                                             // 15
  FACTORY_DATA SetData1170;                                             // 16
  FACTORY_TEXT GetDate9474;                                             // 17
  FACTORY_TEXT SetDate9474;                                             // 18
  FACTORY_TEXT GetDate9475;                                             // 19
  FACTORY_ACTION FinishManufacturing;                                   // 20
  FACTORY_GET_BYTE GetLogCount;                                         // 21
  EFI_STATUS(EFIAPI* GetLog)(FACTORY_EVENT_LOG* Log);                   // 22
  EFI_STATUS(EFIAPI* AppendLogEntry)(UINT8 Code, UINT8 Value);          // 23
  FACTORY_ACTION ResetLog;                                              // 24
  FACTORY_GET_BYTE QueryReserved;                                       // 25
};
static_assert(sizeof(FACTORY_STATE_PROTOCOL) == 208);
static_assert(__builtin_offsetof(FACTORY_STATE_PROTOCOL, FinishManufacturing) == 20 * 8);

inline constexpr UINTN FACTORY_STATE_MEMBER_COUNT = sizeof(FACTORY_STATE_PROTOCOL) / sizeof(void*);

inline constexpr EFI_GUID gFactoryStateSmmProtocolGuid = {
    0x332CCFED, 0xE5E7, 0x49AB, {0x82, 0x0D, 0xE3, 0x4A, 0x54, 0xED, 0x3F, 0x57}};
inline constexpr EFI_GUID gFactoryStateProtocolGuid = {
    0xF2FEFF56, 0xA85B, 0x4489, {0x90, 0x99, 0x2D, 0x54, 0x41, 0x1D, 0xFC, 0x6D}};

// Setting ids (namespace in the comment).
inline constexpr UINT32 FACTORY_SETTING_MODE_FLAGS = 1281;     // factory, 4 bytes
inline constexpr UINT32 FACTORY_SETTING_FLAGS_LOW = 1161;      // platform, 1 byte (mirror)
inline constexpr UINT32 FACTORY_SETTING_FLAG_255 = 1171;       // platform, 1 byte
inline constexpr UINT32 FACTORY_SETTING_STATUS_RECORD = 1284;  // factory, 264 bytes
inline constexpr UINT32 FACTORY_SETTING_TEXT1559 = 1559;       // platform, text + zero
inline constexpr UINT32 FACTORY_SETTING_TEXT1563 = 1563;       // platform, text + zero
inline constexpr UINT32 FACTORY_SETTING_TEXT9752 = 9752;       // platform, text + zero
inline constexpr UINT32 FACTORY_SETTING_DATA1170 = 1170;       // platform, 30 bytes
inline constexpr UINT32 FACTORY_SETTING_DATE9474 = 9474;       // factory, 9 bytes
inline constexpr UINT32 FACTORY_SETTING_DATE9475 = 9475;       // factory, 9 bytes (completion date)
inline constexpr UINT32 FACTORY_SETTING_COMPLETE = 1285;       // factory, 1 byte (completion marker)
inline constexpr UINT32 FACTORY_SETTING_EVENT_LOG = 1280;      // factory, 7 bytes
