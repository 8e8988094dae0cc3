// What the console tests and the fuzz target share: a fresh start for the driver's globals (its code is
// linked straight in, once for many runs) and a search of the machine's memory for a secret.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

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

// Finds secrets in bytes, at offsets that are a multiple of `unit` (2 for UTF-16 text, where only whole
// characters count). Secrets that begin alike are found by one search for what they share (worked out once,
// here), each place it stands then compared with them. The search is the C library's: code here is traced
// for coverage in the fuzz target, comparison by comparison.
class SecretSearch {
 public:
  SecretSearch(std::initializer_list<std::string_view> secrets, std::size_t unit = 1) : secrets_(secrets), unit_(unit) {
    shared_ = secrets_.front();
    for (std::string_view secret : secrets_) {
      const auto differs = std::mismatch(shared_.begin(), shared_.end(), secret.begin(), secret.end()).first;
      shared_ = shared_.substr(0, static_cast<std::size_t>(differs - shared_.begin()));
    }
    shared_ = shared_.substr(0, shared_.size() - shared_.size() % unit_);
  }

  [[nodiscard]] bool In(const std::uint8_t* bytes, std::size_t size) const {
    if (!shared_.empty()) {
      return Found(bytes, size, shared_);
    }
    return std::any_of(secrets_.begin(), secrets_.end(),
                       [&](std::string_view secret) { return !secret.empty() && Found(bytes, size, secret); });
  }

 private:
  bool Found(const std::uint8_t* bytes, std::size_t size, std::string_view needle) const {
    for (std::size_t at = 0; at < size;) {
      const void* place = memmem(bytes + at, size - at, needle.data(), needle.size());
      if (place == nullptr) {
        return false;
      }
      const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(place) - bytes);
      if (offset % unit_ == 0) {
        for (std::string_view secret : secrets_) {
          if (secret.size() <= size - offset && std::memcmp(bytes + offset, secret.data(), secret.size()) == 0) {
            return true;
          }
        }
      }
      at = offset + 1;
    }
    return false;
  }

  std::vector<std::string_view> secrets_;
  std::size_t unit_;
  std::string_view shared_;
};

// Every region up to where its allocations have reached (first-fit pools grow from the base), and the
// low memory area whole. Only pages that were ever touched can hold anything: the rest is never read.
inline bool MachineMemoryHolds(sim::Platform& platform, const SecretSearch& secrets) {
  constexpr std::uint64_t kPage = 4096;
  for (const auto& layout : sim::kMemoryLayout) {
    std::uint64_t length = layout.size;
    if (layout.region != sim::MemoryRegion::Low) {
      length = std::min<std::uint64_t>(layout.size, 2 * platform.Memory().Usage(layout.region).peakBytes + (1 << 20));
    }
    const std::uint8_t* bytes = platform.Memory().Physical(layout.base, length);
    if (bytes == nullptr) {
      continue;
    }
    std::vector<unsigned char> resident((length + kPage - 1) / kPage, 1);
    if (mincore(const_cast<std::uint8_t*>(bytes), length, resident.data()) != 0) {
      std::fill(resident.begin(), resident.end(), 1);  // search it all instead
    }
    // Runs of touched pages, each searched whole so that a secret across a page boundary is found.
    for (std::size_t page = 0; page < resident.size();) {
      if ((resident[page] & 1) == 0) {
        ++page;
        continue;
      }
      std::size_t end = page;
      while (end < resident.size() && (resident[end] & 1) != 0) {
        ++end;
      }
      const std::uint64_t from = page * kPage;
      const std::uint64_t to = std::min<std::uint64_t>(end * kPage, length);
      if (secrets.In(bytes + from, to - from)) {
        return true;
      }
      page = end;
    }
  }
  return false;
}

}  // namespace drivelock_test
