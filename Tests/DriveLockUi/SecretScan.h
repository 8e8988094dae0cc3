// Looks for a secret in the simulated machine's memory: every region up to where its allocations have
// reached (first-fit pools grow from the base), and the low memory area whole.
#pragma once

#include <algorithm>
#include <string_view>

#include "Core/Memory.h"
#include "Core/Platform.h"

namespace drivelock_test {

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
