// Processor services that a debugger meets: the breakpoint and the halt loop.
#pragma once
#include <Uefi/UefiBaseType.h>

// Executes a breakpoint trap. Execution carries on when the debugger resumes it.
void CpuBreakpoint();

// Spins while *Flag is non-zero; only a debugger clears it.
void CpuHaltUntilCleared(volatile UINTN* Flag);
