// Every driver image of the build has the shape its loader expects.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ImageList.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file in binary mode; nullopt only when it cannot be opened.
std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
std::optional<T> ReadAt(const Bytes& data, std::uint64_t offset) {
  // The offset is compared first so that data.size() - offset cannot wrap. With 10 bytes, offset 8
  // and a four-byte T, 2 < 4 gives nullopt.
  if (offset > data.size() || data.size() - offset < sizeof(T)) {
    return std::nullopt;
  }
  T value;
  // Copying through memcpy allows unaligned offsets.
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

// Empty when the file is a PE32+ x86-64 EFI boot-service driver, else what is wrong.
std::string CheckEfiDriverImage(const Bytes& data) {
  // Offsets follow the PE format. 0x3C holds the PE header offset, and the machine field is 4
  // bytes past the signature. The optional header starts 24 bytes past it, with the subsystem 68
  // bytes and the data directories 112 bytes into a PE32+ optional header.
  constexpr std::uint16_t kMachineX64 = 0x8664;
  constexpr std::uint16_t kMagicPe32Plus = 0x20B;
  constexpr std::uint16_t kSubsystemEfiBootServiceDriver = 11;
  auto peOffset = ReadAt<std::uint32_t>(data, 0x3C);
  // A file too short for the first word gives nullopt, which compares unequal to the MZ value and
  // so reports "no MZ header".
  if (ReadAt<std::uint16_t>(data, 0) != std::uint16_t{0x5A4D} || !peOffset) {
    return "no MZ header";
  }
  if (ReadAt<std::uint32_t>(data, *peOffset) != std::uint32_t{0x00004550}) {
    return "no PE signature";
  }
  auto machine = ReadAt<std::uint16_t>(data, *peOffset + 4);
  auto magic = ReadAt<std::uint16_t>(data, *peOffset + 24);
  auto subsystem = ReadAt<std::uint16_t>(data, *peOffset + 24 + 68);
  if (!machine || !magic || !subsystem) {
    return "truncated PE headers";
  }
  // Problems are collected rather than returned at the first one, each ending in "; ", so one
  // message can name several.
  std::string problems;
  if (*machine != kMachineX64) {
    problems += "machine " + std::to_string(*machine) + " is not x86-64; ";
  }
  if (*magic != kMagicPe32Plus) {
    problems += "optional header magic " + std::to_string(*magic) + " is not PE32+; ";
  }
  if (*subsystem != kSubsystemEfiBootServiceDriver) {
    problems += "subsystem " + std::to_string(*subsystem) + " is not an EFI boot-service driver; ";
  }
  // Nothing resolves imports for a driver: everything comes through its tables.
  auto importRva = ReadAt<std::uint32_t>(data, *peOffset + 24 + 112 + 8);
  // The import directory is the second data-directory entry, with its RVA at +8 and its size at
  // +12; an unreadable entry counts as imports.
  auto importSize = ReadAt<std::uint32_t>(data, *peOffset + 24 + 112 + 12);
  if (!importRva || !importSize || *importRva != 0 || *importSize != 0) {
    problems += "the image imports from other images; ";
  }
  return problems;
}

// Empty when two builds of the same sources give the same bytes: no link time stamp, no path of the
// checkout or the build tree (debug information names files relative to them).
std::string CheckReproducible(const Bytes& data) {
  auto peOffset = ReadAt<std::uint32_t>(data, 0x3C);
  // The time stamp lies 8 bytes past the PE offset; an image too short to hold it is reported as
  // stamped.
  auto stamp = peOffset ? ReadAt<std::uint32_t>(data, *peOffset + 8) : std::nullopt;
  std::string problems;
  if (!stamp || *stamp != 0) {
    problems += "link time stamp set; ";
  }
  // The whole image becomes one string so the directory paths can be found at any position.
  const std::string bytes(data.begin(), data.end());
  for (std::string_view path : {image_checks::kSourceDirectory, image_checks::kBinaryDirectory}) {
    if (bytes.find(path) != std::string::npos) {
      problems += "holds the path " + std::string(path) + "; ";
    }
  }
  return problems;
}

struct DynamicSymbols {
  std::set<std::string> undefined;
  std::set<std::string> exported;
};

std::optional<DynamicSymbols> ReadDynamicSymbols(const Bytes& data) {
  auto header = ReadAt<Elf64_Ehdr>(data, 0);
  // Only 64-bit ELF files are read. Anything else, or any header out of range, gives nullopt
  // rather than partial symbol sets.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  DynamicSymbols symbols;
  for (unsigned index = 0; index < header->e_shnum; ++index) {
    // Section headers are stepped by the file's own e_shentsize.
    auto section = ReadAt<Elf64_Shdr>(data, header->e_shoff + std::uint64_t{index} * header->e_shentsize);
    if (!section) {
      return std::nullopt;
    }
    // A zero entry size would divide by zero in the entry count below.
    if (section->sh_type != SHT_DYNSYM || section->sh_entsize == 0) {
      continue;
    }
    // A dynamic symbol table's sh_link names its string table section.
    auto strings = ReadAt<Elf64_Shdr>(data, header->e_shoff + std::uint64_t{section->sh_link} * header->e_shentsize);
    if (!strings) {
      return std::nullopt;
    }
    // Entry 0 is the reserved null symbol of an ELF symbol table.
    for (std::uint64_t entry = 1; entry < section->sh_size / section->sh_entsize; ++entry) {
      auto symbol = ReadAt<Elf64_Sym>(data, section->sh_offset + entry * section->sh_entsize);
      if (!symbol || symbol->st_name >= strings->sh_size || strings->sh_offset + strings->sh_size > data.size()) {
        return std::nullopt;
      }
      const char* first = reinterpret_cast<const char*>(data.data() + strings->sh_offset + symbol->st_name);
      // strnlen stops at the end of the string table, so a name without its zero byte is cut
      // there.
      std::string name(first, strnlen(first, strings->sh_size - symbol->st_name));
      if (symbol->st_shndx == SHN_UNDEF) {
        symbols.undefined.insert(name);
      } else if (ELF64_ST_BIND(symbol->st_info) != STB_LOCAL && ELF64_ST_VISIBILITY(symbol->st_other) == STV_DEFAULT) {
        symbols.exported.insert(name);
      }
    }
  }
  return symbols;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    // Set order sorts the list: "_ModuleEntryPoint" comes before "gHostMachine" because '_' is
    // 0x5F and 'g' is 0x67.
    out += (out.empty() ? "" : ", ") + name;
  }
  return out;
}

std::filesystem::path ImagePath(std::string_view name, std::string_view extension) {
  return std::filesystem::path(image_checks::kImageDirectory) / (std::string(name) + std::string(extension));
}

// The parameter is an image name without extension, taken from image_checks::kImages.
class DriverImage : public testing::TestWithParam<std::string_view> {};

TEST_P(DriverImage, UefiImageIsX64BootServiceDriver) {
  if (!image_checks::kCheckEfi) {
    GTEST_SKIP() << "UEFI images are not built in this configuration";
  }
  auto data = ReadFile(ImagePath(GetParam(), ".efi"));
  ASSERT_TRUE(data) << ImagePath(GetParam(), ".efi") << " was not built";
  EXPECT_EQ(CheckEfiDriverImage(*data), "");
  EXPECT_EQ(CheckReproducible(*data), "");
}

TEST_P(DriverImage, HostImageNeedsNothingAndExportsOnlyItsEntryAndMachine) {
  if (!image_checks::kCheckHostSymbols) {
    GTEST_SKIP() << "sanitized images carry runtime references";
  }
  auto data = ReadFile(ImagePath(GetParam(), ".so"));
  ASSERT_TRUE(data) << ImagePath(GetParam(), ".so") << " was not built";
  auto symbols = ReadDynamicSymbols(*data);
  ASSERT_TRUE(symbols) << "not a readable ELF64 file";
  EXPECT_EQ(Join(symbols->undefined), "");
  EXPECT_EQ(Join(symbols->exported), "_ModuleEntryPoint, gHostMachine");
}

INSTANTIATE_TEST_SUITE_P(Build, DriverImage, testing::ValuesIn(image_checks::kImages),
                         [](const testing::TestParamInfo<std::string_view>& info) { return std::string(info.param); });

// The checks themselves must bite: a wrong subsystem, and a host program full of libc references.
TEST(ImageCheckers, RejectWhatIsNotADriverImage) {
  // Without built UEFI images, only the ELF half of this check runs.
  if (image_checks::kCheckEfi) {
    auto data = ReadFile(ImagePath(image_checks::kImages.front(), ".efi"));
    ASSERT_TRUE(data);
    auto peOffset = *ReadAt<std::uint32_t>(*data, 0x3C);
    (*data)[peOffset + 24 + 68] = 10;  // EFI application
    // Changes accumulate, so each later check runs on an image that already carries the earlier
    // faults.
    EXPECT_NE(CheckEfiDriverImage(*data).find("subsystem 10"), std::string::npos);
    (*data)[peOffset + 24 + 112 + 8] = 0x10;  // an import directory
    EXPECT_NE(CheckEfiDriverImage(*data).find("imports"), std::string::npos);
    (*data)[peOffset + 8] = 1;  // a time stamp
    data->insert(data->end(), image_checks::kSourceDirectory.begin(), image_checks::kSourceDirectory.end());
    EXPECT_NE(CheckReproducible(*data).find("time stamp"), std::string::npos);
    EXPECT_NE(CheckReproducible(*data).find("holds the path"), std::string::npos);
    // Cut to 0x40 bytes, the image keeps its MZ header but loses what lies past it, and a problem
    // must still be reported.
    data->resize(0x40);
    EXPECT_NE(CheckEfiDriverImage(*data), "");
  }
  auto self = ReadFile("/proc/self/exe");
  ASSERT_TRUE(self);
  // A host program such as this test binary references outside symbols, so the reader must report
  // undefined ones for it.
  auto symbols = ReadDynamicSymbols(*self);
  ASSERT_TRUE(symbols);
  EXPECT_FALSE(symbols->undefined.empty());
}

}  // namespace
