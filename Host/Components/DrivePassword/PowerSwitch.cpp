/*
 * Gives the platform a power-off that leaves any call depth: Run marks a landing point with setjmp
 * and arms a watchdog timer on the virtual clock, and PowerOff sets the machine off and longjmps
 * to the innermost landing point. Runs nest, each saving and restoring the outer landing pointer.
 * Off is sticky: once set, Run returns false without calling its body, and PowerOff keeps the
 * first reason and time.
 */
#include "PowerSwitch.h"

#include <cstdio>
#include <cstdlib>

#include "Core/NativeTraps.h"
#include "Core/Platform.h"

namespace sim {

PowerSwitch::PowerSwitch(Platform& platform) : platform_(platform) {}

// The watchdog event is created only by the first Run, so it may still be null here.
PowerSwitch::~PowerSwitch() {
  if (watchdog_ != nullptr) {
    platform_.Events().Close(watchdog_);
  }
}

// Several components can call this and share the one switch already on the platform.
PowerSwitch& PowerSwitch::Install(Platform& platform) {
  if (PowerSwitch* existing = platform.Find<PowerSwitch>()) {
    return *existing;
  }
  return platform.Emplace<PowerSwitch>(platform);
}

PowerSwitch* PowerSwitch::Current() {
  Platform* platform = Platform::CurrentOrNull();
  return platform != nullptr ? platform->Find<PowerSwitch>() : nullptr;
}

void EFIAPI PowerSwitch::Watchdog(EFI_EVENT /*event*/, void* context) {
  static_cast<PowerSwitch*>(context)->PowerOff("watchdog: the run went on past its virtual time budget");
}

bool PowerSwitch::Run(const std::function<void()>& body) {
  if (off_) {
    return false;
  }
  EventSystem& events = platform_.Events();
  // The caller's priority is captured so a power-off raised from a notify at higher TPL can be
  // brought back to it.
  const EFI_TPL tpl = events.CurrentTpl();
  if (watchdog_ == nullptr) {
    events.Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Watchdog, this, &watchdog_);
  }
  // The budget is rearmed at every Run, converted to timer units by integer division, so any
  // remainder below one unit is dropped.
  events.SetTimer(watchdog_, TimerRelative, budgetNs_ / kTimerUnitNs);
  const char* activity = HostActivity::Current();
  std::jmp_buf landing;
  std::jmp_buf* outer = landing_;
  landing_ = &landing;
  if (setjmp(landing) == 0) {
    body();
  }
  // Reached both after a normal return and after a landing; the watchdog is cancelled so it cannot
  // fire outside the run.
  landing_ = outer;
  events.SetTimer(watchdog_, TimerCancel, 0);
  if (off_) {
    // The run was left where it stood: bring the priority and what the host is doing back to the
    // caller's.
    if (events.CurrentTpl() > tpl) {
      events.RestoreTpl(tpl);
    }
    HostActivity::Resume(activity);
  }
  return !off_;
}

// Only the first call records the reason and time and logs them; later calls just jump to the
// current landing point.
void PowerSwitch::PowerOff(std::string_view reason) {
  if (!off_) {
    off_ = true;
    reason_.assign(reason);
    offTimeNs_ = platform_.Clock().Now();
    platform_.Log().Add("power-off", "", reason_, offTimeNs_);
  }
  if (landing_ == nullptr) {
    std::fprintf(stderr, "power off outside a guarded run: %s\n", reason_.c_str());
    std::abort();
  }
  std::longjmp(*landing_, 1);
}

}  // namespace sim
