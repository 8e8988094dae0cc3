// The EFI runtime-services table of the simulated notebook.
//
//   gRT = sim::RuntimeServicesTable();
//
// Every member is a static EFIAPI thunk into Platform::Current(): variables go to Variables(), GetTime
// reads the virtual clock on top of a fixed power-on date, ResetSystem records the request in the
// platform log and returns (the simulator never exits the process on a driver's behalf). Null pointers
// give EFI_INVALID_PARAMETER; services that have no meaning here give EFI_UNSUPPORTED.
#pragma once

#include <Uefi/UefiTables.h>

#include <cstdint>

namespace sim {

EFI_RUNTIME_SERVICES* RuntimeServicesTable();

// Wall-clock time at power-on (the virtual clock counts from here), in UTC.
inline constexpr EFI_TIME kPowerOnTime = {2009, 6, 1, 8, 0, 0, 0, 0, 0x07FF /* unspecified zone */, 0, 0};

// `base` moved on by `nanoseconds`, with the calendar carried through (leap years included).
EFI_TIME TimeAfter(const EFI_TIME& base, std::uint64_t nanoseconds);

}  // namespace sim
