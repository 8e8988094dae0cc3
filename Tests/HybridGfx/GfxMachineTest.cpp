// The machine and components the graphics drivers meet: option ROM images, the GPU device model and its
// power port, the ACPI support protocol.
#include "GfxFixture.h"
#include "Machine/Gpu/GpuFunction.h"

namespace gfx_test {
namespace {

// Three 512-byte blocks give imageLength 1536.
TEST(OptionRom, BuiltImagesParseAndMalformedOnesAreNamed) {
  const Bytes rom = Rom(0x10DE, 3);
  const auto info = sim::ParseOptionRom(rom);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vendorId, 0x10DE);
  EXPECT_EQ(info->classCode, 0x030000u);
  EXPECT_EQ(info->imageLength, 1536u);
  EXPECT_EQ(ByteSum(rom), 0) << "legacy images sum to zero";

  struct Case {
    const char* name;
    Bytes rom;
  };
  // Copies the good ROM and overwrites `width` bytes at `offset`, so each case breaks exactly one
  // field.
  auto with = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
    Bytes copy = rom;
    Put(copy, offset, value, width);
    return copy;
  };
  // 0x18 holds the pointer to the PCI data structure, which starts at 0x1C in this image. 0x0600 =
  // 1536 points at the image's end. The image length at 0x1C + 0x10 counts 512-byte blocks, so 4
  // blocks (2048 bytes) is more than the 1536 present. 0x19 bytes is shorter than the header.
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(rom.begin(), rom.begin() + 0x19)},
      {"no signature", with(0, 0x55AA, 2)},
      {"data structure outside", with(0x18, 0x0600, 2)},
      {"no PCIR", with(0x1C, 0x12345678, 4)},
      {"zero length", with(0x1C + 0x10, 0, 2)},
      {"length past the end", with(0x1C + 0x10, 4, 2)},
  };
  // Every malformed image must both fail and say why.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(sim::ParseOptionRom(c.rom, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

class GpuMachineTest : public GfxTest {
 protected:
  std::uint32_t ConfigRead(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg) {
    // Configuration mechanism #1: enable bit 31, bus<<16, device<<11, function<<8, register.
    // Reading 01:00.0 register 0x40 writes 0x80010040 to 0xCF8.
    platform_->Io().Write(0xCF8, 4, 0x80000000u | bus << 16 | device << 11 | function << 8 | reg);
    return platform_->Io().Read(0xCFC, 4);
  }
  void ConfigWrite(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint8_t reg,
                   std::uint32_t value) {
    platform_->Io().Write(0xCF8, 4, 0x80000000u | bus << 16 | device << 11 | function << 8 | reg);
    platform_->Io().Write(0xCFC, 4, value);
  }
};

TEST_F(GpuMachineTest, SubsystemRegisterShowsInTheSubsystemIdsUntilPowerIsLost) {
  Boot(NvidiaMachine(), {}, {}, {});
  // Boot installs GpuPower only through the SMM setup, which this test leaves off, so it is
  // installed here.
  auto& power = sim::GpuPower::Install(*platform_, {}, pci_);
  ASSERT_NE(power.Device(), nullptr);
  EXPECT_EQ(ConfigRead(1, 0, 0, 0x40), 0x01401D0Au) << "starts as the board's pair";
  // Writing the subsystem register at 0x40 on function 0 changes what 0x2C reports.
  ConfigWrite(1, 0, 0, 0x40, 0x10471D0A);
  EXPECT_EQ(ConfigRead(1, 0, 0, 0x2C), 0x10471D0Au);
  ConfigWrite(1, 0, 1, 0x2C, 0xFFFFFFFF);
  EXPECT_EQ(ConfigRead(1, 0, 1, 0x2C), 0x01401D0Au) << "0x2C itself is read-only";

  // Extended register only through the memory-mapped window; bit 25 set at power on.
  EXPECT_EQ(pci_->ReadPhysical(0xE0100488u, 4), std::optional<std::uint32_t>(1u << 25));
  EXPECT_EQ(pci_->ReadPhysical(0xE0101488u, 4), std::optional<std::uint32_t>(0)) << "the audio function has none";

  const std::uint16_t port = power.Device()->Port();
  const std::uint32_t mask = power.Device()->Mask();
  // A read-modify-write clears only the GPU's mask bits and leaves the rest of the port as it was.
  platform_->Io().Write(port, 4, platform_->Io().Read(port, 4) & ~mask);
  EXPECT_EQ(ConfigRead(1, 0, 0, 0x00), 0xFFFFFFFFu) << "a GPU without power reads all ones";
  EXPECT_EQ(ConfigRead(1, 0, 1, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(ConfigRead(0, 2, 0, 0x00), 0x01668086u) << "the integrated controller keeps its power";
  // Written while unpowered. After power returns, 0x2C shows the board pair again, so the write
  // does not survive the cycle.
  ConfigWrite(1, 0, 0, 0x40, 0x12345678);
  platform_->Io().Write(port, 4, platform_->Io().Read(port, 4) | mask);
  EXPECT_EQ(ConfigRead(1, 0, 0, 0x00), 0x0DF410DEu);
  EXPECT_EQ(ConfigRead(1, 0, 0, 0x2C), 0x01401D0Au) << "power back: power-on registers";
  // One switch off and one switch on.
  EXPECT_EQ(power.Device()->Switches(), 2u);
}

TEST_F(GpuMachineTest, AcpiSupportRefusesTablesOutsideMemoryAndReplacesAndRemovesByHandle) {
  Boot(BaseMachine(), {}, {}, {});
  EFI_ACPI_SUPPORT_PROTOCOL* acpi = acpi_->Interface();
  // Copies the bytes into simulated boot pool memory. A table in host memory, like `host` below,
  // is refused.
  const auto pool = [&](const Bytes& bytes) {
    void* block = platform_->Memory().Allocate(sim::MemoryRegion::BootPool, bytes.size(), EfiBootServicesData);
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
  };
  Bytes host = Table("HostMemT");
  UINTN handle = 0;
  EXPECT_EQ(acpi->SetAcpiTable(acpi, host.data(), TRUE, 0x0E, &handle), EFI_INVALID_PARAMETER)
      << "not simulated memory";
  // 0x7FFFFFF0 runs past the allocated block, and 35 is shorter than the 36-byte header.
  Bytes tooLong = Table("LongTabl", NvsRegionAml(), 0x7FFFFFF0);
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pool(tooLong), TRUE, 0x0E, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(acpi->SetAcpiTable(acpi, pool(Table("ShortTbl", {}, 35)), TRUE, 0x0E, &handle), EFI_INVALID_PARAMETER);
  // A refused table leaves the handle untouched and installs nothing.
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(acpi_->Tables().empty());

  void* first = pool(Table("FirstTbl"));
  // FALSE asks for no checksum fix. Table() leaves the checksum byte 0, so the sum stays non-zero.
  ASSERT_EQ(acpi->SetAcpiTable(acpi, first, FALSE, 0x0E, &handle), EFI_SUCCESS);
  const UINTN firstHandle = handle;
  EXPECT_NE(ByteSum(acpi_->Tables()[0].Bytes()), 0) << "checksum left alone when not asked";
  handle = 0;
  ASSERT_EQ(acpi->SetAcpiTable(acpi, pool(Table("SecondTb")), TRUE, 0x0E, &handle), EFI_SUCCESS);
  EXPECT_NE(handle, firstHandle);
  // Passing an existing handle replaces that table in its place. Passing nullptr with it removes
  // the table.
  UINTN replace = firstHandle;
  ASSERT_EQ(acpi->SetAcpiTable(acpi, pool(Table("Replaced")), TRUE, 0x0E, &replace), EFI_SUCCESS);
  EXPECT_EQ(InstalledOemIds(), (std::vector<std::string>{"Replaced", "SecondTb"}));
  ASSERT_EQ(acpi->SetAcpiTable(acpi, nullptr, TRUE, 0x0E, &replace), EFI_SUCCESS);
  EXPECT_EQ(InstalledOemIds(), std::vector<std::string>{"SecondTb"});
  EXPECT_EQ(acpi->SetAcpiTable(acpi, nullptr, TRUE, 0x0E, &replace), EFI_NOT_FOUND) << "removed already";

  void* table = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  // Index 0 returns the installed table's own pointer. An index past the end gives EFI_NOT_FOUND,
  // and publishing for version 0 is refused.
  EXPECT_EQ(acpi->GetAcpiTable(acpi, 0, &table, &version, &handle), EFI_SUCCESS);
  EXPECT_EQ(table, acpi_->Tables()[0].table);
  EXPECT_EQ(acpi->GetAcpiTable(acpi, 1, &table, &version, &handle), EFI_NOT_FOUND);
  EXPECT_EQ(acpi->PublishTables(acpi, 0), EFI_INVALID_PARAMETER);

  // The export keeps the directory in step with what is installed, and leaves other files alone.
  const auto out = dir_.Path() / "tables";
  std::filesystem::create_directories(out);
  sim::testing::WriteFile(out / "notes.txt", "mine");
  sim::testing::WriteFile(out / "DSDT.aml", "from an earlier boot");
  // One file per installed table, named by its signature. The stale DSDT.aml is deleted and files
  // not ending in .aml are kept.
  const auto files = acpi_->WriteTables(out);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "SSDT.aml");
  const Bytes written = [&] {
    const std::string text = sim::testing::ReadFile(files[0]);
    return Bytes(text.begin(), text.end());
  }();
  EXPECT_EQ(written, Bytes(acpi_->Tables()[0].Bytes().begin(), acpi_->Tables()[0].Bytes().end()));
  EXPECT_FALSE(std::filesystem::exists(out / "DSDT.aml"));
  EXPECT_TRUE(std::filesystem::exists(out / "notes.txt"));
}

}  // namespace
}  // namespace gfx_test
