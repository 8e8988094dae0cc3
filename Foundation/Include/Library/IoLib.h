// Port and memory-mapped I/O. On the UEFI target these are the instructions; on the host the simulated
// machine answers them.
#pragma once
#include <Uefi/UefiBaseType.h>

UINT8 IoRead8(UINTN Port);
UINT16 IoRead16(UINTN Port);
UINT32 IoRead32(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
