// SMM notification services: per-GUID platform-event handlers, a stall and a time-out timer on the
// virtual clock, and the platform state byte.
//
//   auto& notify = sim::SmmNotifyServices::Install(platform);   // SMM database, attached to the platform
//   notify.Raise(eventGuid, bytes);                              // what `boardsim event` does
//   notify.SetState(1);
//   notify.Log()                                                 // events signalled, handlers run
//
// The interface's functions take no interface argument, so they reach the one live instance of the
// process (as the EFI table thunks reach Platform::Current()). Timer ticks are ACPI PM timer ticks
// (3.579545 MHz); a TimerStart context holds its deadline in virtual-clock nanoseconds.
#pragma once

#include <Platform/SmmNotifyServices.h>

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "Core/VirtualClock.h"
#include "Machine/IoBus.h"

namespace sim {

class Platform;

struct PlatformEventRegistration {
  std::uint64_t id = 0;  // also the handle value handed to the registrant
  EFI_GUID event{};
  SMM_PLATFORM_EVENT_HANDLER handler = nullptr;
  void* context = nullptr;
  UINTN kind = 0;
};

struct NotifyLogEntry {
  enum class Type { Registered, Unregistered, Signalled, HandlerRun, Refused };
  Type type = Type::Signalled;
  std::uint64_t timeNs = 0;
  EFI_GUID event{};
  std::uint64_t registration = 0;  // Registered, Unregistered, HandlerRun
  UINTN kind = 0;                  // Registered, HandlerRun
  bool fromHost = false;           // Signalled: Raise rather than SignalPlatformEvent
  std::size_t handlers = 0;        // Signalled: how many handlers ran
};

// "registered", "unregistered", "signalled", "handler-run", "refused": for reports.
std::string_view NotifyLogTypeName(NotifyLogEntry::Type type);

class SmmNotifyServices {
 public:
  // A handler that signals an event whose handler signals again ... ends here instead of overflowing.
  static constexpr int kMaxSignalDepth = 16;
  // A poll of an unexpired time-out reads the PM timer: at least one I/O cycle passes from one poll of a
  // timer to the next, and at least 1/kPollBackoff of the time already waited, counting what the loop's own
  // port accesses let pass. A device that answers after t is seen by t * (1 + 1/kPollBackoff), and a wait
  // that times out ends at its deadline after a few hundred polls, however long it is.
  static constexpr std::uint64_t kPollStepNs = IoBus::kIoCycleNs;
  static constexpr std::uint64_t kPollBackoff = 16;
  static constexpr std::size_t kMaxPolledTimers = 64;

  // Throws std::logic_error when another instance lives.
  explicit SmmNotifyServices(VirtualClock& clock);
  ~SmmNotifyServices();
  SmmNotifyServices(const SmmNotifyServices&) = delete;
  SmmNotifyServices& operator=(const SmmNotifyServices&) = delete;

  // Attaches an instance to the platform and installs it in the SMM protocol database.
  static SmmNotifyServices& Install(Platform& platform);
  static SmmNotifyServices* Current();

  SMM_NOTIFY_SERVICES* Interface() { return &interface_; }

  // Runs the handlers registered for `event`, in registration order, with a copy of `data` (zero-filled
  // when shorter than 64 bytes, so a handler that reads a header always reads memory). Returns how many ran.
  std::size_t Raise(const EFI_GUID& event, std::span<const std::uint8_t> data = {});

  [[nodiscard]] std::uint8_t State() const { return state_.State; }
  void SetState(std::uint8_t state) { state_.State = state; }

  [[nodiscard]] const std::vector<PlatformEventRegistration>& Registrations() const { return registrations_; }
  [[nodiscard]] const std::vector<NotifyLogEntry>& Log() const { return log_; }

  // The members of the interface, callable from host code too.
  EFI_STATUS Register(const EFI_GUID* event, SMM_PLATFORM_EVENT_HANDLER handler, void* context, UINTN kind,
                      EFI_HANDLE* handle);
  EFI_STATUS Unregister(EFI_HANDLE handle);
  EFI_STATUS Signal(const EFI_GUID* event, void* data, bool fromHost = false);
  void Stall(UINTN microseconds);
  void StartTimer(UINT64* context, UINT32 ticks);
  bool TimerExpired(UINT64* context);

  static std::uint64_t TicksToNanoseconds(std::uint64_t ticks);

 private:
  friend class FieldSnapshot;
  // When a timer was started and last polled.
  struct TimerPolls {
    std::uint64_t start = 0;
    std::uint64_t lastPoll = 0;
  };

  // Registrations, the platform state, the log and the timers' polls, for platform snapshots.
  auto SnapshotFields() {
    return std::tie(timers_, events_, state_, interface_, registrations_, log_, nextId_, depth_, polls_);
  }

  VirtualClock& clock_;
  SMM_TIMER_SERVICES timers_;
  SMM_PLATFORM_EVENT_SERVICES events_;
  SMM_PLATFORM_STATE state_{};
  SMM_NOTIFY_SERVICES interface_;
  std::vector<PlatformEventRegistration> registrations_;
  std::vector<NotifyLogEntry> log_;
  std::uint64_t nextId_ = 1;
  int depth_ = 0;
  std::map<const UINT64*, TimerPolls> polls_;  // by timer context
};

}  // namespace sim
