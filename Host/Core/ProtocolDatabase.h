// ProtocolDatabase: handles and the protocol interfaces installed on them. One instance serves boot
// services, a second one SMM.
//
//   EFI_HANDLE h = nullptr;
//   db.Install(&h, guid, interface, "MyDriver");   // new handle when h is null
//   db.Find(h, guid)              -> optional<void*> (the interface may legitimately be null)
//   db.LocateProtocol(guid)       -> first instance in install order
//   db.LocateHandles(guid)        -> handles carrying guid, in install order of that protocol
//   db.Uninstall(h, guid, interface)
//
// Handle values are opaque pointers owned by the database. A handle disappears when its last protocol
// is uninstalled; its value is never reused while the database lives, so a stale handle is simply
// "not a handle" (EFI_INVALID_PARAMETER), never a different one.
//
// Notification: RegisterNotify(guid, callback, owner) returns a registration key. Every later
// installation (or reinstallation) of guid queues the handle on that registration and runs the callback.
// NextRegistered(key) hands out the queued handles one at a time (LocateHandle ByRegisterNotify,
// LocateProtocol with a registration key). UnregisterOwner(owner) drops the registrations of an owner
// (boot services use the event as owner and drop them when the event is closed).
// AddInstallListener sees every installation (reports, tracing).
#pragma once

#include <Uefi/UefiTables.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Guid.h"

namespace sim {

struct ProtocolRecord {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid{};
  void* interface = nullptr;
  std::string installer;  // image name when known
  std::uint64_t sequence = 0;
};

class ProtocolDatabase {
 public:
  using InstallListener = std::function<void(EFI_HANDLE, const EFI_GUID&)>;
  using ListenerId = std::uint64_t;

  explicit ProtocolDatabase(std::string name);
  ~ProtocolDatabase();
  ProtocolDatabase(const ProtocolDatabase&) = delete;
  ProtocolDatabase& operator=(const ProtocolDatabase&) = delete;

  [[nodiscard]] const std::string& Name() const { return name_; }

  // EFI_INVALID_PARAMETER: handle pointer null, *handle not a handle of this database, or guid already on
  // the handle. Listeners and notifications run after the database is updated.
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface, std::string_view installer = {});
  // EFI_NOT_FOUND unless guid is on handle with exactly this interface.
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface, void* newInterface);

  [[nodiscard]] bool IsHandle(EFI_HANDLE handle) const;
  [[nodiscard]] std::optional<void*> Find(EFI_HANDLE handle, const EFI_GUID& guid) const;
  [[nodiscard]] std::optional<void*> LocateProtocol(const EFI_GUID& guid) const;
  [[nodiscard]] std::vector<EFI_HANDLE> LocateHandles(const EFI_GUID& guid) const;
  [[nodiscard]] std::vector<EFI_HANDLE> AllHandles() const;                  // creation order
  [[nodiscard]] std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;  // install order
  [[nodiscard]] std::vector<ProtocolRecord> Snapshot() const;                // every installed protocol, install order

  void* RegisterNotify(const EFI_GUID& guid, std::function<void()> callback, const void* owner);
  [[nodiscard]] bool IsRegistration(const void* key) const;
  [[nodiscard]] const EFI_GUID* RegistrationGuid(const void* key) const;
  // Next handle installed with the registration's GUID since it was registered, or nullopt.
  std::optional<EFI_HANDLE> NextRegistered(const void* key);
  [[nodiscard]] bool HasRegistered(const void* key) const;
  void UnregisterOwner(const void* owner);
  bool Unregister(const void* key);

  ListenerId AddInstallListener(InstallListener listener);
  void RemoveInstallListener(ListenerId id);

  // Everything above, saved so that RestoreState puts it back in place: handles and registrations
  // existing at the save keep their addresses, later ones are gone.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct HandleRecord;
  struct Registration;

  HandleRecord* Lookup(EFI_HANDLE handle) const;
  void Announce(EFI_HANDLE handle, const EFI_GUID& guid);

  std::string name_;
  std::uint64_t nextSequence_ = 1;
  std::vector<std::shared_ptr<HandleRecord>> handles_;  // every handle ever made, creation order
  std::map<const void*, HandleRecord*> live_;
  std::vector<std::shared_ptr<Registration>> registrations_;  // shared with saved states
  std::map<ListenerId, InstallListener> listeners_;
  ListenerId nextListener_ = 1;
};

}  // namespace sim
