/*
 * Builds the simulated SMM. The constructor carves the SMM system table, a 64 KiB SMBASE area and
 * the configuration-table array out of SMRAM, then installs the base, runtime and status-code
 * interfaces into both protocol databases and keeps the handles so the destructor can uninstall
 * them. gCurrentSmm makes the one instance reachable through Current and rules out a second.
 * Register loads and starts an SMRAM copy of an image inside an SmmMode scope and logs every
 * attempt. A notification's event handle is the address of its heap record, and unregistering
 * closed records waits until no notification is running.
 */
#include "Core/Smm/Smm.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "Core/BootServices.h"
#include "Core/ImageLoader.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/SavedObjects.h"
#include "Core/Smm/SmmMode.h"
#include "Core/Smm/SmmThunks.h"

namespace sim {

namespace {
// Set near the end of construction and cleared at the end of destruction; the constructor refuses
// to run while it is non-null.
Smm* gCurrentSmm = nullptr;
constexpr const char* kInstaller = "Smm";
}  // namespace

struct Smm::Notification {
  SMM_PROTOCOL_NOTIFY_FUNCTION function = nullptr;
  void* context = nullptr;
  EFI_GUID guid{};
  void* key = nullptr;  // registration in the SMM database; null once dropped
  bool closed = false;
};

Smm& Smm::Install(Platform& platform) { return platform.Emplace<Smm>(platform); }

Smm& Smm::Current() {
  if (gCurrentSmm == nullptr) {
    throw std::logic_error("no simulated SMM is attached");
  }
  return *gCurrentSmm;
}

Smm* Smm::CurrentOrNull() { return gCurrentSmm; }

Smm::Smm(Platform& platform) : platform_(platform) {
  if (gCurrentSmm != nullptr) {
    throw std::logic_error("a simulated SMM already exists");
  }
  PhysicalMemory& memory = platform_.Memory();
  void* smst = memory.Allocate(MemoryRegion::Smram, sizeof(EFI_SMM_SYSTEM_TABLE), EfiRuntimeServicesData);
  smbaseArea_ = memory.AllocatePages(MemoryRegion::Smram, kSmbaseAreaSize / kPageSize, EfiRuntimeServicesData);
  void* config = memory.Allocate(MemoryRegion::Smram, kMaxConfigurationEntries * sizeof(EFI_CONFIGURATION_TABLE),
                                 EfiRuntimeServicesData);
  // All three blocks go back together, whichever allocation failed, so a failed construction
  // leaves no SMRAM taken.
  if (smst == nullptr || smbaseArea_ == nullptr || config == nullptr) {
    memory.Free(smst);
    memory.Free(smbaseArea_);
    memory.Free(config);
    throw std::runtime_error("SMRAM too small for the SMM system table");
  }
  std::memset(smbaseArea_, 0, kSmbaseAreaSize);
  smst_ = new (smst) EFI_SMM_SYSTEM_TABLE{};
  configTable_ = static_cast<EFI_CONFIGURATION_TABLE*>(config);

  auto* saveState =
      reinterpret_cast<EFI_SMM_CPU_SAVE_STATE*>(static_cast<std::uint8_t*>(smbaseArea_) + kSaveStateOffset);
  // SMBASE keeps only the low 32 bits of the area's host address.
  saveState->Ia32SaveState.SMBASE = static_cast<UINT32>(reinterpret_cast<std::uintptr_t>(smbaseArea_));
  saveState->Ia32SaveState.SMMRevId = kSmmRevisionId;

  // The function members are filled first and the header fields after them; the CRC is computed
  // last so it covers the finished table.
  FillSmmSystemTable(*smst_);
  smst_->Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_->Hdr.Revision = 0x00010000;
  smst_->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  smst_->EfiSmmCpuIoGuid = gEfiSmmCpuIoGuid;
  smst_->CurrentlyExecutingCpu = 0;
  smst_->NumberOfCpus = 1;
  smst_->CpuSaveState = saveState;
  smst_->NumberOfTableEntries = 0;
  smst_->SmmConfigurationTable = configTable_;
  UpdateTableCrc(smst_->Hdr);

  FillSmmBaseProtocol(base_);
  FillSmmRuntimeProtocol(runtime_);
  FillSmmStatusCodeProtocol(statusCode_);

  // Set before the installs, so anything they set off can already reach this instance through
  // Current.
  gCurrentSmm = this;
  ProtocolDatabase& boot = platform_.BootDatabase();
  ProtocolDatabase& smm = platform_.SmmDatabase();
  const auto install = [](ProtocolDatabase& db, std::vector<EFI_HANDLE>& handles, const EFI_GUID& guid,
                          void* interface) {
    EFI_HANDLE handle = nullptr;
    // A failed install is skipped and its handle is not recorded, so the destructor only removes
    // what actually went in.
    if (!EFI_ERROR(db.Install(&handle, guid, interface, kInstaller))) {
      handles.push_back(handle);
    }
  };
  install(boot, bootHandles_, gEfiSmmBaseProtocolGuid, &base_);
  install(boot, bootHandles_, gEfiSmmRuntimeProtocolGuid, &runtime_);
  install(boot, bootHandles_, gEfiSmmStatusCodeProtocolGuid, &statusCode_);
  install(smm, smmHandles_, gEfiSmmRuntimeProtocolGuid, &runtime_);
  install(smm, smmHandles_, gEfiSmmStatusCodeProtocolGuid, &statusCode_);
}

Smm::~Smm() {
  // Only records still registered; closed records that were already flushed have a null key.
  for (auto& notification : notifications_) {
    if (notification->key != nullptr) {
      Database().Unregister(notification->key);
    }
  }
  const auto uninstall = [](ProtocolDatabase& db, const std::vector<EFI_HANDLE>& handles) {
    for (EFI_HANDLE handle : handles) {
      // Every protocol on a recorded handle is uninstalled, including any that another component
      // added to that handle.
      for (const EFI_GUID& guid : db.ProtocolsOn(handle)) {
        if (auto interface = db.Find(handle, guid)) {
          db.Uninstall(handle, guid, *interface);
        }
      }
    }
  };
  uninstall(platform_.BootDatabase(), bootHandles_);
  uninstall(platform_.SmmDatabase(), smmHandles_);
  PhysicalMemory& memory = platform_.Memory();
  memory.Free(configTable_);
  memory.Free(smbaseArea_);
  memory.Free(smst_);
  gCurrentSmm = nullptr;
}

ProtocolDatabase& Smm::Database() { return platform_.SmmDatabase(); }

void* Smm::AllocatePool(std::size_t size, EFI_MEMORY_TYPE type) {
  // A size of 0 is raised to 1 so that each call still returns a distinct block.
  return platform_.Memory().Allocate(MemoryRegion::Smram, size == 0 ? 1 : size, type);
}

bool Smm::FreePool(void* block) {
  const auto info = platform_.Memory().Lookup(block);
  // The SMST, the SMBASE area and the configuration table are SMRAM blocks owned by this object;
  // refusing them keeps them alive until the destructor frees them.
  if (!info || info->region != MemoryRegion::Smram || block == smst_ || block == smbaseArea_ || block == configTable_) {
    return false;
  }
  return platform_.Memory().Free(block);
}

bool Smm::OverlapsSmram(std::uint64_t address, std::uint64_t length) const {
  return platform_.Memory().OverlapsSmram(address, length);
}

std::string Smm::ImageNameAt(const void* address) const {
  const LoadedImage* image = platform_.Images().ImageContaining(address);
  return image != nullptr ? image->name : std::string();
}

bool Smm::IsSmramCode(const void* address) const {
  const LoadedImage* image = platform_.Images().ImageContaining(address);
  return image != nullptr && image->inSmram && !image->unloaded;
}

EFI_STATUS Smm::Register(const EFI_DEVICE_PATH_PROTOCOL* path, const void* callerAddress, EFI_HANDLE* smramImage) {
  SmmRegistration registration;
  ImageLoader& images = platform_.Images();
  if (const LoadedImage* caller = images.ImageContaining(callerAddress)) {
    registration.caller = caller->handle;
  }
  // Records every attempt, failed or not, in registrations_ with its status and reason, and
  // returns the same status.
  const auto finish = [&](EFI_STATUS status, std::string error) {
    registration.status = status;
    registration.error = std::move(error);
    registrations_.push_back(registration);
    return status;
  };

  // registerDepth_ counts entry points still running; an SMRAM copy that calls Register from its
  // entry point nests one level deeper, and the fifth level is refused.
  if (registerDepth_ >= kMaxRegisterDepth) {
    return finish(EFI_ACCESS_DENIED, "SMRAM images registering each other too deeply");
  }
  const ImageFile* file = path != nullptr ? images.ResolveDevicePath(path) : nullptr;
  if (file == nullptr) {
    return finish(EFI_NOT_FOUND, "the device path names no image file");
  }
  registration.image = file->name;
  // The SMRAM copy is placed and its entry point runs in SMM, as a load through the SMM base protocol does.
  SmmMode mode(*this);
  LoadOptions options;
  options.inSmram = true;
  options.parent = registration.caller;
  const LoadResult loaded = images.Load(file->fileGuid, options);
  if (EFI_ERROR(loaded.status)) {
    return finish(loaded.status, loaded.error.empty() ? "the SMRAM copy did not load" : loaded.error);
  }
  registration.smramImage = loaded.handle;
  // The depth is raised only around Start, because only the entry point can call back into
  // Register.
  ++registerDepth_;
  const EFI_STATUS started = images.Start(loaded.handle);
  --registerDepth_;
  if (!EFI_ERROR(started)) {
    *smramImage = loaded.handle;
  }
  return finish(started, EFI_ERROR(started) ? "the SMRAM copy's entry point failed" : "");
}

EFI_STATUS Smm::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  // A reference into the SMST itself, so adding and removing entries update the table that drivers
  // read.
  UINTN& count = smst_->NumberOfTableEntries;
  for (UINTN index = 0; index < count; ++index) {
    if (configTable_[index].VendorGuid == guid) {
      if (table != nullptr) {
        configTable_[index].VendorTable = table;
      } else {
        // Removal shifts the later entries down by one to keep the array dense: with 3 entries,
        // removing index 0 moves 2 entries.
        std::memmove(&configTable_[index], &configTable_[index + 1],
                     (count - index - 1) * sizeof(EFI_CONFIGURATION_TABLE));
        --count;
      }
      UpdateTableCrc(smst_->Hdr);
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The array was sized once at construction, so room is fixed at kMaxConfigurationEntries.
  if (count >= kMaxConfigurationEntries) {
    return EFI_OUT_OF_RESOURCES;
  }
  configTable_[count].VendorGuid = guid;
  configTable_[count].VendorTable = table;
  ++count;
  UpdateTableCrc(smst_->Hdr);
  return EFI_SUCCESS;
}

Smm::Notification* Smm::FindNotification(EFI_EVENT event) const {
  for (const auto& notification : notifications_) {
    // The event handle is the record's address; a closed record counts as unknown.
    if (notification.get() == event) {
      return notification->closed ? nullptr : notification.get();
    }
  }
  return nullptr;
}

void Smm::RunNotification(Notification& notification) {
  // notifyDepth_ stays non-zero while any notification function runs, nested ones included, so a
  // close made inside one waits to be unregistered.
  ++notifyDepth_;
  notification.function(&notification, notification.context);
  --notifyDepth_;
}

void Smm::FlushClosedNotifications() {
  // The database is walking its registrations while a notification runs; drop them only afterwards.
  if (notifyDepth_ != 0) {
    return;
  }
  // Flushed records stay in notifications_ with a null key, so their addresses stay allocated and
  // never come back as a different event handle.
  for (auto& notification : notifications_) {
    if (notification->closed && notification->key != nullptr) {
      Database().Unregister(notification->key);
      notification->key = nullptr;
    }
  }
}

EFI_STATUS Smm::RegisterProtocolNotify(SMM_PROTOCOL_NOTIFY_FUNCTION function, void* context, const EFI_GUID& guid,
                                       EFI_EVENT* event) {
  // Unregisters any closes that were deferred while a notification was running.
  FlushClosedNotifications();
  auto notification = std::make_shared<Notification>();
  Notification* raw = notification.get();
  raw->function = function;
  raw->context = context;
  raw->guid = guid;
  // The callback checks closed because a closed record stays registered until the next flush. raw
  // stays valid while notifications_ holds the record.
  raw->key = Database().RegisterNotify(
      guid,
      [this, raw] {
        if (!raw->closed) {
          RunNotification(*raw);
        }
      },
      raw);
  // On failure the record is destroyed here and *event is left untouched.
  if (raw->key == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  notifications_.push_back(std::move(notification));
  *event = raw;
  return EFI_SUCCESS;
}

EFI_STATUS Smm::SignalProtocolEvent(EFI_EVENT event) {
  Notification* notification = FindNotification(event);
  if (notification == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Runs the function directly, whether or not a matching protocol is installed.
  RunNotification(*notification);
  FlushClosedNotifications();
  return EFI_SUCCESS;
}

EFI_STATUS Smm::CloseProtocolNotify(EFI_EVENT event) {
  Notification* notification = FindNotification(event);
  if (notification == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only marks the record; Unregister happens at the next flush made outside any notification.
  notification->closed = true;
  FlushClosedNotifications();
  return EFI_SUCCESS;
}

struct Smm::Saved {
  EFI_SMM_BASE_PROTOCOL base;
  EFI_SMM_RUNTIME_PROTOCOL runtime;
  EFI_SMM_STATUS_CODE_PROTOCOL statusCode;
  std::vector<SmmRegistration> registrations;
  SavedObjects<Notification> notifications;
  int registerDepth;
  int notifyDepth;
  std::vector<EFI_HANDLE> bootHandles;
  std::vector<EFI_HANDLE> smmHandles;
};

// SavedObjects holds the records themselves, so after a restore a driver's stored event handle
// names the same record with its saved fields.
std::shared_ptr<const Smm::Saved> Smm::CaptureState() const {
  return std::make_shared<Saved>(Saved{base_, runtime_, statusCode_, registrations_,
                                       SavedObjects<Notification>(notifications_), registerDepth_, notifyDepth_,
                                       bootHandles_, smmHandles_});
}

void Smm::RestoreState(const std::shared_ptr<const Saved>& saved) {
  base_ = saved->base;
  runtime_ = saved->runtime;
  statusCode_ = saved->statusCode;
  registrations_ = saved->registrations;
  // The list is rebuilt in saved order. Records created after the capture drop out of it, and each
  // kept record gets its saved key and closed flag back.
  notifications_.clear();
  saved->notifications.Restore([&](const auto& notification) { notifications_.push_back(notification); });
  registerDepth_ = saved->registerDepth;
  notifyDepth_ = saved->notifyDepth;
  bootHandles_ = saved->bootHandles;
  smmHandles_ = saved->smmHandles;
}

}  // namespace sim
