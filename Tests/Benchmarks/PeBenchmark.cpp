// What running the shipped PE images costs against the host build: whole boots of the default board,
// and one port access (a trapped `in` of a PE image against a host image's call into the machine).
//
//   build/default/Tests/Benchmarks/PeBenchmarks            # wall time, plus instructions where the
//                                                           # kernel lets us count them
// Instruction counts under callgrind (user space only: callgrind sees neither the kernel's part of a trap
// nor its own signal delivery), one benchmark per run, the collected count divided by its iterations:
//   valgrind --tool=callgrind --toggle-collect='*OneAccess*' PeBenchmarks --benchmark_filter=PortRead/host_call/it
//   valgrind --tool=callgrind --toggle-collect='*BootOnce*' PeBenchmarks --benchmark_filter=WholeBoot/efi/it
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/NativeTraps.h"
#include "Core/Platform.h"

namespace {

// Instructions retired by this thread, user and kernel (the trap's cost is mostly the kernel's signal
// delivery); falls back to user only, and to nothing where perf events are not allowed.
class InstructionCounter {
 public:
  InstructionCounter() {
    for (bool excludeKernel : {false, true}) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_HARDWARE;
      attr.size = sizeof attr;
      attr.config = PERF_COUNT_HW_INSTRUCTIONS;
      attr.disabled = 1;
      attr.exclude_kernel = excludeKernel ? 1 : 0;
      attr.exclude_hv = 1;
      fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
      if (fd_ >= 0) {
        withKernel_ = !excludeKernel;
        return;
      }
    }
  }
  ~InstructionCounter() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  void Start() {
    if (fd_ >= 0) {
      ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
      ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
  void StopInto(benchmark::State& state) {
    if (fd_ < 0) {
      return;
    }
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long count = 0;
    if (read(fd_, &count, sizeof count) == sizeof count) {
      state.counters[withKernel_ ? "instructions" : "user_instructions"] =
          benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    }
  }

 private:
  int fd_ = -1;
  bool withKernel_ = false;
};

// One boot, out of line so that callgrind can collect it alone.
[[gnu::noinline]] void BootOnce(const sim::board::MachineOptions& options) {
  sim::board::BoardMachine machine(sim::board::DefaultBoard(), options);
  machine.DispatchImages();
  machine.RaiseBoardEvents();
  benchmark::DoNotOptimize(machine.ExitBootServices());
}

void WholeBoot(benchmark::State& state, sim::ImageFormat format) {
  InstructionCounter counter;
  counter.Start();
  sim::board::MachineOptions options;
  options.imageDir = SIM_IMAGE_DIR;
  options.imageFormat = format;
  const std::uint64_t traps = sim::NativeTraps::Completed();
  for (auto _ : state) {
    BootOnce(options);
  }
  counter.StopInto(state);
  state.counters["traps"] = benchmark::Counter(static_cast<double>(sim::NativeTraps::Completed() - traps),
                                               benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(WholeBoot, host, sim::ImageFormat::Host)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeBoot, efi, sim::ImageFormat::Efi)->Unit(benchmark::kMillisecond);
// Fixed counts, for instruction counts under callgrind.
BENCHMARK_CAPTURE(WholeBoot, host, sim::ImageFormat::Host)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(WholeBoot, efi, sim::ImageFormat::Efi)->Unit(benchmark::kMillisecond)->Iterations(2);

// A port that answers at once, so the benchmark sees the access path and not a device.
class Echo : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "echo"; }
  std::uint32_t Read(std::uint16_t, std::uint8_t) override { return 0x5A; }
  void Write(std::uint16_t, std::uint8_t, std::uint32_t) override {}
};

// One access, out of line so that callgrind can collect it alone.
[[gnu::noinline]] std::uint8_t OneAccess(bool trapped, std::uint8_t (*native)(),
                                         const HOST_MACHINE_INTERFACE* machine) {
  return trapped ? native() : static_cast<std::uint8_t>(machine->IoRead(0x80, 1));
}

void PortRead(benchmark::State& state, bool trapped) {
  sim::Platform platform({});
  Echo echo;
  platform.Io().Claim(0x80, 1, echo);
  // in al, 0x80; ret  - placed like PE image code
  auto* code =
      static_cast<std::uint8_t*>(platform.Memory().AllocatePages(sim::MemoryRegion::BootPool, 1, EfiBootServicesCode));
  const std::uint8_t bytes[] = {0xE4, 0x80, 0xC3};
  std::memcpy(code, bytes, sizeof bytes);
  platform.Memory().SetExecutable(code, sim::kPageSize, true);
  sim::NativeTraps::Install();
  const auto begin = reinterpret_cast<std::uintptr_t>(code);
  sim::NativeTraps::AddCode(begin, begin + sim::kPageSize);
  const auto native = reinterpret_cast<std::uint8_t (*)()>(code);
  const HOST_MACHINE_INTERFACE* machine = platform.Machine();

  InstructionCounter counter;
  counter.Start();
  for (auto _ : state) {
    benchmark::DoNotOptimize(OneAccess(trapped, native, machine));
  }
  counter.StopInto(state);
  sim::NativeTraps::RemoveCode(begin, begin + sim::kPageSize);
}
BENCHMARK_CAPTURE(PortRead, host_call, false);
BENCHMARK_CAPTURE(PortRead, pe_trapped_in, true);
BENCHMARK_CAPTURE(PortRead, host_call, false)->Iterations(10000);
BENCHMARK_CAPTURE(PortRead, pe_trapped_in, true)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
