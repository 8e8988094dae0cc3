// The two switchable-graphics ACPI drivers dispatched on a small notebook: the NVS areas byte for byte,
// the ready-to-boot work (option-ROM copy, table search, fixup, install and publication) and its faults.
#include <Protocol/AcpiSupport.h>

#include "GfxFixture.h"

namespace gfx_test {
namespace {

// Compared with each configuration-table entry's VendorGuid to find the RSDP that the ACPI support
// code published.
constexpr EFI_GUID kAcpi20 = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Every byte of an area not listed in `fields` (offset, bytes) is zero.
template <class Area>
void ExpectZeroOutside(const Area* area, std::vector<std::pair<std::size_t, std::size_t>> fields) {
  // Checks each byte of the area against every listed (start, length) range. With the range {0,
  // 24}, offsets 0 to 23 are passed over and offset 24 must be zero. The ASSERT ends only this
  // helper, at the first nonzero byte, and reports its offset; the calling test goes on.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(area);
  for (std::size_t offset = 0; offset < sizeof(Area); ++offset) {
    bool named = false;
    for (const auto& [start, length] : fields) {
      named = named || (offset >= start && offset < start + length);
    }
    if (!named) {
      ASSERT_EQ(bytes[offset], 0) << "offset " << offset;
    }
  }
}

class HybridGfxAcpiTest : public GfxTest {};

TEST_F(HybridGfxAcpiTest, AreasHoldTheirHeadersInAcpiNvsMemoryAndNothingElse) {
  // Both drivers are dispatched with no table sections, and the areas are checked before any
  // ready-to-boot signal.
  Boot(NvidiaMachine(), {}, {}, {"HybridGfxNvAcpi", "HybridGfxAmdAcpi"});

  const std::uint32_t nvidia = info_->Record()->NvidiaAreaAddress;
  const std::uint32_t amd = info_->Record()->AmdAreaAddress;
  ASSERT_NE(nvidia, 0u);
  ASSERT_NE(amd, 0u);
  // Each area address must fall in memory the simulation records as EfiACPIMemoryNVS, and that
  // allocation must cover the whole structure.
  for (const auto& [address, size] :
       {std::pair{nvidia, sizeof(NVIDIA_GFX_NVS_AREA)}, {amd, sizeof(AMD_GFX_NVS_AREA)}}) {
    const auto info = platform_->Memory().Lookup(reinterpret_cast<void*>(std::uintptr_t{address}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, EfiACPIMemoryNVS);
    EXPECT_GE(info->size, size);
  }

  const NVIDIA_GFX_NVS_AREA* nv = NvidiaArea();
  EXPECT_EQ(std::string(nv->Signature, 16), "NVHybridGraphics");
  // 129 KiB covers the ROM copy. It starts 1024 bytes in, since the SMI's ROM-copy address is the
  // area plus 0x400, and it has room for 131072 bytes, as the exact-fit ROM case shows: 1024 +
  // 131072 = 132096 bytes = 129 × 1024.
  EXPECT_EQ(nv->AreaLengthKb, 129u);
  EXPECT_EQ(nv->AreaRevision, 0x0101u);
  EXPECT_EQ(nv->AreaAddress, nvidia);
  EXPECT_EQ(nv->RomImageLength, 0u) << "no ROM before ready-to-boot";
  EXPECT_EQ(nv->Config[0], 8);
  EXPECT_EQ(nv->Config[1], 6);
  EXPECT_EQ(nv->Config[2], 2);
  const std::uint32_t ids[8] = {0x80091300, 0x80097300, 0x80096300, 0x80094200,
                                0x80091200, 0x80092200, 0x80010101, 0x80010401};
  EXPECT_EQ(std::memcmp(nv->DisplayIdList, ids, sizeof(ids)), 0);
  // Named ranges are the 24-byte header, four bytes at 256, the three Config bytes at 384 and the
  // 32 bytes at 432, which is the eight 4-byte display ids. Any other byte set at load fails here.
  ExpectZeroOutside(nv, {{0, 24}, {256, 4}, {384, 3}, {432, 32}});

  const AMD_GFX_NVS_AREA* am = AmdArea();
  EXPECT_EQ(std::string(am->Signature, 16), "AMDHybridGraphic");
  EXPECT_EQ(am->AreaLengthKb, 1u);
  EXPECT_EQ(am->AreaRevision, 0x0101u);
  EXPECT_EQ(am->AreaAddress, amd);
  // Only the 28-byte header of the AMD area is written at load.
  ExpectZeroOutside(am, {{0, 28}});
}

TEST_F(HybridGfxAcpiTest, WithoutThePlatformRecordNoAreaIsMadeAndTheDriverStillLoads) {
  // Booting without the platform record: no ACPI NVS allocation is made at all, yet ready-to-boot
  // still installs the table.
  withInfo_ = false;
  Boot(NvidiaMachine(), {Table("NvdTabl")}, {}, {"HybridGfxNvAcpi"});
  EXPECT_EQ(platform_->Memory().Usage(sim::MemoryRegion::AcpiNvs).allocations, 0u);
  ReadyToBoot();
  EXPECT_EQ(InstalledOemIds(), std::vector<std::string>{"NvdTabl"}) << "the table does not need the area";
}

TEST_F(HybridGfxAcpiTest, ReadyToBootCopiesTheRomAndInstallsTheFixedUpTableOnce) {
  // Rom's second argument counts 512-byte blocks: 0x40 gives the 32768 bytes checked below, just
  // as 8 gives 4096 and 256 gives 131072 in the ROM-copy cases.
  const Bytes rom = Rom(0x10DE, 0x40);
  Boot(NvidiaMachine(rom), {Table("NvdTabl")}, {}, {"HybridGfxNvAcpi"});
  ReadyToBoot();
  // A second signal must neither copy nor install again, as the table count below shows.
  ReadyToBoot();

  const NVIDIA_GFX_NVS_AREA* area = NvidiaArea();
  ASSERT_EQ(area->RomImageLength, 32768u);
  EXPECT_EQ(std::memcmp(area->RomCopy, rom.data(), rom.size()), 0);
  // After the copy, four more bytes at 256 are set and the 32768 ROM bytes sit at offset 1024.
  ExpectZeroOutside(area, {{0, 24}, {256, 8}, {384, 3}, {432, 32}, {1024, 32768}});

  ASSERT_EQ(acpi_->Tables().size(), 1u) << "the second signal does nothing";
  const auto table = acpi_->Tables()[0].Bytes();
  EXPECT_EQ(acpi_->Tables()[0].OemTableId(), "NvdTabl");
  // Patching the area address changes the table's bytes, so the checksum must be recomputed; the
  // whole table then sums to zero modulo 256.
  EXPECT_EQ(ByteSum(table), 0) << "checksum fixed after the fixup";
  // A positive offset of the region's address operand is needed before four bytes are read there.
  const std::ptrdiff_t at = sim::FindOperationRegionAddress(table, sim::kGfxNvsRegionName);
  ASSERT_GT(at, 0);
  std::uint32_t patched = 0;
  std::memcpy(&patched, table.data() + at, 4);
  EXPECT_EQ(patched, info_->Record()->NvidiaAreaAddress);

  // Published: the configuration table's RSDP leads through the XSDT to the table.
  const auto* st = platform_->SystemTable();
  const void* rsdp = nullptr;
  // The loop keeps the last entry carrying the ACPI 2.0 GUID, and that RSDP must be the one the
  // ACPI simulation reports.
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &kAcpi20, sizeof(EFI_GUID)) == 0) {
      rsdp = st->ConfigurationTable[i].VendorTable;
    }
  }
  ASSERT_NE(rsdp, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rsdp), acpi_->Rsdp());
  std::uint64_t xsdtAddress = 0;
  // In an ACPI 2.0 RSDP the 64-bit XSDT address sits at byte 24.
  std::memcpy(&xsdtAddress, static_cast<const std::uint8_t*>(rsdp) + 24, 8);
  // 44 bytes is the 36-byte table header plus the first 8-byte entry, which must point at the
  // installed table.
  const auto* xsdt = platform_->Memory().Physical(xsdtAddress, 44);
  ASSERT_NE(xsdt, nullptr);
  std::uint64_t entry = 0;
  std::memcpy(&entry, xsdt + 36, 8);
  EXPECT_EQ(entry, reinterpret_cast<std::uintptr_t>(acpi_->Tables()[0].table));
}

TEST_F(HybridGfxAcpiTest, WithoutTheFixupTheTableIsInstalledUnchanged) {
  // With the fixup step off, the region address keeps the 0xFFFF0000 that the built table carries.
  withFixup_ = false;
  Boot(NvidiaMachine(), {Table("NvdTabl")}, {}, {"HybridGfxNvAcpi"});
  ReadyToBoot();
  ASSERT_EQ(acpi_->Tables().size(), 1u);
  const auto table = acpi_->Tables()[0].Bytes();
  std::uint32_t address = 0;
  std::memcpy(&address, table.data() + sim::FindOperationRegionAddress(table, sim::kGfxNvsRegionName), 4);
  EXPECT_EQ(address, 0xFFFF0000u);
}

TEST_F(HybridGfxAcpiTest, TableSectionSearch) {
  struct Case {
    const char* name;
    std::vector<Bytes> sections;
    std::vector<std::string> installed;
  };
  const Bytes marked = Table("NvdTabl");
  // A section is installed only when its OEM table id matches in all eight bytes, trailing zero
  // included, and its header length lies between the ACPI header size and the section size.
  // Sections of 10 and 20 bytes, too short to reach the id, are passed over and the search goes
  // on.
  const std::vector<Case> cases = {
      {"second section carries the id", {Table("OtherTbl"), marked}, {"NvdTabl"}},
      {"eighth byte not zero does not match", {Table("NvdTablX")}, {}},
      {"sections too short for the id are passed over", {Bytes(10, 0), Bytes(20, 0x4E), marked}, {"NvdTabl"}},
      {"header length beyond the section", {Table("NvdTabl", NvsRegionAml(), 4096)}, {}},
      {"header length below the header", {Table("NvdTabl", NvsRegionAml(), 20)}, {}},
      {"no section matches", {Table("OtherTbl")}, {}},
      {"no table file", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(NvidiaMachine(), c.sections, {}, {"HybridGfxNvAcpi"});
    ReadyToBoot();
    EXPECT_EQ(InstalledOemIds(), c.installed);
    // Publication goes with an install: one when a table went in, none otherwise.
    EXPECT_EQ(acpi_->Publications(), c.installed.empty() ? 0u : 1u);
  }
}

TEST_F(HybridGfxAcpiTest, GpuSearchSkipsOtherDisplayControllersAndNeedsTheVendor) {
  // The integrated controller at 00:02.0 comes first in both machines.
  variables_.emplace_back(u"Setup", Bytes(3404, 0));
  Boot(NvidiaMachine(), {Table("NvdTabl")}, {Table("AmdTabl")}, {"HybridGfxNvAcpi", "HybridGfxAmdAcpi"});
  ReadyToBoot();
  EXPECT_EQ(InstalledOemIds(), std::vector<std::string>{"NvdTabl"});

  Boot(AmdMachine(), {Table("NvdTabl")}, {Table("AmdTabl")}, {"HybridGfxNvAcpi", "HybridGfxAmdAcpi"});
  ReadyToBoot();
  EXPECT_EQ(InstalledOemIds(), std::vector<std::string>{"AmdTabl"});
}

TEST_F(HybridGfxAcpiTest, RomCopyTakesTheFirstWellFormedNvidiaDisplayRomThatFits) {
  struct Case {
    const char* name;
    std::vector<sim::PciFunctionSpec> functions;
    std::uint32_t length;  // expected RomImageLength; 0: nothing copied
  };
  // Appends `first` to a copy of the list. In the first case it adds an AMD display function with
  // its own ROM, and the expected 4096 (8 × 512) shows that the copy passed over it and took the
  // NVIDIA ROM.
  auto before = [](std::vector<sim::PciFunctionSpec> functions, sim::PciFunctionSpec first) {
    functions.push_back(std::move(first));
    return functions;
  };
  Bytes shortRom = Rom(0x10DE, 64);
  shortRom.resize(16384);  // says 32 KiB, holds 16
  // Fit is checked against the area's 131072-byte ROM space. 256 blocks fill it exactly, while 257
  // blocks (131584 bytes) are refused outright rather than cut. A length field larger than the ROM
  // data held is refused too.
  const std::vector<Case> cases = {
      {"another vendor's ROM first",
       before(NvidiaMachine(Rom(0x10DE, 8)), WithRom(Function(0, 3, 0, 0x1002, 0x6840, 0x030000), Rom(0x1002, 16))),
       4096},
      {"NVIDIA ROM of another class", NvidiaMachine(Rom(0x10DE, 8, 0x040300)), 0},
      {"longer than the area's ROM space", NvidiaMachine(Rom(0x10DE, 257)), 0},
      {"exactly the area's ROM space", NvidiaMachine(Rom(0x10DE, 256)), 131072},
      {"length field beyond the ROM", NvidiaMachine(shortRom), 0},
      {"no ROM", NvidiaMachine({}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.functions, {}, {}, {"HybridGfxNvAcpi"});
    ReadyToBoot();
    const NVIDIA_GFX_NVS_AREA* area = NvidiaArea();
    EXPECT_EQ(area->RomImageLength, c.length);
    // When nothing is copied, the area must look exactly as it did at load, so a refused ROM
    // leaves no partial bytes behind.
    if (c.length == 0) {
      ExpectZeroOutside(area, {{0, 24}, {256, 4}, {384, 3}, {432, 32}});
    }
  }
}

TEST_F(HybridGfxAcpiTest, AmdTableFollowsTheSetupByte) {
  struct Case {
    const char* name;
    std::optional<Bytes> setup;
    bool installed;
  };
  // The driver decides on byte 2982 alone, as the all-0xFF case with only that byte zero shows.
  Bytes zero(3404, 0);
  Bytes one = zero;
  one[2982] = 1;
  Bytes otherBytesSet(3404, 0xFF);
  otherBytesSet[2982] = 0;
  // A 2982-byte variable ends just before the deciding byte, and a 4000-byte one is larger than
  // the buffer. Both, like a missing variable, leave the table out.
  const std::vector<Case> cases = {
      {"byte zero", zero, true},
      {"byte one", one, false},
      {"only the deciding byte zero", otherBytesSet, true},
      {"too short to hold the byte", Bytes(2982, 0), false},
      {"larger than the buffer", Bytes(4000, 0), false},
      {"no Setup variable", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    variables_.clear();
    if (c.setup) {
      variables_.emplace_back(u"Setup", *c.setup);
    }
    Boot(AmdMachine(), {}, {Table("AmdTabl")}, {"HybridGfxAmdAcpi"});
    ReadyToBoot();
    // With two signals, the installed count still stays at one when the byte allows an install.
    ReadyToBoot();
    EXPECT_EQ(InstalledOemIds().size(), c.installed ? 1u : 0u);
    EXPECT_EQ(std::string(AmdArea()->Signature, 16), "AMDHybridGraphic") << "the area stays either way";
  }
}

}  // namespace
}  // namespace gfx_test
