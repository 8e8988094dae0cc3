// Smm: the simulated notebook's System Management Mode — SMRAM pool, the SMM system table with its CPU
// I/O members and save-state area, the SMM protocol database and the protocols SMM drivers start with.
//
//   sim::Smm& smm = sim::Smm::Install(platform);   // attaches to the platform, installs the protocols
//   sim::Smm::Current()                             // the attached instance (one per process)
//   smm.Database()                                  // the SMM protocol database (platform.SmmDatabase())
//   void* p = smm.AllocatePool(64);                 // SMRAM, below 4 GiB; smm.FreePool(p)
//   smm.SystemTable()                               // EFI_SMM_SYSTEM_TABLE*, itself in SMRAM
//   smm.SaveState()                                 // CPU save state at SMBASE + 0xFE00 (fill before an SMI)
//   smm.OverlapsSmram(address, length)              // for SMM code refusing caller buffers
//   smm.Registrations()                             // every Register call: image, handles, status
//
// Installed at Install():
//   boot-services database: EFI_SMM_BASE_PROTOCOL, the SMM runtime protocol, EFI_SMM_STATUS_CODE_PROTOCOL;
//   SMM database: the SMM runtime protocol and EFI_SMM_STATUS_CODE_PROTOCOL.
// Components that live in SMM (setting store, notification services, ...) publish their interfaces with
// smm.Database().Install(&handle, guid, interface, "ComponentName") and allocate their records with
// smm.AllocatePool so that drivers see SMRAM addresses.
//
// The SMM base protocol's Register(path) resolves the joined firmware-volume + file path through the
// platform's image loader, loads a second, independent copy of the file flagged as running in SMRAM and
// starts it. InSmm answers TRUE only when the code calling it belongs to such a copy.
//
// Every protocol member is a thin EFIAPI thunk into the methods below; bad arguments (null pointers,
// unknown handles or events, malformed or unresolvable device paths, foreign pool blocks, unsupported
// widths) give an error status and never crash.
#pragma once

#include <Platform/SmmNotifyServices.h>
#include <Protocol/SmmBase.h>
#include <Protocol/SmmRuntime.h>
#include <Protocol/SmmStatusCode.h>
#include <Uefi/UefiTables.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Platform;
class ProtocolDatabase;

struct SmmRegistration {
  std::string image;                // registered file's name, empty when the path did not resolve
  EFI_HANDLE caller = nullptr;      // image handle of the boot-time copy that called Register, when known
  EFI_HANDLE smramImage = nullptr;  // handle of the SMRAM copy
  EFI_STATUS status = EFI_SUCCESS;  // load error, or the SMRAM copy's entry status
  std::string error;                // readable reason for a failure
};

class Smm {
 public:
  // Register calls nested deeper than this (an SMRAM copy registering again) are refused.
  static constexpr int kMaxRegisterDepth = 4;
  // SMBASE area of the one simulated CPU: 64 KiB in SMRAM, save state at SMBASE + 0xFE00.
  static constexpr std::size_t kSmbaseAreaSize = 0x10000;
  static constexpr std::size_t kSaveStateOffset = 0xFE00;
  static constexpr UINT32 kSmmRevisionId = 0x00030100;
  static constexpr std::size_t kMaxConfigurationEntries = 64;

  // Attaches an Smm to the platform (platform.Emplace) and installs its protocols. Throws
  // std::logic_error when the platform already has one.
  static Smm& Install(Platform& platform);
  // The attached instance; throws std::logic_error when there is none.
  static Smm& Current();
  static Smm* CurrentOrNull();

  explicit Smm(Platform& platform);
  ~Smm();
  Smm(const Smm&) = delete;
  Smm& operator=(const Smm&) = delete;

  [[nodiscard]] Platform& Owner() { return platform_; }
  ProtocolDatabase& Database();

  // SMRAM pool; nullptr when SMRAM is exhausted. A size of 0 still gives a distinct block.
  void* AllocatePool(std::size_t size, EFI_MEMORY_TYPE type = EfiRuntimeServicesData);
  // False (and nothing freed) for anything but a live SMRAM pool block.
  bool FreePool(void* block);
  [[nodiscard]] bool OverlapsSmram(std::uint64_t address, std::uint64_t length) const;

  EFI_SMM_SYSTEM_TABLE* SystemTable() { return smst_; }
  EFI_SMI_CPU_SAVE_STATE& SaveState() { return smst_->CpuSaveState->Ia32SaveState; }
  EFI_SMM_BASE_PROTOCOL* BaseProtocol() { return &base_; }
  EFI_SMM_RUNTIME_PROTOCOL* RuntimeProtocol() { return &runtime_; }
  EFI_SMM_STATUS_CODE_PROTOCOL* StatusCodeProtocol() { return &statusCode_; }

  // The base protocol's Register: resolve, load a second copy into SMRAM, start it.
  EFI_STATUS Register(const EFI_DEVICE_PATH_PROTOCOL* path, const void* callerAddress, EFI_HANDLE* smramImage);
  [[nodiscard]] const std::vector<SmmRegistration>& Registrations() const { return registrations_; }
  // True when the code at `address` belongs to an image copy running in SMRAM.
  [[nodiscard]] bool IsSmramCode(const void* address) const;

  // The SMM system table's configuration table (add, replace, remove with a null table).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);

  // Protocol notification of the SMM runtime protocol (slots 4, 5, 6). The event handle is an opaque
  // pointer owned by this object; a closed or foreign one gives EFI_INVALID_PARAMETER.
  EFI_STATUS RegisterProtocolNotify(SMM_PROTOCOL_NOTIFY_FUNCTION function, void* context, const EFI_GUID& guid,
                                    EFI_EVENT* event);
  EFI_STATUS SignalProtocolEvent(EFI_EVENT event);
  EFI_STATUS CloseProtocolNotify(EFI_EVENT event);

  // Name of the loaded image holding `address`, empty when none does.
  [[nodiscard]] std::string ImageNameAt(const void* address) const;

  // Registrations, notifications and the interfaces, for platform snapshots (SMRAM, the SMST and the
  // save state are simulated memory, restored with it).
  struct Saved;
  [[nodiscard]] std::shared_ptr<const Saved> CaptureState() const;
  void RestoreState(const std::shared_ptr<const Saved>& saved);

 private:
  struct Notification;

  Notification* FindNotification(EFI_EVENT event) const;
  void RunNotification(Notification& notification);
  void FlushClosedNotifications();

  Platform& platform_;
  EFI_SMM_BASE_PROTOCOL base_{};
  EFI_SMM_RUNTIME_PROTOCOL runtime_{};
  EFI_SMM_STATUS_CODE_PROTOCOL statusCode_{};
  EFI_SMM_SYSTEM_TABLE* smst_ = nullptr;
  void* smbaseArea_ = nullptr;
  EFI_CONFIGURATION_TABLE* configTable_ = nullptr;
  std::vector<SmmRegistration> registrations_;
  std::vector<std::shared_ptr<Notification>> notifications_;  // shared with saved states
  int registerDepth_ = 0;
  int notifyDepth_ = 0;
  std::vector<EFI_HANDLE> bootHandles_;
  std::vector<EFI_HANDLE> smmHandles_;
};

}  // namespace sim
