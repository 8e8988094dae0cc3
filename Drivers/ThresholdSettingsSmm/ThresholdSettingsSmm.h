// Threshold settings service: per-unit modes and Low/High thresholds, the mode-7 block and the auxiliary
// block, kept in the setting store and served to outside callers through the SMI request dispatcher
// (get pair 8/18, set pair 8/19).
#pragma once
#include <Guid/CapabilityRefreshEvent.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SmmDriverLib.h>
#include <Platform/ConditionQuery.h>
#include <Platform/SettingStore.h>
#include <Platform/SmiRequestDispatcher.h>
#include <Platform/UnitLimits.h>

// Setting ids, all in gPlatformSettingsGuid.
inline constexpr UINT32 UNIT1_MODE_SETTING_ID = 1808;
inline constexpr UINT32 CAPABILITY_STATE_SETTING_ID = 1819;
inline constexpr UINT32 MODE7_ACTIVE_SETTING_ID = 1261;
inline constexpr UINT32 MODE7_FIRST_VALUE_SETTING_ID = 1269;
inline constexpr UINT32 AUX_ENABLE_SETTING_ID = 1258;
inline constexpr UINT32 AUX_LEVEL_SETTING_ID = 1259;
inline constexpr UINT32 AUX_FIRST_VALUE_SETTING_ID = 1262;
inline constexpr UINTN BLOCK_VALUE_COUNT = 7;

// Mode, Low and High of units 1 to 3 (rows 0 to 2).
inline constexpr UINT32 UNIT_SETTING_IDS[3][3] = {{1808, 1809, 1810}, {1811, 1812, 1813}, {1814, 1815, 1816}};
inline constexpr UINT8 MAX_SERVED_UNITS = 3;

// The block record of a caller buffer: "0010" and seven values.
struct THRESHOLD_BLOCK_RECORD {
  UINT32 Signature;
  UINT32 Value[BLOCK_VALUE_COUNT];
};
static_assert(sizeof(THRESHOLD_BLOCK_RECORD) == 32);
inline constexpr UINT32 BLOCK_RECORD_SIGNATURE = 0x30313030;  // "0010"

// Caller buffer: UINT32 Length (at least 32), then the block record.
inline constexpr UINTN CALLER_RECORD_OFFSET = sizeof(UINT32);
inline constexpr UINT32 CALLER_BUFFER_SIZE = CALLER_RECORD_OFFSET + sizeof(THRESHOLD_BLOCK_RECORD);
inline constexpr UINT32 CALLER_BUFFER_MIN_LENGTH = sizeof(THRESHOLD_BLOCK_RECORD);

// Request codes.
inline constexpr UINT32 THRESHOLD_REQUEST_CLASS = 8;
inline constexpr UINT32 THRESHOLD_GET_SELECT = 18;
inline constexpr UINT32 THRESHOLD_SET_SELECT = 19;
inline constexpr UINT8 ALL_UNITS = 0xFF;

// Out0 values.
inline constexpr UINT32 REQUEST_FAILED = 0xFFFFFFFF;      // -1
inline constexpr UINT32 REQUEST_BAD_BUFFER = 0xFFFFFFFB;  // -5
inline constexpr UINT32 REQUEST_DONE = 0;

// Capability refresh results.
inline constexpr UINT32 UNIT1_FULL_MODES = 0x5F;     // modes 1 to 5 and 7
inline constexpr UINT32 UNIT1_LIMITED_MODES = 0x43;  // modes 1, 2 and 7

// Located services and the SMRAM copy of the unit limits.
extern SMI_REQUEST_DISPATCHER_PROTOCOL* mRequestDispatcher;
extern SETTING_STORE_PROTOCOL* mSettingStore;
extern CONDITION_QUERY_PROTOCOL* mConditionQuery;
extern UNIT_LIMITS* mUnitLimits;

// The SMRAM run's set-up: locate, copy the limits, refresh, register the event and both handlers.
EFI_STATUS ThresholdSettingsSmmSetup();

// Recomputes unit 1's allowed modes and its capability state.
void CapabilityRefresh();

void EFIAPI GetRequestHandler(SMI_REQUEST_RECORD* Request);
void EFIAPI SetRequestHandler(SMI_REQUEST_RECORD* Request);

// Setting store access in gPlatformSettingsGuid; a read succeeds only when exactly Size bytes came back.
EFI_STATUS ReadSetting(UINT32 Id, void* Buffer, UINTN Size);
EFI_STATUS WriteSetting(UINT32 Id, const void* Buffer, UINTN Size);
