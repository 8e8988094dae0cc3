// Requests to the platform's drive-password service (message gDrivePasswordRequestGuid).
#pragma once
#include <Uefi/UefiBaseType.h>

enum DRIVE_PASSWORD_FUNCTION : UINT32 {
  DrivePasswordGetDriveCount = 1,
  DrivePasswordGetDriveInfo = 2,
  DrivePasswordGetDriveState = 3,
  DrivePasswordGetEraseStatus = 4,
  DrivePasswordUnlockDrive = 5,
  DrivePasswordRecoveryUnlock = 6,
  DrivePasswordSetChangeDecision = 7,
};

struct DRIVE_REQUEST {
  UINT64 DriveIndex;
  UINT32 Function;
  UINT32 Reserved;
  EFI_STATUS Status;  // EFI_NOT_FOUND until the handler answers
  void* Data;
};
static_assert(sizeof(DRIVE_REQUEST) == 32);
static_assert(__builtin_offsetof(DRIVE_REQUEST, Status) == 16);
static_assert(__builtin_offsetof(DRIVE_REQUEST, Data) == 24);

// Pointers to storage of the requester; the service fills what they point at.
struct DRIVE_INFO {
  EFI_GUID* ClassGuid;
  UINT64* Position;
  UINT64* Reserved1;
  UINT64* Reserved2;
  UINT64* AttemptLimit;
  UINT64* Reserved3;
  UINT64* Reserved4;
  CHAR16* Description;
  UINT64* DescriptionSize;  // in: buffer bytes; out: bytes the service wrote
};
static_assert(sizeof(DRIVE_INFO) == 72);

// Drive state bits.
inline constexpr UINT64 DRIVE_STATE_LOCKED = 0x02;
inline constexpr UINT64 DRIVE_STATE_RECOVERY_ERASES = 0x04;
inline constexpr UINT64 DRIVE_STATE_SHUTDOWN_ON_FAILURE = 0x08;
inline constexpr UINT64 DRIVE_STATE_CHANGE_PENDING = 0x40;
inline constexpr UINT64 DRIVE_STATE_JUMPER_REMOVED = 0x100;

struct ERASE_QUERY {
  UINT64 InfoId;
  UINT64* Answer;
};
inline constexpr UINT64 ERASE_INFO_ESTIMATE = 0x40;  // units of two minutes, 0 when not known
inline constexpr UINT64 ERASE_INFO_RUNNING = 0x41;   // nonzero while the erase runs

struct CHANGE_DECISION {
  UINT64 Reserved1;
  UINT64 Reserved2;
  UINT64* Decision;
};
inline constexpr UINT64 CHANGE_DECISION_APPLY = 4;
inline constexpr UINT64 CHANGE_DECISION_KEEP = 8;

// Passwords travel as NUL-terminated ASCII in a buffer of this size.
inline constexpr UINTN DRIVE_PASSWORD_BUFFER_SIZE = 100;

inline constexpr EFI_GUID gDriveClassAGuid = {
    0xBC8F69B5, 0xE43B, 0x4D23, {0xB2, 0xDF, 0xB9, 0x69, 0x30, 0x19, 0x09, 0xF2}};
inline constexpr EFI_GUID gDriveClassBGuid = {
    0x08D22BDB, 0x9E2F, 0x4E18, {0xA7, 0x1A, 0x6B, 0xC5, 0xA5, 0x50, 0x9F, 0xD9}};
