// Small helpers shared by the core-services tests.
#pragma once

#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Platform.h"

namespace sim::testing {




// Returns the entry names in dir, sorted because directory_iterator gives no defined order.
// Subdirectories are listed by name but not entered.
inline std::vector<std::string> DirectoryNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A live platform with its state in a temporary directory.
class PlatformTest : public ::testing::Test {
 protected:
  // The platform keeps its state in a fresh temporary directory, has no image directory and runs
  // without a real-time clock.
  PlatformTest()
      : platform_(std::make_unique<Platform>(
            PlatformConfig{.stateDir = state_.Path(), .imageDir = {}, .realTimeClock = false})) {}

  Platform& platform() { return *platform_; }

  // Declared before platform_, so the directory exists when the platform is built and still exists
  // when the platform is destroyed.
  TempDirectory state_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace sim::testing
