// ACPI table fixup: the platform's last changes to a table before it is installed. The graphics table's
// fixup (slot 4) points the table's NVS operation region at the area the ACPI driver made.
#pragma once
#include <Uefi/UefiBaseType.h>

struct ACPI_TABLE_FIXUP_PROTOCOL;

using ACPI_TABLE_FIXUP_FUNCTION = EFI_STATUS(EFIAPI*)(ACPI_TABLE_FIXUP_PROTOCOL* This, UINTN Reserved, void* Table);

struct ACPI_TABLE_FIXUP_PROTOCOL {
  ACPI_TABLE_FIXUP_FUNCTION FixupFadt;      // slot 0
  ACPI_TABLE_FIXUP_FUNCTION FixupMadt;      // slot 1
  ACPI_TABLE_FIXUP_FUNCTION FixupDsdt;      // slot 2
  ACPI_TABLE_FIXUP_FUNCTION FixupSsdt;      // slot 3
  ACPI_TABLE_FIXUP_FUNCTION FixupGfxTable;  // slot 4
};
static_assert(__builtin_offsetof(ACPI_TABLE_FIXUP_PROTOCOL, FixupGfxTable) == 32);

inline constexpr EFI_GUID gAcpiTableFixupProtocolGuid = {
    0x4EA9D4FE, 0xE6F6, 0x410B, {0x90, 0x37, 0x0F, 0x98, 0xB5, 0x96, 0x8B, 0x65}};
