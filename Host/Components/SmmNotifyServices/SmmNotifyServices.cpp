/*
 * Gives SMM code per-GUID platform-event handlers, a stall and a time-out timer on the virtual
 * clock, and a state byte, all reached through one SMM_NOTIFY_SERVICES table. The table's
 * functions carry no instance pointer, so thunks route each call to the single live instance held
 * in gCurrent. Registrations are identified by ever-increasing ids, which double as the handles
 * returned to callers. Signal runs the matching handlers with a depth limit and appends to a log
 * that reports and Raise read back. Timer polls advance the virtual clock, so busy-waits make
 * progress.
 */
#include "SmmNotifyServices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Core/Platform.h"

namespace sim {
namespace {

SmmNotifyServices* gCurrent = nullptr;

void EFIAPI TimerStallThunk(UINTN Count) {
  // Without a live instance, a stall or timer start does nothing.
  if (auto* services = SmmNotifyServices::Current()) {
    services->Stall(Count);
  }
}

void EFIAPI TimerStartThunk(UINT64* Context, UINT32 Ticks) {
  if (auto* services = SmmNotifyServices::Current()) {
    services->StartTimer(Context, Ticks);
  }
}

// With no service (or no context) there is nothing to wait for: a polling loop must end.
UINTN EFIAPI TimerExpiredThunk(UINT64* Context) {
  auto* services = SmmNotifyServices::Current();
  return services == nullptr || services->TimerExpired(Context) ? 1 : 0;
}

EFI_STATUS EFIAPI RegisterEventHandlerThunk(const EFI_GUID* EventGuid, SMM_PLATFORM_EVENT_HANDLER Handler,
                                            void* Context, UINTN Kind, EFI_HANDLE* Handle) {
  auto* services = SmmNotifyServices::Current();
  return services == nullptr ? EFI_NOT_READY : services->Register(EventGuid, Handler, Context, Kind, Handle);
}

EFI_STATUS EFIAPI UnregisterEventHandlerThunk(EFI_HANDLE Handle) {
  auto* services = SmmNotifyServices::Current();
  return services == nullptr ? EFI_NOT_READY : services->Unregister(Handle);
}

EFI_STATUS EFIAPI SignalPlatformEventThunk(const EFI_GUID* EventGuid, void* EventData) {
  auto* services = SmmNotifyServices::Current();
  return services == nullptr ? EFI_NOT_READY : services->Signal(EventGuid, EventData);
}

// GUIDs are compared byte for byte, so two GUIDs match only when all their bytes are equal.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

std::string_view NotifyLogTypeName(NotifyLogEntry::Type type) {
  switch (type) {
    case NotifyLogEntry::Type::Registered:
      return "registered";
    case NotifyLogEntry::Type::Unregistered:
      return "unregistered";
    case NotifyLogEntry::Type::Signalled:
      return "signalled";
    case NotifyLogEntry::Type::HandlerRun:
      return "handler-run";
    case NotifyLogEntry::Type::Refused:
      return "refused";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

SmmNotifyServices::SmmNotifyServices(VirtualClock& clock)
    : clock_(clock),
      timers_{nullptr, TimerStallThunk, TimerStartThunk, TimerExpiredThunk},
      events_{RegisterEventHandlerThunk, UnregisterEventHandlerThunk, SignalPlatformEventThunk},
      interface_{&timers_, nullptr, &events_, nullptr, &state_} {
  if (gCurrent != nullptr) {
    throw std::logic_error("a second SmmNotifyServices while one lives");
  }
  // Set only after the check, so a constructor that throws leaves the existing instance current.
  gCurrent = this;
}

SmmNotifyServices::~SmmNotifyServices() { gCurrent = nullptr; }

SmmNotifyServices* SmmNotifyServices::Current() { return gCurrent; }

SmmNotifyServices& SmmNotifyServices::Install(Platform& platform) {
  auto& services = platform.Emplace<SmmNotifyServices>(platform.Clock());
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      platform.SmmDatabase().Install(&handle, gSmmNotifyServicesGuid, services.Interface(), "SmmNotifyServices");
  if (EFI_ERROR(status)) {
    throw std::runtime_error("cannot install SmmNotifyServices in the SMM protocol database");
  }
  return services;
}

EFI_STATUS SmmNotifyServices::Register(const EFI_GUID* event, SMM_PLATFORM_EVENT_HANDLER handler, void* context,
                                       UINTN kind, EFI_HANDLE* handle) {
  if (event == nullptr || handler == nullptr || handle == nullptr) {
    log_.push_back({.type = NotifyLogEntry::Type::Refused,
                    .timeNs = clock_.Now(),
                    .event = event != nullptr ? *event : EFI_GUID{}});
    return EFI_INVALID_PARAMETER;
  }
  // nextId_ starts at 1, so no handle handed out is ever null.
  const std::uint64_t id = nextId_++;
  registrations_.push_back({id, *event, handler, context, kind});
  // Ids are never reused, so a stale handle can never name a newer registration.
  *handle = reinterpret_cast<EFI_HANDLE>(static_cast<std::uintptr_t>(id));
  log_.push_back({.type = NotifyLogEntry::Type::Registered,
                  .timeNs = clock_.Now(),
                  .event = *event,
                  .registration = id,
                  .kind = kind});
  return EFI_SUCCESS;
}

EFI_STATUS SmmNotifyServices::Unregister(EFI_HANDLE handle) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [id](const auto& registration) { return registration.id == id; });
  // An unknown handle, or one already unregistered, is refused without a log entry.
  if (it == registrations_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  log_.push_back({.type = NotifyLogEntry::Type::Unregistered,
                  .timeNs = clock_.Now(),
                  .event = it->event,
                  .registration = id,
                  .kind = it->kind});
  registrations_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS SmmNotifyServices::Signal(const EFI_GUID* event, void* data, bool fromHost) {
  if (event == nullptr) {
    log_.push_back({.type = NotifyLogEntry::Type::Refused, .timeNs = clock_.Now()});
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID guid = *event;  // the caller's GUID may live in memory a handler changes
  // depth_ counts only signals whose handlers are running. A sixteenth nested signal is still
  // served, and the seventeenth is refused with EFI_ABORTED.
  if (depth_ >= kMaxSignalDepth) {
    log_.push_back({.type = NotifyLogEntry::Type::Refused, .timeNs = clock_.Now(), .event = guid});
    return EFI_ABORTED;
  }
  // The Signalled entry is kept by index, since handlers that log may reallocate log_ and a
  // reference would dangle.
  const std::size_t signalEntry = log_.size();
  log_.push_back(
      {.type = NotifyLogEntry::Type::Signalled, .timeNs = clock_.Now(), .event = guid, .fromHost = fromHost});

  // Handlers may register or unregister while they run: those present now run, unless gone by their turn.
  std::vector<std::uint64_t> due;
  for (const auto& registration : registrations_) {
    if (SameGuid(registration.event, guid)) {
      due.push_back(registration.id);
    }
  }
  std::size_t ran = 0;
  ++depth_;
  for (const auto id : due) {
    const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                 [id](const auto& registration) { return registration.id == id; });
    if (it == registrations_.end()) {
      continue;
    }
    // The registration is copied before its handler runs, because the handler may unregister and
    // so erase the element that it points to.
    const auto registration = *it;
    log_.push_back({.type = NotifyLogEntry::Type::HandlerRun,
                    .timeNs = clock_.Now(),
                    .event = guid,
                    .registration = id,
                    .kind = registration.kind});
    // Handlers get null for the first and last arguments. Only the registrant's context and the
    // event data are passed.
    registration.handler(nullptr, registration.context, data, nullptr);
    ++ran;
  }
  --depth_;
  log_[signalEntry].handlers = ran;
  return EFI_SUCCESS;
}

std::size_t SmmNotifyServices::Raise(const EFI_GUID& event, std::span<const std::uint8_t> data) {
  // For example, 10 bytes of data become a 64-byte buffer whose last 54 bytes are zero. Longer
  // data is copied at its own length.
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(data.size(), 64), 0);
  std::copy(data.begin(), data.end(), buffer.begin());
  const std::size_t first = log_.size();
  Signal(&event, buffer.data(), /*fromHost=*/true);
  // Signal's first entry is the Signalled one when it ran. A refusal puts a Refused entry there
  // instead, so Raise returns 0.
  return log_.size() > first && log_[first].type == NotifyLogEntry::Type::Signalled ? log_[first].handlers : 0;
}

void SmmNotifyServices::Stall(UINTN microseconds) {
  // Saturate rather than wrap: a huge count is a long wait, not a short one.
  const std::uint64_t limit = UINT64_MAX / 1000;
  // Above UINT64_MAX / 1000 microseconds the product would overflow, so the clock advances the
  // largest amount instead.
  clock_.Advance(microseconds > limit ? UINT64_MAX : microseconds * 1000);
}

std::uint64_t SmmNotifyServices::TicksToNanoseconds(std::uint64_t ticks) {
  // Rounded up, so a time-out never ends early. Fits in 64 bits for every 32-bit tick count.
  return (ticks * 1'000'000'000ull + SMM_TIMER_TICKS_PER_SECOND - 1) / SMM_TIMER_TICKS_PER_SECOND;
}

void SmmNotifyServices::StartTimer(UINT64* context, UINT32 ticks) {
  if (context != nullptr) {
    const std::uint64_t now = clock_.Now();
    *context = now + TicksToNanoseconds(ticks);
    // Restarting a tracked context just resets its entry. Only a new context arriving at
    // kMaxPolledTimers entries clears the table.
    if (polls_.size() >= kMaxPolledTimers && !polls_.contains(context)) {
      polls_.clear();  // contexts live on callers' stacks: old ones are gone
    }
    polls_[context] = {now, now};
  }
}

bool SmmNotifyServices::TimerExpired(UINT64* context) {
  if (context == nullptr) {
    return true;
  }
  const std::uint64_t now = clock_.Now();
  const std::uint64_t deadline = *context;
  // The deadline is read from the caller's context, so a context written by other code still
  // works, timed from its own value.
  if (now >= deadline) {
    return true;
  }
  // Polling takes time on a real machine; without this a busy-wait on the virtual clock never ends. A
  // context this instance did not start counts its wait from now.
  const auto [it, added] = polls_.try_emplace(context, TimerPolls{now, now});
  TimerPolls& polls = it->second;
  // The wait between polls is at least kPollStepNs and grows with the time already waited. For
  // example, after 1.6 ms of waiting the least gap is 100 µs, so if 30 µs passed since the last
  // poll the clock advances 70 µs.
  const std::uint64_t least = std::max(kPollStepNs, (now - polls.start) / kPollBackoff);
  const std::uint64_t passed = added ? 0 : now - polls.lastPoll;
  if (passed < least) {
    // The advance is capped at the deadline, so a time-out ends exactly at its deadline and never
    // past it.
    clock_.Advance(std::min(least - passed, deadline - now));
  }
  // The time is taken after the advance, so the next poll measures its gap from the clock as this
  // poll left it.
  polls.lastPoll = clock_.Now();
  return false;
}

}  // namespace sim
