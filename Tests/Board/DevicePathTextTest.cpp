// Device-path text both ways, and load options that lie about their lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board/DevicePathText.h"

namespace board_test {
namespace {

using sim::board::FormatDevicePath;
using sim::board::ParseDevicePath;
using Bytes = std::vector<std::uint8_t>;

TEST(DevicePathText, CanonicalTextSurvivesTheRoundTrip) {
  const char* paths[] = {
      R"(HD(1,GPT,3C2A4E1F-7B9D-4E52-8A61-0F3D2C9B7E14,0x800,0x100000)/\EFI\BOOT\BOOTX64.EFI)",
      R"(PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0x0,0xffff,0x0)/HD(2,MBR,0x0a0b0c0d,0x3f,0x1000))",
      R"(PciRoot(0x1)/Pci(0x1d,0x7)/USB(0x1,0x0))",
      R"(BBS(HardDisk,"SATA Disk"))",
      R"(BBS(CDROM,"say \"hi\"",0x10))",
      R"(Acpi(0x1234,0x5)/Fv(7739F24C-93D7-11D4-9A3A-0090273FC14D)/FvFile(7739F24C-93D7-11D4-9A3A-0090273FC14D))",
      R"(Path(3,11,0102AB))",
  };
  for (const char* text : paths) {
    EXPECT_EQ(FormatDevicePath(ParseDevicePath(text)), text);
  }
}

// Bytes another writer may have stored: the text shown for them must give the same bytes back.
TEST(DevicePathText, AnyWellFormedPathParsesBackToItsBytes) {
  const auto node = [](std::uint8_t type, std::uint8_t subtype, Bytes data) {
    Bytes out = {type, subtype, static_cast<std::uint8_t>(data.size() + 4), 0};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  const auto text16 = [](std::u16string_view text, bool terminate = true) {
    Bytes out;
    for (char16_t c : text) {
      out.push_back(static_cast<std::uint8_t>(c));
      out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminate) {
      out.insert(out.end(), {0, 0});
    }
    return out;
  };
  Bytes gpt(38, 0);  // partition 1, GUID signature, but signature type 0
  gpt[0] = 1;
  gpt[36] = 2;
  Bytes mbr(38, 0);  // an MBR signature with bytes past its first four
  mbr[0] = 1;
  mbr[30] = 0xAA;
  mbr[36] = 1;
  mbr[37] = 1;
  const Bytes nodes[] = {
      node(1, 1, {0, 0x20}),  // PCI device number past 31
      node(4, 1, gpt),
      node(4, 1, mbr),
      node(4, 4, text16(u"loader.efi")),  // a file name without a leading backslash
      node(4, 4, text16(u"\\EFI/x\\a.efi")),
      node(4, 4, text16(u"\\EFI\\a(b.efi")),
      node(4, 4, text16(u"\\say \"hi\"")),
      node(4, 4, text16(u"\\x\xD800y")),  // an unpaired surrogate
      node(4, 4, text16(u"\\unterminated", false)),
      node(4, 4, text16(u"\\a ")),
      node(0x85, 1, {2, 0, 0, 0, 'D', 0}),  // BBS with the top type bit set
      node(5, 1, {2, 0, 0, 0, 'A', 0x01, 'B', 0x90, 0}),
      node(5, 1, {2, 0, 0, 0, 'D', 0, 'X', 0}),  // bytes after the description's NUL
      node(0x7F, 0x01, {}),                      // end of one instance
      node(0x7F, 0x02, {9}),
  };
  const Bytes pci = {1, 1, 6, 0, 2, 0x1F};
  const Bytes end = {0x7F, 0xFF, 4, 0};
  for (const Bytes& n : nodes) {
    Bytes path = pci;
    path.insert(path.end(), n.begin(), n.end());
    path.insert(path.end(), pci.begin(), pci.end());
    path.insert(path.end(), end.begin(), end.end());
    const std::string text = FormatDevicePath(path);
    EXPECT_EQ(text.find("<malformed>"), std::string::npos) << text;
    try {
      EXPECT_EQ(ParseDevicePath(text), path) << text;
    } catch (const std::invalid_argument& error) {
      ADD_FAILURE() << text << ": " << error.what();
    }
  }
}

TEST(DevicePathText, NodesHaveTheirFirmwareLayout) {
  const Bytes bbs = ParseDevicePath(R"(BBS(USB,"U"))");
  EXPECT_EQ(bbs, (Bytes{5, 1, 10, 0, 5, 0, 0, 0, 'U', 0, 0x7F, 0xFF, 4, 0}));
  const Bytes pci = ParseDevicePath("Pci(0x1f,0x2)");
  EXPECT_EQ(pci, (Bytes{1, 1, 6, 0, 2, 0x1F, 0x7F, 0xFF, 4, 0}));
  EXPECT_EQ(ParseDevicePath(R"(HD(1,GPT,3C2A4E1F-7B9D-4E52-8A61-0F3D2C9B7E14,0x800,0x100000))").size(), 42u + 4u);
}

TEST(DevicePathText, BadTextIsRefusedWithAReason) {
  for (const char* text :
       {"", "Foo(1)", "Pci(0x20,0)", "Pci(1)", "HD(1,XYZ,0,0,0)", "BBS(HardDisk,noquotes)", "PciRoot(0x0)//Pci(1,0)",
        R"(BBS(HardDisk,"open))", "USB(0x100,0)", "Pci(0x1f,0x2)/Path(127,255)"}) {
    EXPECT_THROW((void)ParseDevicePath(text), std::invalid_argument) << text;
  }
  // An overlong argument is quoted only in part.
  for (const std::string& text : {"Nope" + std::string(10000, 'x') + "(1)", "Pci(" + std::string(10000, '7') + ",0)"}) {
    try {
      (void)ParseDevicePath(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_LT(std::string(error.what()).size(), 200u) << error.what();
    }
  }
}

TEST(DevicePathText, MalformedBytesAreShownWithoutReadingPastThem) {
  // A node claiming 0x40 bytes in a 6-byte buffer, and one claiming fewer than its header.
  EXPECT_EQ(FormatDevicePath(Bytes{1, 1, 0x40, 0, 0, 0}), "<malformed>");
  EXPECT_EQ(FormatDevicePath(Bytes{1, 1, 6, 0, 2, 0x1F, 4, 4, 2, 0}), "Pci(0x1f,0x2)/<malformed>");
  EXPECT_EQ(FormatDevicePath(Bytes{1, 1}), "<malformed>");
}

TEST(LoadOption, DecodesWhatItEncodesAndRefusesLengthsPastTheData) {
  sim::board::LoadOption option;
  option.description = u"UEFI OS";
  option.devicePath = ParseDevicePath(R"(\EFI\BOOT\BOOTX64.EFI)");
  option.optionalData = {1, 2, 3};
  const Bytes bytes = sim::board::EncodeLoadOption(option);
  const auto decoded = sim::board::DecodeLoadOption(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->description, option.description);
  EXPECT_EQ(decoded->devicePath, option.devicePath);
  EXPECT_EQ(decoded->optionalData, option.optionalData);
  EXPECT_FALSE(decoded->IsLegacy());

  Bytes longPath = bytes;
  longPath[4] = 0xFF;  // FilePathListLength past the end
  EXPECT_FALSE(sim::board::DecodeLoadOption(longPath));
  const Bytes unterminated = {1, 0, 0, 0, 0, 0, 'A', 0};
  EXPECT_FALSE(sim::board::DecodeLoadOption(unterminated));
}

}  // namespace
}  // namespace board_test
