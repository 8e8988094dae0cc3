/*
 * Checks the simulated SMM notify services: platform event handlers, timers driven by a virtual
 * clock, and the shared platform state byte. Handlers are plain EFIAPI function pointers, so they
 * record their calls in globals that SetUp clears before each test. Tests register handlers
 * through the event interface, signal either through that interface or through Raise on the host
 * side, and check the order of calls, the arguments passed, and the log of signals and handler
 * runs. Timer tests read the VirtualClock, which counts nanoseconds, to check that stalls and
 * timeouts advance time as the code computes it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Platform.h"
#include "SmmNotifyServices.h"
#include "TempDirectory.h"

namespace sim {
namespace {

constexpr EFI_GUID kEventA = {0x186B4110, 0x011E, 0x48BD, {0x9B, 0x4C, 0x39, 0xFC, 0x4B, 0x57, 0x1B, 0x80}};
constexpr EFI_GUID kEventB = {0x28D4C00B, 0x34B5, 0x4927, {0x94, 0x12, 0x46, 0xD6, 0x71, 0xD7, 0x00, 0xD8}};

// One record per handler call, holding every argument so tests can check what the service passed.
struct Call {
  std::string handler;
  void* reserved;
  void* context;
  void* data;
  void* reserved2;
};
// Global because handlers receive no closure; cleared in SetUp so each test starts empty.
std::vector<Call> gCalls;

void EFIAPI First(void* r, void* c, void* d, void* r2) { gCalls.push_back({"First", r, c, d, r2}); }
void EFIAPI Second(void* r, void* c, void* d, void* r2) { gCalls.push_back({"Second", r, c, d, r2}); }

// Event data lives only for the signal, so this handler keeps what it saw.
std::vector<std::uint8_t> gSeenData;
// Copies four bytes at once, since the pointer is only valid during the signal; every signal
// reaching this handler must pass at least that much data.
void EFIAPI Recorder(void*, void*, void* d, void*) {
  const auto* bytes = static_cast<const std::uint8_t*>(d);
  gSeenData.assign(bytes, bytes + 4);
}

class SmmNotifyServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gSeenData.clear();
  }
  // kind defaults to 0; the registration's kind is passed back in the log entry for each run.
  EFI_HANDLE Register(const EFI_GUID& event, SMM_PLATFORM_EVENT_HANDLER handler, void* context, UINTN kind = 0) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(events_->RegisterEventHandler(&event, handler, context, kind, &handle), EFI_SUCCESS);
    EXPECT_NE(handle, nullptr);
    return handle;
  }

  VirtualClock clock_;
  SmmNotifyServices services_{clock_};
  // Both interface pointers are taken after services_ is built, since members are initialised in
  // declaration order.
  SMM_PLATFORM_EVENT_SERVICES* events_ = services_.Interface()->EventServices;
  SMM_TIMER_SERVICES* timers_ = services_.Interface()->TimerServices;
};

TEST_F(SmmNotifyServicesTest, SignalRunsTheEventsHandlersInRegistrationOrder) {
  int contextA = 0;
  int contextB = 0;
  // Two handlers for kEventA registered around one for kEventB, so the test shows both order and
  // filtering by event.
  Register(kEventA, Second, &contextA, 4);
  Register(kEventB, First, &contextB);
  Register(kEventA, First, &contextB, 1);
  std::uint8_t data[4] = {1, 2, 3, 4};

  EXPECT_EQ(events_->SignalPlatformEvent(&kEventA, data), EFI_SUCCESS);

  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].handler, "Second");
  EXPECT_EQ(gCalls[0].context, &contextA);
  EXPECT_EQ(gCalls[1].handler, "First");
  EXPECT_EQ(gCalls[1].context, &contextB);
  for (const auto& call : gCalls) {
    EXPECT_EQ(call.data, data);
    EXPECT_EQ(call.reserved, nullptr);
    EXPECT_EQ(call.reserved2, nullptr);
  }

  // The log tells what was signalled and which registrations ran, with their Kind.
  const auto& log = services_.Log();
  // The last three entries are the signal itself, then one handler-run entry per handler in the
  // order they ran.
  ASSERT_GE(log.size(), 3u);
  const auto& signalled = log[log.size() - 3];
  EXPECT_EQ(signalled.type, NotifyLogEntry::Type::Signalled);
  EXPECT_EQ(signalled.handlers, 2u);
  // Signalled through the protocol interface, as SMM code would, rather than by the host through
  // Raise.
  EXPECT_FALSE(signalled.fromHost);
  EXPECT_EQ(log[log.size() - 2].kind, 4u);
  EXPECT_EQ(log[log.size() - 1].kind, 1u);
}

TEST_F(SmmNotifyServicesTest, RaiseHandsACopyOfTheDataAndCountsHandlers) {
  Register(kEventB, Recorder, nullptr);
  // With no handler for kEventA, Raise returns a count of 0 and Recorder is not called.
  EXPECT_EQ(services_.Raise(kEventA), 0u);
  EXPECT_TRUE(gSeenData.empty());
  const std::uint8_t data[] = {0xAB, 0xCD};
  EXPECT_EQ(services_.Raise(kEventB, data), 1u);
  // Raise passes a copy padded with zeros, so Recorder's four-byte read stays inside it even
  // though only two bytes were given.
  EXPECT_EQ(gSeenData, (std::vector<std::uint8_t>{0xAB, 0xCD, 0, 0}));  // zero-filled past what was given
  EXPECT_TRUE(services_.Log().back().type == NotifyLogEntry::Type::HandlerRun);
  // The entry before the handler run is the signal, marked as coming from the host.
  EXPECT_TRUE(services_.Log()[services_.Log().size() - 2].fromHost);
}

TEST_F(SmmNotifyServicesTest, UnregisteredHandlersNoLongerRun) {
  const EFI_HANDLE first = Register(kEventA, First, nullptr);
  Register(kEventA, Second, nullptr);
  EXPECT_EQ(events_->UnregisterEventHandler(first), EFI_SUCCESS);
  // A handle already unregistered is stale and refused.
  EXPECT_EQ(events_->UnregisterEventHandler(first), EFI_INVALID_PARAMETER);  // stale handle
  services_.Raise(kEventA);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].handler, "Second");
}

// A handler that unregisters the next one and registers another: the one gone does not run, the new one
// runs from the next signal on.
EFI_HANDLE gVictim = nullptr;
// Touches only the registration table; the second call to the same signal finds gVictim cleared
// and just records itself.
void EFIAPI Meddler(void*, void*, void*, void*) {
  gCalls.push_back({"Meddler", nullptr, nullptr, nullptr, nullptr});
  if (gVictim != nullptr) {
    SmmNotifyServices::Current()->Interface()->EventServices->UnregisterEventHandler(gVictim);
    gVictim = nullptr;
    EFI_HANDLE handle = nullptr;
    SmmNotifyServices::Current()->Interface()->EventServices->RegisterEventHandler(&kEventA, First, nullptr, 0,
                                                                                   &handle);
  }
}

// First Raise: Meddler runs, removes Second and adds First, so only one call is recorded; second
// Raise: Meddler then First, giving three calls.
TEST_F(SmmNotifyServicesTest, HandlersMayChangeTheTableWhileTheEventRuns) {
  Register(kEventA, Meddler, nullptr);
  gVictim = Register(kEventA, Second, nullptr);
  services_.Raise(kEventA);
  ASSERT_EQ(gCalls.size(), 1u);
  services_.Raise(kEventA);
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[2].handler, "First");
}

// Signals the same event again from inside its handler, so each run starts another nested signal.
void EFIAPI Echo(void*, void*, void*, void*) {
  gCalls.push_back({"Echo", nullptr, nullptr, nullptr, nullptr});
  SmmNotifyServices::Current()->Interface()->EventServices->SignalPlatformEvent(&kEventA, nullptr);
}

TEST_F(SmmNotifyServicesTest, AnEventThatSignalsItselfStopsInsteadOfOverflowing) {
  Register(kEventA, Echo, nullptr);
  services_.Raise(kEventA);
  // One call per nesting level up to kMaxSignalDepth; the signal beyond that is refused and logged
  // instead of run.
  EXPECT_EQ(gCalls.size(), static_cast<std::size_t>(SmmNotifyServices::kMaxSignalDepth));
  EXPECT_EQ(services_.Log().back().type, NotifyLogEntry::Type::Refused);
}

TEST_F(SmmNotifyServicesTest, NullArgumentsAreRefused) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(events_->RegisterEventHandler(nullptr, First, nullptr, 0, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events_->RegisterEventHandler(&kEventA, nullptr, nullptr, 0, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events_->RegisterEventHandler(&kEventA, First, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events_->UnregisterEventHandler(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events_->UnregisterEventHandler(reinterpret_cast<EFI_HANDLE>(0xDEADBEEF)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(events_->SignalPlatformEvent(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // None of the refused registrations left an entry behind.
  EXPECT_TRUE(services_.Registrations().empty());
  // A null context gives TimerStart nowhere to store a deadline, so it does nothing, and
  // TimerExpired reports the null context as expired at once without advancing the clock.
  timers_->TimerStart(nullptr, 100);  // nothing to write to
  EXPECT_NE(timers_->TimerExpired(nullptr), 0u);
  EXPECT_EQ(clock_.Now(), 0u);
}

TEST_F(SmmNotifyServicesTest, StallAdvancesTheClockInMicroseconds) {
  timers_->TimerStall(300);
  // Stall takes microseconds, the clock counts nanoseconds: 300 µs is 300,000 ns.
  EXPECT_EQ(clock_.Now(), 300'000u);
  timers_->TimerStall(100);
  EXPECT_EQ(clock_.Now(), 400'000u);
}

TEST_F(SmmNotifyServicesTest, TimeOutExpiresAfterItsTicksOfThePmTimer) {
  clock_.Advance(5'000);
  const std::uint64_t start = clock_.Now();
  UINT64 context = 0;
  // The context is set to the absolute deadline in clock nanoseconds, not the tick count.
  timers_->TimerStart(&context, 3'580'000);              // just over one second at 3.579545 MHz
  // 3,580,000 / 3,579,545 s is 1.000127111... s, which rounds up to 1,000,127,112 ns past start.
  const std::uint64_t deadline = start + 1'000'127'112;  // 3 580 000 / 3 579 545 s, rounded up
  EXPECT_EQ(context, deadline);

  // Polled alone, the wait ends exactly at its deadline, after a few hundred polls (the steps grow with
  // the time waited), never reporting expiry early.
  int polls = 0;
  // Each unexpired poll advances the clock itself, so this loop ends without the test moving time.
  while (timers_->TimerExpired(&context) == 0) {
    ASSERT_LT(clock_.Now(), deadline + 1) << "reported unexpired past its deadline";
    ++polls;
  }
  EXPECT_EQ(clock_.Now(), deadline);
  EXPECT_LT(polls, 300);
  EXPECT_GT(polls, 100) << "steps far coarser than the time waited";

  // A loop whose own port reads let time pass pays only the cycles the poll adds to them: none while the
  // reads alone keep up with the time waited.
  UINT64 device = 0;
  timers_->TimerStart(&device, 3'580'000);
  for (int poll = 0; poll < 10; ++poll) {
    const std::uint64_t before = clock_.Now();
    // The caller itself moves time by three poll steps between polls, as its own port reads would.
    clock_.Advance(3 * SmmNotifyServices::kPollStepNs);  // three port accesses
    ASSERT_EQ(timers_->TimerExpired(&device), 0u);
    EXPECT_EQ(clock_.Now(), before + 3 * SmmNotifyServices::kPollStepNs) << "poll " << poll;
  }

  // Another context is independent of the first.
  UINT64 other = 0;
  // Zero ticks means the deadline is the current time, so the first poll reports expiry; the other
  // contexts are not consulted.
  timers_->TimerStart(&other, 0);
  EXPECT_NE(timers_->TimerExpired(&other), 0u);
}

// Install publishes the interface in the SMM protocol database only; the boot database must not
// list it.
TEST(SmmNotifyServicesPlatform, InstalledInTheSmmDatabaseWithTheStateByte) {
  testing::TempDirectory dir;
  Platform platform({.stateDir = dir.Path(), .imageDir = {}});
  auto& services = SmmNotifyServices::Install(platform);
  const auto found = platform.SmmDatabase().LocateProtocol(gSmmNotifyServicesGuid);
  ASSERT_TRUE(found.has_value());
  auto* notify = static_cast<SMM_NOTIFY_SERVICES*>(*found);
  EXPECT_EQ(notify, services.Interface());
  EXPECT_FALSE(platform.BootDatabase().LocateProtocol(gSmmNotifyServicesGuid).has_value());

  // PlatformState points at a byte both sides use, so a write by the host through SetState or by
  // SMM code directly is seen by the other.
  EXPECT_EQ(notify->PlatformState->State, 0);
  services.SetState(1);
  EXPECT_EQ(notify->PlatformState->State, 1);
  notify->PlatformState->State = 2;  // SMM code may set it too
  EXPECT_EQ(services.State(), 2);

  const auto before = platform.Clock().Now();
  // The installed services run on the platform's own clock, so a 1,000 µs stall adds 1,000,000 ns
  // to it.
  notify->TimerServices->TimerStall(1'000);
  EXPECT_EQ(platform.Clock().Now() - before, 1'000'000u);
}

}  // namespace
}  // namespace sim
