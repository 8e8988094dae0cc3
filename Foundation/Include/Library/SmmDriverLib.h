// SMM driver library: the start-up every SMM driver's entry point runs first, in both of its runs.
//
// An SMM driver image starts twice. In the boot-time run SmmDriverLibInitialize records the service
// tables and hands the image's own file (its device path joined with its file path) to the SMM base
// protocol's Register, which loads a second copy into SMRAM and starts it. In that SMRAM run InSmm comes
// back TRUE and the library fills gSmst, SmmRuntimeInterface and SmmNotifyInterface for the driver's SMM
// set-up. The entry point ignores the returned status and branches on the flag only:
//
//   EFI_STATUS EFIAPI MyDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
//     BOOLEAN InSmm = FALSE;
//     SmmDriverLibInitialize(ImageHandle, SystemTable, &InSmm);
//     if (!InSmm) return EFI_SUCCESS;
//     ... SMM set-up through gSmst, SmmRuntimeInterface, SmmNotifyInterface ...
//   }
//
// Per-driver variant. The seven SMM drivers carry the same library with small differences (whether the
// start-up checks the service tables, the line numbers its assertions report, the size of the assertion
// record buffer and whether that buffer is cleared). Each driver picks its variant by defining the
// configuration record exactly once, from one of the presets below:
//
//   extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigEcServiceSmm;
//
//   | Preset                                | Table checks | Lines      | Record buffer            |
//   |---------------------------------------|--------------|------------|--------------------------|
//   | SmmDriverLibConfigBootListSmm          | none         | -          | none                     |
//   | SmmDriverLibConfigFactoryStateSmm      | none         | -          | none                     |
//   | SmmDriverLibConfigEcServiceSmm         | yes          | 75, 77, 79 | 200 bytes, not cleared   |
//   | SmmDriverLibConfigSuperIoMgmtSmm       | yes          | 85, 87, 89 | 200 bytes, not cleared   |
//   | SmmDriverLibConfigThresholdSettingsSmm | yes          | 75, 77, 79 | 400 bytes, cleared       |
//   | SmmDriverLibConfigHybridGfxNvSmm       | none         | -          | none                     |
//   | SmmDriverLibConfigHybridGfxAmdSmm      | none         | -          | none                     |
//
// Image linking: list SmmDriverLib in add_efi_driver's LIBRARIES; it brings BaseMemoryLib (the memory
// and string routines of Library/BaseMemoryLib.h) with it. SMM drivers do not link EfiDriverLib, which
// defines gST, gBS and gRT as well.
#pragma once
#include <Platform/SmmNotifyServices.h>
#include <Protocol/SmmBase.h>
#include <Protocol/SmmRuntime.h>
#include <Protocol/SmmStatusCode.h>
#include <Uefi/UefiTables.h>

struct SMM_DRIVER_LIB_CONFIG {
  BOOLEAN CheckServiceTables;  // assert on a null gST, gBS or gRT during start-up
  UINT32 SystemTableLine;      // line numbers the three checks report
  UINT32 BootServicesLine;
  UINT32 RuntimeServicesLine;
  UINT32 AssertBufferSize;    // capacity of the assertion record buffer; 0: the driver carries no record
  BOOLEAN ClearAssertBuffer;  // zero the buffer before building the record
};

// The largest record buffer a driver may ask for; larger sizes are cut to it.
inline constexpr UINT32 SMM_ASSERT_BUFFER_MAX = 400;

inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigBootListSmm = {FALSE, 75, 77, 79, 0, FALSE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigFactoryStateSmm = {FALSE, 75, 77, 79, 0, FALSE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigEcServiceSmm = {TRUE, 75, 77, 79, 200, FALSE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigSuperIoMgmtSmm = {TRUE, 85, 87, 89, 200, FALSE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigThresholdSettingsSmm = {TRUE, 75, 77, 79, 400, TRUE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigHybridGfxNvSmm = {FALSE, 75, 77, 79, 0, FALSE};
inline constexpr SMM_DRIVER_LIB_CONFIG SmmDriverLibConfigHybridGfxAmdSmm = {FALSE, 75, 77, 79, 0, FALSE};

// Defined once by every SMM driver (see above).
extern const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig;

// Library globals, one set per image copy; all null at load.
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_SMM_BASE_PROTOCOL* SmmBaseInterface;
extern EFI_SMM_STATUS_CODE_PROTOCOL* SmmStatusCodeInterface;  // null when absent
extern EFI_SMM_SYSTEM_TABLE* gSmst;                           // SMRAM run only
extern EFI_SMM_RUNTIME_PROTOCOL* SmmRuntimeInterface;         // SMRAM run only, null when absent
extern SMM_NOTIFY_SERVICES* SmmNotifyInterface;               // SMRAM run only, null when absent

// Sets the globals and either registers the image with the SMM base protocol (boot-time run) or fetches
// the SMM services (SMRAM run). *InSmm tells the caller which run this is; a null InSmm stops after the
// SMM base protocol is located. A null SystemTable, or one without boot services, gives
// EFI_INVALID_PARAMETER (after the assertion report of a checking variant).
EFI_STATUS SmmDriverLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm);

// Size in bytes including the end node; 0 for a null path or one with a zero-length node.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// First followed by Second with a single end node, in boot-services pool; null when the pool is out.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second);

// Reports an assertion record through the SMM status-code protocol (when present), then halts until a
// debugger clears the halt flag. The record (header, LineNumber at 40, file name and description with
// their NULs from 60 on) is built only when all of it, terminators included, fits the variant's buffer.
// When it does not, a cleared buffer goes out as it is and an uncleared one is not handed on (the report
// carries no data), so no listener reads a stale header.
void SmmDriverLibAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description);

// The same two routines with an explicit variant instead of gSmmDriverLibConfig.
EFI_STATUS SmmDriverLibInitializeWithConfig(const SMM_DRIVER_LIB_CONFIG* Config, EFI_HANDLE ImageHandle,
                                            EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm);
void SmmDriverLibAssertWithConfig(const SMM_DRIVER_LIB_CONFIG* Config, const CHAR8* FileName, UINTN LineNumber,
                                  const CHAR8* Description);
