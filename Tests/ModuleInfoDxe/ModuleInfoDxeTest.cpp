// ModuleInfoDxe linked into the test, on a notebook with a small PCI topology and the module data
// protocols as the platform installs them.
#include <gtest/gtest.h>

#include <vector>

#include "DriverLibFixture.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "ModuleDataProducer.h"
#include "ModuleInfoDxe.h"
#include "PciFixture.h"

namespace {

using pci_test::Bridge;
using pci_test::Function;

// ModuleInfo is the linked-in driver's global and survives from test to test, so each fixture and
// each reboot resets it to kModuleInfoInitialState.
class ModuleInfoTest : public driver_lib_test::PlatformTest {
 protected:
  ModuleInfoTest() { ModuleInfo = kModuleInfoInitialState; }

  // The machine with or without the module behind a root port, and the platform's data protocols.
  void PowerOn(bool module, std::optional<std::uint8_t> moduleSwitch, bool table = true, std::uint8_t valid = 1,
               std::vector<sim::ModuleDataEntry> entries = {{3, 0x10}, {1, 0x5A}, {1, 0x77}}) {
    // A host bridge at 00:00.0 and a root port at 00:1C.0 with secondary and subordinate bus 4, so
    // the module at 04:00.0 is reachable only through that root port.
    std::vector<sim::PciFunctionSpec> functions = {Function(0, 0, 0, 0x8086, 0x0154, 0x060000),
                                                   Bridge(0, 0x1C, 0, 4, 4)};
    if (module) {
      functions.push_back(Function(4, 0, 0, MODULE_PCI_VENDOR_ID, MODULE_PCI_DEVICE_ID, 0x088000));
    }
    sim::BuildPciTopology(platform_->Emplace<sim::PciConfigSpace>(platform_->Io()), functions);
    // With the default entries, the first kind-1 entry holds 0x5A; the later kind-1 entry 0x77
    // must be ignored.
    sim::ModuleDataProducer::Install(*platform_, moduleSwitch, table, valid, entries);
    // A failing ASSERT here only leaves PowerOn, as gtest does in helpers; the calling test goes
    // on.
    ASSERT_EQ(ModuleInfoDxeEntry(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  }

  struct Answer {
    EFI_STATUS status;
    UINT8 value;
    UINT8 present;
    std::uint64_t portAccesses;
  };
  Answer Query() {
    // 0x33 is a sentinel for both outputs, so a test sees whether the call wrote them.
    Answer answer{EFI_SUCCESS, 0x33, 0x33, 0};
    const std::uint64_t before = PortAccesses();
    answer.status = ModuleInfoInterface.QueryModuleValue(&answer.value, &answer.present);
    // The difference in total port accesses around the single call; zero means the answer came
    // from the driver's cache without touching hardware.
    answer.portAccesses = PortAccesses() - before;
    return answer;
  }

  std::uint64_t PortAccesses() {
    std::uint64_t total = 0;
    // Sums reads and writes over every device name the I/O bus counts under.
    for (const auto& [name, counters] : platform_->Io().Counters()) {
      total += counters.reads + counters.writes;
    }
    return total;
  }
};

TEST_F(ModuleInfoTest, EntryPublishesTheProtocolOnANewHandleWithTheIdentity) {
  PowerOn(true, 1);
  void* interface = nullptr;
  ASSERT_EQ(platform_->BootServices()->LocateProtocol(&gModuleInfoProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto* protocol = static_cast<MODULE_INFO_PROTOCOL*>(interface);
  UINT32 first = 0;
  UINT32 second = 0;
  EXPECT_EQ(protocol->GetModuleIdentity(&first, &second), EFI_SUCCESS);
  EXPECT_EQ(first, 0x803A111Du);
  EXPECT_EQ(second, 0x05000000u);
  UINT8 value = 0;
  UINT64 seed = 0;
  EXPECT_EQ(protocol->GetModuleIdentity(nullptr, &second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->QueryModuleValue(&value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->AllocateDistinctValue(nullptr), EFI_INVALID_PARAMETER);
  // The null call is rejected without consuming state, so this first real call still succeeds.
  EXPECT_EQ(protocol->AllocateDistinctValue(&seed), EFI_SUCCESS) << "a null call builds nothing";
}

TEST_F(ModuleInfoTest, ValueOfTheFirstKindOneEntryIsFoundThenServedFromTheCache) {
  PowerOn(true, 1);
  const Answer first = Query();
  EXPECT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.value, 0x5A);
  EXPECT_EQ(first.present, 1);
  // The first query searches the hardware (port I/O); the repeat makes none, so the result was
  // cached.
  EXPECT_GT(first.portAccesses, 0u);
  const Answer again = Query();
  EXPECT_EQ(again.value, 0x5A);
  EXPECT_EQ(again.present, 1);
  EXPECT_EQ(again.portAccesses, 0u);
}

// A module missing from PCI is cached as final, while each case below answers "not present" but
// searches again on the next call.
TEST_F(ModuleInfoTest, AbsentModuleIsFinalButASwitchOrTableWithoutValueIsAskedAgain) {
  PowerOn(false, 1);
  const Answer first = Query();
  EXPECT_EQ(first.status, EFI_SUCCESS);
  EXPECT_EQ(first.value, 0xFF);
  EXPECT_EQ(first.present, 0);
  const Answer again = Query();
  EXPECT_EQ(again.present, 0);
  EXPECT_EQ(again.value, 0xFF);
  EXPECT_EQ(again.portAccesses, 0u) << "no second search";

  struct Case {
    const char* what;
    std::uint8_t moduleSwitch;
    std::uint8_t valid;
    std::vector<sim::ModuleDataEntry> entries;
  };
  const Case cases[] = {
      {"switch off", 0, 1, {{1, 0x5A}}},
      {"switch not exactly 1", 2, 1, {{1, 0x5A}}},
      {"table not valid", 1, 0, {{1, 0x5A}}},
      {"table empty", 1, 1, {}},
      {"no entry of kind 1", 1, 1, {{3, 0x10}, {2, 0x20}}},
  };
  for (const Case& c : cases) {
    Reboot();
    ModuleInfo = kModuleInfoInitialState;
    PowerOn(true, c.moduleSwitch, true, c.valid, c.entries);
    const Answer answer = Query();
    EXPECT_EQ(answer.status, EFI_SUCCESS) << c.what;
    EXPECT_EQ(answer.value, 0xFF) << c.what;
    EXPECT_EQ(answer.present, 0) << c.what;
    // The second Query is the one whose port accesses are counted here.
    EXPECT_GT(Query().portAccesses, 0u) << c.what << ": the next call searches again";
  }
}

TEST_F(ModuleInfoTest, MissingDataProtocolsReturnTheLocateError) {
  // std::nullopt installs no switch protocol, so the driver's locate fails and its status is
  // returned with the not-present outputs.
  PowerOn(true, std::nullopt);
  Answer answer = Query();
  EXPECT_EQ(answer.status, EFI_NOT_FOUND);
  EXPECT_EQ(answer.value, 0xFF);
  EXPECT_EQ(answer.present, 0);

  Reboot();
  ModuleInfo = kModuleInfoInitialState;
  // Here the switch is present but the table protocol is not installed.
  PowerOn(true, 1, false);
  answer = Query();
  EXPECT_EQ(answer.status, EFI_NOT_FOUND);
  EXPECT_EQ(answer.present, 0);
}

// Only the first call keeps its input as the seed; the next two ignore the input and return new
// values, and a fourth leaves the input as it is. Seed 0 gives 0x1800000, which has bits 23 and 24
// and so is two bits from 0. Then 0x6000000 (bits 25 and 26) is two bits from 0 and four bits from
// 0x1800000.
TEST_F(ModuleInfoTest, DistinctValuesKeepTwoBitsApartPairwise) {
  struct Case {
    UINT64 seed;
    UINT64 second;
    UINT64 third;
  };
  const Case cases[] = {
      // The third value must also stay two bits from the second: 0x3800000 is a single bit from 0x1800000.
      {0, 0x1800000, 0x6000000},
      {0x800000, 0x1000000, 0x2000000},
      {0xFFFFFFFFFFFFFFFFull, 0x7FFFFF, 0x1FFFFFF},
  };
  for (const Case& c : cases) {
    ModuleInfo = kModuleInfoInitialState;
    UINT64 value = c.seed;
    ASSERT_EQ(AllocateDistinctValue(&value), EFI_SUCCESS);
    EXPECT_EQ(value, c.seed);
    value = 0x1234;  // a later seed changes nothing
    AllocateDistinctValue(&value);
    EXPECT_EQ(value, c.second);
    AllocateDistinctValue(&value);
    EXPECT_EQ(value, c.third);
    value = 0xABCD;
    AllocateDistinctValue(&value);
    EXPECT_EQ(value, 0xABCDu) << "out of values: the input stays";
  }
  // True when the values differ in at least two bits (Hamming distance of two or more).
  const auto apart = [](UINT64 a, UINT64 b) { return __builtin_popcountll(a ^ b) >= 2; };
  // Steps of 0x1234567 below 2^30 give 57 seeds. The zeros in values[1] and values[2] do not
  // matter, because only the first call takes its input.
  for (UINT64 seed = 0; seed < (UINT64{1} << 30); seed += 0x1234567) {
    ModuleInfo = kModuleInfoInitialState;
    UINT64 values[3] = {seed, 0, 0};
    for (UINT64& value : values) {
      AllocateDistinctValue(&value);
    }
    ASSERT_TRUE(apart(values[0], values[1]) && apart(values[0], values[2]) && apart(values[1], values[2]))
        << std::hex << seed;
  }
}

}  // namespace
