/*
 * Tests the simulated event and TPL machinery through boot services: the order in which notify
 * functions run, event groups, ExitBootServices, timers driven by the virtual clock, WaitForEvent,
 * and argument checks. Every notify goes through Record, which appends a Probe's label to the
 * fixture's shared log and saves the TPL and clock time it ran at. Tests then compare the log and
 * those saved values. A Probe must outlive its event, because the event keeps a pointer to it as
 * its context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformFixture.h"

namespace {

constexpr EFI_GUID kGroup = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID kOtherGroup = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};

// Context for Record. Make sets log; tplSeen and timeSeen hold the values from the last run.
struct Probe {
  std::string label;
  std::vector<std::string>* log = nullptr;
  EFI_TPL tplSeen = 0;
  std::uint64_t timeSeen = 0;
};

// Reaches the platform through Platform::Current(), because a notify function receives only the
// event and its context.
void EFIAPI Record(EFI_EVENT, void* context) {
  auto* probe = static_cast<Probe*>(context);
  sim::Platform& platform = sim::Platform::Current();
  probe->tplSeen = platform.Events().CurrentTpl();
  probe->timeSeen = platform.Clock().Now();
  probe->log->push_back(probe->label);
}

class EventsTest : public PlatformTest {
 protected:
  // Uses CreateEventEx only when a group is given. The status is checked with EXPECT, so a failure
  // is reported but the test carries on with whatever event came back.
  EFI_EVENT Make(Probe& probe, EFI_TPL tpl, std::uint32_t type = EVT_NOTIFY_SIGNAL, const EFI_GUID* group = nullptr) {
    probe.log = &log;
    EFI_EVENT event = nullptr;
    const EFI_STATUS status = group != nullptr ? bs()->CreateEventEx(type, tpl, Record, &probe, group, &event)
                                               : bs()->CreateEvent(type, tpl, Record, &probe, &event);
    EXPECT_EQ(status, EFI_SUCCESS);
    return event;
  }
  std::vector<std::string> log;
};

TEST_F(EventsTest, NotifiesRunByTplThenInSignalOrderWhenTheTplDrops) {
  Probe c1{"callback-1"}, c2{"callback-2"}, n1{"notify-1"};
  EFI_EVENT e1 = Make(c1, TPL_CALLBACK);
  EFI_EVENT e2 = Make(c2, TPL_CALLBACK);
  EFI_EVENT e3 = Make(n1, TPL_NOTIFY);

  // At TPL_HIGH_LEVEL no notify function can run, so the signals below only queue.
  const EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs()->SignalEvent(e1);
  bs()->SignalEvent(e3);
  bs()->SignalEvent(e2);
  bs()->SignalEvent(e1);  // already pending: runs once
  EXPECT_TRUE(log.empty());
  // Restoring the TPL runs pending notifies with the highest TPL first, and in signal order within
  // one TPL. notify-1 runs before callback-1 even though e3 was signalled after e1. Each notify
  // runs at its own TPL, as tplSeen shows.
  bs()->RestoreTPL(old);
  EXPECT_EQ(log, (std::vector<std::string>{"notify-1", "callback-1", "callback-2"}));
  EXPECT_EQ(n1.tplSeen, TPL_NOTIFY);
  EXPECT_EQ(c1.tplSeen, TPL_CALLBACK);
  EXPECT_EQ(platform().Events().CurrentTpl(), TPL_APPLICATION);

  // Raised only to TPL_CALLBACK: a TPL_NOTIFY notify still runs at once, a callback waits.
  log.clear();
  bs()->RaiseTPL(TPL_CALLBACK);
  bs()->SignalEvent(e1);
  bs()->SignalEvent(e3);
  EXPECT_EQ(log, (std::vector<std::string>{"notify-1"}));
  // Dropping back to TPL_APPLICATION releases the waiting TPL_CALLBACK notify.
  bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log, (std::vector<std::string>{"notify-1", "callback-1"}));
}

TEST_F(EventsTest, SignallingAGroupMemberSignalsTheWholeGroup) {
  Probe a{"a"}, b{"b"}, outsider{"outsider"}, plain{"plain"};
  EFI_EVENT ea = Make(a, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &kGroup);
  Make(b, TPL_NOTIFY, EVT_NOTIFY_SIGNAL, &kGroup);
  Make(outsider, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &kOtherGroup);
  Make(plain, TPL_CALLBACK);
  // Signalling ea signals every kGroup member, and b runs first because its TPL is higher.
  // outsider belongs to another group and plain has no group, so neither runs.
  ASSERT_EQ(bs()->SignalEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));

  log.clear();
  bs()->CloseEvent(ea);
  // A closed event leaves its group, so signalling the group reaches only b.
  platform().Events().SignalGroup(kGroup);
  EXPECT_EQ(log, (std::vector<std::string>{"b"}));
}

TEST_F(EventsTest, ExitBootServicesSignalsItsGroupAndEndsBootServices) {
  Probe probe{"exit"};
  Make(probe, TPL_NOTIFY, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  // A null image handle with map key 0 is accepted here. After the call, boot services such as
  // AllocatePool answer EFI_UNSUPPORTED.
  ASSERT_EQ(bs()->ExitBootServices(nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"exit"}));
  void* buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_UNSUPPORTED);
}

TEST_F(EventsTest, TimersFireAsTheVirtualClockAdvances) {
  Probe once{"once"}, tick{"tick"};
  EFI_EVENT relative = Make(once, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  EFI_EVENT periodic = Make(tick, TPL_NOTIFY, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs()->SetTimer(relative, TimerRelative, 25'000), EFI_SUCCESS);  // 2.5 ms
  ASSERT_EQ(bs()->SetTimer(periodic, TimerPeriodic, 10'000), EFI_SUCCESS);  // every 1 ms

  // Timer periods are in 100 ns units, and Stall takes microseconds. 2,000 µs takes the clock to 2
  // ms, so the 1 ms periodic timer fires twice.
  bs()->Stall(2'000);
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "tick"}));
  // 1,000 µs more reaches 3 ms. The relative timer, due at 2.5 ms, fires before the third tick at
  // 3 ms, because timers fire in deadline order.
  bs()->Stall(1'000);
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "tick", "once", "tick"}));
  EXPECT_EQ(once.timeSeen, 2'500'000u);  // fired at its own deadline, not at the end of the stall

  // After the cancel, a 10 ms stall fires nothing. The clock, in nanoseconds, ends at 3 ms + 10 ms
  // = 13,000,000.
  ASSERT_EQ(bs()->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  log.clear();
  bs()->Stall(10'000);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(platform().Clock().Now(), 13'000'000u);
}

TEST_F(EventsTest, WaitForEventJumpsTheClockToTheTimer) {
  EFI_EVENT timer = nullptr;
  // A plain timer event with no notify function, so only a wait or a check can see its signal.
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 600ull * 10'000'000), EFI_SUCCESS);  // ten minutes
  EFI_EVENT never = nullptr;
  // An event of type 0 can be signalled only by SignalEvent.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  EFI_EVENT list[] = {never, timer};
  UINTN index = 99;
  // The clock jumps straight to the timer's deadline, 600 s or 600,000,000,000 ns, instead of
  // stepping toward it. index is the timer's place in the list.
  ASSERT_EQ(bs()->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(platform().Clock().Now(), 600'000'000'000u);
  EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY);  // the wait consumed the signal

  // Nothing can signal it any more: the wait gives up instead of hanging.
  EXPECT_EQ(bs()->WaitForEvent(1, &never, &index), EFI_NOT_READY);
  // Waiting above TPL_APPLICATION is refused. The TPL is then put back so the rest of the test
  // runs at the normal level.
  bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs()->WaitForEvent(1, list, &index), EFI_UNSUPPORTED);
  bs()->RestoreTPL(TPL_APPLICATION);
}

TEST_F(EventsTest, BadEventArgumentsAreRefused) {
  Probe probe{"p"};
  EFI_EVENT signal = Make(probe, TPL_CALLBACK);
  EFI_EVENT event = nullptr;
  int notAnEvent = 0;
  UINTN index = 0;
  // These calls are refused: a notify-signal event without a notify function, signal and wait
  // notification together, a notify TPL of TPL_APPLICATION, and a null output pointer.
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &probe, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, &probe, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &probe, nullptr), EFI_INVALID_PARAMETER);
  // The exit-boot-services type is refused when it is combined with an explicit group.
  EXPECT_EQ(bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &probe, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->SignalEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CheckEvent(signal), EFI_INVALID_PARAMETER);                  // notify-signal events cannot be checked
  EXPECT_EQ(bs()->SetTimer(signal, TimerRelative, 1), EFI_INVALID_PARAMETER);  // not a timer event
  // A wait on zero events is refused.
  EXPECT_EQ(bs()->WaitForEvent(0, &signal, &index), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->CloseEvent(signal), EFI_SUCCESS);
  EXPECT_EQ(bs()->SignalEvent(signal), EFI_INVALID_PARAMETER);  // closed
  // A closed event's value is never given out again, so a stale copy stays refused.
  EFI_EVENT next = Make(probe, TPL_CALLBACK);
  EXPECT_NE(next, signal);
  EXPECT_EQ(bs()->SignalEvent(signal), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(signal), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->CloseEvent(next), EFI_SUCCESS);
  // None of the refused or closed events ever ran Record.
  EXPECT_TRUE(log.empty());
}

}  // namespace
