// Internal interface of the manufacturing-mode service, shared by its SMM and boot-time builds: the
// located services, the flag word and its policy, and the members.
#pragma once
#include <Library/BaseMemoryLib.h>
#include <Platform/FactoryPlatform.h>
#include <Platform/SettingStore.h>
#include <Protocol/FactoryState.h>
#include <Uefi/UefiTables.h>

// Service tables: the SMM build takes them from its driver library, the boot-time build stores them.
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

// ---- Driver-global state (one copy per image)

extern SETTING_STORE_PROTOCOL* mSettingStore;
extern const FLAG_GROUP_TABLE* mFlagGroupTable;
extern FACTORY_ACCESS_PROTOCOL* mFactoryAccess;  // SMM build only; null in the boot-time build
extern BOOLEAN mMirrorSwitch;
extern UINT8 mPreBootPhase;  // 1 until ready to boot (SMM build); 1 for good in the boot-time build
extern UINT32 mSupportedMask;
extern FACTORY_STATE_PROTOCOL mFactoryStateProtocol;

// ---- Flags

inline constexpr UINT32 MODE_FLAGS_VALID_MASK = 0x8000FFCF;
inline constexpr UINT32 FLAG_ID_GATE = 12;
inline constexpr UINT32 FLAG_ID_STATUS_GATE = 5;
inline constexpr UINT32 FLAG_ID_KEPT_ON_RESET = 3;
inline constexpr UINT32 FLAG_ID_TOP = 255;

// The bit of a flag id, or false when the id has none.
BOOLEAN FlagBit(UINT32 Id, UINT32* Bit);
BOOLEAN SetFlagBit(UINT32 Id, UINT32* Word, BOOLEAN Set);
BOOLEAN TestFlag(UINT32 Id, UINT32 Word);
EFI_STATUS ReadModeFlags(UINT32* Word);
EFI_STATUS WriteModeFlags(UINT32 Word);
EFI_STATUS WriteModeFlagsChecked(UINT32* Word);
BOOLEAN IsFlagAllowed(UINT32 Id);
EFI_STATUS RequireFlag(UINT32 Id);
EFI_STATUS AccessCheck();
EFI_STATUS LoadSupportedFlags();

// A switch interface points at a byte; non-zero is on.
BOOLEAN SwitchIsOn(const void* Interface);

// The start-up both builds share: the setting store and the flag group table, located with the build's
// own service (boot services, or the SMM runtime protocol), and the mirror switch (a boot-time protocol
// for both). A store installed without an interface is EFI_NOT_FOUND.
using FACTORY_LOCATE = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, void* Registration, void** Interface);
EFI_STATUS LocateFactorySources(FACTORY_LOCATE Locate, const EFI_GUID* StoreGuid, const EFI_GUID* GroupTableGuid);

// ---- Setting store access

// Reads exactly Size bytes. A value of another size reads as absent (EFI_BAD_BUFFER_SIZE or
// EFI_BUFFER_TOO_SMALL) and Buffer is zero-filled on every failure, so no temporary keeps stale bytes.
EFI_STATUS GetSettingExact(UINT32 Id, const EFI_GUID* Namespace, UINTN Size, void* Buffer);
// Reads a value of at most Capacity bytes; *Size is what was read. Buffer is untouched on failure.
EFI_STATUS GetSettingUpTo(UINT32 Id, const EFI_GUID* Namespace, UINTN Capacity, void* Buffer, UINTN* Size);
EFI_STATUS SetSetting(UINT32 Id, const EFI_GUID* Namespace, UINTN Size, const void* Buffer);

// ---- Members used inside the service

// GetFlags over a list of at most FACTORY_MAX_FLAG_IDS + 1 ids (the walk stops at a 0).
EFI_STATUS GetFlagsFromList(UINT32* Result, const UINT32* Ids, UINTN Count);
EFI_STATUS WriteEmptyStatusRecord();
// What the platform event with the factory reset code does: empty record, every flag but flag 3 cleared.
void ResetFactoryState();
// Whether a 9-byte date text is a valid YYYYMMDD date between 2009 and 2109 with a zero at byte 8.
BOOLEAN ValidateDate(const CHAR8* Date);
