#include "Core/Platform.h"

#include <Guid/HobList.h>

#include <cstdlib>
#include <cstring>

#include "Core/BootServices.h"
#include "Core/FirmwareVolume.h"
#include "Core/HobList.h"
#include "Core/RuntimeServices.h"
#include "Core/ScratchDirectory.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"

namespace sim {
namespace {

Platform* gCurrent = nullptr;

constexpr std::size_t kConfigurationTableCapacity = 64;
constexpr char16_t kFirmwareVendor[] = u"Simulated Notebook";

std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace

void PlatformLog::Add(std::string kind, std::string image, std::string detail, std::uint64_t timeNs) {
  entries_.push_back({timeNs, std::move(kind), std::move(image), std::move(detail)});
}

std::size_t PlatformLog::CountOf(std::string_view kind) const {
  std::size_t count = 0;
  for (const LogEntry& entry : entries_) {
    count += entry.kind == kind ? 1 : 0;
  }
  return count;
}

Platform& Platform::Current() {
  if (gCurrent == nullptr) {
    throw std::logic_error("no simulated platform is alive");
  }
  return *gCurrent;
}

Platform* Platform::CurrentOrNull() { return gCurrent; }

Platform::Platform(PlatformConfig config)
    : config_(std::move(config)),
      clock_(config_.realTimeClock ? ClockMode::Interactive : ClockMode::Batch),
      events_(clock_),
      bootDatabase_("boot"),
      smmDatabase_("smm") {
  if (gCurrent != nullptr) {
    throw std::logic_error("a simulated platform is already alive in this process");
  }
  gCurrent = this;
  io_.SetTimeSource([this] { return clock_.Now(); });
  try {
    memory_ = std::make_unique<PhysicalMemory>();
    if (config_.stateDir.empty()) {
      privateStateDir_ = MakeScratchDirectory("simcore-state");
      config_.stateDir = privateStateDir_;
    }
    events_.SetCloseListener([this](EFI_EVENT event) { bootDatabase_.UnregisterOwner(event); });

    // The EFI tables live in simulated memory like the rest of the firmware's data.
    systemTable_ = static_cast<EFI_SYSTEM_TABLE*>(
        memory_->Allocate(MemoryRegion::BootPool, sizeof(EFI_SYSTEM_TABLE), EfiRuntimeServicesData));
    bootServices_ = static_cast<EFI_BOOT_SERVICES*>(
        memory_->Allocate(MemoryRegion::BootPool, sizeof(EFI_BOOT_SERVICES), EfiBootServicesData));
    auto* configuration = static_cast<EFI_CONFIGURATION_TABLE*>(memory_->Allocate(
        MemoryRegion::BootPool, kConfigurationTableCapacity * sizeof(EFI_CONFIGURATION_TABLE), EfiRuntimeServicesData));
    auto* vendor = static_cast<char16_t*>(
        memory_->Allocate(MemoryRegion::BootPool, sizeof kFirmwareVendor, EfiRuntimeServicesData));
    std::memcpy(vendor, kFirmwareVendor, sizeof kFirmwareVendor);
    configCapacity_ = kConfigurationTableCapacity;
    InitializeBootServicesTable(*bootServices_);
    runtimeServices_ = RuntimeServicesTable();

    systemTable_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    systemTable_->Hdr.Revision = EFI_2_10_SYSTEM_TABLE_REVISION;
    systemTable_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    systemTable_->FirmwareVendor = vendor;
    systemTable_->FirmwareRevision = 0x00010000;
    systemTable_->BootServices = bootServices_;
    systemTable_->RuntimeServices = runtimeServices_;
    systemTable_->NumberOfTableEntries = 0;
    systemTable_->ConfigurationTable = configuration;
    UpdateTableCrc(systemTable_->Hdr);

    variables_ = std::make_unique<VariableStore>(config_.stateDir / "efivars");
    statusCodes_ = std::make_unique<StatusCodeListener>();
    statusCodes_->InstallRuntimeProtocol(bootDatabase_);
    hobs_ = std::make_unique<HobList>();
    PublishHobs();

    images_ = std::make_unique<ImageLoader>(*this);
    if (!config_.imageDir.empty() && std::filesystem::is_directory(config_.imageDir)) {
      images_->RegisterDirectory(config_.imageDir);
    }
  } catch (...) {
    Teardown();
    throw;
  }
}

Platform::~Platform() { Teardown(); }

void Platform::Teardown() {
  // Components and images first: they hold pointers into everything below. Memory goes last.
  while (!components_.empty()) {
    components_.pop_back();
  }
  images_.reset();
  volumes_.clear();
  hobs_.reset();
  statusCodes_.reset();
  variables_.reset();
  memory_.reset();
  if (!privateStateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(privateStateDir_, ignored);
    privateStateDir_.clear();
  }
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

FirmwareVolume& Platform::AddFirmwareVolume(std::string name) {
  auto volume = std::make_unique<FirmwareVolume>(std::move(name));
  const EFI_STATUS status = volume->Install(bootDatabase_);
  if (EFI_ERROR(status)) {
    throw std::runtime_error("cannot install firmware volume " + volume->Name() + ": " + StatusText(status));
  }
  volumes_.push_back(std::move(volume));
  return *volumes_.back();
}

std::vector<FirmwareVolume*> Platform::FirmwareVolumes() const {
  std::vector<FirmwareVolume*> volumes;
  for (const auto& volume : volumes_) {
    volumes.push_back(volume.get());
  }
  return volumes;
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  EFI_CONFIGURATION_TABLE* entries = systemTable_->ConfigurationTable;
  std::size_t count = systemTable_->NumberOfTableEntries;
  std::size_t index = 0;
  while (index < count && !(entries[index].VendorGuid == guid)) {
    ++index;
  }
  if (table == nullptr) {
    if (index == count) {
      return EFI_NOT_FOUND;
    }
    std::memmove(&entries[index], &entries[index + 1], (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
    --count;
  } else if (index < count) {
    entries[index].VendorTable = table;
  } else {
    if (count == configCapacity_) {
      return EFI_OUT_OF_RESOURCES;
    }
    entries[count] = {guid, table};
    ++count;
  }
  systemTable_->NumberOfTableEntries = count;
  UpdateTableCrc(systemTable_->Hdr);
  // Configuration-table changes signal the group named by the table's GUID.
  events_.SignalGroup(guid);
  return EFI_SUCCESS;
}

void* Platform::PublishHobs() {
  void* list = hobs_->Publish();
  if (list != nullptr) {
    InstallConfigurationTable(gEfiHobListGuid, list);
  }
  return list;
}

std::vector<DispatchResult> Platform::Dispatch(const std::vector<std::string>& images) {
  std::vector<DispatchResult> results;
  for (const std::string& name : images) {
    DispatchResult result;
    result.image = name;
    LoadResult loaded = images_->Load(name);
    if (loaded.status != EFI_SUCCESS) {
      result.status = loaded.status;
      result.error = loaded.error;
      log_.Add("image-load-failed", name, loaded.error, clock_.Now());
    } else {
      result.handle = loaded.handle;
      result.status = images_->Start(loaded.handle);
    }
    results.push_back(result);
    dispatchResults_.push_back(result);
  }
  return results;
}

EFI_STATUS Platform::ExitBootServices() {
  if (!bootServicesActive_) {
    return EFI_UNSUPPORTED;
  }
  events_.SignalGroup(gEfiEventExitBootServicesGuid);
  bootServicesActive_ = false;
  log_.Add("exit-boot-services", "", "", clock_.Now());
  return EFI_SUCCESS;
}

}  // namespace sim
