// boardsim smi, gfx, acpi and s3 on the default board and the two graphics board files, end to end.
#include <gtest/gtest.h>

#include "BoardsimFixture.h"

namespace boardsim_test {
namespace {

// Returns the first step with the given name, or a null json when there is none; callers test
// is_null. json::parse throws if the output is not valid JSON.
json Step(const std::string& out, const std::string& name) {
  const json report = json::parse(out);
  for (const auto& step : report["steps"]) {
    if (step["step"] == name) {
      return step;
    }
  }
  return nullptr;
}

// BOARDS_DIR comes from the build and names the folder holding the board files.
std::string Board(const char* name) { return std::string(BOARDS_DIR) + "/" + name; }

TEST_F(Boardsim, S3ResumeRestoresTheSubsystemValueThroughTheBootScript) {
  const Outcome run = In({"s3", "--json"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const json s3 = Step(run.out, "s3");
  ASSERT_FALSE(s3.is_null());
  EXPECT_TRUE(s3["restored"].get<bool>());
  // Four boot-script entries are replayed on resume. The subsystem value must be the same before
  // and after the resume.
  EXPECT_EQ(s3["replayed"], 4);
  EXPECT_EQ(s3["gpuBefore"][0]["subsystem"], "0x11401D0A") << "identity ids plus the power-control bit";
  EXPECT_EQ(s3["gpuAfter"][0]["subsystem"], "0x11401D0A");
  EXPECT_EQ(s3["script"][0], "pci-write 00:01.0 +0x19 (16 bits) = 0x0101");
}

TEST_F(Boardsim, GfxDecodesTheNvidiaAreaAndSmiHandsOutTheRomCopy) {
  const Outcome gfx = In({"gfx", "--json"});
  ASSERT_EQ(gfx.code, 0) << gfx.err;
  const json step = Step(gfx.out, "gfx");
  const json& area = step["areas"]["nvidia"];
  EXPECT_EQ(area["signature"], "NVHybridGraphics");
  // The area length (in KB) and the ROM image length are checked separately; 128 * 512 is 65536
  // bytes.
  EXPECT_EQ(area["lengthKb"], 129);
  EXPECT_EQ(area["romImageLength"], 128 * 512);
  // The reported address and the area's own address must agree; the SMI check below depends on
  // this.
  EXPECT_EQ(area["address"], area["areaAddress"]);
  EXPECT_TRUE(step["dgpuInfo"].is_null()) << "hybrid mode with power control publishes nothing";
  EXPECT_EQ(step["bootScript"].size(), 4u);

  // After SMI 0x62, EAX must read 0x5F. EDI must point 0x400 bytes past the area, for example
  // 0x1400 for an area at 0x1000. Both values are hex strings, which is why they are parsed with
  // base 16.
  const Outcome smi = In({"smi", "0x62", "--eax", "0x5F00", "--ebx", "0x07", "--json"});
  ASSERT_EQ(smi.code, 0) << smi.err;
  const json after = Step(smi.out, "smi")["after"];
  EXPECT_EQ(after["eax"], "0x0000005F");
  EXPECT_EQ(std::stoul(after["edi"].get<std::string>(), nullptr, 16),
            std::stoul(area["address"].get<std::string>(), nullptr, 16) + 0x400);
}

TEST_F(Boardsim, GraphicsBoardFilesPublishDgpuInfoAndInstallTheirVendorsTable) {
  struct Case {
    const char* board;
    const char* vendor;
    const char* table;
  };
  for (const Case& c : {Case{"discrete-nvidia.json", "0x10DE", "NvdTabl"}, Case{"amd.json", "0x1002", "AmdTabl"}}) {
    SCOPED_TRACE(c.board);
    // Each board gets its own state directory, named with State() plus the board file name, so the
    // two cases share no state.
    const Outcome gfx = Command({"gfx", "--board", Board(c.board), "--state", State() + c.board, "--json"});
    ASSERT_EQ(gfx.code, 0) << gfx.err;
    const json info = Step(gfx.out, "gfx")["dgpuInfo"];
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["vendorId"], c.vendor);
    EXPECT_EQ(info["queryVideoValue"]["status"], "EFI_SUCCESS");

    const Outcome acpi = Command({"acpi", "--board", Board(c.board), "--state", State() + c.board, "--json"});
    ASSERT_EQ(acpi.code, 0) << acpi.err;
    const json tables = Step(acpi.out, "acpi")["tables"];
    // Exactly one table is installed, and its OEM table id belongs to that board's graphics
    // vendor.
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0]["oemTableId"], c.table);
    EXPECT_TRUE(tables[0]["checksumValid"].get<bool>());
  }
}

}  // namespace
}  // namespace boardsim_test
