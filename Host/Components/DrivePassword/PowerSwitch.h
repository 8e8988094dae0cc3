// PowerSwitch: the machine's power button as the platform's handlers press it. A shutdown request (or a
// halted console that only a reset would end) turns the simulated notebook off in the middle of a driver's
// code; Run() is where that lands, and the boot flow stops there.
//
//   auto& power = sim::PowerSwitch::Install(platform);
//   bool stayedOn = power.Run([&] { platform.Events().SignalGroup(trigger); });
//   if (!stayedOn) report(power.OffReason());
//
// Run() marks the point by setjmp; PowerOff() leaves every frame above it by longjmp. Driver frames own
// nothing, and the core's event dispatch holds no owned memory while notify functions run, so nothing is
// lost on the way. A watchdog on the virtual clock powers off a run that goes on past its budget (a halted
// console, a drive that never finishes its erase).
#pragma once

#include <Uefi/UefiTables.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

namespace sim {

class Platform;

class PowerSwitch {
 public:
  static constexpr std::uint64_t kDefaultBudgetNs = 24ull * 3600 * 1'000'000'000;  // one virtual day

  explicit PowerSwitch(Platform& platform);
  ~PowerSwitch();
  PowerSwitch(const PowerSwitch&) = delete;
  PowerSwitch& operator=(const PowerSwitch&) = delete;

  static PowerSwitch& Install(Platform& platform);
  static PowerSwitch* Current();

  // Runs `body`; false when the machine was powered off inside it. Once off, later runs do nothing.
  bool Run(const std::function<void()>& body);
  // From inside Run: turns the machine off (never returns). Outside Run there is nowhere to land, which is
  // a wiring fault of the caller: the process stops with a message.
  [[noreturn]] void PowerOff(std::string_view reason);

  [[nodiscard]] bool IsOff() const { return off_; }
  [[nodiscard]] const std::string& OffReason() const { return reason_; }
  [[nodiscard]] std::uint64_t OffTimeNs() const { return offTimeNs_; }
  // Virtual time a run may take before the watchdog powers off.
  void SetBudget(std::uint64_t ns) { budgetNs_ = ns; }

 private:
  friend class FieldSnapshot;
  // Snapshots are taken and restored outside Run, where there is no landing point.
  auto SnapshotFields() { return std::tie(watchdog_, budgetNs_, off_, reason_, offTimeNs_); }

  static void EFIAPI Watchdog(EFI_EVENT event, void* context);

  Platform& platform_;
  std::jmp_buf* landing_ = nullptr;
  EFI_EVENT watchdog_ = nullptr;
  std::uint64_t budgetNs_ = kDefaultBudgetNs;
  bool off_ = false;
  std::string reason_;
  std::uint64_t offTimeNs_ = 0;
};

}  // namespace sim
