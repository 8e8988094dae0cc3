// NativeTraps: what the processor does for PE image code that the host process cannot let it do.
//
// PE images run natively in simulated memory. Their in/out instructions fault (the process has no I/O
// privilege), their loads and stores of bus addresses outside simulated memory (a device's memory-mapped
// window, such as PCI enhanced configuration) fault on unmapped pages, their halt instruction (the wait of
// CpuHaltUntilCleared) is privileged, and their breakpoint instruction traps. The fault handler only looks: it decodes
// the instruction, and when the fault comes from a registered PE code range it rewrites the interrupted context so
// that, after the handler returns, a small trampoline saves every register, calls CompleteNativeTrap on the ordinary
// stack (outside signal context, where the simulated machine may be used freely), puts the result in the right part of
// rax and resumes after the instruction. Faults from anywhere else go to the handler that was installed before (the
// sanitizers', or the default crash).
//
//   NativeTraps::Install();                     // once per process, idempotent
//   NativeTraps::AddCode(begin, end);           // a placed PE image; RemoveCode when it goes
//   auto insn = DecodePortInstruction(bytes);   // pure decoders, for tests
//   auto move = DecodeMmioInstruction(bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

struct PortInstruction {
  bool out = false;
  std::uint8_t width = 1;  // 1, 2 or 4 bytes
  bool portInDx = false;   // else an immediate port
  std::uint8_t immediatePort = 0;
  std::uint8_t length = 1;  // instruction bytes, prefixes included
};

// Decodes in/out of 8, 16 and 32 bits with an immediate or DX port, with operand-size prefixes. String
// forms (ins/outs) and everything else give nullopt.
std::optional<PortInstruction> DecodePortInstruction(std::span<const std::uint8_t> bytes);

// How a loaded value enters its register: whole with the upper bits cleared (32-bit and zero-extending
// loads), or only its low byte (or ah..bh) or low word, the rest kept.
enum class MmioMerge : std::uint8_t { Zero, Low8, Low16 };

struct MmioInstruction {
  bool store = false;
  std::uint8_t width = 4;  // 1, 2, 4 or 8 bytes
  std::uint8_t reg = 0;    // the register loaded or stored (0 rax ... 15 r15)
  bool highByte = false;   // ah, ch, dh or bh (reg 0-3)
  bool hasImmediate = false;
  std::uint32_t immediate = 0;  // a store of an immediate (sign-extended for 8 bytes)
  MmioMerge merge = MmioMerge::Zero;
  std::uint8_t length = 0;  // instruction bytes, prefixes included
};

// Decodes the moves a compiler emits for 8/16/32/64-bit loads and stores of a memory operand: mov
// r8/r16/r32/r64 from memory (8A, 8B), movzx (0F B6, 0F B7), mov to memory from a register (88, 89) or an
// immediate (C6, C7; sign-extended under REX.W), with operand-size and REX prefixes and any addressing
// form. Everything else gives nullopt.
std::optional<MmioInstruction> DecodeMmioInstruction(std::span<const std::uint8_t> bytes);

// What the trampoline hands to the completion: one trapped operation.
enum class NativeTrapKind : std::uint8_t {
  PortIn = 1,
  PortOut = 2,
  Breakpoint = 3,
  SmramStop = 4,
  MemoryRead = 5,
  MemoryWrite = 6,
  Halt = 7
};

enum class SmramAccessKind : std::uint8_t { Read, Write, Execute };

// One access to closed SMRAM, as the fault handler saw it.
struct SmramViolation {
  SmramAccessKind kind = SmramAccessKind::Read;
  std::uintptr_t address = 0;    // the SMRAM address reached
  std::uintptr_t code = 0;       // the instruction that reached it (for a call: the return address)
  const char* during = nullptr;  // what the platform was running then (HostActivity), or null
};

// What the platform is running on a driver's or the board's behalf ("the start of BootListSmm"), for
// reports of host code's own faults: host code is no image, so this is what names it. Scopes nest; the
// text is kept for the life of the process (a report may be made after the scope ended).
class HostActivity {
 public:
  explicit HostActivity(std::string_view what);
  ~HostActivity();
  HostActivity(const HostActivity&) = delete;
  HostActivity& operator=(const HostActivity&) = delete;
  // For code that leaves scopes without unwinding them (a power-off's longjmp): what to put back.
  [[nodiscard]] static const char* Current();
  static void Resume(const char* saved);

 private:
  const char* previous_;
};

// What happens after a violation is recorded. Continue: as the closed chipset does, a read gives all
// ones, a write is dropped, a call into SMRAM returns EFI_ACCESS_DENIED to its caller. Stop: the stop
// hook runs in ordinary context and must not return (it ends the simulation).
enum class SmramViolationPolicy : std::uint8_t { Continue, Stop };

class NativeTraps {
 public:
  static constexpr std::size_t kMaxCodeRanges = 128;

  // Installs the SIGSEGV and SIGTRAP handlers (chaining to the previous ones). Idempotent.
  static void Install();
  // Registers [begin, end) as PE image code whose traps the platform completes. False when the table
  // is full.
  static bool AddCode(std::uintptr_t begin, std::uintptr_t end);
  static void RemoveCode(std::uintptr_t begin, std::uintptr_t end);
  [[nodiscard]] static bool IsCode(std::uintptr_t address);

  // How many traps were completed since the process started (benchmarks, tests).
  [[nodiscard]] static std::uint64_t Completed();

  // Closed SMRAM: [begin, begin + size) backed by memfd `fd` at offset 0. While closed, every access to
  // it faults; the handler records it and goes on or stops by the policy.
  static void SetSmram(std::uintptr_t begin, std::size_t size, int fd);
  static void SetSmramClosed(bool closed);
  static void SetSmramPolicy(SmramViolationPolicy policy, void (*stop)());
  // Violations recorded since the previous call (at most kMaxViolations kept between two calls).
  static constexpr std::size_t kMaxViolations = 64;
  static std::vector<SmramViolation> TakeSmramViolations();
  [[nodiscard]] static std::uint64_t SmramViolationCount();
};

}  // namespace sim
