// EventSystem: UEFI events, task priority levels, notify queues, event groups and timers on the virtual
// clock.
//
//   EFI_EVENT e;
//   events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fn, ctx, &e);        // CreateEvent
//   events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Fn, ctx, &e, &group); // CreateEventEx
//   events.Signal(e);            // a group member signals every member of its group
//   events.SignalGroup(guid);    // host side: signal a group without holding an event
//   events.SetTimer(e, TimerRelative, 10'000'000);   // 100 ns units, on the virtual clock
//   EFI_TPL old = events.RaiseTpl(TPL_NOTIFY); ...; events.RestoreTpl(old);
//
// Notify functions of signalled events are queued per TPL and run, highest TPL first and FIFO within a
// TPL, as soon as the current TPL is below theirs (at once when signalled from below; when the TPL drops
// otherwise). They are called with the current TPL raised to their own. Timers fire only when the clock
// advances (Stall, WaitForEvent, VirtualClock::Advance). Event values are opaque handles that point at
// nothing and are never given out twice (until a snapshot is restored, which takes back the later ones); a
// value that is not a live event gives EFI_INVALID_PARAMETER, never a crash. While notify functions run,
// the frames here own no memory, so a power-off may leave a notify function by longjmp.
#pragma once

#include <Uefi/UefiTables.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Core/VirtualClock.h"

namespace sim {

inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID gEfiEventVirtualAddressChangeGuid = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// 100 ns timer units.
inline constexpr std::uint64_t kTimerUnitNs = 100;
// A periodic timer of period 0 fires once per tick.
inline constexpr std::uint64_t kTimerTickNs = 1'000'000;

struct EventInfo {
  std::uint32_t type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notifyFunction = nullptr;
  void* notifyContext = nullptr;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  std::uint64_t notifications = 0;  // times its notify function ran
};

class EventSystem final : public DeadlineSource {
 public:
  // Called when an event is closed (boot services drop protocol-notify registrations with it).
  using CloseListener = std::function<void(EFI_EVENT)>;
  // Called by WaitForEvent when nothing is signalled and no timer is pending; returns false when no
  // progress is possible (then WaitForEvent gives up with EFI_NOT_READY instead of hanging).
  using IdleHandler = std::function<bool()>;

  explicit EventSystem(VirtualClock& clock);
  ~EventSystem() override;
  EventSystem(const EventSystem&) = delete;
  EventSystem& operator=(const EventSystem&) = delete;

  EFI_STATUS Create(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, void* notifyContext,
                    EFI_EVENT* event, const EFI_GUID* group = nullptr);
  EFI_STATUS Signal(EFI_EVENT event);
  void SignalGroup(const EFI_GUID& group);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS Wait(std::size_t count, const EFI_EVENT* events, std::size_t* index);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, std::uint64_t triggerTime);

  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  [[nodiscard]] EFI_TPL CurrentTpl() const { return tpl_; }

  [[nodiscard]] bool IsEvent(EFI_EVENT event) const;
  [[nodiscard]] std::optional<EventInfo> Info(EFI_EVENT event) const;
  [[nodiscard]] std::size_t Count() const { return events_.size(); }
  // Events whose notify function lies in [begin, end): closed when an image is unloaded.
  void CloseEventsWithCodeIn(std::uintptr_t begin, std::uintptr_t end);

  void SetCloseListener(CloseListener listener) { closeListener_ = std::move(listener); }
  void SetIdleHandler(IdleHandler handler) { idleHandler_ = std::move(handler); }

  // DeadlineSource
  [[nodiscard]] std::optional<std::uint64_t> NextDeadline() const override;
  void OnDeadline(std::uint64_t now) override;

  // Events, queues and the TPL, saved so that RestoreState puts them back in place: events alive at the
  // save keep their handles, later ones are gone.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct Event;
  // Notify queues, one per TPL (a notify TPL is at most TPL_HIGH_LEVEL).
  using Queues = std::array<std::vector<Event*>, TPL_HIGH_LEVEL + 1>;
  std::size_t IndexOf(EFI_EVENT event) const;  // events_.size() when not a live event
  Event* Lookup(EFI_EVENT event) const;
  void SignalOne(Event& event);
  void SignalDue(std::uint64_t now);
  void QueueNotify(Event& event);
  void Dispatch(EFI_TPL downTo);
  void Spare(std::shared_ptr<Event> event);

  VirtualClock& clock_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  // In creation order, which is handle order; shared with saved states.
  std::vector<std::shared_ptr<Event>> events_;
  std::uint64_t nextOrder_ = 1;
  Queues queues_;
  std::uint32_t waiting_ = 0;  // bit n: queue n is not empty
  CloseListener closeListener_;
  IdleHandler idleHandler_;
  // Closed events that no saved state holds, made into new ones: a driver that waits with a timer of its
  // own creates and closes one per wait.
  std::vector<std::shared_ptr<Event>> spare_;
  std::vector<Event*> due_;  // SignalDue's list, kept for its buffer
};

}  // namespace sim
