// SmmMode: whether the simulated processor runs in System Management Mode, and the scope that puts it
// there.
//
//   sim::CpuRegisters regs{.eax = 0x62, .ebx = address};
//   {
//     sim::SmmMode smm(sim::Smm::Current(), &regs);   // SMI: regs saved into the save state
//     sim::SmmMode::Active();                         // true
//     ...                                             // handlers read and change the save state
//   }                                                 // RSM: regs reloaded from the save state
//
// Scopes nest (an SMRAM image loaded from a handler, a proxied call made from SMM): only the outermost
// one saves and restores the registers, inner ones keep the save state as it stands. The outermost one
// also opens SMRAM once the platform has locked it, and closes it again on leaving. A scope given no
// registers keeps the save state as it is. There is one processor, so one depth for the process.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class Smm;

// The general registers of the one simulated processor that an SMI saves and RSM restores.
struct CpuRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
  std::uint32_t esi = 0;
  std::uint32_t edi = 0;
  std::uint32_t ebp = 0;
  std::uint32_t esp = 0;
  std::uint32_t eip = 0;
  std::uint32_t eflags = 0x2;  // bit 1 always reads as one
  bool operator==(const CpuRegisters&) const = default;
};

class SmmMode {
 public:
  explicit SmmMode(Smm& smm, CpuRegisters* registers = nullptr);
  ~SmmMode();
  SmmMode(const SmmMode&) = delete;
  SmmMode& operator=(const SmmMode&) = delete;

  // True while the processor is in SMM (any scope lives).
  [[nodiscard]] static bool Active();
  // Number of live scopes; 0 outside SMM.
  [[nodiscard]] static int Depth();
  // Run each time the processor leaves SMM (the SMI controller takes latched SMIs there). One hook;
  // an empty function removes it.
  static void SetResumeHook(std::function<void()> hook);

 private:
  Smm& smm_;
  CpuRegisters* registers_ = nullptr;  // restored on leaving; only the outermost scope keeps one
};

}  // namespace sim
