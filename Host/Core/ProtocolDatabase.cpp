/*
 * Handles are heap records held through shared pointers in handles_, and live_ maps each handle
 * value, which is the record's own address, to its record for lookups. Install creates or extends
 * a record and stamps each protocol with a rising sequence number; every query compares or sorts
 * by that number to give install order across all handles. Announce runs after each install or
 * reinstall: it queues the handle on matching registrations, calls their callbacks, then calls
 * every install listener. CaptureState and RestoreState save the record and registration objects
 * themselves, so restored handles and keys keep their addresses.
 */
#include "Core/ProtocolDatabase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "Core/SavedObjects.h"

namespace sim {

// A handle's value is the address of its record. After the last protocol goes, the record stays in
// handles_ with live false, so that address is never handed out again while the database lives.
struct ProtocolDatabase::HandleRecord {
  std::uint64_t magic = 0x454C444E4148u;  // "HANDLE"
  std::vector<ProtocolRecord> protocols;  // install order
  bool live = false;
};

// The registration key is the address of this object. pending holds the handles announced since
// registering, in announcement order, and NextRegistered takes them from the front.
struct ProtocolDatabase::Registration {
  EFI_GUID guid{};
  std::function<void()> callback;
  const void* owner = nullptr;
  std::deque<EFI_HANDLE> pending;
};

// Everything CaptureState copies. Handles and registrations are kept as the objects themselves, so
// RestoreState can put back the same addresses.
struct ProtocolDatabase::State {
  std::uint64_t nextSequence;
  SavedObjects<HandleRecord> handles;
  std::map<const void*, HandleRecord*> live;
  SavedObjects<Registration> registrations;
  std::map<ListenerId, InstallListener> listeners;
  ListenerId nextListener;
};

ProtocolDatabase::ProtocolDatabase(std::string name) : name_(std::move(name)) {}
ProtocolDatabase::~ProtocolDatabase() = default;

// Only live handles are found. A handle whose last protocol was uninstalled returns null here, so
// every caller treats it as not a handle.
ProtocolDatabase::HandleRecord* ProtocolDatabase::Lookup(EFI_HANDLE handle) const {
  auto it = live_.find(handle);
  return it != live_.end() ? it->second : nullptr;
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const { return Lookup(handle) != nullptr; }

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface,
                                     std::string_view installer) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* record = nullptr;
  // A handle supplied by the caller must be live and must not already carry guid. Installing the
  // same GUID twice on one handle gives EFI_INVALID_PARAMETER even with a different interface.
  if (*handle != nullptr) {
    record = Lookup(*handle);
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const ProtocolRecord& existing : record->protocols) {
      if (existing.guid == guid) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    // A null *handle makes a new record. live_ is keyed by the record's address, and that address
    // is also the handle value written back.
    handles_.push_back(std::make_shared<HandleRecord>());
    record = handles_.back().get();
    record->live = true;
    live_.emplace(record, record);
    *handle = record;
  }
  // The sequence rises per protocol, not per handle, so install order is global across all
  // handles.
  record->protocols.push_back({*handle, guid, interface, std::string(installer), nextSequence_++});
  // Announce runs only after the record holds the protocol, so callbacks and listeners can already
  // find it.
  Announce(*handle, guid);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  HandleRecord* record = Lookup(handle);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Both GUID and interface must match. The same GUID with another interface gives EFI_NOT_FOUND.
  auto it = std::find_if(record->protocols.begin(), record->protocols.end(),
                         [&](const ProtocolRecord& p) { return p.guid == guid && p.interface == interface; });
  if (it == record->protocols.end()) {
    return EFI_NOT_FOUND;
  }
  record->protocols.erase(it);
  // Removing the last protocol retires the handle: its record stays in handles_ but leaves live_,
  // so later calls with it return EFI_INVALID_PARAMETER.
  if (record->protocols.empty()) {
    record->live = false;
    live_.erase(record);
    // A queued notification must not hand out a handle that no longer exists.
    for (auto& registration : registrations_) {
      std::erase(registration->pending, handle);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface,
                                       void* newInterface) {
  HandleRecord* record = Lookup(handle);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The interface is replaced in place and keeps its original sequence, so install order does not
  // change. Notifications still fire as for a new install.
  for (ProtocolRecord& protocol : record->protocols) {
    if (protocol.guid == guid && protocol.interface == oldInterface) {
      protocol.interface = newInterface;
      Announce(handle, guid);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::optional<void*> ProtocolDatabase::Find(EFI_HANDLE handle, const EFI_GUID& guid) const {
  if (HandleRecord* record = Lookup(handle)) {
    for (const ProtocolRecord& protocol : record->protocols) {
      if (protocol.guid == guid) {
        return protocol.interface;
      }
    }
  }
  return std::nullopt;
}

// Gathers the protocols of every live record and sorts them by sequence, so the result interleaves
// handles in the order the protocols were installed.
std::vector<ProtocolRecord> ProtocolDatabase::Snapshot() const {
  std::vector<ProtocolRecord> all;
  for (const auto& record : handles_) {
    if (record->live) {
      all.insert(all.end(), record->protocols.begin(), record->protocols.end());
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  return all;
}

std::optional<void*> ProtocolDatabase::LocateProtocol(const EFI_GUID& guid) const {
  const ProtocolRecord* first = nullptr;
  for (const auto& record : handles_) {
    if (!record->live) {
      continue;
    }
    for (const ProtocolRecord& protocol : record->protocols) {
      // Keeps the lowest sequence, which is the earliest installed instance of guid among live
      // handles.
      if (protocol.guid == guid && (first == nullptr || protocol.sequence < first->sequence)) {
        first = &protocol;
      }
    }
  }
  return first != nullptr ? std::optional<void*>(first->interface) : std::nullopt;
}

std::vector<EFI_HANDLE> ProtocolDatabase::LocateHandles(const EFI_GUID& guid) const {
  std::vector<std::pair<std::uint64_t, EFI_HANDLE>> found;
  for (const auto& record : handles_) {
    if (!record->live) {
      continue;
    }
    for (const ProtocolRecord& protocol : record->protocols) {
      if (protocol.guid == guid) {
        found.emplace_back(protocol.sequence, protocol.handle);
      }
    }
  }
  // Pairs sort by sequence first. Each handle appears at most once, because Install refuses a
  // duplicate GUID on one handle.
  std::sort(found.begin(), found.end());
  std::vector<EFI_HANDLE> handles;
  for (const auto& [sequence, handle] : found) {
    handles.push_back(handle);
  }
  return handles;
}

std::vector<EFI_HANDLE> ProtocolDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> handles;
  // handles_ is in creation order, so the result is too; retired records are skipped.
  for (const auto& record : handles_) {
    if (record->live) {
      handles.push_back(record.get());
    }
  }
  return handles;
}

std::vector<EFI_GUID> ProtocolDatabase::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> guids;
  if (HandleRecord* record = Lookup(handle)) {
    for (const ProtocolRecord& protocol : record->protocols) {
      guids.push_back(protocol.guid);
    }
  }
  return guids;
}

// A registration only sees installations announced after this call. Nothing already installed is
// queued on it.
void* ProtocolDatabase::RegisterNotify(const EFI_GUID& guid, std::function<void()> callback, const void* owner) {
  auto registration = std::make_shared<Registration>();
  registration->guid = guid;
  registration->callback = std::move(callback);
  registration->owner = owner;
  registrations_.push_back(std::move(registration));
  return registrations_.back().get();
}

bool ProtocolDatabase::IsRegistration(const void* key) const {
  return std::any_of(registrations_.begin(), registrations_.end(),
                     [&](const auto& registration) { return registration.get() == key; });
}

const EFI_GUID* ProtocolDatabase::RegistrationGuid(const void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      return &registration->guid;
    }
  }
  return nullptr;
}

// Each call takes one queued handle. It returns nullopt both for an unknown key and for an empty
// queue.
std::optional<EFI_HANDLE> ProtocolDatabase::NextRegistered(const void* key) {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      if (registration->pending.empty()) {
        return std::nullopt;
      }
      EFI_HANDLE handle = registration->pending.front();
      registration->pending.pop_front();
      return handle;
    }
  }
  return std::nullopt;
}

bool ProtocolDatabase::HasRegistered(const void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      return !registration->pending.empty();
    }
  }
  return false;
}

// Drops every registration of owner, and the handles queued on them go with them.
void ProtocolDatabase::UnregisterOwner(const void* owner) {
  std::erase_if(registrations_, [&](const auto& registration) { return registration->owner == owner; });
}

bool ProtocolDatabase::Unregister(const void* key) {
  return std::erase_if(registrations_, [&](const auto& registration) { return registration.get() == key; }) > 0;
}

ProtocolDatabase::ListenerId ProtocolDatabase::AddInstallListener(InstallListener listener) {
  const ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ProtocolDatabase::RemoveInstallListener(ListenerId id) { listeners_.erase(id); }

void ProtocolDatabase::Announce(EFI_HANDLE handle, const EFI_GUID& guid) {
  // Callbacks may install, uninstall or register further: queue first, then call through a snapshot
  // of the registrations that still exist when their turn comes.
  std::vector<const Registration*> matching;
  // Handles are queued on every matching registration before any callback runs, so a callback that
  // calls NextRegistered already finds the handle on its own registration.
  for (const auto& registration : registrations_) {
    if (registration->guid == guid) {
      registration->pending.push_back(handle);
      matching.push_back(registration.get());
    }
  }
  for (const Registration* registration : matching) {
    // IsRegistration checks the key again because an earlier callback may have unregistered this
    // one. The pointer is only compared, and is followed only after that check passes.
    if (IsRegistration(registration) && registration->callback) {
      auto callback = registration->callback;  // the registration may go away while it runs
      callback();
    }
  }
  // Listeners are copied first so a listener may add or remove listeners without breaking this
  // loop. They run after all notification callbacks.
  std::vector<InstallListener> listeners;
  for (const auto& [id, listener] : listeners_) {
    listeners.push_back(listener);
  }
  for (const auto& listener : listeners) {
    listener(handle, guid);
  }
}

// nextSequence_ and nextListener_ are saved with the records, so numbers handed out after a
// restore continue from the restored ones.
std::shared_ptr<const ProtocolDatabase::State> ProtocolDatabase::CaptureState() const {
  return std::make_shared<State>(State{nextSequence_, SavedObjects<HandleRecord>(handles_), live_,
                                       SavedObjects<Registration>(registrations_), listeners_, nextListener_});
}

// The containers are replaced by the saved objects. Records and registrations made after the
// capture leave the database, and the saved ones come back at their old addresses.
void ProtocolDatabase::RestoreState(const State& state) {
  handles_.clear();
  state.handles.Restore([&](const auto& record) { handles_.push_back(record); });
  live_ = state.live;
  registrations_.clear();
  state.registrations.Restore([&](const auto& registration) { registrations_.push_back(registration); });
  nextSequence_ = state.nextSequence;
  listeners_ = state.listeners;
  nextListener_ = state.nextListener;
}

}  // namespace sim
