// The gHostMachine instance every loaded image is bound to: the simulated machine behind the I/O library
// and the processor's debugger hooks.
#include <cstring>

#include "Core/Platform.h"

namespace sim {
namespace {

std::string ImageAt(const void* address) {
  const LoadedImage* image = Platform::Current().Images().ImageContaining(address);
  return image != nullptr ? image->name : std::string();
}

UINT32 IoRead(UINT16 Port, UINT8 Width) { return Platform::Current().Io().Read(Port, Width); }

void IoWrite(UINT16 Port, UINT8 Width, UINT32 Value) { Platform::Current().Io().Write(Port, Width, Value); }

UINT32 MmioRead(UINT64 Address, UINT8 Width) {
  Platform& platform = Platform::Current();
  if (std::optional<std::uint32_t> value = platform.Io().MmioRead(Address, Width)) {
    return *value;
  }
  if (Width == 1 || Width == 2 || Width == 4) {
    if (const std::uint8_t* bytes = platform.Memory().Physical(Address, Width)) {
      UINT32 value = 0;
      std::memcpy(&value, bytes, Width);
      return value;
    }
  }
  return 0xFFFFFFFFu;  // nothing decodes the address: the bus floats high
}

void MmioWrite(UINT64 Address, UINT8 Width, UINT32 Value) {
  Platform& platform = Platform::Current();
  if (platform.Io().MmioWrite(Address, Width, Value)) {
    return;
  }
  if (Width == 1 || Width == 2 || Width == 4) {
    if (std::uint8_t* bytes = platform.Memory().Physical(Address, Width)) {
      std::memcpy(bytes, &Value, Width);
    }
  }
}

// The simulated debugger logs the stop and resumes at once, so a boot carries on past an assertion.
void Breakpoint() {
  Platform& platform = Platform::Current();
  platform.Log().Add("breakpoint", ImageAt(__builtin_return_address(0)), "", platform.Clock().Now());
}

void Halt(volatile UINTN* Flag) {
  Platform& platform = Platform::Current();
  platform.Log().Add("halt", ImageAt(__builtin_return_address(0)), "", platform.Clock().Now());
  if (Flag != nullptr) {
    *Flag = 0;
  }
}

constexpr HOST_MACHINE_INTERFACE kMachine = {IoRead, IoWrite, MmioRead, MmioWrite, Breakpoint, Halt};

}  // namespace

const HOST_MACHINE_INTERFACE* Platform::Machine() const { return &kMachine; }

}  // namespace sim
