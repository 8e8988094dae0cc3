#include "Core/Events.h"

#include <algorithm>
#include <cstring>

#include "Core/ProtocolDatabase.h"
#include "Core/SavedObjects.h"

namespace sim {

struct EventSystem::Event {
  EventInfo info;
  std::uint64_t order = 0;
  bool queued = false;
  bool closed = false;
  // Timer state: armed when dueAt is set.
  std::optional<std::uint64_t> dueAt;
  std::uint64_t period = 0;  // ns; 0 for a relative timer
};

struct EventSystem::State {
  EFI_TPL tpl = TPL_APPLICATION;
  SavedObjects<Event> events;
  std::uint64_t nextOrder = 0;
  std::map<EFI_TPL, std::vector<Event*>> queues;
  CloseListener closeListener;
  IdleHandler idleHandler;
};

EventSystem::EventSystem(VirtualClock& clock) : clock_(clock) { clock_.SetDeadlineSource(this); }

EventSystem::~EventSystem() { clock_.SetDeadlineSource(nullptr); }

EventSystem::Event* EventSystem::Lookup(EFI_EVENT event) const {
  auto it = events_.find(event);
  return it != events_.end() && !it->second->closed ? it->second.get() : nullptr;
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
  auto created = std::make_shared<Event>();
  created->info.type = type;
  created->info.notifyTpl = notifyTpl;
  created->info.notifyFunction = (notifySignal || notifyWait) ? notifyFunction : nullptr;
  created->info.notifyContext = notifyContext;
  created->info.group = joined;
  created->order = nextOrder_++;
  *event = created.get();
  events_.emplace(created.get(), std::move(created));
  return EFI_SUCCESS;
}

void EventSystem::QueueNotify(Event& event) {
  if (event.queued || event.info.notifyFunction == nullptr) {
    return;
  }
  event.queued = true;
  queues_[event.info.notifyTpl].push_back(&event);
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
  {
    std::vector<Event*> members;
    for (auto& [key, event] : events_) {
      if (!event->closed && event->info.group.has_value() && *event->info.group == group) {
        members.push_back(event.get());
      }
    }
    // Members are signalled in creation order (the map is keyed by address).
    std::sort(members.begin(), members.end(), [](const Event* a, const Event* b) { return a->order < b->order; });
    for (Event* member : members) {
      SignalOne(*member);
    }
  }
  // Nothing of this frame owns memory while notify functions run: a power-off may leave them by longjmp.
  Dispatch(tpl_);
}

EFI_STATUS EventSystem::Close(EFI_EVENT handle) {
  Event* event = Lookup(handle);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (event->queued) {
    std::erase(queues_[event->info.notifyTpl], event);
  }
  events_.erase(handle);
  if (closeListener_) {
    closeListener_(handle);
  }
  return EFI_SUCCESS;
}

void EventSystem::CloseEventsWithCodeIn(std::uintptr_t begin, std::uintptr_t end) {
  std::vector<EFI_EVENT> doomed;
  for (auto& [key, event] : events_) {
    const auto code = reinterpret_cast<std::uintptr_t>(event->info.notifyFunction);
    if (event->info.notifyFunction != nullptr && code >= begin && code < end) {
      doomed.push_back(event.get());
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
  for (const auto& [key, event] : events_) {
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
  std::vector<Event*> due;
  for (auto& [key, event] : events_) {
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
    auto it = std::find_if(queues_.rbegin(), queues_.rend(),
                           [&](const auto& queue) { return queue.first > downTo && !queue.second.empty(); });
    if (it == queues_.rend()) {
      break;
    }
    Event* event = it->second.front();
    it->second.erase(it->second.begin());
    event->queued = false;
    if ((event->info.type & EVT_NOTIFY_SIGNAL) != 0) {
      event->info.signaled = false;
    }
    const EFI_TPL previous = tpl_;
    tpl_ = it->first;
    event->info.notifications++;
    EFI_EVENT_NOTIFY function = event->info.notifyFunction;
    void* context = event->info.notifyContext;
    function(event, context);
    tpl_ = previous;
  }
  tpl_ = saved;
}

std::shared_ptr<const EventSystem::State> EventSystem::CaptureState() const {
  std::vector<std::shared_ptr<Event>> events;
  events.reserve(events_.size());
  for (const auto& [key, event] : events_) {
    events.push_back(event);
  }
  return std::make_shared<State>(
      State{tpl_, SavedObjects<Event>(events), nextOrder_, queues_, closeListener_, idleHandler_});
}

void EventSystem::RestoreState(const State& state) {
  events_.clear();
  state.events.Restore([&](const auto& event) { events_.emplace(event.get(), event); });
  tpl_ = state.tpl;
  nextOrder_ = state.nextOrder;
  queues_ = state.queues;
  closeListener_ = state.closeListener;
  idleHandler_ = state.idleHandler;
}

}  // namespace sim
