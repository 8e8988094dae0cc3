// A fresh simulated notebook per test, with the driver library's globals (linked straight into the test
// binary) cleared, and a status-code function that keeps the raw records it is handed.
#pragma once

#include "TempDirectory.h"

#include <Library/EfiDriverLib.h>
#include <Library/HostMachineInterface.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace driver_lib_test {

using sim::testing::TempDirectory;

struct CapturedReport {
  std::uint32_t type = 0;
  std::uint32_t value = 0;
  std::uint32_t instance = 0;
  std::optional<EFI_GUID> callerId;
  std::array<std::uint8_t, STATUS_CODE_RECORD_BUFFER_SIZE> record{};

  template <typename T>
  [[nodiscard]] T At(std::size_t offset) const {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof(T));
    return value;
  }
  [[nodiscard]] std::string TextAt(std::size_t offset) const {
    return std::string(reinterpret_cast<const char*>(record.data() + offset));
  }
};

inline std::vector<CapturedReport>& Captured() {
  static std::vector<CapturedReport> reports;
  return reports;
}

// Every record the library hands over lives in a buffer of STATUS_CODE_RECORD_BUFFER_SIZE bytes.
inline EFI_STATUS EFIAPI CaptureReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  CapturedReport report{Type, Value, Instance, {}, {}};
  if (CallerId != nullptr) {
    report.callerId = *CallerId;
  }
  if (Data != nullptr) {
    std::memcpy(report.record.data(), Data, report.record.size());
  }
  Captured().push_back(report);
  return EFI_SUCCESS;
}

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }


inline void ResetDriverLib() {
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  DebugMaskInterface = nullptr;
  ReportStatusCodeFn = nullptr;
}

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() { Reboot(); }
  ~PlatformTest() override {
    gHostMachine = nullptr;
    ResetDriverLib();
  }

  // A fresh notebook (only one lives at a time) and a library that has not started yet.
  void Reboot() {
    gHostMachine = nullptr;
    platform_.reset();
    ResetDriverLib();
    Captured().clear();
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{.stateDir = state_.Path(), .imageDir = {}});
    // Breakpoints of this binary's copy of the library go to the platform's log.
    gHostMachine = platform_->Machine();
  }

  // A handle of its own, standing in for a driver's image handle.
  EFI_HANDLE NewHandle() {
    static constexpr EFI_GUID kTag = {0x1B0C6A52, 0x40D3, 0x4E51, {0x8A, 0x1E, 0x3C, 0x55, 0x2B, 0x7D, 0x90, 0x11}};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(platform_->BootDatabase().Install(&handle, kTag, nullptr, "test"), EFI_SUCCESS);
    return handle;
  }

  // Takes every status-code runtime protocol out of the database, as before its producer has started.
  void RemoveStatusCodeProtocol() {
    auto& database = platform_->BootDatabase();
    for (EFI_HANDLE handle : database.LocateHandles(gEfiStatusCodeRuntimeProtocolGuid)) {
      auto interface = database.Find(handle, gEfiStatusCodeRuntimeProtocolGuid);
      ASSERT_TRUE(interface);
      ASSERT_EQ(database.Uninstall(handle, gEfiStatusCodeRuntimeProtocolGuid, *interface), EFI_SUCCESS);
    }
  }

  std::vector<sim::StatusCodeEntry> Entries(sim::StatusCodeKind kind) {
    std::vector<sim::StatusCodeEntry> result;
    for (const auto& entry : platform_->StatusCodes().Entries()) {
      if (entry.kind == kind) {
        result.push_back(entry);
      }
    }
    return result;
  }

  std::size_t Breakpoints() { return platform_->Log().CountOf("breakpoint"); }

  TempDirectory state_;
  std::unique_ptr<sim::Platform> platform_;
};

}  // namespace driver_lib_test
