// Unit limits: the platform's data about the threshold units (a boot-time protocol whose interface
// pointer points at this record).
#pragma once
#include <Uefi/UefiBaseType.h>

#pragma pack(push, 1)
struct UNIT_LIMITS {
  UINT8 Count;             // number of units
  UINT8 LowMin;            // smallest Low threshold
  UINT8 HighMax;           // largest High threshold
  UINT8 MinGap;            // smallest allowed High - Low
  UINT32* CapabilityMask;  // [Count]: bit (m - 1) set allows mode m (bit 31 stands for mode 0)
  UINT32* UnitKind;        // [Count]: low byte is the kind code; 0 reports the limits, 255 means none
  UINT8 AuxMin;            // smallest auxiliary level
  UINT8 AuxMax;            // largest auxiliary level
};
#pragma pack(pop)
static_assert(sizeof(UNIT_LIMITS) == 22);
static_assert(__builtin_offsetof(UNIT_LIMITS, CapabilityMask) == 4);
static_assert(__builtin_offsetof(UNIT_LIMITS, UnitKind) == 12);
static_assert(__builtin_offsetof(UNIT_LIMITS, AuxMin) == 20);

inline constexpr UINT8 UNIT_KIND_REPORTS_LIMITS = 0;
inline constexpr UINT8 UNIT_KIND_NONE = 255;

inline constexpr EFI_GUID gUnitLimitsProtocolGuid = {
    0xE6754707, 0x8F1A, 0x4546, {0xB9, 0xC6, 0xB1, 0x36, 0xD3, 0x46, 0xDB, 0xF7}};
