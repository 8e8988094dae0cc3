// Switchable-graphics ACPI drivers (NVIDIA and AMD): the NVS area made at load, and at ready-to-boot the
// vendor's table found in the firmware files and installed through the ACPI support protocol.
#pragma once
#include <Guid/EventGroup.h>
#include <Guid/HybridGfxNvsArea.h>
#include <Library/PciLib.h>
#include <Platform/AcpiTableFixup.h>
#include <Platform/HybridGfxInfo.h>
#include <Protocol/AcpiSupport.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/PciIo.h>
#include <Uefi/UefiTables.h>

// The three table pointers are all these drivers keep of the firmware.
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

inline constexpr UINT16 NVIDIA_VENDOR_ID = 0x10DE;
inline constexpr UINT16 AMD_VENDOR_ID = 0x1002;
inline constexpr EFI_ACPI_TABLE_VERSION GFX_TABLE_VERSIONS =
    EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0;
// Raw sections tried per table file before the search gives up.
inline constexpr UINTN GFX_TABLE_MAX_SECTIONS = 256;

// Stores the system table and its two service tables.
void GfxAcpiKeepTables(EFI_SYSTEM_TABLE* SystemTable);

// The entry point both drivers share: the tables kept, the area set up (its result not examined), the
// ready-to-boot event created.
EFI_STATUS GfxAcpiEntry(EFI_SYSTEM_TABLE* SystemTable, EFI_STATUS (*SetUpArea)(), EFI_EVENT_NOTIFY OnReadyToBoot);

// Allocates Size bytes of ACPI NVS pool, zeroed, stores its address in the platform record through Store,
// and writes the header both areas share: the 17 bytes of Signature (its terminator lands on offset 16),
// then AreaLengthKb at 16 and the revision at 20. Returns the area or null (HybridGfxInfo missing, pool
// exhausted).
void* GfxAcpiMakeArea(UINTN Size, void (*Store)(HYBRID_GFX_PLATFORM_RECORD* Record, UINT32 Address),
                      const CHAR8 (&Signature)[17], UINT32 LengthKb);

// A notify-signal event at TPL_CALLBACK in the ready-to-boot group; a null function gets an empty one.
EFI_STATUS GfxAcpiCreateReadyToBootEvent(EFI_EVENT_NOTIFY NotifyFunction);

// The first display controller (class 03/00/00) of this vendor, or PCI_NO_FUNCTION.
PciFunctionAddress GfxAcpiFindGpu(UINT16 VendorId);

// Finds the GPU, the table file's section marked by OemTableId, lets Fixup (may be null) change it, then
// installs and publishes it. EFI_DEVICE_ERROR without the GPU; EFI_SUCCESS with nothing installed when the
// file, the section or the ACPI support protocol is missing; EFI_LOAD_ERROR for a marked section whose
// header length does not fit it.
EFI_STATUS GfxAcpiLoadTable(UINT16 VendorId, const EFI_GUID* FileGuid, UINT64 OemTableId,
                            void (*Fixup)(EFI_ACPI_DESCRIPTION_HEADER* Table));

// The NVIDIA option-ROM copy into Area (null: nothing made at load, EFI_NOT_READY). EFI_UNSUPPORTED when
// no PCI I/O handle carries a well-formed NVIDIA display ROM that fits both its ROM and the area.
EFI_STATUS GfxAcpiCopyNvidiaRom(NVIDIA_GFX_NVS_AREA* Area);

// The drivers' entry points.
EFI_STATUS EFIAPI HybridGfxNvAcpiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI HybridGfxAmdAcpiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
