// The EFI_BOOT_SERVICES table of the simulated notebook.
//
// Every member is a static EFIAPI thunk that checks its arguments (null pointers and values that are not
// handles or events give EFI_INVALID_PARAMETER, never a crash) and forwards to Platform::Current():
// pool and pages from PhysicalMemory (EfiACPIMemoryNVS from the ACPI NVS region, everything else from the
// boot pool), events/timers/TPL to the EventSystem, the protocol services to the boot ProtocolDatabase
// (RegisterProtocolNotify, LocateHandle ByRegisterNotify, LocateProtocol with a registration key),
// images to the ImageLoader, Stall to the virtual clock. Members without meaning here (GetMemoryMap,
// ConnectController, ...) return EFI_UNSUPPORTED. After ExitBootServices every member but CopyMem, SetMem
// and CalculateCrc32 returns EFI_UNSUPPORTED.
#pragma once

#include <Uefi/UefiTables.h>

#include <cstddef>
#include <cstdint>

namespace sim {

// Fills a table with the thunks and its header (signature, revision, size, CRC).
void InitializeBootServicesTable(EFI_BOOT_SERVICES& table);

// Standard CRC-32 (the one CalculateCrc32 gives), also used for table headers.
std::uint32_t Crc32(const void* data, std::size_t length);
// Recomputes Hdr.CRC32 of a table whose header is followed by HeaderSize - 24 bytes.
void UpdateTableCrc(EFI_TABLE_HEADER& header);

inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = {
    0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}};

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

}  // namespace sim
