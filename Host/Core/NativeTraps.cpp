#include "Core/NativeTraps.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "Core/Platform.h"

// The trampoline runs on the interrupted code's stack after the fault handler returned. The handler
// pushed the resume address and three request words; the trampoline keeps every general register and
// the volatile xmm registers (PE code follows the Microsoft convention, the completion the System V one)
// in a TrapFrame, where the completion reads and writes them, so the image sees only the effect of the
// instruction.
asm(R"(
  .text
  .p2align 4
  .globl sim_NativeTrapTrampoline
  .hidden sim_NativeTrapTrampoline
  .type sim_NativeTrapTrampoline, @function
sim_NativeTrapTrampoline:
  pushfq
  pushq %rax
  pushq %rcx
  pushq %rdx
  pushq %rbx
  pushq %rsi
  pushq %rdi
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rbp
  movq %rsp, %rbp
  andq $-16, %rsp
  subq $256, %rsp
  movdqa %xmm0, 0(%rsp)
  movdqa %xmm1, 16(%rsp)
  movdqa %xmm2, 32(%rsp)
  movdqa %xmm3, 48(%rsp)
  movdqa %xmm4, 64(%rsp)
  movdqa %xmm5, 80(%rsp)
  movdqa %xmm6, 96(%rsp)
  movdqa %xmm7, 112(%rsp)
  movdqa %xmm8, 128(%rsp)
  movdqa %xmm9, 144(%rsp)
  movdqa %xmm10, 160(%rsp)
  movdqa %xmm11, 176(%rsp)
  movdqa %xmm12, 192(%rsp)
  movdqa %xmm13, 208(%rsp)
  movdqa %xmm14, 224(%rsp)
  movdqa %xmm15, 240(%rsp)
  cld
  movq %rbp, %rdi
  call sim_CompleteNativeTrap
  movdqa 0(%rsp), %xmm0
  movdqa 16(%rsp), %xmm1
  movdqa 32(%rsp), %xmm2
  movdqa 48(%rsp), %xmm3
  movdqa 64(%rsp), %xmm4
  movdqa 80(%rsp), %xmm5
  movdqa 96(%rsp), %xmm6
  movdqa 112(%rsp), %xmm7
  movdqa 128(%rsp), %xmm8
  movdqa 144(%rsp), %xmm9
  movdqa 160(%rsp), %xmm10
  movdqa 176(%rsp), %xmm11
  movdqa 192(%rsp), %xmm12
  movdqa 208(%rsp), %xmm13
  movdqa 224(%rsp), %xmm14
  movdqa 240(%rsp), %xmm15
  movq %rbp, %rsp
  popq %rbp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rdi
  popq %rsi
  popq %rbx
  popq %rdx
  popq %rcx
  popq %rax
  popfq
  leaq 24(%rsp), %rsp
  ret
  .size sim_NativeTrapTrampoline, .-sim_NativeTrapTrampoline
)");

// What the trampoline pushed, lowest address first; the completion edits the registers in place.
struct TrapFrame {
  std::uint64_t rbp, r15, r14, r13, r12, r11, r10, r9, r8, rdi, rsi, rbx, rdx, rcx, rax, rflags;
  std::uint64_t request, address, value;  // pushed by the fault handler
  std::uint64_t resume;
};
static_assert(sizeof(TrapFrame) == 20 * 8);

extern "C" void sim_NativeTrapTrampoline();
extern "C" void sim_CompleteNativeTrap(TrapFrame* frame) noexcept;

namespace sim {
namespace {

struct CodeRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};

std::array<CodeRange, NativeTraps::kMaxCodeRanges> gCode;
std::atomic<std::uint64_t> gCompleted{0};
struct sigaction gPreviousSegv {};
struct sigaction gPreviousTrap {};
std::once_flag gInstalled;

// Closed SMRAM and the pages of it a single-stepped instruction sees as the closed chipset answers.
std::atomic<std::uintptr_t> gSmramBegin{0};
std::atomic<std::uintptr_t> gSmramEnd{0};
std::atomic<int> gSmramFd{-1};
std::atomic<bool> gSmramClosed{false};
std::atomic<SmramViolationPolicy> gPolicy{SmramViolationPolicy::Continue};
void (*gStop)() = nullptr;
constexpr std::size_t kMaxScratchPages = 4;
std::array<std::uintptr_t, kMaxScratchPages> gScratch{};
std::size_t gScratchCount = 0;
std::array<SmramViolation, NativeTraps::kMaxViolations> gViolations{};
std::atomic<std::size_t> gViolationCount{0};  // recorded since the last take
SmramViolation gLastViolation{};
std::atomic<std::uint64_t> gViolationTotal{0};
std::atomic<const char*> gActivity{nullptr};  // HostActivity

constexpr std::uintptr_t kPage = 4096;
constexpr greg_t kTrapFlag = 0x100;
constexpr std::uint64_t kAccessDenied = 0x800000000000000Full;
// Page-fault error code bits the kernel passes in REG_ERR.
constexpr greg_t kFaultWrite = 0x2;
constexpr greg_t kFaultFetch = 0x10;

constexpr std::uint8_t kOperandSizePrefix = 0x66;
constexpr std::uint8_t kBreakpointOpcode = 0xCC;
constexpr std::uint8_t kHaltOpcode = 0xF4;

// End of the registered range holding address, 0 when none does. Lock-free: the fault handler asks.
std::uintptr_t CodeRangeEnd(std::uintptr_t address) {
  for (const CodeRange& range : gCode) {
    const std::uintptr_t begin = range.begin.load(std::memory_order_acquire);
    if (begin != 0 && address >= begin) {
      const std::uintptr_t end = range.end.load(std::memory_order_acquire);
      if (address < end) {
        return end;
      }
    }
  }
  return 0;
}

// The request word: what to do (kind), how wide, and the port or, for a memory load, where the value goes.
std::uint64_t Request(NativeTrapKind kind, std::uint8_t width, std::uint16_t detail) {
  return std::uint64_t{detail} | (std::uint64_t{width} << 16) | (std::uint64_t{static_cast<std::uint8_t>(kind)} << 24);
}

// A memory load's destination in the request's detail: register number, high byte (ah..bh), merge.
std::uint16_t LoadTarget(const MmioInstruction& insn) {
  return static_cast<std::uint16_t>(insn.reg | (insn.highByte ? 0x10 : 0) | (static_cast<unsigned>(insn.merge) << 5));
}

// Makes the interrupted code continue in the trampoline with the request and the resume address pushed on
// its stack (PE code keeps no red zone below its stack pointer).
void Redirect(ucontext_t& context, std::uint64_t request, std::uint64_t resume, std::uint64_t address = 0,
              std::uint64_t value = 0) {
  greg_t* registers = context.uc_mcontext.gregs;
  auto* stack = reinterpret_cast<std::uint64_t*>(registers[REG_RSP]);
  stack[-1] = resume;
  stack[-2] = value;
  stack[-3] = address;
  stack[-4] = request;
  registers[REG_RSP] = reinterpret_cast<greg_t>(stack - 4);
  registers[REG_RIP] = reinterpret_cast<greg_t>(&sim_NativeTrapTrampoline);
}

// The interrupted context's general register by its encoding number (0 rax ... 15 r15).
greg_t ContextRegister(const ucontext_t& context, std::uint8_t number) {
  static constexpr std::array<int, 16> kSlots = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                                 REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                                 REG_R12, REG_R13, REG_R14, REG_R15};
  return context.uc_mcontext.gregs[kSlots[number & 15]];
}

// Physical addresses that native loads and stores reach on the bus: above the low megabyte (where a
// null pointer's fault stays a crash) and below 4 GiB.
constexpr std::uintptr_t kBusBegin = 0x100000;
constexpr std::uintptr_t kBusEnd = 0x100000000;

void Chain(const struct sigaction& previous, int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // Nobody else wants it: die of the signal as the process would have without us.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

int SmramProtection() {
  return gSmramClosed.load(std::memory_order_acquire) ? PROT_NONE : PROT_READ | PROT_WRITE | PROT_EXEC;
}

// Puts the real SMRAM pages back under the scratch pages of the last single-stepped instruction.
void RestoreScratchPages() {
  const std::uintptr_t begin = gSmramBegin.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < gScratchCount; ++i) {
    mmap(reinterpret_cast<void*>(gScratch[i]), kPage, SmramProtection(), MAP_SHARED | MAP_FIXED,
         gSmramFd.load(std::memory_order_acquire), static_cast<off_t>(gScratch[i] - begin));
  }
  gScratchCount = 0;
}

// A fault on closed SMRAM: record it, then let the instruction see what the closed chipset answers.
bool OnSmramFault(ucontext_t& context, std::uintptr_t address) {
  const std::uintptr_t begin = gSmramBegin.load(std::memory_order_acquire);
  if (!gSmramClosed.load(std::memory_order_acquire) || address < begin ||
      address >= gSmramEnd.load(std::memory_order_acquire)) {
    return false;
  }
  greg_t* registers = context.uc_mcontext.gregs;
  const auto rip = static_cast<std::uintptr_t>(registers[REG_RIP]);
  const greg_t error = registers[REG_ERR];
  SmramViolation violation;
  violation.address = address;
  violation.code = rip;
  violation.during = gActivity.load(std::memory_order_acquire);
  violation.kind = (error & kFaultFetch) != 0   ? SmramAccessKind::Execute
                   : (error & kFaultWrite) != 0 ? SmramAccessKind::Write
                                                : SmramAccessKind::Read;
  const bool called = violation.kind == SmramAccessKind::Execute && rip == address;
  const auto* stack = reinterpret_cast<const std::uint64_t*>(registers[REG_RSP]);
  if (called) {
    violation.code = stack[0];  // the caller is who reached into SMRAM
  }
  // A loop (or a string instruction, which traps once per element) touching one page is one report.
  const bool repeat = gLastViolation.kind == violation.kind && gLastViolation.code == violation.code &&
                      (gLastViolation.address & ~(kPage - 1)) == (address & ~(kPage - 1));
  gLastViolation = violation;
  const std::size_t slot = gViolationCount.load(std::memory_order_relaxed);
  if (!repeat && slot < gViolations.size()) {
    gViolations[slot] = violation;
    gViolationCount.store(slot + 1, std::memory_order_release);
  }
  if (!repeat) {
    gViolationTotal.fetch_add(1, std::memory_order_relaxed);
  }

  if (gPolicy.load(std::memory_order_acquire) == SmramViolationPolicy::Stop) {
    Redirect(context, Request(NativeTrapKind::SmramStop, 0, 0), rip);
    return true;
  }
  if (violation.kind == SmramAccessKind::Execute) {
    if (!called) {
      return false;  // ran on into SMRAM without a call: nowhere sensible to go on
    }
    registers[REG_RIP] = static_cast<greg_t>(stack[0]);
    registers[REG_RSP] += 8;
    registers[REG_RAX] = static_cast<greg_t>(kAccessDenied);
    return true;
  }
  if (gScratchCount == kMaxScratchPages) {
    return false;
  }
  // The instruction runs once more, alone (trap flag), on a private page that reads as all ones; the
  // trap after it maps SMRAM back. Whatever it wrote is dropped with the page.
  const std::uintptr_t page = address & ~(kPage - 1);
  void* scratch = mmap(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (scratch == MAP_FAILED) {
    return false;
  }
  std::memset(scratch, 0xFF, kPage);
  gScratch[gScratchCount++] = page;
  registers[REG_EFL] |= kTrapFlag;
  return true;
}

// Async-signal-safe: reads the faulting instruction inside a registered range and edits the context.
void OnFault(int signal, siginfo_t* info, void* raw) {
  auto& context = *static_cast<ucontext_t*>(raw);
  const auto rip = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  if (signal == SIGSEGV && info->si_code == SEGV_ACCERR &&
      OnSmramFault(context, reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    return;
  }
  if (signal == SIGTRAP && gScratchCount != 0) {
    RestoreScratchPages();
    context.uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  if (signal == SIGSEGV) {
    if (const std::uintptr_t end = CodeRangeEnd(rip); end != 0) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rip), end - rip);
      const std::span<const std::uint8_t> insnBytes = bytes.first(std::min<std::size_t>(bytes.size(), 15));
      if (const auto insn = DecodePortInstruction(insnBytes)) {
        const auto rdx = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RDX]);
        const auto port = static_cast<std::uint16_t>(insn->portInDx ? rdx : insn->immediatePort);
        Redirect(context, Request(insn->out ? NativeTrapKind::PortOut : NativeTrapKind::PortIn, insn->width, port),
                 rip + insn->length);
        return;
      }
      if (insnBytes[0] == kHaltOpcode) {
        // The halt of CpuHaltUntilCleared, which keeps the flag's address in rcx.
        Redirect(context, Request(NativeTrapKind::Halt, 0, 0), rip + 1,
                 static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RCX]));
        return;
      }
      const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      const bool fetch = (context.uc_mcontext.gregs[REG_ERR] & kFaultFetch) != 0;
      if (!fetch && address >= kBusBegin && address < kBusEnd) {
        if (const auto insn = DecodeMmioInstruction(insnBytes)) {
          if (insn->store) {
            const auto source = static_cast<std::uint64_t>(ContextRegister(context, insn->reg));
            const std::uint64_t value = insn->hasImmediate
                                            ? static_cast<std::uint64_t>(static_cast<std::int32_t>(insn->immediate))
                                        : insn->highByte ? (source >> 8) & 0xFF
                                                         : source;
            Redirect(context, Request(NativeTrapKind::MemoryWrite, insn->width, 0), rip + insn->length, address,
                     insn->width == 8 ? value : value & ((std::uint64_t{1} << (8 * insn->width)) - 1));
          } else {
            Redirect(context, Request(NativeTrapKind::MemoryRead, insn->width, LoadTarget(*insn)), rip + insn->length,
                     address);
          }
          return;
        }
      }
    }
    Chain(gPreviousSegv, signal, info, raw);
    return;
  }
  // SIGTRAP: the breakpoint instruction leaves rip just past itself.
  if (rip != 0 && CodeRangeEnd(rip - 1) != 0 && *reinterpret_cast<const std::uint8_t*>(rip - 1) == kBreakpointOpcode) {
    Redirect(context, Request(NativeTrapKind::Breakpoint, 0, 0), rip);
    return;
  }
  Chain(gPreviousTrap, signal, info, raw);
}

}  // namespace

std::optional<PortInstruction> DecodePortInstruction(std::span<const std::uint8_t> bytes) {
  PortInstruction insn;
  bool operandSize = false;
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] == kOperandSizePrefix) {
    operandSize = true;
    ++at;
  }
  if (at >= bytes.size()) {
    return std::nullopt;
  }
  const std::uint8_t opcode = bytes[at++];
  // E4-E7: immediate port; EC-EF: port in DX. Bit 0: wide (16/32); bit 1: out.
  if ((opcode & 0xF4) != 0xE4) {
    return std::nullopt;
  }
  insn.portInDx = (opcode & 0x08) != 0;
  insn.out = (opcode & 0x02) != 0;
  insn.width = (opcode & 0x01) == 0 ? 1 : (operandSize ? 2 : 4);
  if (!insn.portInDx) {
    if (at >= bytes.size()) {
      return std::nullopt;
    }
    insn.immediatePort = bytes[at++];
  }
  insn.length = static_cast<std::uint8_t>(at);
  return insn;
}

std::optional<MmioInstruction> DecodeMmioInstruction(std::span<const std::uint8_t> bytes) {
  MmioInstruction insn;
  bool operandSize = false;
  std::uint8_t rex = 0;
  std::size_t at = 0;
  while (at < bytes.size() && bytes[at] == kOperandSizePrefix) {
    operandSize = true;
    ++at;
  }
  if (at < bytes.size() && (bytes[at] & 0xF0) == 0x40) {
    rex = bytes[at++];  // REX comes right before the opcode
  }
  if (at >= bytes.size()) {
    return std::nullopt;
  }
  const bool rexW = (rex & 0x08) != 0;
  std::uint8_t opcode = bytes[at++];
  const std::uint8_t wide = rexW ? 8 : operandSize ? 2 : 4;
  std::size_t immediate = 0;
  if (opcode == 0x0F) {
    if (at >= bytes.size()) {
      return std::nullopt;
    }
    opcode = bytes[at++];
    if (opcode != 0xB6 && opcode != 0xB7) {
      return std::nullopt;
    }
    // movzx: the destination is written whole (16 bits under the prefix, else zero-extended).
    insn.width = opcode == 0xB6 ? 1 : 2;
    insn.merge = operandSize && !rexW ? MmioMerge::Low16 : MmioMerge::Zero;
  } else {
    switch (opcode) {
      case 0x8A:  // mov r8, m8
        insn.width = 1;
        insn.merge = MmioMerge::Low8;
        break;
      case 0x8B:  // mov r16/r32/r64, m
        insn.width = wide;
        insn.merge = wide == 2 ? MmioMerge::Low16 : MmioMerge::Zero;
        break;
      case 0x88:  // mov m8, r8
      case 0x89:  // mov m16/m32/m64, r
        insn.store = true;
        insn.width = opcode == 0x88 ? 1 : wide;
        break;
      case 0xC6:  // mov m8, imm8
      case 0xC7:  // mov m16/m32, imm
        insn.store = true;
        insn.width = opcode == 0xC6 ? 1 : wide;
        immediate = insn.width == 8 ? 4 : insn.width;
        break;
      default:
        return std::nullopt;
    }
  }
  if (at >= bytes.size()) {
    return std::nullopt;
  }
  const std::uint8_t modrm = bytes[at++];
  const std::uint8_t mod = modrm >> 6;
  const std::uint8_t reg = (modrm >> 3) & 7;
  const std::uint8_t rm = modrm & 7;
  if (mod == 3 || (immediate != 0 && reg != 0)) {
    return std::nullopt;  // a register operand, or not a mov of an immediate
  }
  // The address itself comes from the fault; only the length of its encoding matters here.
  std::size_t displacement = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    if (at >= bytes.size()) {
      return std::nullopt;
    }
    const std::uint8_t sib = bytes[at++];
    if (mod == 0 && (sib & 7) == 5) {
      displacement = 4;
    }
  } else if (mod == 0 && rm == 5) {
    displacement = 4;  // rip-relative
  }
  at += displacement;
  if (immediate != 0) {
    if (at + immediate > bytes.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < immediate; ++i) {
      insn.immediate |= std::uint32_t{bytes[at + i]} << (8 * i);
    }
    insn.hasImmediate = true;
    at += immediate;
  } else {
    insn.reg = static_cast<std::uint8_t>(reg | ((rex & 0x04) != 0 ? 8 : 0));
    // Without REX, byte registers 4-7 are ah, ch, dh, bh.
    insn.highByte = insn.width == 1 && rex == 0 && reg >= 4 && (insn.store || insn.merge == MmioMerge::Low8);
    if (insn.highByte) {
      insn.reg = static_cast<std::uint8_t>(reg - 4);
    }
  }
  if (at > bytes.size() || (!insn.store && !insn.highByte && insn.reg == 4)) {
    return std::nullopt;  // cut off, or a load into rsp
  }
  insn.length = static_cast<std::uint8_t>(at);
  return insn;
}

void NativeTraps::Install() {
  std::call_once(gInstalled, [] {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPreviousSegv);
    sigaction(SIGTRAP, &action, &gPreviousTrap);
  });
}

bool NativeTraps::AddCode(std::uintptr_t begin, std::uintptr_t end) {
  if (begin == 0 || end <= begin) {
    return false;
  }
  for (CodeRange& range : gCode) {
    std::uintptr_t expected = 0;
    // The end is stored first; a reader that sees the new begin also sees its end.
    if (range.begin.load(std::memory_order_acquire) == 0) {
      range.end.store(end, std::memory_order_release);
      if (range.begin.compare_exchange_strong(expected, begin, std::memory_order_acq_rel)) {
        return true;
      }
    }
  }
  return false;
}

void NativeTraps::RemoveCode(std::uintptr_t begin, std::uintptr_t end) {
  for (CodeRange& range : gCode) {
    if (range.begin.load(std::memory_order_acquire) == begin && range.end.load(std::memory_order_acquire) == end) {
      range.begin.store(0, std::memory_order_release);
      return;
    }
  }
}

bool NativeTraps::IsCode(std::uintptr_t address) { return CodeRangeEnd(address) != 0; }

std::uint64_t NativeTraps::Completed() { return gCompleted.load(std::memory_order_relaxed); }

void NativeTraps::SetSmram(std::uintptr_t begin, std::size_t size, int fd) {
  gSmramFd.store(fd, std::memory_order_release);
  gSmramEnd.store(begin + size, std::memory_order_release);
  gSmramBegin.store(begin, std::memory_order_release);
}

void NativeTraps::SetSmramClosed(bool closed) {
  if (closed) {
    Install();
  }
  gSmramClosed.store(closed, std::memory_order_release);
}

void NativeTraps::SetSmramPolicy(SmramViolationPolicy policy, void (*stop)()) {
  gStop = stop;
  gPolicy.store(policy, std::memory_order_release);
}

std::vector<SmramViolation> NativeTraps::TakeSmramViolations() {
  const std::size_t count = gViolationCount.load(std::memory_order_acquire);
  std::vector<SmramViolation> taken(gViolations.begin(), gViolations.begin() + static_cast<std::ptrdiff_t>(count));
  gViolationCount.store(0, std::memory_order_release);
  gLastViolation = {};
  return taken;
}

std::uint64_t NativeTraps::SmramViolationCount() { return gViolationTotal.load(std::memory_order_relaxed); }

HostActivity::HostActivity(std::string_view what) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> texts;
  const std::lock_guard lock(mutex);
  auto it = texts.find(what);
  if (it == texts.end()) {
    it = texts.emplace(what).first;
  }
  previous_ = gActivity.exchange(it->c_str(), std::memory_order_acq_rel);
}

HostActivity::~HostActivity() { gActivity.store(previous_, std::memory_order_release); }

const char* HostActivity::Current() { return gActivity.load(std::memory_order_acquire); }

void HostActivity::Resume(const char* saved) { gActivity.store(saved, std::memory_order_release); }

namespace {

// The frame's slot of general register `number` (0 rax ... 15 r15); nullptr for rsp, which no load targets.
std::uint64_t* FrameRegister(TrapFrame& frame, unsigned number) {
  std::uint64_t* const slots[16] = {&frame.rax, &frame.rcx, &frame.rdx, &frame.rbx, nullptr,    &frame.rbp,
                                    &frame.rsi, &frame.rdi, &frame.r8,  &frame.r9,  &frame.r10, &frame.r11,
                                    &frame.r12, &frame.r13, &frame.r14, &frame.r15};
  return slots[number & 15];
}

// As the processor writes a loaded value: a byte or word replaces only that part of the register, a
// 32-bit (or zero-extending) load clears the upper half.
void Merge(std::uint64_t& reg, std::uint64_t value, std::uint8_t width, MmioMerge merge, bool highByte) {
  switch (merge) {
    case MmioMerge::Low8:
      reg = highByte ? (reg & ~std::uint64_t{0xFF00}) | (std::uint64_t{value & 0xFF} << 8)
                     : (reg & ~std::uint64_t{0xFF}) | (value & 0xFF);
      return;
    case MmioMerge::Low16:
      reg = (reg & ~std::uint64_t{0xFFFF}) | (value & (width == 1 ? 0xFF : 0xFFFF));
      return;
    case MmioMerge::Zero:
      reg = width == 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
      return;
  }
}

// A halt or breakpoint in the platform log, naming the image whose instruction at `code` made it.
void LogStop(Platform* platform, const char* kind, std::uintptr_t code) {
  if (platform != nullptr) {
    const LoadedImage* image = platform->Images().ImageContaining(reinterpret_cast<const void*>(code));
    platform->Log().Add(kind, image != nullptr ? image->name : std::string(), "", platform->Clock().Now());
  }
}

}  // namespace

}  // namespace sim

// Runs in ordinary context on the image's stack, between the trampoline's saves and restores.
extern "C" void sim_CompleteNativeTrap(TrapFrame* frame) noexcept {
  using sim::NativeTrapKind;
  const std::uint64_t request = frame->request;
  const auto detail = static_cast<std::uint16_t>(request & 0xFFFF);
  const auto width = static_cast<std::uint8_t>((request >> 16) & 0xFF);
  const auto kind = static_cast<NativeTrapKind>((request >> 24) & 0xFF);
  sim::Platform* platform = sim::Platform::CurrentOrNull();
  sim::gCompleted.fetch_add(1, std::memory_order_relaxed);
  switch (kind) {
    case NativeTrapKind::PortIn: {
      const std::uint32_t value = platform != nullptr ? platform->Machine()->IoRead(detail, width) : 0xFFFFFFFFu;
      // As the processor does: 8 and 16 bits replace the low part of rax, 32 bits zero the upper half.
      const sim::MmioMerge merge = width == 4   ? sim::MmioMerge::Zero
                                   : width == 2 ? sim::MmioMerge::Low16
                                                : sim::MmioMerge::Low8;
      sim::Merge(frame->rax, value, width, merge, false);
      return;
    }
    case NativeTrapKind::PortOut:
      if (platform != nullptr) {
        const std::uint32_t mask = width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
        platform->Machine()->IoWrite(detail, width, static_cast<std::uint32_t>(frame->rax) & mask);
      }
      return;
    case NativeTrapKind::MemoryRead: {
      // Through the same machine bridge as the host build's MmioRead: a window, simulated memory or all ones.
      // The bus is 32 bits wide: a 64-bit load is two dword reads, low then high, as the chipset splits it.
      std::uint64_t value = ~std::uint64_t{0};
      if (platform != nullptr) {
        const std::uint8_t part = width == 8 ? 4 : width;
        value = platform->Machine()->MmioRead(frame->address, part);
        if (width == 8) {
          value |= std::uint64_t{platform->Machine()->MmioRead(frame->address + 4, 4)} << 32;
        }
      }
      if (std::uint64_t* reg = sim::FrameRegister(*frame, detail & 0xF)) {
        sim::Merge(*reg, value, width, static_cast<sim::MmioMerge>((detail >> 5) & 3), (detail & 0x10) != 0);
      }
      return;
    }
    case NativeTrapKind::MemoryWrite:
      // A 64-bit store likewise: the low dword, then the high one.
      if (platform != nullptr) {
        platform->Machine()->MmioWrite(frame->address, width == 8 ? 4 : width,
                                       static_cast<std::uint32_t>(frame->value));
        if (width == 8) {
          platform->Machine()->MmioWrite(frame->address + 4, 4, static_cast<std::uint32_t>(frame->value >> 32));
        }
      }
      return;
    case NativeTrapKind::Halt:
      // As the host build's halt: logged, and the debugger the simulator stands for clears the flag.
      sim::LogStop(platform, "halt", frame->resume - 1);
      if (frame->address != 0) {
        *reinterpret_cast<volatile std::uint64_t*>(frame->address) = 0;
      }
      return;
    case NativeTrapKind::Breakpoint:
      sim::LogStop(platform, "breakpoint", frame->resume - 1);
      return;
    case NativeTrapKind::SmramStop:
      if (sim::gStop != nullptr) {
        sim::gStop();
      }
      std::abort();  // a stop that came back has nowhere to resume
  }
}
