// A minimal PE32+ EFI boot-service driver built byte by byte: headers, a .text section holding `ret` and
// one absolute pointer, and a .reloc section with one DIR64 fix-up for that pointer. Tests damage it one
// field at a time; the offsets below name the fields they reach.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pe_test {

inline constexpr std::uint32_t kPeOffset = 0x40;
inline constexpr std::uint32_t kFileHeader = kPeOffset + 4;
inline constexpr std::uint32_t kOptional = kFileHeader + 20;
inline constexpr std::uint32_t kOptionalSize = 112 + 16 * 8;
inline constexpr std::uint32_t kSections = kOptional + kOptionalSize;
inline constexpr std::uint64_t kPreferredBase = 0x140000000ull;
inline constexpr std::uint32_t kTextRva = 0x1000;
inline constexpr std::uint32_t kPointerRva = kTextRva + 8;  // holds kPreferredBase + kTextRva
inline constexpr std::uint32_t kRelocRva = 0x2000;
inline constexpr std::uint32_t kRelocFile = 0x400;  // the .reloc block in the file
inline constexpr std::uint32_t kSizeOfImage = 0x3000;

template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

inline std::vector<std::uint8_t> MinimalDriver() {
  std::vector<std::uint8_t> image(0x600, 0);
  Put<std::uint16_t>(image, 0, 0x5A4D);
  Put<std::uint32_t>(image, 0x3C, kPeOffset);
  Put<std::uint32_t>(image, kPeOffset, 0x00004550);
  Put<std::uint16_t>(image, kFileHeader, 0x8664);
  Put<std::uint16_t>(image, kFileHeader + 2, 2);
  Put<std::uint16_t>(image, kFileHeader + 16, kOptionalSize);
  Put<std::uint16_t>(image, kFileHeader + 18, 0x0022);
  Put<std::uint16_t>(image, kOptional, 0x20B);
  Put<std::uint32_t>(image, kOptional + 16, kTextRva);  // entry point
  Put<std::uint64_t>(image, kOptional + 24, kPreferredBase);
  Put<std::uint32_t>(image, kOptional + 32, 0x1000);  // section alignment
  Put<std::uint32_t>(image, kOptional + 36, 0x200);   // file alignment
  Put<std::uint32_t>(image, kOptional + 56, kSizeOfImage);
  Put<std::uint32_t>(image, kOptional + 60, 0x200);  // size of headers
  Put<std::uint16_t>(image, kOptional + 68, 11);     // EFI boot-service driver
  Put<std::uint32_t>(image, kOptional + 108, 16);
  Put<std::uint32_t>(image, kOptional + 112 + 5 * 8, kRelocRva);
  Put<std::uint32_t>(image, kOptional + 112 + 5 * 8 + 4, 12);

  const auto section = [&](std::size_t index, const char* name, std::uint32_t rva, std::uint32_t file,
                           std::uint32_t characteristics) {
    const std::size_t at = kSections + index * 40;
    std::memcpy(image.data() + at, name, std::strlen(name));
    Put<std::uint32_t>(image, at + 8, 0x10);  // virtual size
    Put<std::uint32_t>(image, at + 12, rva);
    Put<std::uint32_t>(image, at + 16, 0x200);
    Put<std::uint32_t>(image, at + 20, file);
    Put<std::uint32_t>(image, at + 36, characteristics);
  };
  section(0, ".text", kTextRva, 0x200, 0x60000020);
  section(1, ".reloc", kRelocRva, kRelocFile, 0x42000040);

  image[0x200] = 0xC3;  // ret
  Put<std::uint64_t>(image, 0x200 + 8, kPreferredBase + kTextRva);
  Put<std::uint32_t>(image, kRelocFile, kTextRva);
  Put<std::uint32_t>(image, kRelocFile + 4, 12);
  Put<std::uint16_t>(image, kRelocFile + 8, (10 << 12) | 0x008);
  return image;
}

}  // namespace pe_test
