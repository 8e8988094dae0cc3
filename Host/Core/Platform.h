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
//
// Snapshots put the whole platform back in place, much faster than building it again (fuzz targets
// reset it between inputs this way):
//
//   const sim::PlatformSnapshot clean = platform.TakeSnapshot();
//   ... run the input ...
//   platform.Restore(clean);     // memory, databases, events, variables, images, components as saved
//
// Handles, events and registrations that existed at the snapshot keep their addresses; everything made
// since is gone, components attached since are destroyed and images loaded since are closed. A
// component takes part by giving itself `CaptureState() const` and `RestoreState(saved)` (see
// SnapshotComponent), or by naming its fields (see SnapshotFieldsComponent); taking a snapshot with a
// component or a claimed device that cannot save its state throws std::logic_error naming it, so nothing
// is silently left out. What the platform cannot see is not restored: host memory a test hands to
// drivers, and globals of driver code linked into the test program (images loaded by the platform do
// have their globals restored).
#pragma once

#include <Library/HostMachineInterface.h>
#include <Uefi/UefiTables.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Core/Events.h"
#include "Core/ImageLoader.h"
#include "Core/Memory.h"
#include "Core/ProtocolDatabase.h"
#include "Core/VirtualClock.h"
#include "Machine/IoBus.h"
#include "Machine/SnapshotFields.h"

namespace sim {

class VariableStore;
class StatusCodeListener;
class FirmwareVolume;
class HobList;

struct PlatformConfig {
  std::filesystem::path stateDir;  // persistent state; variables live in stateDir / "efivars"
  std::filesystem::path imageDir;  // host images (*.so); registered at construction when it exists
  bool realTimeClock = false;      // interactive: the virtual clock follows real time
  // Variables and settings live in memory only: no state directory is made, read or written (fuzz
  // targets and benchmarks, which must not pay for crash-safe writes).
  bool stateInMemory = false;
  ImageFormat imageFormat = ImageFormat::Host;  // which build in imageDir runs: *.so or *.efi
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

// A component's part in platform snapshots: CaptureState() const returns a copyable value, and
// RestoreState(value) puts back the component's own fields only (the platform restores memory, the
// databases and the events itself, so a restore must not call into them).
template <class T>
concept SnapshotComponent = requires(T& component, const T& saved) {
  component.RestoreState(saved.CaptureState());
};

// The short form for a component whose state is a set of its own copyable fields: it names them (see
// FieldSnapshot), and the platform copies them out and assigns them back.
//
//   friend class FieldSnapshot;
//   auto SnapshotFields() { return std::tie(interface_, registrations_, log_); }
template <class T>
concept SnapshotFieldsComponent = FieldSnapshot::kNamesFields<T>;

// The saved state of one platform (Platform::TakeSnapshot). Cheap to copy; restored any number of times.
class PlatformSnapshot {
 public:
  [[nodiscard]] bool Empty() const { return parts_ == nullptr; }

 private:
  friend class Platform;
  struct Parts;
  std::shared_ptr<const Parts> parts_;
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

  // Moves the SMRAM access violations recorded since the last call into Log() as "smram-violation"
  // entries naming the image whose code made each access; returns how many.
  std::size_t CollectSmramViolations();

  // Signals the exit-boot-services group once; afterwards boot services answer EFI_UNSUPPORTED.
  EFI_STATUS ExitBootServices();
  [[nodiscard]] bool BootServicesActive() const { return bootServicesActive_; }
  std::uint64_t NextMonotonicCount() { return ++monotonicCount_; }

  // Saves everything the platform holds. Throws std::logic_error when a component or a claimed device
  // cannot save its state.
  [[nodiscard]] PlatformSnapshot TakeSnapshot() const;
  // Puts the platform back as it was at TakeSnapshot. Throws std::logic_error for a snapshot of another
  // platform, or one whose components have been destroyed since (by restoring an older snapshot).
  void Restore(const PlatformSnapshot& snapshot);

  // Components attached to the platform, one per type.
  template <class T, class... Args>
  T& Emplace(Args&&... args) {
    if (Find<T>() != nullptr) {
      throw std::logic_error("platform component attached twice");
    }
    auto holder = std::make_unique<Holder<T>>(std::forward<Args>(args)...);
    T& object = holder->object;
    components_.push_back({&typeid(T), std::move(holder)});
    found_ = {};
    return object;
  }
  // Drivers reach their component on every protocol call: what was found is remembered by the address of
  // the type's type_info (one per type within a program) until the components change.
  template <class T>
  T* Find() {
    FoundComponent& found = found_[FoundSlot(typeid(T))];
    if (found.type == &typeid(T)) {
      return static_cast<T*>(found.object);
    }
    for (auto& [type, holder] : components_) {
      if (*type == typeid(T)) {
        T* object = &static_cast<Holder<T>*>(holder.get())->object;
        found = {&typeid(T), object};
        return object;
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
  void DropNewestComponent();

  struct FoundComponent {
    const std::type_info* type = nullptr;
    void* object = nullptr;
  };
  static std::size_t FoundSlot(const std::type_info& type) {
    return (reinterpret_cast<std::uintptr_t>(&type) / alignof(std::type_info)) % kFoundSlots;
  }
  static constexpr std::size_t kFoundSlots = 16;

  [[noreturn]] static void CannotSnapshot(const std::type_info& component);

  struct HolderBase {
    virtual ~HolderBase() = default;
    [[nodiscard]] virtual std::shared_ptr<const void> CaptureState() const = 0;
    virtual void RestoreState(const void* state) = 0;
  };
  template <class T>
  struct Holder final : HolderBase {
    template <class... Args>
    explicit Holder(Args&&... args) : object(std::forward<Args>(args)...) {}
    [[nodiscard]] std::shared_ptr<const void> CaptureState() const override {
      if constexpr (SnapshotComponent<T>) {
        using Saved = std::remove_cvref_t<decltype(object.CaptureState())>;
        return std::make_shared<const Saved>(object.CaptureState());
      } else if constexpr (SnapshotFieldsComponent<T>) {
        return std::make_shared<const FieldSnapshot::Saved<T>>(FieldSnapshot::Capture(object));
      } else {
        CannotSnapshot(typeid(T));
      }
    }
    void RestoreState(const void* state) override {
      if constexpr (SnapshotComponent<T>) {
        using Saved = std::remove_cvref_t<decltype(object.CaptureState())>;
        object.RestoreState(*static_cast<const Saved*>(state));
      } else if constexpr (SnapshotFieldsComponent<T>) {
        FieldSnapshot::Restore(object, *static_cast<const FieldSnapshot::Saved<T>*>(state));
      } else {
        CannotSnapshot(typeid(T));
      }
    }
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
  std::vector<std::shared_ptr<FirmwareVolume>> volumes_;  // shared with snapshots
  std::unique_ptr<ImageLoader> images_;
  std::vector<std::pair<const std::type_info*, std::unique_ptr<HolderBase>>> components_;
  std::array<FoundComponent, kFoundSlots> found_;  // emptied whenever components_ changes

  EFI_SYSTEM_TABLE* systemTable_ = nullptr;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  EFI_RUNTIME_SERVICES* runtimeServices_ = nullptr;
  std::size_t configCapacity_ = 0;
  std::vector<DispatchResult> dispatchResults_;
  bool bootServicesActive_ = true;
  std::uint64_t monotonicCount_ = 0;
};

}  // namespace sim
