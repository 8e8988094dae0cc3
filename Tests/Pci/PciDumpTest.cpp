// The lspci text form: what the machine prints reads back to the same machine; bad text is refused by line.
#include <gtest/gtest.h>

#include "Board/Board.h"
#include "Machine/Pci/PciDump.h"
#include "Machine/Pci/PciTopology.h"

namespace {

// Keeps only the spec of each parsed function, in order, so a parsed dump can be passed straight
// to BuildPciTopology.
std::vector<sim::PciFunctionSpec> Specs(const std::vector<sim::PciDumpFunction>& functions) {
  std::vector<sim::PciFunctionSpec> specs;
  for (const auto& function : functions) {
    specs.push_back(function.spec);
  }
  return specs;
}

TEST(PciDump, PrintedMachineReadsBackToTheSameMachine) {
  sim::IoBus bus;
  sim::PciConfigSpace pci(bus);
  sim::BuildPciTopology(pci, sim::board::DefaultBoard().pci);
  const std::string text = sim::FormatPciDump(pci, true);
  // Config bytes print little-endian, so vendor 10de and device 0df4 appear in the 00 row as "de
  // 10 f4 0d".
  EXPECT_NE(text.find("01:00.0 VGA compatible controller: Device 10de:0df4 (rev a1)\n00: de 10 f4 0d"),
            std::string::npos);

  sim::IoBus otherBus;
  sim::PciConfigSpace copy(otherBus);
  // Parsing the printed text and building again must print the same text, and must do so in both
  // the long and the short form.
  sim::BuildPciTopology(copy, Specs(sim::ParsePciDump(text)));
  EXPECT_EQ(sim::FormatPciDump(copy, true), text);
  const std::string shortForm = sim::FormatPciDump(pci, false);
  EXPECT_EQ(shortForm.find("\n100:"), std::string::npos);
  EXPECT_EQ(sim::FormatPciDump(copy, false), shortForm);

  // A dump holds no sizes: they come back as the largest the addresses' alignment allows (the GPU's BAR
  // at 0xC0000000 sizes as 1 GiB, its ROM at 0xF7000000 as 16 MiB).
  sim::PciFunction& gpu = *copy.Find({1, 0, 0});
  gpu.WriteConfig(0x14, 4, 0xFFFFFFFF);
  // The low bits 0xC of the BAR's type are kept, and the size mask is 0xC0000000; inverting the
  // mask and adding one gives 0x40000000, which is 1 GiB.
  EXPECT_EQ(gpu.ReadConfig(0x14, 4), 0xC000000Cu);
  gpu.WriteConfig(0x30, 4, 0xFFFFFFFF);
  // Bit 0 (ROM enable) survives, and the mask 0xFF000000 gives 0x01000000, which is 16 MiB.
  EXPECT_EQ(gpu.ReadConfig(0x30, 4), 0xFF000001u);
}

TEST(PciDump, MalformedTextNamesTheLine) {
  const std::string header =
      "00:00.0 Host bridge\n00: 86 80 54 01 00 00 00 00 00 00 00 06 00 00 00 00\n"
      "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
      "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;
  };
  const Case cases[] = {
      {"a line that is neither", header + "hello\n", 6},
      {"data before any function", "00: 86 80\n", 1},
      {"a function given twice", header + "\n" + header, 7},
      {"an offset given twice", header + "30: 00\n", 6},
      {"an offset off the 16-byte grid", header + "48: 00\n", 6},
      {"more than 16 bytes", header + "40: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", 6},
      {"a byte that is not two hex digits", header + "40: 0g\n", 6},
      {"a function without its first 64 bytes", "00:02.0 VGA\n00: 86 80 66 01\n\n" + header, 1},
      {"another PCI domain", "0001:00:00.0 Host bridge\n", 1},
  };
  for (const Case& c : cases) {
    try {
      sim::ParsePciDump(c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const sim::PciDumpError& error) {
      EXPECT_EQ(error.Line(), c.line) << c.what << ": " << error.what();
    }
  }
  std::string cardbus = header;
  // Position 19 of the matched text is the second digit of byte 0x0E, the header type, so the 00
  // there becomes 02.
  cardbus[cardbus.find("00 00 00 06 00 00 00 00\n10") + 19] = '2';  // header type 02
  EXPECT_THROW(sim::ParsePciDump(cardbus), sim::PciDumpError);
  // Both an explicit domain 0000 and a CRLF ending are accepted.
  EXPECT_EQ(sim::ParsePciDump("0000:" + header + "\r\n").size(), 1u);
}

}  // namespace
