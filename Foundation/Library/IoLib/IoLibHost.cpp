// Host build of the I/O and processor libraries: every access goes to the simulated machine.
#include <Library/CpuLib.h>
#include <Library/HostMachineInterface.h>
#include <Library/IoLib.h>

extern "C" {
// C linkage and default visibility give it a plain exported name the host can set; while it is
// null, every access below falls back.
__attribute__((visibility("default"))) const HOST_MACHINE_INTERFACE* gHostMachine = nullptr;
}

namespace {
UINT32 PortRead(UINTN Port, UINT8 Width) {
  // The port is cut to 16 bits, so 0x10080 reaches port 0x0080. With no machine, reads return all
  // ones, so IoRead8 gives 0xFF.
  return gHostMachine != nullptr ? gHostMachine->IoRead(static_cast<UINT16>(Port), Width) : 0xFFFFFFFFu;
}
UINT32 PortWrite(UINTN Port, UINT8 Width, UINT32 Value) {
  if (gHostMachine != nullptr) {
    gHostMachine->IoWrite(static_cast<UINT16>(Port), Width, Value);
  }
  // Writes return the value given, whether or not a machine is set.
  return Value;
}
UINT32 MemRead(UINTN Address, UINT8 Width) {
  // The address goes to the machine at full width; with no machine the read returns all ones.
  return gHostMachine != nullptr ? gHostMachine->MmioRead(Address, Width) : 0xFFFFFFFFu;
}
UINT32 MemWrite(UINTN Address, UINT8 Width, UINT32 Value) {
  if (gHostMachine != nullptr) {
    gHostMachine->MmioWrite(Address, Width, Value);
  }
  return Value;
}
}  // namespace

UINT8 IoRead8(UINTN Port) { return static_cast<UINT8>(PortRead(Port, 1)); }
UINT16 IoRead16(UINTN Port) { return static_cast<UINT16>(PortRead(Port, 2)); }
UINT32 IoRead32(UINTN Port) { return PortRead(Port, 4); }
UINT8 IoWrite8(UINTN Port, UINT8 Value) { return static_cast<UINT8>(PortWrite(Port, 1, Value)); }
UINT16 IoWrite16(UINTN Port, UINT16 Value) { return static_cast<UINT16>(PortWrite(Port, 2, Value)); }
UINT32 IoWrite32(UINTN Port, UINT32 Value) { return PortWrite(Port, 4, Value); }

UINT8 MmioRead8(UINTN Address) { return static_cast<UINT8>(MemRead(Address, 1)); }
UINT16 MmioRead16(UINTN Address) { return static_cast<UINT16>(MemRead(Address, 2)); }
UINT32 MmioRead32(UINTN Address) { return MemRead(Address, 4); }
UINT8 MmioWrite8(UINTN Address, UINT8 Value) { return static_cast<UINT8>(MemWrite(Address, 1, Value)); }
UINT16 MmioWrite16(UINTN Address, UINT16 Value) { return static_cast<UINT16>(MemWrite(Address, 2, Value)); }
UINT32 MmioWrite32(UINTN Address, UINT32 Value) { return MemWrite(Address, 4, Value); }

// Does nothing without a machine.
void CpuBreakpoint() {
  if (gHostMachine != nullptr) {
    gHostMachine->Breakpoint();
  }
}

// Returns at once if *Flag is already 0; otherwise each pass hands the flag to the machine's Halt
// so something outside can clear it.
void CpuHaltUntilCleared(volatile UINTN* Flag) {
  // Without a machine to attach a debugger there is nobody to clear the flag: hang as the hardware would.
  while (*Flag != 0) {
    if (gHostMachine != nullptr) {
      gHostMachine->Halt(Flag);
    }
  }
}
