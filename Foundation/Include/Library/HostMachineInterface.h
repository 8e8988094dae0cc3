// What a host image's I/O and processor library calls into. The simulated notebook's loader binds the
// image's exported gHostMachine to its own instance right after loading the image. The UEFI images
// have no such binding: they execute the instructions.
#pragma once
#include <Uefi/UefiBaseType.h>

struct HOST_MACHINE_INTERFACE {
  UINT32 (*IoRead)(UINT16 Port, UINT8 Width);
  void (*IoWrite)(UINT16 Port, UINT8 Width, UINT32 Value);
  UINT32 (*MmioRead)(UINT64 Address, UINT8 Width);
  void (*MmioWrite)(UINT64 Address, UINT8 Width, UINT32 Value);
  void (*Breakpoint)();
  void (*Halt)(volatile UINTN* Flag);
};

#define HOST_MACHINE_SYMBOL "gHostMachine"
#define IMAGE_ENTRY_POINT_SYMBOL "_ModuleEntryPoint"
