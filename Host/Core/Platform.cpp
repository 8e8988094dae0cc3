/*
 * Builds and owns one simulated platform per process: physical memory, the EFI system, boot and
 * runtime tables placed in that memory, variables, status codes, HOBs, firmware volumes, images
 * and attached components. gCurrent records the live instance, so Current can reach it from code
 * that has no reference. Teardown releases everything in a fixed order: components first, memory
 * last, because the rest hold pointers into it. It also runs when the constructor fails partway.
 * TakeSnapshot captures every part's state into a shared Parts object, and Restore puts it back
 * into the same platform, first dropping components attached since.
 */
#include "Core/Platform.h"

#include <Guid/HobList.h>
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

#include "Core/BootServices.h"
#include "Core/FirmwareVolume.h"
#include "Core/HobList.h"
#include "Core/NativeTraps.h"
#include "Core/RuntimeServices.h"
#include "Core/ScratchDirectory.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"

namespace sim {
namespace {

// Set by the constructor and cleared only by Teardown of the same instance. Current throws while
// it is null.
Platform* gCurrent = nullptr;

// The configuration array is allocated once at this size, and InstallConfigurationTable refuses
// new GUIDs beyond it.
constexpr std::size_t kConfigurationTableCapacity = 64;
constexpr char16_t kFirmwareVendor[] = u"Simulated Notebook";

std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace

// Entries keep call order. The time is stored as given, not checked for order.
void PlatformLog::Add(std::string kind, std::string image, std::string detail, std::uint64_t timeNs) {
  entries_.push_back({timeNs, std::move(kind), std::move(image), std::move(detail)});
}

// Counts entries whose kind matches exactly, by a linear scan.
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
  // Checked before gCurrent is set, so a refused second platform leaves the live one registered.
  if (gCurrent != nullptr) {
    throw std::logic_error("a simulated platform is already alive in this process");
  }
  gCurrent = this;
  io_.SetTimeSource([this] { return clock_.Now(); });
  // Any throw from here on runs Teardown, which handles parts that were never created, then
  // rethrows.
  try {
    memory_ = std::make_unique<PhysicalMemory>();
    // In-memory state clears stateDir, so the variable store gets an empty path. Otherwise, with
    // no directory given, a scratch one is made and removed at teardown.
    if (config_.stateInMemory) {
      config_.stateDir.clear();
    } else if (config_.stateDir.empty()) {
      privateStateDir_ = MakeScratchDirectory("simcore-state");
      config_.stateDir = privateStateDir_;
    }
    // Closing an event drops whatever the boot database registered under it as owner.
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
    // InstallConfigurationTable compares against this to refuse appends past the array.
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
    // The CRC covers the finished header. InstallConfigurationTable recomputes it after each
    // change.
    UpdateTableCrc(systemTable_->Hdr);

    variables_ =
        std::make_unique<VariableStore>(config_.stateInMemory ? std::filesystem::path() : config_.stateDir / "efivars");
    statusCodes_ = std::make_unique<StatusCodeListener>();
    statusCodes_->InstallRuntimeProtocol(bootDatabase_);
    hobs_ = std::make_unique<HobList>();
    // Installs the HOB list as a configuration table only when Publish returns one.
    PublishHobs();

    images_ = std::make_unique<ImageLoader>(*this);
    // A missing or non-directory image path is skipped silently.
    if (!config_.imageDir.empty() && std::filesystem::is_directory(config_.imageDir)) {
      images_->RegisterDirectory(config_.imageDir, config_.imageFormat);
    }
  } catch (...) {
    Teardown();
    throw;
  }
}

Platform::~Platform() { Teardown(); }

// found_ is reset after the pop, so lookups made by the destructor are cleared too.
void Platform::DropNewestComponent() {
  components_.pop_back();
  found_ = {};  // also what its destructor may have looked up
}

void Platform::Teardown() {
  // Tearing down is no SMM code's business: SMRAM opens for good so the components can let go of it.
  if (memory_) {
    memory_->UnlockSmram();
  }
  // Components and images first: they hold pointers into everything below. Memory goes last.
  while (!components_.empty()) {
    DropNewestComponent();
  }
  images_.reset();
  volumes_.clear();
  hobs_.reset();
  statusCodes_.reset();
  variables_.reset();
  memory_.reset();
  // A scratch directory that cannot be removed is ignored.
  if (!privateStateDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(privateStateDir_, ignored);
    privateStateDir_.clear();
  }
  // Guarded, so a Teardown of a platform refused at construction does not clear the live one.
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

// Install runs first. A failure throws and the volume is not kept. Shared ownership lets snapshots
// hold volumes that are removed later.
FirmwareVolume& Platform::AddFirmwareVolume(std::string name) {
  auto volume = std::make_shared<FirmwareVolume>(std::move(name));
  const EFI_STATUS status = volume->Install(bootDatabase_);
  if (EFI_ERROR(status)) {
    throw std::runtime_error("cannot install firmware volume " + volume->Name() + ": " + StatusText(status));
  }
  volumes_.push_back(std::move(volume));
  return *volumes_.back();
}

// The pointers stay owned by the platform and last until the volume list changes.
std::vector<FirmwareVolume*> Platform::FirmwareVolumes() const {
  std::vector<FirmwareVolume*> volumes;
  for (const auto& volume : volumes_) {
    volumes.push_back(volume.get());
  }
  return volumes;
}

// Finds the GUID by linear search. A null table removes its entry, a known GUID gets the new
// table, and an unknown one is appended. For example, removing index 1 of 3 moves entry 2 down to
// 1 and leaves 2 entries in their order.
EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  EFI_CONFIGURATION_TABLE* entries = systemTable_->ConfigurationTable;
  std::size_t count = systemTable_->NumberOfTableEntries;
  std::size_t index = 0;
  while (index < count && !(entries[index].VendorGuid == guid)) {
    ++index;
  }
  if (table == nullptr) {
    // Removing an absent GUID returns without touching the CRC or signalling.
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

// Images load and start in the order given. A failed load is logged and does not stop later names.
// Each result goes both to the caller and to dispatchResults_, which snapshots keep.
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

// Drains the recorded violations and logs one entry each. Code inside no image is named "host" and
// gets the HostActivity text, if any. Image code is named by whether it is the SMRAM copy.
// snprintf truncates detail at 160 bytes. Returns how many were drained.
std::size_t Platform::CollectSmramViolations() {
  const std::vector<SmramViolation> violations = NativeTraps::TakeSmramViolations();
  for (const SmramViolation& violation : violations) {
    const LoadedImage* image = images_->ImageContaining(reinterpret_cast<const void*>(violation.code));
    const char* what = violation.kind == SmramAccessKind::Read    ? "read of"
                       : violation.kind == SmramAccessKind::Write ? "write to"
                                                                  : "call into";
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s SMRAM at 0x%llx by %s code at 0x%llx outside SMM", what,
                  static_cast<unsigned long long>(violation.address),
                  image != nullptr ? (image->inSmram ? "SMRAM copy" : "boot-time") : "host",
                  static_cast<unsigned long long>(violation.code));
    std::string text = detail;
    if (image == nullptr && violation.during != nullptr) {
      text += ", during ";
      text += violation.during;
    }
    log_.Add("smram-violation", image != nullptr ? image->name : std::string(), text, clock_.Now());
  }
  return violations.size();
}

EFI_STATUS Platform::ExitBootServices() {
  // A second call returns EFI_UNSUPPORTED without signalling again.
  if (!bootServicesActive_) {
    return EFI_UNSUPPORTED;
  }
  {
    // The scope names host code for violation reports made while the group handlers run.
    const HostActivity activity("exit boot services");
    events_.SignalGroup(gEfiEventExitBootServicesGuid);
  }
  // Cleared only after the signal, so handlers still see boot services active.
  bootServicesActive_ = false;
  log_.Add("exit-boot-services", "", "", clock_.Now());
  return EFI_SUCCESS;
}

// Held through a shared pointer, so copies of one snapshot share it. platform is kept only to
// check identity in Restore.
struct PlatformSnapshot::Parts {
  const Platform* platform = nullptr;
  std::shared_ptr<const PhysicalMemory::State> memory;
  VirtualClock::State clock;
  std::vector<LogEntry> log;
  std::shared_ptr<const IoBus::State> io;
  std::shared_ptr<const EventSystem::State> events;
  std::shared_ptr<const ProtocolDatabase::State> bootDatabase;
  std::shared_ptr<const ProtocolDatabase::State> smmDatabase;
  std::shared_ptr<const VariableStore::State> variables;
  StatusCodeListener::State statusCodes;
  HobList::State hobs;
  std::vector<std::pair<std::shared_ptr<FirmwareVolume>, FirmwareVolume::State>> volumes;
  std::shared_ptr<const ImageLoader::State> images;
  std::vector<std::pair<const void*, std::shared_ptr<const void>>> components;  // holder, saved state
  std::vector<DispatchResult> dispatchResults;
  bool bootServicesActive = true;
  std::uint64_t monotonicCount = 0;
};

// Falls back to the mangled name when demangling fails. free of a null result does nothing.
void Platform::CannotSnapshot(const std::type_info& component) {
  int status = 0;
  char* readable = abi::__cxa_demangle(component.name(), nullptr, nullptr, &status);
  const std::string name = status == 0 && readable != nullptr ? readable : component.name();
  std::free(readable);
  throw std::logic_error("platform component " + name +
                         " cannot save its state for a snapshot (it needs CaptureState and RestoreState)");
}

// Components are captured first, in attach order, keyed by holder pointer so Restore can check
// that the same objects are still attached. Volumes are kept as shared pointers with their state.
PlatformSnapshot Platform::TakeSnapshot() const {
  auto parts = std::make_shared<PlatformSnapshot::Parts>();
  parts->platform = this;
  for (const auto& [type, holder] : components_) {
    parts->components.emplace_back(holder.get(), holder->CaptureState());
  }
  parts->io = io_.CaptureState();
  parts->memory = memory_->CaptureState();
  parts->clock = clock_.CaptureState();
  parts->log = log_.Entries();
  parts->events = events_.CaptureState();
  parts->bootDatabase = bootDatabase_.CaptureState();
  parts->smmDatabase = smmDatabase_.CaptureState();
  parts->variables = variables_->CaptureState();
  parts->statusCodes = statusCodes_->CaptureState();
  parts->hobs = hobs_->CaptureState();
  for (const auto& volume : volumes_) {
    parts->volumes.emplace_back(volume, volume->CaptureState());
  }
  parts->images = images_->CaptureState();
  parts->dispatchResults = dispatchResults_;
  parts->bootServicesActive = bootServicesActive_;
  parts->monotonicCount = monotonicCount_;
  PlatformSnapshot snapshot;
  snapshot.parts_ = std::move(parts);
  return snapshot;
}

void Platform::Restore(const PlatformSnapshot& snapshot) {
  const PlatformSnapshot::Parts* parts = snapshot.parts_.get();
  if (parts == nullptr || parts->platform != this) {
    throw std::logic_error("the snapshot was not taken of this platform");
  }
  // The snapshot's components must be an exact prefix of the current ones. For example, with 2
  // saved and 4 now, the first 2 holders must match, and then the 2 newest are dropped.
  if (parts->components.size() > components_.size()) {
    throw std::logic_error("the snapshot's components are no longer attached");
  }
  for (std::size_t index = 0; index < parts->components.size(); ++index) {
    if (parts->components[index].first != components_[index].second.get()) {
      throw std::logic_error("the snapshot's components are no longer attached");
    }
  }
  // Components attached since go first, newest first, as at teardown; whatever they change on the way
  // out is overwritten below.
  while (components_.size() > parts->components.size()) {
    DropNewestComponent();
  }

  memory_->RestoreState(*parts->memory);
  clock_.RestoreState(parts->clock);
  // The log is rebuilt entry by entry from the saved copy.
  log_.Clear();
  for (const LogEntry& entry : parts->log) {
    log_.Add(entry.kind, entry.image, entry.detail, entry.timeNs);
  }
  events_.RestoreState(*parts->events);
  bootDatabase_.RestoreState(*parts->bootDatabase);
  smmDatabase_.RestoreState(*parts->smmDatabase);
  variables_->RestoreState(*parts->variables);
  statusCodes_->RestoreState(parts->statusCodes);
  hobs_->RestoreState(parts->hobs);
  // Volumes added since the snapshot are dropped, and removed ones come back from the shared
  // pointers.
  volumes_.clear();
  for (const auto& [volume, state] : parts->volumes) {
    volume->RestoreState(state);
    volumes_.push_back(volume);
  }
  io_.RestoreState(*parts->io);
  // Images last: nothing restored above refers to a copy loaded since the snapshot, so those can close.
  images_->RestoreState(*parts->images);
  dispatchResults_ = parts->dispatchResults;
  bootServicesActive_ = parts->bootServicesActive;
  monotonicCount_ = parts->monotonicCount;

  // The surviving components get their saved state last, after every platform part is back in
  // place.
  for (std::size_t index = 0; index < parts->components.size(); ++index) {
    components_[index].second->RestoreState(parts->components[index].second.get());
  }
}

}  // namespace sim
