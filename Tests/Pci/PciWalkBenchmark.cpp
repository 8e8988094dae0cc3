// Port accesses of complete PCI enumerations on the default board: the walk that derives the highest bus
// at every step, the searches as built (once per search call), and the least any walk needs (one bus-0
// scan, one presence read per probed function, the class or id reads). Run the binary: the counters are
// port accesses per enumeration; the times are only the simulator's.
#include <Library/HostMachineInterface.h>
#include <Library/PciLib.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "Board/Board.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace {

sim::IoBus* gBus = nullptr;
UINT32 PortRead(UINT16 port, UINT8 width) { return gBus->Read(port, width); }
void PortWrite(UINT16 port, UINT8 width, UINT32 value) { gBus->Write(port, width, value); }
UINT32 MemoryRead(UINT64, UINT8) { return 0xFFFFFFFFu; }
void MemoryWrite(UINT64, UINT8, UINT32) {}
void Nothing() {}
void NoHalt(volatile UINTN* flag) { *flag = 0; }
constexpr HOST_MACHINE_INTERFACE kPorts = {PortRead, PortWrite, MemoryRead, MemoryWrite, Nothing, NoHalt};

struct Machine {
  Machine() : pci(bus) {
    sim::BuildPciTopology(pci, sim::board::DefaultBoard().pci);
    bus.SetTraceLimit(0);
    gBus = &bus;
    gHostMachine = &kPorts;
  }
  std::uint64_t Accesses() const {
    std::uint64_t total = 0;
    for (const auto& [name, counters] : bus.Counters()) {
      total += counters.reads + counters.writes;
    }
    return total;
  }
  sim::IoBus bus;
  sim::PciConfigSpace pci;
};

using Match = BOOLEAN (*)(PciFunctionAddress);
BOOLEAN Display(PciFunctionAddress a) { return PciClassMatches(0x03, 0xFF, 0xFF, a); }
BOOLEAN Bridges(PciFunctionAddress a) { return PciClassMatches(0x06, 0x04, 0xFF, a); }
BOOLEAN Module(PciFunctionAddress a) { return PciIdsMatch(0x4D88, 0x0123, a); }

std::size_t Literal(Match match) {
  std::size_t found = match(0) ? 1 : 0;
  for (PciFunctionAddress a = 0; (a = PciNextFunction(a)) != PCI_NO_FUNCTION;) {
    found += match(a) ? 1 : 0;
  }
  return found;
}

std::size_t Least(Match match) {
  const UINT8 maxBus = PciMaxBus();
  std::size_t found = match(0) ? 1 : 0;
  for (PciFunctionAddress a = 0; (a = PciNextFunctionWithin(a, maxBus)) != PCI_NO_FUNCTION;) {
    found += match(a) ? 1 : 0;
  }
  return found;
}

std::size_t CachedClass(UINT8 base, UINT8 sub) {
  std::size_t found = 0;
  for (PciFunctionAddress a = PciFindFirstClass(base, sub, 0xFF); a != PCI_NO_FUNCTION;
       a = PciFindNextClass(base, sub, 0xFF, a)) {
    ++found;
  }
  return found;
}

std::size_t CachedIds() {
  std::size_t found = 0;
  for (PciFunctionAddress a = PciFindFirstIds(0x4D88, 0x0123); a != PCI_NO_FUNCTION;
       a = PciFindNextIds(0x4D88, 0x0123, a)) {
    ++found;
  }
  return found;
}

template <class Walk>
void Run(benchmark::State& state, Walk walk) {
  Machine machine;
  std::uint64_t accesses = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::uint64_t before = machine.Accesses();
    found = walk();
    accesses = machine.Accesses() - before;
  }
  state.counters["port_accesses"] = static_cast<double>(accesses);
  state.counters["found"] = static_cast<double>(found);
}

void DisplayLiteral(benchmark::State& s) {
  Run(s, [] { return Literal(Display); });
}
void DisplayCached(benchmark::State& s) {
  Run(s, [] { return CachedClass(0x03, 0xFF); });
}
void DisplayLeast(benchmark::State& s) {
  Run(s, [] { return Least(Display); });
}
void BridgesLiteral(benchmark::State& s) {
  Run(s, [] { return Literal(Bridges); });
}
void BridgesCached(benchmark::State& s) {
  Run(s, [] { return CachedClass(0x06, 0x04); });
}
void BridgesLeast(benchmark::State& s) {
  Run(s, [] { return Least(Bridges); });
}
// The id search derives the bound once per call by its own definition: literal and cached are one walk.
void IdsCached(benchmark::State& s) {
  Run(s, [] { return CachedIds(); });
}
void IdsLeast(benchmark::State& s) {
  Run(s, [] { return Least(Module); });
}

BENCHMARK(DisplayLiteral);
BENCHMARK(DisplayCached);
BENCHMARK(DisplayLeast);
BENCHMARK(BridgesLiteral);
BENCHMARK(BridgesCached);
BENCHMARK(BridgesLeast);
BENCHMARK(IdsCached);
BENCHMARK(IdsLeast);

}  // namespace

BENCHMARK_MAIN();
