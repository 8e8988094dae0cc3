// The small platform services around the drive-password console: KeyWaitFlag (a byte the console sets
// while it waits for a key), DelayService (a millisecond delay on the virtual clock) and ConsolePrepare
// (called once per console run).
//
//   auto& services = sim::ConsoleServices::Install(platform);
//   services.PrepareCalls(); services.Delays(); services.Flag()->Waiting;
#pragma once

#include <Platform/ConsoleServices.h>

#include <cstdint>
#include <tuple>

namespace sim {

class Platform;

struct ConsoleServicesSwitches {
  bool keyWaitFlag = true;
  bool delayService = true;
  bool consolePrepare = true;
};

class ConsoleServices {
 public:
  explicit ConsoleServices(Platform& platform);
  static ConsoleServices& Install(Platform& platform, ConsoleServicesSwitches switches = {});

  [[nodiscard]] KEY_WAIT_FLAG_PROTOCOL* Flag() const { return block_ != nullptr ? &block_->flag : nullptr; }
  [[nodiscard]] std::uint64_t PrepareCalls() const { return prepareCalls_; }
  [[nodiscard]] std::uint64_t Delays() const { return delays_; }
  [[nodiscard]] std::uint64_t DelayedNs() const { return delayedNs_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(block_, prepareCalls_, delays_, delayedNs_); }

  struct Block {
    KEY_WAIT_FLAG_PROTOCOL flag;
    DELAY_SERVICE_PROTOCOL delay;
    CONSOLE_PREPARE_PROTOCOL prepare;
  };
  static void EFIAPI Delay(UINT32 Milliseconds);
  static void EFIAPI Prepare(CONSOLE_PREPARE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Unused();

  Platform& platform_;
  Block* block_ = nullptr;
  std::uint64_t prepareCalls_ = 0;
  std::uint64_t delays_ = 0;
  std::uint64_t delayedNs_ = 0;
};

}  // namespace sim
