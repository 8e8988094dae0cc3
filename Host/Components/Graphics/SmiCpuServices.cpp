/*
 * Installs two SMM protocols on one handle: a value source whose reader samples the APM command
 * and status ports, and a CPU finder kept in SMRAM that sets CpuIndex to 0 on every call. The
 * finder's static function reaches it through a file-level pointer, so Install allocates and fills
 * it before either protocol is published.
 */
#include "SmiCpuServices.h"

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Machine/ApmControlPorts.h"

namespace sim {
namespace {

// FindSmiCpu reports EFI_NOT_READY while this is null.
SMI_CPU_FINDER_PROTOCOL* gFinder = nullptr;

UINT16 EFIAPI ReadSmiValue(void* buffer) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    // With no current platform the reader returns all ones and leaves the buffer untouched.
    return 0xFFFF;
  }
  const auto command = static_cast<std::uint8_t>(platform->Io().Read(ApmControlPorts::kApmCnt, 1));
  const auto status = static_cast<std::uint8_t>(platform->Io().Read(ApmControlPorts::kApmSts, 1));
  if (buffer != nullptr) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (UINTN i = 0; i < SMI_VALUE_BUFFER_SIZE; ++i) {
      bytes[i] = 0;
    }
    bytes[0] = command;
    bytes[1] = status;
  }
  // Command in the low byte and status in the high byte: command 0x12 with status 0x34 gives
  // 0x3412.
  return static_cast<UINT16>(command | status << 8);
}

EFI_STATUS EFIAPI FindSmiCpu(UINT16 /*value*/, void* /*buffer*/) {
  if (gFinder == nullptr) {
    return EFI_NOT_READY;
  }
  gFinder->CpuIndex = 0;
  return EFI_SUCCESS;
}

}  // namespace

SmiCpuServices::SmiCpuServices(Platform& platform) : platform_(platform) { source_.ReadSmiValue = ReadSmiValue; }

SmiCpuServices::~SmiCpuServices() {
  if (handle_ != nullptr) {
    platform_.SmmDatabase().Uninstall(handle_, gSmiValueSourceProtocolGuid, &source_);
    platform_.SmmDatabase().Uninstall(handle_, gSmiCpuFinderProtocolGuid, finder_);
  }
  if (gFinder == finder_) {
    gFinder = nullptr;
  }
}

SmiCpuServices& SmiCpuServices::Install(Platform& platform) {
  auto& services = platform.Emplace<SmiCpuServices>(platform);
  services.finder_ =
      static_cast<SMI_CPU_FINDER_PROTOCOL*>(platform.Get<Smm>().AllocatePool(sizeof(SMI_CPU_FINDER_PROTOCOL)));
  if (services.finder_ == nullptr) {
    throw std::runtime_error("SMRAM too small for the SMI CPU finder");
  }
  services.finder_->FindSmiCpu = FindSmiCpu;
  services.finder_->CpuIndex = 0;
  gFinder = services.finder_;
  auto& database = platform.SmmDatabase();
  if (EFI_ERROR(
          database.Install(&services.handle_, gSmiValueSourceProtocolGuid, &services.source_, "SmiCpuServices")) ||
      EFI_ERROR(database.Install(&services.handle_, gSmiCpuFinderProtocolGuid, services.finder_, "SmiCpuServices"))) {
    throw std::runtime_error("cannot install the SMI CPU services");
  }
  return services;
}

}  // namespace sim
