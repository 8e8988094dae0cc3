#include "Core/Events.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Core/ProtocolDatabase.h"
#include "Core/SavedObjects.h"

namespace sim {

namespace {

// Handles are numbers in the range that AddressSanitizer keeps unmapped (and that no process maps
// otherwise): an event value that is dereferenced by mistake faults at once.
constexpr std::uintptr_t kHandleBase = 0x100'0000'0000;
constexpr std::uintptr_t kHandleStep = 16;
// Spare events kept for reuse; more than a driver keeps alive at once.
constexpr std::size_t kSpareLimit = 64;

}  // namespace

struct EventSystem::Event {
  EventInfo info;
  EFI_EVENT handle = nullptr;
  std::uint64_t order = 0;
  bool queued = false;
  // Timer state: armed when dueAt is set.
  std::optional<std::uint64_t> dueAt;
  std::uint64_t period = 0;  // ns; 0 for a relative timer
};

struct EventSystem::State {
  EFI_TPL tpl = TPL_APPLICATION;
  SavedObjects<Event> events;
  std::uint64_t nextOrder = 0;
  Queues queues;
  CloseListener closeListener;
  IdleHandler idleHandler;
};

EventSystem::EventSystem(VirtualClock& clock) : clock_(clock) { clock_.SetDeadlineSource(this); }

EventSystem::~EventSystem() { clock_.SetDeadlineSource(nullptr); }

std::size_t EventSystem::IndexOf(EFI_EVENT event) const {
  // The newest event is the one most often asked for (a wait's own timer).
  if (!events_.empty() && events_.back()->handle == event) {
    return events_.size() - 1;
  }
  const auto it = std::lower_bound(events_.begin(), events_.end(), event, [](const auto& live, EFI_EVENT wanted) {
    return reinterpret_cast<std::uintptr_t>(live->handle) < reinterpret_cast<std::uintptr_t>(wanted);
  });
  return it != events_.end() && (*it)->handle == event ? static_cast<std::size_t>(it - events_.begin())
                                                       : events_.size();
}

EventSystem::Event* EventSystem::Lookup(EFI_EVENT event) const {
  const std::size_t index = IndexOf(event);
  return index < events_.size() ? events_[index].get() : nullptr;
}

bool EventSystem::IsEvent(EFI_EVENT event) const { return Lookup(event) != nullptr; }

std::optional<EventInfo> EventSystem::Info(EFI_EVENT event) const {
  if (const Event* found = Lookup(event)) {
    return found->info;
  }
  return std::nullopt;
}

EFI_STATUS EventSystem::Create(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                               void* notifyContext, EFI_EVENT* event, const EFI_GUID* group) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  constexpr std::uint32_t known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                                  EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if ((type & ~known) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool notifySignal = (type & EVT_NOTIFY_SIGNAL) != 0;
  const bool notifyWait = (type & EVT_NOTIFY_WAIT) != 0;
  if (notifySignal && notifyWait) {
    return EFI_INVALID_PARAMETER;
  }
  // The two special signal types name their group through the type bits; they cannot also join another.
  std::optional<EFI_GUID> joined;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    joined = gEfiEventExitBootServicesGuid;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    joined = gEfiEventVirtualAddressChangeGuid;
  }
  if (group != nullptr) {
    if (joined.has_value()) {
      return EFI_INVALID_PARAMETER;
    }
    joined = *group;
  }
  if (notifySignal || notifyWait) {
    if (notifyFunction == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  std::shared_ptr<Event> created;
  if (spare_.empty()) {
    created = std::make_shared<Event>();
  } else {
    created = std::move(spare_.back());
    spare_.pop_back();
    *created = Event{};
  }
  created->info.type = type;
  created->info.notifyTpl = notifyTpl;
  created->info.notifyFunction = (notifySignal || notifyWait) ? notifyFunction : nullptr;
  created->info.notifyContext = notifyContext;
  created->info.group = joined;
  created->order = nextOrder_++;
  created->handle = reinterpret_cast<EFI_EVENT>(kHandleBase + created->order * kHandleStep);
  *event = created->handle;
  events_.push_back(std::move(created));  // the newest handle: the list stays in order
  return EFI_SUCCESS;
}

void EventSystem::QueueNotify(Event& event) {
  if (event.queued || event.info.notifyFunction == nullptr) {
    return;
  }
  event.queued = true;
  queues_[event.info.notifyTpl].push_back(&event);
  waiting_ |= 1u << event.info.notifyTpl;
}

void EventSystem::SignalOne(Event& event) {
  if (event.info.signaled) {
    return;
  }
  event.info.signaled = true;
  if ((event.info.type & EVT_NOTIFY_SIGNAL) != 0) {
    QueueNotify(event);
  }
}

EFI_STATUS EventSystem::Signal(EFI_EVENT handle) {
  Event* event = Lookup(handle);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (event->info.signaled) {
    return EFI_SUCCESS;
  }
  if (event->info.group.has_value()) {
    SignalGroup(*event->info.group);
    return EFI_SUCCESS;
  }
  SignalOne(*event);
  Dispatch(tpl_);
  return EFI_SUCCESS;
}

void EventSystem::SignalGroup(const EFI_GUID& group) {
  // Members are signalled in creation order, the order of the list.
  for (const auto& event : events_) {
    if (event->info.group.has_value() && *event->info.group == group) {
      SignalOne(*event);
    }
  }
  // Nothing of this frame owns memory while notify functions run: a power-off may leave them by longjmp.
  Dispatch(tpl_);
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  const std::size_t index = IndexOf(handle);
  if (index == events_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  Event* event = events_[index].get();
  if (event->queued) {
    std::vector<Event*>& queue = queues_[event->info.notifyTpl];
    std::erase(queue, event);
    if (queue.empty()) {
      waiting_ &= ~(1u << event->info.notifyTpl);
    }
  }
  std::shared_ptr<Event> closed = std::move(events_[index]);
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(index));
  Spare(std::move(closed));
  if (closeListener_) {
    closeListener_(handle);
  }
  return EFI_SUCCESS;
}

void EventSystem::Spare(std::shared_ptr<Event> event) {
  // An event a saved state holds comes back with its value when that state is restored: never reuse it.
  if (event.use_count() == 1 && spare_.size() < kSpareLimit) {
    spare_.push_back(std::move(event));
  }
}

void EventSystem::CloseEventsWithCodeIn(std::uintptr_t begin, std::uintptr_t end) {
  std::vector<EFI_EVENT> doomed;
  for (const auto& event : events_) {
    const auto code = reinterpret_cast<std::uintptr_t>(event->info.notifyFunction);
    if (event->info.notifyFunction != nullptr && code >= begin && code < end) {
      doomed.push_back(event->handle);
    }
  }
  for (EFI_EVENT event : doomed) {
    Close(event);
  }
}

EFI_STATUS EventSystem::Check(EFI_EVENT handle) {
  Event* event = Lookup(handle);
  if (event == nullptr || (event->info.type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!event->info.signaled && (event->info.type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function is what decides whether it is signalled.
    QueueNotify(*event);
    Dispatch(tpl_);
    event = Lookup(handle);
    if (event == nullptr) {
      return EFI_INVALID_PARAMETER;  // the notify function closed its own event
    }
  }
  if (event->info.signaled) {
    event->info.signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventSystem::Wait(std::size_t count, const EFI_EVENT* events, std::size_t* index) {
  if (count == 0 || events == nullptr || index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (tpl_ != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      const EFI_STATUS status = Check(events[i]);
      if (status != EFI_NOT_READY) {
        *index = i;
        return status;
      }
    }
    if (std::optional<std::uint64_t> deadline = NextDeadline()) {
      clock_.AdvanceTo(std::max(*deadline, clock_.Now()));
      continue;
    }
    if (!idleHandler_ || !idleHandler_()) {
      // Nothing can ever signal these events: hanging here would hang the whole simulation.
      return EFI_NOT_READY;
    }
  }
}

EFI_STATUS EventSystem::SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, std::uint64_t triggerTime) {
  Event* event = Lookup(handle);
  if (event == nullptr || (event->info.type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const std::uint64_t ns = triggerTime > UINT64_MAX / kTimerUnitNs ? UINT64_MAX : triggerTime * kTimerUnitNs;
  switch (type) {
    case TimerCancel:
      event->dueAt.reset();
      event->period = 0;
      return EFI_SUCCESS;
    case TimerRelative:
      event->period = 0;
      event->dueAt = clock_.Now() + std::min(ns, UINT64_MAX - clock_.Now());
      return EFI_SUCCESS;
    case TimerPeriodic:
      event->period = std::max(ns, kTimerTickNs);
      event->dueAt = clock_.Now() + std::min(event->period, UINT64_MAX - clock_.Now());
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

std::optional<std::uint64_t> EventSystem::NextDeadline() const {
  std::optional<std::uint64_t> next;
  for (const auto& event : events_) {
    if (event->dueAt.has_value() && (!next.has_value() || *event->dueAt < *next)) {
      next = event->dueAt;
    }
  }
  return next;
}

void EventSystem::OnDeadline(std::uint64_t now) {
  SignalDue(now);
  Dispatch(tpl_);  // as in SignalGroup: no owned memory in this frame while notifies run
}

void EventSystem::SignalDue(std::uint64_t now) {
  std::vector<Event*>& due = due_;  // nothing here calls out, so one buffer serves every call
  due.clear();
  for (const auto& event : events_) {
    if (event->dueAt.has_value() && *event->dueAt <= now) {
      due.push_back(event.get());
    }
  }
  std::sort(due.begin(), due.end(), [](const Event* a, const Event* b) {
    return *a->dueAt != *b->dueAt ? *a->dueAt < *b->dueAt : a->order < b->order;
  });
  for (Event* event : due) {
    if (event->period != 0) {
      event->dueAt = *event->dueAt + event->period <= now ? now + event->period : *event->dueAt + event->period;
    } else {
      event->dueAt.reset();
    }
    SignalOne(*event);
  }
}

EFI_TPL EventSystem::RaiseTpl(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  // Lowering through RaiseTPL is a caller bug; keep the level rather than let queued notifies run early.
  if (newTpl > old && newTpl <= TPL_HIGH_LEVEL) {
    tpl_ = newTpl;
  }
  return old;
}

void EventSystem::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    return;  // restoring upwards is a caller bug; ignore it
  }
  Dispatch(oldTpl);
  tpl_ = oldTpl;
}

void EventSystem::Dispatch(EFI_TPL downTo) {
  const EFI_TPL saved = tpl_;
  for (;;) {
    // Highest non-empty queue above downTo.
    const std::uint32_t above = downTo >= TPL_HIGH_LEVEL ? 0 : waiting_ & ~((2u << downTo) - 1u);
    if (above == 0) {
      break;
    }
    const auto level = static_cast<EFI_TPL>(std::bit_width(above) - 1);
    std::vector<Event*>& queue = queues_[level];
    Event* event = queue.front();
    queue.erase(queue.begin());
    if (queue.empty()) {
      waiting_ &= ~(1u << level);
    }
    event->queued = false;
    if ((event->info.type & EVT_NOTIFY_SIGNAL) != 0) {
      event->info.signaled = false;
    }
    const EFI_TPL previous = tpl_;
    tpl_ = level;
    event->info.notifications++;
    EFI_EVENT_NOTIFY function = event->info.notifyFunction;
    void* context = event->info.notifyContext;
    function(event->handle, context);
    tpl_ = previous;
  }
  tpl_ = saved;
}

std::shared_ptr<const EventSystem::State> EventSystem::CaptureState() const {
  return std::make_shared<State>(
      State{tpl_, SavedObjects<Event>(events_), nextOrder_, queues_, closeListener_, idleHandler_});
}

void EventSystem::RestoreState(const State& state) {
  for (std::shared_ptr<Event>& event : events_) {
    Spare(std::move(event));  // only those made since the state was saved
  }
  events_.clear();
  state.events.Restore([&](const auto& event) { events_.push_back(event); });
  tpl_ = state.tpl;
  nextOrder_ = state.nextOrder;
  queues_ = state.queues;
  waiting_ = 0;
  for (EFI_TPL level = 0; level < queues_.size(); ++level) {
    if (!queues_[level].empty()) {
      waiting_ |= 1u << level;
    }
  }
  closeListener_ = state.closeListener;
  idleHandler_ = state.idleHandler;
}

}  // namespace sim
