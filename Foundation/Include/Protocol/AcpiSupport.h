// Framework ACPI support protocol: the platform's collection of ACPI tables. Drivers add (or replace and
// remove) tables and then ask for the set to be published (RSDP, RSDT/XSDT in the configuration table).
#pragma once
#include <Uefi/UefiBaseType.h>

using EFI_ACPI_TABLE_VERSION = UINT32;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
inline constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;

struct EFI_ACPI_SUPPORT_PROTOCOL {
  // The Index-th table (0 first): its address, the versions it is published for and its handle.
  EFI_STATUS(EFIAPI* GetAcpiTable)
  (EFI_ACPI_SUPPORT_PROTOCOL* This, INTN Index, void** Table, EFI_ACPI_TABLE_VERSION* Version,
   UINTN* Handle);  // slot 0
  // *Handle 0: add Table (a copy is kept) and return its handle. Otherwise replace that table, or with a
  // null Table remove it. Checksum TRUE fixes the header's checksum byte of the copy.
  EFI_STATUS(EFIAPI* SetAcpiTable)
  (EFI_ACPI_SUPPORT_PROTOCOL* This, void* Table, BOOLEAN Checksum, EFI_ACPI_TABLE_VERSION Version,
   UINTN* Handle);                                                                                     // slot 1
  EFI_STATUS(EFIAPI* PublishTables)(EFI_ACPI_SUPPORT_PROTOCOL* This, EFI_ACPI_TABLE_VERSION Version);  // slot 2
};
static_assert(__builtin_offsetof(EFI_ACPI_SUPPORT_PROTOCOL, SetAcpiTable) == 8);
static_assert(__builtin_offsetof(EFI_ACPI_SUPPORT_PROTOCOL, PublishTables) == 16);

// The common header every description table starts with.
#pragma pack(push, 1)
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);

inline constexpr EFI_GUID gEfiAcpiSupportProtocolGuid = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};
// Configuration-table entries of the published RSDP (ACPI 2.0 and later, and 1.0).
inline constexpr EFI_GUID gEfiAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID gEfiAcpi10TableGuid = {
    0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
