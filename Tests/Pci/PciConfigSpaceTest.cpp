// The machine's PCI configuration: mechanism #1, registers, bridges, the memory-mapped window, the trace.
#include <gtest/gtest.h>

#include <memory>

#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "PciFixture.h"

namespace {

using pci_test::Bridge;
using pci_test::Function;
using pci_test::Put;

// Mechanism #1 address: enable bit 31, bus in bits 23:16, device in 15:11, function in 10:8,
// register in the low byte; for example, Select(0, 2, 0, 0x3C) is 0x8000103C.
constexpr std::uint32_t Select(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg) {
  return 0x80000000u | (std::uint32_t{bus} << 16) | (std::uint32_t{device} << 11) | (std::uint32_t{function} << 8) |
         reg;
}

// bus_ is declared before pci, so it is constructed first and is alive when pci attaches to it.
class ConfigSpace : public ::testing::Test {
 protected:
  void Build(const std::vector<sim::PciFunctionSpec>& functions) { sim::BuildPciTopology(pci, functions); }
  std::uint32_t Read(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg,
                     std::uint8_t width = 4) {
    // The latch takes the dword-aligned register, and the data port is 0xCFC plus the low two
    // bits; register 0x06 at width 2 reads port 0xCFE.
    bus_.Write(0xCF8, 4, Select(bus, device, function, reg & 0xFC));
    return bus_.Read(static_cast<std::uint16_t>(0xCFC + (reg & 3)), width);
  }
  void Write(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg, std::uint32_t value,
             std::uint8_t width = 4) {
    bus_.Write(0xCF8, 4, Select(bus, device, function, reg & 0xFC));
    bus_.Write(static_cast<std::uint16_t>(0xCFC + (reg & 3)), width, value);
  }

  sim::IoBus bus_;
  sim::PciConfigSpace pci{bus_};
};

TEST_F(ConfigSpace, MechanismOneLatchesOnlyThirtyTwoBitWritesAndMasksReservedBits) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000)});
  bus_.Write(0xCF8, 4, 0xFFFFFFFF);
  EXPECT_EQ(bus_.Read(0xCF8, 4), 0x80FFFFFCu);  // bits 30:24 and 1:0 read back as zero
  bus_.Write(0xCF8, 4, Select(0, 0, 0, 0));
  bus_.Write(0xCF8, 1, 0x00);  // narrow accesses are other I/O: the latch stays
  bus_.Write(0xCFA, 2, 0x1234);
  EXPECT_EQ(bus_.Read(0xCF8, 4), Select(0, 0, 0, 0));
  // A byte read at 0xCF9 is not part of the address latch or the data window, so nothing drives it
  // and it reads 0xFF.
  EXPECT_EQ(bus_.Read(0xCF9, 1), 0xFFu);
  EXPECT_EQ(bus_.Read(0xCFC, 4), 0x01548086u);
  EXPECT_EQ(bus_.Read(0xCFE, 2), 0x0154u);  // byte lanes
  EXPECT_EQ(bus_.Read(0xCFD, 1), 0x80u);
  EXPECT_EQ(bus_.Read(0xCFE, 4), 0xFFFF0154u);  // lanes past 0xCFF are not the window
  bus_.Write(0xCF8, 4, Select(0, 0, 0, 0) & ~0x80000000u);
  EXPECT_EQ(bus_.Read(0xCFC, 4), 0xFFFFFFFFu);  // window closed
  // With the enable bit set again, an absent function reads all ones at any width.
  EXPECT_EQ(Read(0, 3, 0, 0), 0xFFFFFFFFu);     // absent function
  EXPECT_EQ(Read(0, 3, 0, 0, 1), 0xFFu);
}

TEST_F(ConfigSpace, RegistersKeepTheirWriteRules) {
  sim::PciFunctionSpec gpu = Function(0, 2, 0, 0x8086, 0x0166, 0x030000);
  Put(gpu.config, 0x06, 0xF910, 2);  // error bits set, capabilities bit
  gpu.bars[0] = {sim::PciBarKind::Memory64, true, 0x10000000, 0xD0000000};
  // The 64-bit memory BAR's base with its type bits 0xC (64-bit, prefetchable) as the board leaves
  // it; the other BARs are programmed the same way below.
  Put(gpu.config, 0x10, 0xD000000C, 4);
  gpu.bars[2] = {sim::PciBarKind::Io, false, 64, 0xF000};
  Put(gpu.config, 0x18, 0xF001, 4);
  gpu.bars[3] = {sim::PciBarKind::Memory32, false, 0x400, 0xF7A18000};
  Put(gpu.config, 0x1C, 0xF7A18000, 4);
  gpu.romSize = 0x20000;
  Build({gpu, Function(0, 3, 0, 0x8086, 0x0167, 0x030000)});

  struct Case {
    const char* what;
    std::uint8_t reg;
    std::uint8_t width;
    std::uint32_t write;
    std::uint32_t expected;
  };
  // Expected values follow from the sizes. 0x10000000 gives mask 0xF0000000 plus type bits 0xC, 64
  // ports give 0xFFFFFFC0 plus I/O bit 1, and 0x20000 of ROM gives 0xFFFE0000 plus enable bit 0.
  // Writing 0x8800 to status 0xF910 clears bits 15 and 11, leaving 0x7110.
  const Case cases[] = {
      {"vendor and device ids are read-only", 0x00, 4, 0x12345678, 0x01668086},
      {"class code is read-only", 0x08, 4, 0, 0x03000000},
      {"command takes its defined bits only", 0x04, 2, 0xFFFF, 0x0547},
      {"status bits clear by writing one", 0x06, 2, 0x8800, 0x7110},
      {"64-bit BAR sizes to 256 MiB, keeps its type bits", 0x10, 4, 0xFFFFFFFF, 0xF000000C},
      {"upper half of a 64-bit BAR is all address", 0x14, 4, 0xFFFFFFFF, 0xFFFFFFFF},
      {"I/O BAR sizes to 64 ports", 0x18, 4, 0xFFFFFFFF, 0xFFFFFFC1},
      {"32-bit BAR sizes to 1 KiB", 0x1C, 4, 0xFFFFFFFF, 0xFFFFFC00},
      {"unimplemented BAR stays zero", 0x20, 4, 0xFFFFFFFF, 0},
      {"expansion ROM sizes to 128 KiB with its enable", 0x30, 4, 0xFFFFFFFF, 0xFFFE0001},
      {"subsystem ids are read-only", 0x2C, 4, 0xFFFFFFFF, 0},
      {"interrupt line is read/write", 0x3C, 1, 0x0B, 0x0B},
  };
  // Each case writes and then reads back its own register; the cases touch different registers, so
  // one case's write does not disturb the next.
  for (const Case& c : cases) {
    Write(0, 2, 0, c.reg, c.write, c.width);
    EXPECT_EQ(Read(0, 2, 0, c.reg, c.width), c.expected) << c.what;
  }
  EXPECT_EQ(Read(0, 3, 0, 0x30), 0u) << "a function without ROM has a read-only zero ROM BAR";
  Write(0, 3, 0, 0x30, 0xFFFFFFFF);
  EXPECT_EQ(Read(0, 3, 0, 0x30), 0u);

  // Reset brings back the spec's values, undoing the BAR sizing and the status bits cleared above.
  pci.Reset();
  EXPECT_EQ(Read(0, 2, 0, 0x10), 0xD000000Cu) << "power on restores the board's values";
  EXPECT_EQ(Read(0, 2, 0, 0x06, 2), 0xF910u);
}

TEST_F(ConfigSpace, BridgesRouteByTheirBusRegistersAsProgrammedNow) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Bridge(0, 1, 0, 1, 2), Bridge(1, 0, 0, 2, 2),
         Function(2, 0, 0, 0x10DE, 0x0DF4, 0x030000)});
  EXPECT_EQ(Read(2, 0, 0, 0), 0x0DF410DEu);
  EXPECT_EQ(Read(1, 1, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Read(3, 0, 0, 0), 0xFFFFFFFFu);

  // Firmware renumbers: the root port now spans 5..6, the inner bridge's secondary is 6.
  Write(0, 1, 0, 0x18, 0x00060500);
  EXPECT_EQ(Read(2, 0, 0, 0), 0xFFFFFFFFu) << "bus 2 is no longer behind any bridge";
  EXPECT_EQ(Read(1, 0, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Read(5, 0, 0, 0), 0x01518086u) << "the inner bridge is on bus 5 now";
  EXPECT_EQ(Read(6, 0, 0, 0), 0xFFFFFFFFu) << "its own secondary bus still says 2";
  // The inner bridge, now reached as 05:00.0, gets primary 5, secondary 6 and subordinate 6.
  Write(5, 0, 0, 0x18, 0x00060605);
  EXPECT_EQ(Read(6, 0, 0, 0), 0x0DF410DEu);
  // Route works from the current bus numbers, while Find uses the location the function was built
  // at; both name the same function.
  EXPECT_EQ(pci.Route(6, 0, 0), pci.Find({2, 0, 0}));

  pci.Find({0, 1, 0})->SetPowered(false);
  EXPECT_EQ(Read(6, 0, 0, 0), 0xFFFFFFFFu) << "a bridge without power forwards nothing";
  EXPECT_EQ(Read(0, 1, 0, 0), 0xFFFFFFFFu);
  pci.Find({0, 1, 0})->SetPowered(true);
  // The root port's bus registers return to the board's secondary bus 1, but the inner bridge
  // still forwards only bus 6.
  EXPECT_EQ(Read(1, 0, 0, 0), 0x01518086u) << "power coming back resets the root port's bus numbers";
  EXPECT_EQ(Read(2, 0, 0, 0), 0xFFFFFFFFu) << "while the inner bridge keeps what firmware wrote";
}

TEST_F(ConfigSpace, MemoryMappedWindowSharesTheRegistersWithThePorts) {
  sim::PciFunctionSpec host = Function(0, 0, 0, 0x8086, 0x0154, 0x060000);
  // Register 0x60 of the host bridge holds the window base 0xE0000000 with its enable bit 0.
  Put(host.config, 0x60, 0xE0000001, 4);
  sim::PciFunctionSpec gpu = Function(1, 0, 0, 0x10DE, 0x0DF4, 0x030000);
  gpu.config.resize(0x200, 0);
  gpu.config[0x100] = 0x0B;  // an extended capability: only the window reaches it
  Build({host, Bridge(0, 1, 0, 1, 1), gpu});
  ASSERT_TRUE(pci.Ecam());
  EXPECT_EQ(pci.Ecam()->base, 0xE0000000u);
  EXPECT_EQ(pci.Ecam()->length, 256u << 20);

  // In the window, a function's 4 KiB sits at base + (bus << 20) + (device << 15) + (function <<
  // 12); device 1 on bus 1 is therefore at offset 0x8000 from gpuBase.
  const std::uint64_t gpuBase = 0xE0000000u + (1u << 20);
  EXPECT_EQ(pci.ReadPhysical(gpuBase, 4), 0x0DF410DEu);
  EXPECT_EQ(pci.ReadPhysical(gpuBase + 0x100, 1), 0x0Bu);
  EXPECT_EQ(pci.ReadPhysical(gpuBase + 0x8000, 4), 0xFFFFFFFFu) << "device 1 is absent";
  EXPECT_TRUE(pci.WritePhysical(gpuBase + 0x3C, 1, 0x0A));
  EXPECT_EQ(Read(1, 0, 0, 0x3C, 1), 0x0Au);
  Write(1, 0, 0, 0x04, 0x0006, 2);
  EXPECT_EQ(pci.ReadPhysical(gpuBase + 0x04, 2), 0x0006u);
  // Bytes 0xFFE and 0xFFF are inside the function and read zero, and the two bytes beyond 4 KiB
  // float high, giving 0xFFFF0000.
  EXPECT_EQ(pci.ReadPhysical(gpuBase + 0xFFE, 4), 0xFFFF0000u) << "bytes past the function's 4 KiB float high";
  // An address one byte past the 256 MiB window is not claimed, so the read has no value.
  EXPECT_EQ(pci.ReadPhysical(0xE0000000u + (256u << 20), 4), std::nullopt);

  Write(0, 0, 0, 0x60, 0);
  EXPECT_EQ(Read(0, 0, 0, 0x60), 0xE0000001u) << "the window's base is locked";
}

TEST_F(ConfigSpace, AccessesAreTracedAndCountedUnderTheFunctionThatAnswered) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Function(0, 2, 0, 0x8086, 0x0166, 0x030000)});
  std::uint64_t now = 1000;
  bus_.SetTimeSource([&] { return now++; });
  Read(0, 2, 0, 0);
  Read(0, 5, 0, 0);
  Write(0, 2, 0, 0x3C, 0x0B, 1);
  const auto& counters = bus_.Counters();
  // Each helper access writes the 0xCF8 latch once, so three latch writes count under "pci". Data
  // accesses count under the function that answered, or under "pci (no function)" for the absent
  // 00:05.0.
  EXPECT_EQ(counters.at("pci").writes, 3u);
  EXPECT_EQ(counters.at("pci 00:02.0").reads, 1u);
  EXPECT_EQ(counters.at("pci 00:02.0").writes, 1u);
  EXPECT_EQ(counters.at("pci (no function)").reads, 1u);
  // Six entries: a latch write and a data access for each of the three calls. Entry 1 is the first
  // data read, stamped 1001 because the time source starts at 1000 and advances on each access.
  ASSERT_EQ(bus_.Trace().size(), 6u);
  EXPECT_EQ(bus_.Trace()[1].device, "pci 00:02.0");
  EXPECT_EQ(bus_.Trace()[1].value, 0x01668086u);
  EXPECT_EQ(bus_.Trace()[1].timeNs, 1001u);
}

TEST(PciTopology, RefusesWhatNoMachineCouldBe) {
  struct Case {
    const char* what;
    std::vector<sim::PciFunctionSpec> functions;
    sim::PciLocation culprit;
  };
  // In each case, the culprit is the function that makes the set impossible, which is the later
  // one where two conflict.
  const Case cases[] = {
      {"a function given twice", {Function(0, 2, 0, 1, 1, 0x030000), Function(0, 2, 0, 1, 2, 0x030000)}, {0, 2, 0}},
      {"a bus no bridge reaches", {Bridge(0, 1, 0, 1, 1), Function(2, 0, 0, 1, 1, 0)}, {2, 0, 0}},
      {"sibling bridges with overlapping ranges", {Bridge(0, 1, 0, 1, 3), Bridge(0, 2, 0, 3, 4)}, {0, 2, 0}},
      {"a nested bridge reaching past its parent", {Bridge(0, 1, 0, 1, 2), Bridge(1, 0, 0, 2, 3)}, {1, 0, 0}},
      {"a secondary bus not above the bridge's own", {Bridge(0, 1, 0, 1, 1), Bridge(1, 0, 0, 1, 1)}, {1, 0, 0}},
      {"a subordinate bus below the secondary", {Bridge(0, 1, 0, 3, 2)}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    try {
      sim::CheckPciTopology(c.functions);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const sim::PciTopologyError& error) {
      EXPECT_EQ(error.Location(), c.culprit) << c.what << ": " << error.what();
    }
  }
  // A nested bridge spanning 2..3 fits inside its parent's 1..3, and bus 2 is reachable through
  // it.
  EXPECT_NO_THROW(sim::CheckPciTopology({Bridge(0, 1, 0, 1, 3), Bridge(1, 0, 0, 2, 3), Function(2, 0, 0, 1, 1, 0)}));
}

TEST_F(ConfigSpace, RestoreTakesRegistersBackAndFunctionsAttachedSinceAway) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Bridge(0, 1, 0, 1, 1)});
  // The saved snapshot is reused in both rounds, showing that restoring does not use it up.
  const sim::PciConfigSpace::Saved saved = pci.CaptureState();
  for (int round = 0; round < 2; ++round) {
    Write(0, 0, 0, 0x04, 0x0006, 2);
    pci.Find({0, 1, 0})->SetPowered(false);
    pci.Find({0, 1, 0})->SetPowered(true);
    // A 16-bit write at 0x19 sets both the secondary and the subordinate bus to 2, so the function
    // attached next becomes routable.
    Write(0, 1, 0, 0x19, 0x0202, 2);  // secondary and subordinate bus 2
    pci.Attach(std::make_unique<sim::PciFunction>(Function(2, 0, 0, 0x10DE, 0x1140, 0x030200)));
    ASSERT_NE(pci.Route(2, 0, 0), nullptr);
    ASSERT_EQ(Read(0, 0, 0, 0x04, 2), 0x0006u);

    pci.RestoreState(saved);
    EXPECT_EQ(pci.ConfigAddress(), saved.configAddress);
    EXPECT_EQ(pci.Functions().size(), 2u);
    EXPECT_EQ(pci.Route(2, 0, 0), nullptr);
    // 0x00010100 is primary 0, secondary 1 and subordinate 1, the values built before the
    // snapshot.
    EXPECT_EQ(Read(0, 1, 0, 0x18), 0x00010100u);  // the bridge's bus numbers as they were
    EXPECT_EQ(Read(0, 0, 0, 0x04, 2), 0u);
  }
}

}  // namespace
