// What the console tests and the fuzz target share: a fresh start for the driver's globals (its code is
// linked straight in, once for many runs) and a search of the machine's memory for a secret.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "DriveLockUi.h"

namespace drivelock_test {

inline void ResetConsoleDriverGlobals() {
  TextInEx = nullptr;
  KeyWaitFlag = nullptr;
  SavedMode = -1;
  LargeLayout = 0;
  ClassAShown = 0;
  ClassBShown = 0;
  std::memset(Password, 0, sizeof(Password));
}

// Every region up to where its allocations have reached (first-fit pools grow from the base), and the
// low memory area whole.
inline bool MachineMemoryHolds(sim::Platform& platform, std::string_view secret) {
  for (const auto& layout : sim::kMemoryLayout) {
    std::uint64_t length = layout.size;
    if (layout.region != sim::MemoryRegion::Low) {
      length = std::min<std::uint64_t>(layout.size, 2 * platform.Memory().Usage(layout.region).peakBytes + (1 << 20));
    }
    const std::uint8_t* bytes = platform.Memory().Physical(layout.base, length);
    if (bytes != nullptr && std::search(bytes, bytes + length, secret.begin(), secret.end()) != bytes + length) {
      return true;
    }
  }
  return false;
}

}  // namespace drivelock_test
