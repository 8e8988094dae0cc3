// Framework boot-script save protocol: entries recorded at boot and replayed by the S3 resume path.
// Write takes the table, the opcode and the opcode's own arguments; for a PCI configuration write those
// are the width (UINTN), the address (UINT64, root-bridge layout), the count (UINTN) and a pointer to the
// values.
#pragma once
#include <Uefi/UefiBaseType.h>

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName, UINT16 OpCode, ...);
  EFI_STATUS(EFIAPI* CloseTable)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, UINT16 TableName, EFI_PHYSICAL_ADDRESS* Address);
};

inline constexpr UINT16 EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0;
inline constexpr UINT16 EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
inline constexpr UINT16 EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x04;

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
};

// Root-bridge configuration address: bus 31:24, device 23:16, function 15:8, register 7:0.
constexpr UINT64 BootScriptPciAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return (static_cast<UINT64>(Bus) << 24) | (static_cast<UINT64>(Device) << 16) | (static_cast<UINT64>(Function) << 8) |
         Register;
}

inline constexpr EFI_GUID gEfiBootScriptSaveProtocolGuid = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};
