// SmiController: how SMIs reach the simulated SMM. Every SMI enters SMM (SmmMode) with the processor's
// registers saved into the save state, runs the root SMI handlers in the order they were added, and
// resumes with the registers reloaded from the save state.
//
//   auto& smi = sim::SmiController::Install(platform);       // after Smm::Install; claims ports 0xB2/0xB3
//   smi.AddHandler("SwDispatch", [](const sim::SmiCause& cause) {
//     if (cause.source == sim::SmiSource::Software && cause.command == 0x62) { ... }
//   });
//   smi.Registers().ebx = address;                           // what the caller had in its registers
//   platform.Io().Write(0xB2, 1, 0x62);                      // out 0xB2, al: the software SMI
//   smi.Registers().eax;                                     // as the handlers left it in the save state
//   smi.Raise({.source = sim::SmiSource::SerialIrq});        // a device's SMI
//
// Handlers are the chipset-level dispatchers: the software-SMI dispatch protocol, the ICHn SMI dispatch
// protocol, the request dispatcher. Each looks at the cause and ignores what it does not serve. An SMI
// raised while the processor is in SMM stays pending and is taken after the current one resumes, as the
// hardware latches it; handlers that keep raising SMIs are cut off after kMaxPending follow-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Smm/SmmMode.h"

namespace sim {

class Platform;
class Smm;
class ApmControlPorts;

enum class SmiSource : std::uint8_t {
  Software,   // a write to APM_CNT
  SerialIrq,  // a device's SMI over the serial IRQ line (super-I/O)
};

struct SmiCause {
  SmiSource source = SmiSource::Software;
  std::uint8_t command = 0;  // software SMI: byte written to APM_CNT
  std::uint8_t data = 0;     // software SMI: APM_STS at the time
};

class SmiController {
 public:
  static constexpr std::size_t kMaxPending = 64;

  using Handler = std::function<void(const SmiCause&)>;

  // Attaches to the platform (platform.Emplace) and claims the APM ports. Needs the SMM attached; throws
  // std::logic_error without it or when a controller is attached already.
  static SmiController& Install(Platform& platform);
  // The platform's controller, or null.
  static SmiController* Find(Platform& platform);

  SmiController(Platform& platform, Smm& smm);
  ~SmiController();
  SmiController(const SmiController&) = delete;
  SmiController& operator=(const SmiController&) = delete;

  void AddHandler(std::string name, Handler handler);

  // Takes an SMI now, or after the current one when the processor is already in SMM.
  void Raise(const SmiCause& cause);

  // The processor's registers outside SMM: saved at every SMI and reloaded when it resumes.
  CpuRegisters& Registers() { return registers_; }

  // SMIs taken since power-on, and those dropped because too many were pending.
  [[nodiscard]] std::uint64_t Taken() const { return taken_; }
  [[nodiscard]] std::uint64_t Dropped() const { return dropped_; }

 private:
  friend class FieldSnapshot;
  // Handlers, pending SMIs and the registers, for platform snapshots (the APM ports save themselves
  // through the I/O bus).
  auto SnapshotFields() { return std::tie(handlers_, pending_, registers_, taking_, taken_, dropped_); }

  struct Entry {
    std::string name;
    Handler handler;
  };

  void TakePending();
  void Take(const SmiCause& cause);

  Platform& platform_;
  Smm& smm_;
  std::unique_ptr<ApmControlPorts> apm_;
  std::vector<Entry> handlers_;
  std::deque<SmiCause> pending_;
  CpuRegisters registers_;
  bool taking_ = false;
  std::uint64_t taken_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace sim
