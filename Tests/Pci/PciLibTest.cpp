// The PCI library against the machine model: accessors, the walk and the searches.
#include <Library/PciLib.h>

#include <vector>

#include "Board/Board.h"
#include "PciFixture.h"

namespace {

using pci_test::Bridge;
using pci_test::Function;

class PciLib : public pci_test::PciMachineTest {
 protected:
  // Every address a complete class enumeration returns.
  static std::vector<PciFunctionAddress> AllOfClass(UINT8 base, UINT8 sub, UINT8 interface) {
    // Each Next call continues from the previous hit until PCI_NO_FUNCTION ends the loop.
    std::vector<PciFunctionAddress> found;
    for (PciFunctionAddress a = PciFindFirstClass(base, sub, interface); a != PCI_NO_FUNCTION;
         a = PciFindNextClass(base, sub, interface, a)) {
      found.push_back(a);
    }
    return found;
  }
  // The literal walk: the highest bus derived anew at every step.
  static std::vector<PciFunctionAddress> AllOfClassLiteral(UINT8 base, UINT8 sub, UINT8 interface) {
    // Address 0 is tested on its own because PciNextFunction only returns the function after its
    // argument and never the argument itself.
    std::vector<PciFunctionAddress> found;
    PciFunctionAddress a = 0;
    if (PciClassMatches(base, sub, interface, a)) {
      found.push_back(a);
    }
    while ((a = PciNextFunction(a)) != PCI_NO_FUNCTION) {
      if (PciClassMatches(base, sub, interface, a)) {
        found.push_back(a);
      }
    }
    return found;
  }
  // Buses named in CONFIG_ADDRESS writes since the trace was cleared.
  std::vector<std::uint8_t> BusesSelected() {
    std::vector<std::uint8_t> buses;
    for (const sim::IoAccess& access : Io().Trace()) {
      if (access.write && !access.mmio && access.address == 0xCF8) {
        // Bits 23:16 of CONFIG_ADDRESS hold the bus number; only port writes to 0xCF8 recorded
        // since ClearTrace are counted.
        buses.push_back(static_cast<std::uint8_t>(access.value >> 16));
      }
    }
    return buses;
  }
};

TEST_F(PciLib, AccessorsAndModifyReachTheSelectedRegister) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Function(0, 2, 0, 0x8086, 0x0166, 0x030000)});
  const PciFunctionAddress gpu = PciAddress(0, 2, 0);
  EXPECT_EQ(PciConfigRead16(gpu | 0x7F, 0x02), 0x0166) << "bits 7:0 of the address are ignored";
  EXPECT_EQ(PciConfigRead8(gpu, 0x0B), 0x03);
  PciConfigWrite32(gpu, 0x04, 0x00000001);
  // Command holds 0x0001. Setting mask 0x0004 to 0x0004 yields 0x0005, and the call returns the
  // value it wrote.
  EXPECT_EQ(PciConfigModify16(gpu, 0x04, 0x0004, 0x0004), 0x0005);
  EXPECT_EQ(PciConfigRead16(gpu, 0x04), 0x0005) << "bit 2 set, bit 0 kept";
  // Clearing mask 0x00000001 takes 0x00000005 down to 0x00000004.
  EXPECT_EQ(PciConfigModify32(gpu, 0x04, 0x00000001, 0), 0x00000004u);
  // An absent function reads all ones.
  EXPECT_EQ(PciConfigRead32(PciAddress(0, 7, 0), 0x00), 0xFFFFFFFFu);
}

TEST_F(PciLib, HighestBusComesFromBusZeroBridgesExceptTheLastFunction) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Function(0, 2, 0, 0x8086, 0x0166, 0x030000)});
  EXPECT_EQ(PciMaxBus(), 0);
  Io().ClearTrace();
  EXPECT_EQ(PciNextFunction(PciAddress(0, 2, 0)), PCI_NO_FUNCTION);
  for (std::uint8_t bus : BusesSelected()) {
    ASSERT_EQ(bus, 0) << "without bridges only bus 0 is walked";
  }

  // This bridge claims buses 9 to 9, which would raise the bound to 9 if it were counted.
  sim::PciFunctionSpec last = Bridge(0, 31, 7, 9, 9);
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Bridge(0, 1, 0, 1, 2), Function(0, 31, 0, 1, 1, 0x060100), last});
  // Only 00:01.0 counts, with subordinate 2. 00:1f.0 is an ISA bridge and not a PCI-to-PCI bridge.
  EXPECT_EQ(PciMaxBus(), 2) << "the bridge at 00:1f.7 is not examined";
  UINT8 secondary = 0;
  UINT8 subordinate = 0;
  // PciBridgeBuses still reads 00:1f.7 as a bridge, even though PciMaxBus skips it.
  EXPECT_TRUE(PciBridgeBuses(PciAddress(0, 31, 7), &secondary, &subordinate));
  EXPECT_EQ(secondary, 9);
  secondary = 0x55;
  EXPECT_FALSE(PciBridgeBuses(PciAddress(0, 0, 0), &secondary, &subordinate));
  EXPECT_EQ(secondary, 0x55) << "outputs untouched for a non-bridge";
}

TEST_F(PciLib, WalkSkipsDevicesWithoutFunctionZeroButFindsSparseFunctions) {
  // Device 3 has only function 3 and device 4 has functions 0 and 3, so the sparse case is tested
  // against the missing function 0.
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Function(0, 3, 3, 0x1111, 0x0003, 0x0C0500),
         Function(0, 4, 0, 0x2222, 0x0001, 0x020000), Function(0, 4, 3, 0x2222, 0x0002, 0x0C0500)});
  std::vector<PciFunctionAddress> walked;
  for (PciFunctionAddress a = 0; (a = PciNextFunction(a)) != PCI_NO_FUNCTION;) {
    walked.push_back(a);
  }
  // 00:00.0 is not returned because the walk starts after address 0, and device 3 is skipped
  // entirely.
  EXPECT_EQ(walked, (std::vector<PciFunctionAddress>{PciAddress(0, 4, 0), PciAddress(0, 4, 3)}));
  Io().ClearTrace();
  EXPECT_EQ(PciNextFunctionWithin(PciAddress(0, 2, 0), 0), PciAddress(0, 4, 0));
  for (const sim::IoAccess& access : Io().Trace()) {
    if (access.write && access.address == 0xCF8) {
      // Function 0 of device 3 is still probed for presence; only its other functions must never
      // be selected.
      EXPECT_FALSE(PciAddressDevice(access.value) == 3 && PciAddressFunction(access.value) != 0)
          << "functions of a device whose function 0 is absent are not probed";
    }
  }
}

TEST_F(PciLib, SearchesReturnAddressZeroAndHonourWildcards) {
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Function(0, 1, 0, 0x8086, 0x0155, 0x030001),
         Function(0, 2, 0, 0x8086, 0x0166, 0x030000), Bridge(0, 3, 0, 1, 1),
         Function(1, 0, 0, 0x10DE, 0x0DF4, 0x030000)});
  // 00:00.0 is address 0, so PCI_NO_FUNCTION has to be a different value for this to count as a
  // hit.
  EXPECT_EQ(PciFindFirstIds(0x0154, 0x8086), 0u) << "address 0 is a match, not a failure";
  EXPECT_EQ(PciFindFirstClass(0x06, 0x00, 0x00), 0u);
  // A class byte other than 0xFF must match exactly, so 00:01.0 with class 0x030001 is left out.
  EXPECT_EQ(AllOfClass(0x03, 0x00, 0x00), (std::vector<PciFunctionAddress>{PciAddress(0, 2, 0), PciAddress(1, 0, 0)}))
      << "VGA-compatible only: interface 01 does not match";
  EXPECT_EQ(AllOfClass(0x06, 0x04, 0x00), (std::vector<PciFunctionAddress>{PciAddress(0, 3, 0)}));
  // Device id 0xFFFF is a wildcard, and the search begins after 00:02.0.
  EXPECT_EQ(PciFindNextIds(0xFFFF, 0x10DE, PciAddress(0, 2, 0)), PciAddress(1, 0, 0));
  EXPECT_EQ(PciFindFirstIds(0x9999, 0x8086), PCI_NO_FUNCTION);
  // Both ids are wildcards, so the match is decided without a single port access, even for the
  // absent 07:07.7.
  EXPECT_EQ(PortAccesses([] { EXPECT_TRUE(PciIdsMatch(0xFFFF, 0xFFFF, PciAddress(7, 7, 7))); }), 0u);

  Build({Function(0, 2, 0, 0x8086, 0x0166, 0x030000)});
  // Only 00:02.0 exists here, yet address 0 is returned.
  EXPECT_EQ(PciFindFirstClass(0xFF, 0xFF, 0xFF), 0u) << "the first test reads no presence";
}

TEST_F(PciLib, WalkEndsAtBus255InsteadOfWrappingToBusZero) {
  // A bridge chain reaching bus 255 with a function at ff:1f.7: the step past it would select bus 0 again.
  Build({Function(0, 0, 0, 0x8086, 0x0154, 0x060000), Bridge(0, 1, 0, 1, 255), Bridge(1, 0, 0, 255, 255),
         Function(255, 31, 0, 0x1234, 0x0001, 0x088000), Function(255, 31, 7, 0x1234, 0x0007, 0x088000)});
  EXPECT_EQ(PciMaxBus(), 255);
  // The address after ff:1f.7 would carry the bus past 255 back to 0, so the walk has to stop
  // here.
  EXPECT_EQ(PciNextFunction(PciAddress(255, 31, 7)), PCI_NO_FUNCTION);
  EXPECT_EQ(PciFindNextIds(0xFFFF, 0xFFFF, PciAddress(255, 31, 0)), PciAddress(255, 31, 7));
  EXPECT_EQ(PciFindNextIds(0xFFFF, 0xFFFF, PciAddress(255, 31, 7)), PCI_NO_FUNCTION);
  // Passing PCI_NO_FUNCTION back in gives PCI_NO_FUNCTION again.
  EXPECT_EQ(PciFindNextClass(0xFF, 0xFF, 0xFF, PCI_NO_FUNCTION), PCI_NO_FUNCTION)
      << "continuing after the end does not start over";
}

TEST_F(PciLib, ClassSearchSeesABridgeFirmwareRenumberedBetweenCalls) {
  Build(sim::board::DefaultBoard().pci);
  const std::vector<PciFunctionAddress> before = AllOfClass(0x03, 0x00, 0x00);
  ASSERT_EQ(before, (std::vector<PciFunctionAddress>{PciAddress(0, 2, 0), PciAddress(1, 0, 0)}));
  // The search pair and the literal walk must agree before their costs are compared.
  EXPECT_EQ(AllOfClassLiteral(0x03, 0x00, 0x00), before);

  const PciFunctionAddress first = PciFindFirstClass(0x03, 0x00, 0x00);
  // Bytes 18..1A become primary 00, secondary 08 and subordinate 08, so the GPU behind the root
  // port moves to bus 8.
  PciConfigWrite32(PciAddress(0, 1, 0), 0x18, 0x00080800);  // the root port now leads to bus 8
  // The next search finds 08:00.0, so it does not reuse the topology the first call saw.
  EXPECT_EQ(PciFindNextClass(0x03, 0x00, 0x00, first), PciAddress(8, 0, 0));
}

TEST_F(PciLib, CachedClassWalkCostsAtMostAQuarterOfTheLiteralWalk) {
  Build(sim::board::DefaultBoard().pci);
  for (const auto& classes : {std::pair<UINT8, UINT8>{0x03, 0x00}, {0x06, 0x04}}) {
    const UINT8 base = classes.first;
    const UINT8 sub = classes.second;
    std::vector<PciFunctionAddress> literal;
    std::vector<PciFunctionAddress> cached;
    // The literal walk derives the highest bus again at every step, while the search pair does it
    // once per call; interface 0xFF is a wildcard.
    const std::uint64_t literalCost = PortAccesses([&] { literal = AllOfClassLiteral(base, sub, 0xFF); });
    const std::uint64_t cachedCost = PortAccesses([&] { cached = AllOfClass(base, sub, 0xFF); });
    EXPECT_EQ(cached, literal);
    EXPECT_FALSE(cached.empty());
    // For example, 100 cached accesses pass only if the literal walk needs at least 400.
    EXPECT_LE(cachedCost * 4, literalCost) << "class " << int{base} << "/" << int{sub};
  }
}

}  // namespace
