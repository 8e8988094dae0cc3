// Switchable-graphics SMM drivers (NVIDIA and AMD): what both keep and publish. Each image has its own
// copy of these globals.
#pragma once
#include <Guid/HybridGfxNvsArea.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/SmmDriverLib.h>
#include <Platform/GfxPlatformHooks.h>
#include <Platform/HybridGfxInfo.h>
#include <Platform/LegacyVideoService.h>
#include <Platform/SmiRequestDispatcher.h>
#include <Protocol/DgpuInfo.h>

extern DGPU_INFO_PROTOCOL mDgpuInfo;
extern UINT8 mGfxInitDone;
extern LEGACY_VIDEO_SERVICE_PROTOCOL* mLegacyVideo;
extern EFI_EVENT mLegacyVideoEvent;

inline constexpr UINT8 PCI_CLASS_DISPLAY = 0x03;
inline constexpr UINT16 NVIDIA_VENDOR_ID = 0x10DE;
inline constexpr UINT16 AMD_VENDOR_ID = 0x1002;
inline constexpr UINT16 INTEL_VENDOR_ID = 0x8086;

// Output bit of each input bit 0..15 of a display mask; 0xFF drops the bit.
using DISPLAY_MASK_MAP = UINT8[16];
UINT16 MapDisplayMask(UINT16 Input, const DISPLAY_MASK_MAP& Map);

// Reads the two masks of an area and maps them (First from B, Second from A). EFI_UNSUPPORTED while the
// platform state byte is 0, without an area, or when both masks are 0.
EFI_STATUS ReadDisplayMasks(UINT64 AreaAddress, UINTN MaskAOffset, const DISPLAY_MASK_MAP& Map, UINT16* First,
                            UINT16* Second);

// The boot-time memory [Address, Address + Size) as SMM may use it: TRUE only when the platform's request
// dispatcher vouches that it is caller memory outside SMRAM. Without the dispatcher nothing is trusted.
BOOLEAN OutsideSmram(UINT64 Address, UINTN Size);

// Watches for the legacy video service (found now or when it is installed) and publishes mDgpuInfo in
// both protocol databases.
void WatchLegacyVideoService();
EFI_STATUS PublishDgpuInfo();

EFI_STATUS EFIAPI DgpuUnsupported();

// The NVIDIA driver's SMRAM set-up (what its entry point runs in the SMRAM copy), and the settings it read.
EFI_STATUS HybridGfxNvSmmStart();
extern UINT8 mSetting64;
extern UINT8 mSetting1627;

EFI_STATUS EFIAPI HybridGfxNvSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI HybridGfxAmdSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
