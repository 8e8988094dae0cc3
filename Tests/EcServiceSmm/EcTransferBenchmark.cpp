// Port accesses and virtual time of the EC service's transfers on the default board, against the least
// the handshakes need: one RD_EC byte read through the ACPI-EC hook, a 32-byte stream read and a 3-byte
// pass-through read, by the SMM copy (waits timed by the SMM timer) and by the boot-time copy (waits
// counted in polls). Run the binary: the counters are per transfer; the wall times are only the simulator's.
//
// Least port accesses (a mailbox register access is two: the index, then the data):
//   RD_EC             6: status, command, status, address, status (OBF), data
//   stream read 32  152: start (3 registers) 6; per 8-byte chunk the handshake (command register and
//                        offset 2) 4, the length 2, the bytes 16, two acknowledgements 4 = 26, four chunks;
//                        the empty chunk 8; the end 2 and the 16-byte result block 32
//   pass-through 3   46: request and command 10, the end 2, the reply (offsets 1..8) 16, then per byte
//                        (the count byte and two data bytes) the handshake, the byte, the acknowledgement 6
//
// Measured on the default board (ports per transfer / virtual time). The SMM timer's polls let at least the
// time of a port access pass, more as the wait grows, so the SMM copy's transfers take about the virtual
// time of the boot-time copy's counted polls, with fewer port accesses:
//   RD_EC through the hook      36 / 41 us
//   stream read 32    smm      336 / 353 us   boot time 348 / 348 us
//   pass-through 3    smm      178 / 605 us   boot time 592 / 592 us
// A wait that times out (a hung EC) ends a second after it began, after about 190 polls.
#include <Platform/EcHookRegistry.h>
#include <Protocol/EcService.h>
#include <benchmark/benchmark.h>

#include <array>
#include <optional>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "EcHookRegistry.h"
#include "Machine/EmbeddedController/EmbeddedController.h"
#include "TempDirectory.h"

namespace {

constexpr double kLeastRdEc = 6;
constexpr double kLeastStream32 = 6 + 4 * 26 + 8 + 2 + 32;
constexpr double kLeastPassThrough3 = 10 + 2 + 16 + 3 * 6;

struct Bench {
  sim::testing::TempDirectory dir{"ec-bench"};
  std::optional<sim::board::BoardMachine> machine;
  EC_SERVICE_PROTOCOL* smm = nullptr;
  EC_SERVICE_PROTOCOL* boot = nullptr;

  Bench() {
    sim::board::Board board = sim::board::DefaultBoard();
    board.ec->streamData.assign(32, 0x5A);
    sim::board::MachineOptions options;
    options.stateDir = dir.Path();
    options.imageDir = SIM_IMAGE_DIR;
    machine.emplace(std::move(board), options);
    machine->DispatchImages();
    sim::Platform& platform = machine->Platform();
    platform.Io().SetTraceLimit(0);
    smm = static_cast<EC_SERVICE_PROTOCOL*>(platform.SmmDatabase().LocateProtocol(gEcServiceProtocolGuid).value());
    boot = static_cast<EC_SERVICE_PROTOCOL*>(platform.BootDatabase().LocateProtocol(gEcServiceProtocolGuid).value());
  }
  std::uint64_t EcAccesses() {
    std::uint64_t total = 0;
    for (const auto& [name, counters] : machine->Platform().Io().Counters()) {
      if (name.rfind("ec", 0) == 0) {
        total += counters.reads + counters.writes;
      }
    }
    return total;
  }
  static Bench& Get() {
    static Bench bench;
    return bench;
  }
};

template <class Transfer>
void Measure(benchmark::State& state, double least, Transfer transfer) {
  Bench& bench = Bench::Get();
  sim::VirtualClock& clock = bench.machine->Platform().Clock();
  const std::uint64_t accesses = bench.EcAccesses();
  const std::uint64_t start = clock.Now();
  for (auto _ : state) {
    transfer(bench);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ports"] = static_cast<double>(bench.EcAccesses() - accesses) / n;
  state.counters["leastPorts"] = least;
  state.counters["virtualUs"] = static_cast<double>(clock.Now() - start) / n / 1000.0;
}

void RdEcThroughTheHook(benchmark::State& state) {
  Measure(state, kLeastRdEc, [](Bench&) {
    std::array<std::uint8_t, 3> request{EC_HOOK_READ, 0x40, 0};
    sim::EcHookRegistry::Current()->Run(EC_HOOK_ACPI_EC, request);
  });
}

void StreamRead32(benchmark::State& state, bool inSmm) {
  Measure(state, kLeastStream32, [inSmm](Bench& bench) {
    std::array<std::uint8_t, 32> out{};
    if (inSmm) {
      sim::SmmMode smm(sim::Smm::Current());
      benchmark::DoNotOptimize(bench.smm->StreamRead(bench.smm, 32, out.data()));
    } else {
      benchmark::DoNotOptimize(bench.boot->StreamRead(bench.boot, 32, out.data()));
    }
  });
}

void PassThroughRead3(benchmark::State& state, bool inSmm) {
  Measure(state, kLeastPassThrough3, [inSmm](Bench& bench) {
    std::uint8_t header[6] = {0x17, 0x0D, 0};
    std::uint8_t out[3] = {};
    std::uint8_t count = 3;
    std::uint8_t status = 0;
    EC_SERVICE_PROTOCOL* service = inSmm ? bench.smm : bench.boot;
    if (inSmm) {
      sim::SmmMode smm(sim::Smm::Current());
      benchmark::DoNotOptimize(service->PassThroughRead(header, out, &count, &status));
    } else {
      benchmark::DoNotOptimize(service->PassThroughRead(header, out, &count, &status));
    }
  });
}

BENCHMARK(RdEcThroughTheHook)->Iterations(200);
BENCHMARK_CAPTURE(StreamRead32, smm, true)->Iterations(50);
BENCHMARK_CAPTURE(StreamRead32, bootTime, false)->Iterations(50);
BENCHMARK_CAPTURE(PassThroughRead3, smm, true)->Iterations(50);
BENCHMARK_CAPTURE(PassThroughRead3, bootTime, false)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
