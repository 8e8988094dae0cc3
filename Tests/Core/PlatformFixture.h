// A fresh simulated notebook per test, with the test images registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Core/Platform.h"

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{{}, SIM_IMAGE_DIR, false}); }
  void TearDown() override { platform_.reset(); }

  sim::Platform& platform() { return *platform_; }
  EFI_BOOT_SERVICES* bs() { return platform_->BootServices(); }

 private:
  std::unique_ptr<sim::Platform> platform_;
};
