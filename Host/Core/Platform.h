// Platform: one simulated notebook — memory, clock, the two protocol databases, events, the I/O bus,
// the image loader, variables, status codes, firmware volumes, the HOB list and the EFI tables.
//
//   sim::Platform platform({.stateDir = dir, .imageDir = SIM_IMAGE_DIR});
//   platform.Images().RegisterDirectory(...);            // the constructor registers imageDir already
//   auto results = platform.Dispatch({"PlatformDataDxe"});
//   platform.Log().Entries()                             // breakpoints, halts, image starts, resets
//
// Exactly one Platform lives at a time in a process: the EFI table thunks and the machine bridge reach it
// through Platform::Current(); constructing a second one while one lives throws std::logic_error.
//
// Components (SMM, setting store, ...) attach themselves with Emplace<T>(args...) and are found with
// Find<T>() / Get<T>(); they are destroyed, newest first, before the core.
#pragma once

#include <Library/HostMachineInterface.h>
#include <Uefi/UefiTables.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "Core/Events.h"
#include "Core/ImageLoader.h"
#include "Core/Memory.h"
#include "Core/ProtocolDatabase.h"
#include "Core/VirtualClock.h"
#include "Machine/IoBus.h"

namespace sim {

class VariableStore;
class StatusCodeListener;
class FirmwareVolume;
class HobList;

struct PlatformConfig {
  std::filesystem::path stateDir;  // persistent state; variables live in stateDir / "efivars"
  std::filesystem::path imageDir;  // host images (*.so); registered at construction when it exists
  bool realTimeClock = false;      // interactive: the virtual clock follows real time
};

struct LogEntry {
  std::uint64_t timeNs = 0;
  std::string kind;   // "breakpoint", "halt", "image-start", "image-load-failed", "reset", ...
  std::string image;  // reporting image when known
  std::string detail;
};

class PlatformLog {
 public:
  void Add(std::string kind, std::string image, std::string detail, std::uint64_t timeNs);
  [[nodiscard]] const std::vector<LogEntry>& Entries() const { return entries_; }
  [[nodiscard]] std::size_t CountOf(std::string_view kind) const;
  void Clear() { entries_.clear(); }

 private:
  std::vector<LogEntry> entries_;
};

struct DispatchResult {
  std::string image;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = EFI_SUCCESS;  // load error, or the entry point's status
  std::string error;                // readable reason for a load failure
};

class Platform {
 public:
  explicit Platform(PlatformConfig config);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Throws std::logic_error when no platform lives.
  static Platform& Current();
  static Platform* CurrentOrNull();

  [[nodiscard]] const PlatformConfig& Config() const { return config_; }

  PhysicalMemory& Memory() { return *memory_; }
  VirtualClock& Clock() { return clock_; }
  ProtocolDatabase& BootDatabase() { return bootDatabase_; }
  ProtocolDatabase& SmmDatabase() { return smmDatabase_; }
  EventSystem& Events() { return events_; }
  IoBus& Io() { return io_; }
  ImageLoader& Images() { return *images_; }
  VariableStore& Variables() { return *variables_; }
  StatusCodeListener& StatusCodes() { return *statusCodes_; }
  HobList& Hobs() { return *hobs_; }
  PlatformLog& Log() { return log_; }

  EFI_SYSTEM_TABLE* SystemTable() { return systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return runtimeServices_; }
  // The gHostMachine instance images are bound to: ports to Io(), memory to Io()'s windows then Memory().
  [[nodiscard]] const HOST_MACHINE_INTERFACE* Machine() const;

  FirmwareVolume& AddFirmwareVolume(std::string name);
  [[nodiscard]] std::vector<FirmwareVolume*> FirmwareVolumes() const;

  // Adds, replaces (same GUID) or with a null table removes an entry; EFI_NOT_FOUND removing a missing
  // one, EFI_OUT_OF_RESOURCES when the table is full. The system table's CRC is kept current.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);

  // Rebuilds the HOB list block from Hobs() and points the configuration-table entry at it.
  void* PublishHobs();

  // Loads and starts each image in order, one result per image.
  std::vector<DispatchResult> Dispatch(const std::vector<std::string>& images);
  [[nodiscard]] const std::vector<DispatchResult>& DispatchResults() const { return dispatchResults_; }

  // Signals the exit-boot-services group once; afterwards boot services answer EFI_UNSUPPORTED.
  EFI_STATUS ExitBootServices();
  [[nodiscard]] bool BootServicesActive() const { return bootServicesActive_; }
  std::uint64_t NextMonotonicCount() { return ++monotonicCount_; }

  // Components attached to the platform, one per type.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    if (Find<T>() != nullptr) {
      throw std::logic_error("platform component attached twice");
    }
    auto holder = std::make_unique<Holder<T>>(std::forward<Args>(args)...);
    T& object = holder->object;
    components_.push_back({std::type_index(typeid(T)), std::move(holder)});
    return object;
  }
  template <class T>
  T* Find() {
    for (auto& [type, holder] : components_) {
      if (type == std::type_index(typeid(T))) {
        return &static_cast<Holder<T>*>(holder.get())->object;
      }
    }
    return nullptr;
  }
  template <class T>
  T& Get() {
    T* object = Find<T>();
    if (object == nullptr) {
      throw std::logic_error("platform component missing");
    }
    return *object;
  }

 private:
  void Teardown();

  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder final : HolderBase {
    template <class... Args>
    explicit Holder(Args&&... args) : object(std::forward<Args>(args)...) {}
    T object;
  };

  PlatformConfig config_;
  std::filesystem::path privateStateDir_;  // made when the config names no state directory
  // Declaration order is construction order; destruction runs backwards.
  std::unique_ptr<PhysicalMemory> memory_;
  VirtualClock clock_;
  PlatformLog log_;
  IoBus io_;
  EventSystem events_;
  ProtocolDatabase bootDatabase_;
  ProtocolDatabase smmDatabase_;
  std::unique_ptr<VariableStore> variables_;
  std::unique_ptr<StatusCodeListener> statusCodes_;
  std::unique_ptr<HobList> hobs_;
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
  std::unique_ptr<ImageLoader> images_;
  std::vector<std::pair<std::type_index, std::unique_ptr<HolderBase>>> components_;

  EFI_SYSTEM_TABLE* systemTable_ = nullptr;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  EFI_RUNTIME_SERVICES* runtimeServices_ = nullptr;
  std::size_t configCapacity_ = 0;
  std::vector<DispatchResult> dispatchResults_;
  bool bootServicesActive_ = true;
  std::uint64_t monotonicCount_ = 0;
};

}  // namespace sim
