// UEFI build of the I/O and processor libraries: the x86-64 instructions themselves.
#include <Library/CpuLib.h>
#include <Library/IoLib.h>

UINT8 IoRead8(UINTN Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(static_cast<UINT16>(Port)));
  return Value;
}
UINT16 IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(static_cast<UINT16>(Port)));
  return Value;
}
UINT32 IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(static_cast<UINT16>(Port)));
  return Value;
}
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(static_cast<UINT16>(Port)));
  return Value;
}
UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(static_cast<UINT16>(Port)));
  return Value;
}
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(static_cast<UINT16>(Port)));
  return Value;
}

UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8*>(Address); }
UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16*>(Address); }
UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32*>(Address); }
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8*>(Address) = Value;
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16*>(Address) = Value;
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32*>(Address) = Value;
  return Value;
}

void CpuBreakpoint() { __asm__ __volatile__("int3"); }

void CpuHaltUntilCleared(volatile UINTN* Flag) {
  // Each halt waits for the next interrupt, after which a debugger may have cleared the flag. The flag's
  // address stays in rcx across the halt, where a simulator that traps it can find it.
  while (*Flag != 0) {
    __asm__ __volatile__("hlt" : : "c"(Flag) : "memory");
  }
}
