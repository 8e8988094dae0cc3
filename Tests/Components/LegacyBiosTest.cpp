/*
 * Checks the legacy BIOS component's BBS table service as seen through the
 * EFI_LEGACY_BIOS_PROTOCOL it installs in the boot database. The fixture builds a Platform over a
 * temporary state directory, and each test installs the component with a list of devices and then
 * calls the protocol. The first test decodes the returned table by byte offset and follows each
 * description's real-mode Segment:Offset pointer into simulated memory. The other tests check
 * argument checks, the members that answer EFI_UNSUPPORTED, and that bad device lists are rejected
 * before any pool memory is taken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "Core/Platform.h"
#include "LegacyBios.h"
#include "TempDirectory.h"

namespace sim {
namespace {

class LegacyBiosTest : public ::testing::Test {
 protected:
  // Reads a little-endian 16-bit field at a byte offset, so fields are checked without relying on
  // the host struct's packing; bytes 0x34, 0x12 give 0x1234.
  std::uint16_t Read16(const std::uint8_t* entry, std::size_t offset) {
    return static_cast<std::uint16_t>(entry[offset] | entry[offset + 1] << 8);
  }
  // The string a real-mode consumer finds at Segment:Offset of an entry, read from simulated memory.
  std::string DescriptionOf(const std::uint8_t* entry) {
    // Real-mode address = segment * 16 + offset, taken from the fields at offsets 30 and 28;
    // segment 0x9000 with offset 0x0010 gives 0x90010.
    const std::uint64_t address = std::uint64_t{Read16(entry, 30)} * 16 + Read16(entry, 28);
    // Physical returns null for an address outside mapped memory, which is reported as
    // "<unmapped>" rather than dereferenced.
    const auto* text = reinterpret_cast<const char*>(platform_.Memory().Physical(address, 1));
    return text == nullptr ? "<unmapped>" : std::string(text);
  }

  // Declared before platform_ so the directory exists when platform_ is built from its path;
  // members are initialised in declaration order.
  testing::TempDirectory dir_;
  Platform platform_{{.stateDir = dir_.Path(), .imageDir = {}}};
};

TEST_F(LegacyBiosTest, GetBbsInfoServesTheTableWithDescriptionsInLowMemory) {
  // Four entries: one with every field set, one with a short description, one with no description,
  // and one whose description is empty, so both "absent" and "empty" are covered.
  LegacyBios::Install(platform_, {
                                     {.deviceType = BBS_HARDDISK,
                                      .statusFlags = 0x0100,
                                      .bootPriority = 0,
                                      .bus = 0,
                                      .device = 0x1F,
                                      .function = 2,
                                      .classCode = 1,
                                      .subClass = 6,
                                      .description = "SATA Disk A"},
                                     {.deviceType = BBS_CDROM, .bootPriority = 1, .description = "CD"},
                                     {.deviceType = BBS_UNKNOWN},
                                     {.deviceType = BBS_USB, .bus = 0, .device = 0x1D, .description = ""},
                                 });
  // value_or(nullptr) turns a missing protocol into the null that the next assertion catches.
  auto* bios = static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(
      platform_.BootDatabase().LocateProtocol(gEfiLegacyBiosProtocolGuid).value_or(nullptr));
  ASSERT_NE(bios, nullptr);

  // Both drive outputs start with non-zero values so the test can show that the call overwrites
  // them: no drives means a count of 0 and a null pointer.
  UINT16 hddCount = 7;
  HDD_INFO* hddInfo = reinterpret_cast<HDD_INFO*>(0x1234);
  UINT16 bbsCount = 0;
  BBS_TABLE* table = nullptr;
  ASSERT_EQ(bios->GetBbsInfo(bios, &hddCount, &hddInfo, &bbsCount, &table), EFI_SUCCESS);
  EXPECT_EQ(hddCount, 0);
  EXPECT_EQ(hddInfo, nullptr);
  ASSERT_EQ(bbsCount, 4);
  // The whole table of four 69-byte entries must lie inside the boot pool, not just its first
  // byte.
  EXPECT_EQ(platform_.Memory().RegionOf(reinterpret_cast<std::uintptr_t>(table), 4 * 69), MemoryRegion::BootPool);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table);
  const std::uint8_t* first = bytes;
  // The offsets below follow the packed BBS_TABLE layout: a 16-bit priority, then 32-bit bus,
  // device and function fields starting at offset 2, 6 and 10.
  EXPECT_EQ(Read16(first, 0), 0);              // BootPriority
  EXPECT_EQ(first[2 + 4], 0x1F);               // Device
  EXPECT_EQ(first[2 + 8], 2);                  // Function
  EXPECT_EQ(first[14], 1);                     // Class
  EXPECT_EQ(first[15], 6);                     // SubClass
  EXPECT_EQ(Read16(first, 20), BBS_HARDDISK);  // DeviceType
  EXPECT_EQ(Read16(first, 22), 0x0100);        // StatusFlags
  EXPECT_EQ(DescriptionOf(first), "SATA Disk A");

  const std::uint8_t* second = bytes + 69;  // entries are packed back to back
  EXPECT_EQ(Read16(second, 0), 1);
  EXPECT_EQ(Read16(second, 20), BBS_CDROM);
  EXPECT_EQ(DescriptionOf(second), "CD");

  const std::uint8_t* third = bytes + 2 * 69;
  EXPECT_EQ(Read16(third, 20), BBS_UNKNOWN);
  // A missing description is encoded as offset 0 and segment 0, which consumers can tell apart
  // from any real string placed in low memory.
  EXPECT_EQ(Read16(third, 28), 0);  // no description: address 0
  EXPECT_EQ(Read16(third, 30), 0);

  const std::uint8_t* fourth = bytes + 3 * 69;
  // A non-zero segment shows that an empty description still gets a terminator placed in memory,
  // unlike the third entry.
  EXPECT_NE(Read16(fourth, 30), 0);  // an empty description is still a string
  EXPECT_EQ(DescriptionOf(fourth), "");

  // Every string lies in the low region, below 1 MiB where real-mode addresses reach.
  for (const auto* entry : {first, second, fourth}) {
    // The third entry is left out because its null address points at no placed string.
    const std::uint64_t address = std::uint64_t{Read16(entry, 30)} * 16 + Read16(entry, 28);
    EXPECT_EQ(platform_.Memory().RegionOf(address, 1), MemoryRegion::Low);
  }
}

// The This argument must be the exact interface pointer the component handed out; a byte-for-byte
// copy of the table at another address and null are both refused.
TEST_F(LegacyBiosTest, OnlyGetBbsInfoIsServedAndOnlyToItsOwnInterface) {
  auto& bios = LegacyBios::Install(platform_, {{.deviceType = BBS_FLOPPY, .description = "A:"}});
  auto* p = bios.Interface();
  UINT16 count = 0;
  BBS_TABLE* table = nullptr;
  EFI_LEGACY_BIOS_PROTOCOL copy = *p;
  EXPECT_EQ(p->GetBbsInfo(&copy, nullptr, nullptr, &count, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetBbsInfo(nullptr, nullptr, nullptr, &count, &table), EFI_INVALID_PARAMETER);
  // Count and table outputs are required, unlike the drive outputs in the next successful call.
  EXPECT_EQ(p->GetBbsInfo(p, nullptr, nullptr, nullptr, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetBbsInfo(p, nullptr, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetBbsInfo(p, nullptr, nullptr, &count, &table), EFI_SUCCESS);  // drive outputs are optional
  EXPECT_EQ(count, 1);
  // Every other member of the protocol is called with the interface alone and must answer
  // EFI_UNSUPPORTED.
  for (auto member : {p->Int86, p->FarCall86, p->CheckPciRom, p->InstallPciRom, p->LegacyBoot,
                      p->UpdateKeyboardLedStatus, p->ShadowAllLegacyOproms, p->PrepareToBootEfi, p->GetLegacyRegion,
                      p->CopyLegacyRegion, p->BootUnconventionalDevice}) {
    EXPECT_EQ(member(p), EFI_UNSUPPORTED);
  }
}

TEST_F(LegacyBiosTest, DescriptionsThatCannotBeServedAreRefusedBeforeAnythingIsPlaced) {
  // The allocation count is taken first so the test can show that a rejected constructor leaves
  // the boot pool untouched.
  const auto poolBefore = platform_.Memory().Usage(MemoryRegion::BootPool).allocations;
  // One list per reason: an embedded NUL byte, bytes above 0x7F, a description as long as
  // kStringAreaEnd, and one entry more than kMaxEntries.
  const std::vector<std::vector<BbsDevice>> bad = {
      {{.description = std::string("A\0B", 3)}},
      {{.description = std::string("caf\xC3\xA9")}},
      {{.description = std::string(LegacyBios::kStringAreaEnd, 'x')}},
      std::vector<BbsDevice>(LegacyBios::kMaxEntries + 1),
  };
  for (const auto& devices : bad) {
    // Constructed directly on the platform's memory rather than through Install, so each rejection
    // comes from the constructor itself.
    EXPECT_THROW(LegacyBios(platform_.Memory(), devices), std::invalid_argument);
  }
  EXPECT_EQ(platform_.Memory().Usage(MemoryRegion::BootPool).allocations, poolBefore);
  // And a good one can still be made afterwards.
  EXPECT_NO_THROW(LegacyBios(platform_.Memory(), {{.description = "ok"}}));
}

}  // namespace
}  // namespace sim
