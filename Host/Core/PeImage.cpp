/*
 * Checks a PE32+ driver file against its own headers and then copies it into caller memory with
 * base relocations applied for a load address. ParsePeImage reads every header field through
 * ReadAt and Within, which bound each offset against the file or the image without overflow, and
 * it returns either a filled PeImageInfo or a refusal reason. PlacePeImage uses that info, checks
 * the bounds again against the actual file and destination, copies headers and sections, and
 * patches each relocation target in place. Neither function keeps state between calls.
 */
#include "Core/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace sim {
namespace {

// Format constants. The header fields below are read at fixed offsets from the file header and the
// optional header.
constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kOptionalHeaderFixed = 112;  // PE32+ fields before the data directories
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::uint32_t kDirectoryImport = 1;
constexpr std::uint32_t kDirectoryBaseRelocation = 5;
// Limits on sections and alignment that ParsePeImage refuses to go past.
constexpr std::uint16_t kMaxSections = 96;
constexpr std::uint32_t kMaxSectionAlignment = 4096;

// Relocation types PlacePeImage understands. Any other type refuses the whole image.
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationHighLow = 3;
constexpr unsigned kRelocationDir64 = 10;

// Gives nullopt when fewer than sizeof(T) bytes remain. For example, a 10-byte span at offset 8
// for a uint32 leaves 2 < 4, so nullopt. The first test keeps the subtraction from wrapping, and
// memcpy reads unaligned offsets.
template <typename T>
std::optional<T> ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
    return std::nullopt;
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// [offset, offset + length) inside [0, limit), without overflow.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  // For example, offset 10 with length 5 in limit 12: 10 <= 12 holds but 5 <= 2 fails. Written as
  // a subtraction, it cannot overflow as offset + length could.
  return offset <= limit && length <= limit - offset;
}

// The buffer fits "0x" plus 16 hex digits and the terminator.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

PeParse Refuse(std::string why) { return {std::nullopt, std::move(why)}; }

}  // namespace

PeParse ParsePeImage(std::span<const std::uint8_t> file) {
  // A file too short for the field yields nullopt, which compares unequal, so it is refused here
  // too.
  if (ReadAt<std::uint16_t>(file, 0) != kDosMagic) {
    return Refuse("not a PE image: no MZ header");
  }
  const auto peOffset = ReadAt<std::uint32_t>(file, 0x3C);
  // The DOS header field at 0x3C gives the offset of the PE signature. A bad offset fails the
  // second ReadAt.
  if (!peOffset || ReadAt<std::uint32_t>(file, *peOffset) != kPeSignature) {
    return Refuse("not a PE image: no PE signature");
  }
  // The file header follows the 4-byte signature. The 64-bit sum cannot wrap for an offset near
  // 2^32.
  const std::uint64_t fileHeader = std::uint64_t{*peOffset} + 4;
  const auto machine = ReadAt<std::uint16_t>(file, fileHeader);
  const auto sectionCount = ReadAt<std::uint16_t>(file, fileHeader + 2);
  const auto optionalSize = ReadAt<std::uint16_t>(file, fileHeader + 16);
  const auto characteristics = ReadAt<std::uint16_t>(file, fileHeader + 18);
  if (!machine || !sectionCount || !optionalSize || !characteristics) {
    return Refuse("truncated COFF header");
  }
  if (*machine != kMachineX64) {
    return Refuse("machine " + Hex(*machine) + " is not x86-64");
  }
  const std::uint64_t optional = fileHeader + kFileHeaderSize;
  // Requiring at least kOptionalHeaderFixed bytes makes every fixed-offset read below (the last at
  // 108) succeed, so those dereferences go unchecked.
  if (*optionalSize < kOptionalHeaderFixed || !Within(optional, *optionalSize, file.size())) {
    return Refuse("optional header truncated or too small");
  }
  const auto optionalBytes = file.subspan(optional, *optionalSize);
  if (ReadAt<std::uint16_t>(optionalBytes, 0) != kMagicPe32Plus) {
    return Refuse("optional header is not PE32+");
  }
  PeImageInfo image;
  image.entryPoint = *ReadAt<std::uint32_t>(optionalBytes, 16);
  image.preferredBase = *ReadAt<std::uint64_t>(optionalBytes, 24);
  const std::uint32_t sectionAlignment = *ReadAt<std::uint32_t>(optionalBytes, 32);
  image.sizeOfImage = *ReadAt<std::uint32_t>(optionalBytes, 56);
  image.sizeOfHeaders = *ReadAt<std::uint32_t>(optionalBytes, 60);
  image.subsystem = *ReadAt<std::uint16_t>(optionalBytes, 68);
  const std::uint32_t directoryCount = *ReadAt<std::uint32_t>(optionalBytes, 108);
  image.relocationsStripped = (*characteristics & kRelocsStripped) != 0;

  if (image.subsystem != kPeSubsystemBootServiceDriver && image.subsystem != kPeSubsystemRuntimeDriver) {
    return Refuse("subsystem " + std::to_string(image.subsystem) + " is not an EFI driver");
  }
  // x & (x - 1) clears the lowest set bit, so only a power of two gives zero: 0x1000 passes, while
  // 0x1800 leaves 0x1000 and is refused.
  if (sectionAlignment == 0 || (sectionAlignment & (sectionAlignment - 1)) != 0 ||
      sectionAlignment > kMaxSectionAlignment) {
    return Refuse("section alignment " + Hex(sectionAlignment) + " is not a power of two up to 4 KiB");
  }
  if (image.sizeOfImage == 0 || image.sizeOfImage > kPeMaxImageSize) {
    return Refuse("image size " + Hex(image.sizeOfImage) + " is zero or larger than 16 MiB");
  }
  if (image.sizeOfHeaders > image.sizeOfImage || image.sizeOfHeaders > file.size()) {
    return Refuse("headers run past the image or the file");
  }
  // An entry point of zero is refused along with one past the image.
  if (image.entryPoint == 0 || image.entryPoint >= image.sizeOfImage) {
    return Refuse("entry point " + Hex(image.entryPoint) + " lies outside the image");
  }

  // Gives {rva, size} of a data directory, or {0, 0} when the image declares fewer directories or
  // its optional header is too short to hold the entry. Index 5 needs 112 + 48 bytes.
  const auto directory = [&](std::uint32_t index) -> std::pair<std::uint32_t, std::uint32_t> {
    if (index >= directoryCount || kOptionalHeaderFixed + 8ull * (index + 1) > *optionalSize) {
      return {0, 0};
    }
    return {*ReadAt<std::uint32_t>(optionalBytes, kOptionalHeaderFixed + 8ull * index),
            *ReadAt<std::uint32_t>(optionalBytes, kOptionalHeaderFixed + 8ull * index + 4)};
  };
  // Nothing on this platform resolves imports: a driver reaches everything through its tables.
  if (const auto [rva, size] = directory(kDirectoryImport); rva != 0 || size != 0) {
    return Refuse("the image imports from other images");
  }
  // An image with no relocation directory keeps size 0 and is only placeable at its preferred base
  // when relocations are stripped.
  std::tie(image.relocationRva, image.relocationSize) = directory(kDirectoryBaseRelocation);
  if (image.relocationSize != 0 && !Within(image.relocationRva, image.relocationSize, image.sizeOfImage)) {
    return Refuse("base relocations lie outside the image");
  }

  if (*sectionCount == 0 || *sectionCount > kMaxSections) {
    return Refuse(std::to_string(*sectionCount) + " sections");
  }
  // The table starts after the declared optional header size, not after the fixed part, so extra
  // directories are skipped.
  const std::uint64_t sectionTable = optional + *optionalSize;
  if (!Within(sectionTable, std::uint64_t{*sectionCount} * kSectionHeaderSize, file.size())) {
    return Refuse("section table runs past the file");
  }
  // Each header lies inside the table bounded above, so its fixed-offset reads cannot fail.
  for (std::uint16_t index = 0; index < *sectionCount; ++index) {
    const auto header = file.subspan(sectionTable + std::uint64_t{index} * kSectionHeaderSize, kSectionHeaderSize);
    PeSection section;
    const char* name = reinterpret_cast<const char*>(header.data());
    // strnlen stops at 8, so a name filling all 8 bytes without a terminator is still read safely.
    section.name.assign(name, strnlen(name, 8));
    section.virtualSize = *ReadAt<std::uint32_t>(header, 8);
    section.virtualAddress = *ReadAt<std::uint32_t>(header, 12);
    section.rawSize = *ReadAt<std::uint32_t>(header, 16);
    section.rawOffset = *ReadAt<std::uint32_t>(header, 20);
    section.characteristics = *ReadAt<std::uint32_t>(header, 36);
    // A section with virtual size 0 occupies its raw size in the image.
    const std::uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    // A section may not overlap the headers or reach past SizeOfImage.
    if (section.virtualAddress < image.sizeOfHeaders || !Within(section.virtualAddress, span, image.sizeOfImage)) {
      return Refuse("section " + section.name + " lies outside the image");
    }
    if (section.rawSize != 0 && !Within(section.rawOffset, section.rawSize, file.size())) {
      return Refuse("section " + section.name + " runs past the file");
    }
    image.sections.push_back(std::move(section));
  }
  return {std::move(image), {}};
}

// Bounds are checked again here because the info and the file are separate arguments and need not
// match.
std::string PlacePeImage(const PeImageInfo& image, std::span<const std::uint8_t> file,
                         std::span<std::uint8_t> destination, std::uint64_t loadAddress) {
  if (destination.size() < image.sizeOfImage || file.size() < image.sizeOfHeaders) {
    return "destination smaller than the image";
  }
  // Zeroing first leaves gaps and the uninitialised tails of sections as zeros.
  std::memset(destination.data(), 0, image.sizeOfImage);
  std::memcpy(destination.data(), file.data(), image.sizeOfHeaders);
  for (const PeSection& section : image.sections) {
    const std::uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    // For example, with rawSize 0x400, a virtual size of 0x300 copies 0x300, while a virtual size
    // of 0x800 copies 0x400 and leaves the remaining 0x400 zero.
    const std::uint32_t copied = std::min(section.rawSize, span);
    if (!Within(section.virtualAddress, span, image.sizeOfImage) ||
        (copied != 0 && !Within(section.rawOffset, copied, file.size()))) {
      return "section " + section.name + " lies outside the image or the file";
    }
    if (copied != 0) {
      std::memcpy(destination.data() + section.virtualAddress, file.data() + section.rawOffset, copied);
    }
  }

  // Unsigned wraparound makes a lower load address work: with preferred 0x20000 and load 0x10000,
  // adding delta subtracts 0x10000.
  const std::uint64_t delta = loadAddress - image.preferredBase;
  // A stripped image is refused only when it has to move.
  if (delta != 0 && image.relocationsStripped) {
    return "the image cannot move from its preferred base " + Hex(image.preferredBase);
  }
  // With relocationSize 0 this only checks the RVA, and the loop below does not run.
  if (!Within(image.relocationRva, image.relocationSize, image.sizeOfImage)) {
    return "base relocations lie outside the image";
  }
  const auto relocations =
      std::span<const std::uint8_t>(destination.data() + image.relocationRva, image.relocationSize);
  std::uint64_t offset = 0;
  while (offset < relocations.size()) {
    const auto page = ReadAt<std::uint32_t>(relocations, offset);
    const auto blockSize = ReadAt<std::uint32_t>(relocations, offset + 4);
    // A block needs its 8-byte header, an even size for whole 2-byte entries, and must fit in the
    // directory. Otherwise the offset would never advance correctly.
    if (!page || !blockSize || *blockSize < 8 || (*blockSize & 1) != 0 ||
        !Within(offset, *blockSize, relocations.size())) {
      return "malformed base relocation block at " + Hex(image.relocationRva + offset);
    }
    // Each entry packs the type in its top 4 bits and a page offset in its low 12. For example,
    // 0xA123 is type 10 (Dir64) at page + 0x123.
    for (std::uint64_t entry = offset + 8; entry < offset + *blockSize; entry += 2) {
      const std::uint16_t value = *ReadAt<std::uint16_t>(relocations, entry);
      const unsigned type = value >> 12;
      const std::uint64_t target = std::uint64_t{*page} + (value & 0xFFF);
      // Absolute entries are padding and patch nothing.
      if (type == kRelocationAbsolute) {
        continue;
      }
      const std::uint64_t width = type == kRelocationDir64 ? 8 : 4;
      if (type != kRelocationDir64 && type != kRelocationHighLow) {
        return "unsupported base relocation type " + std::to_string(type) + " at " + Hex(target);
      }
      // The target is checked against the image, not the section, so any in-image field may be
      // patched.
      if (!Within(target, width, image.sizeOfImage)) {
        return "base relocation at " + Hex(target) + " lies outside the image";
      }
      // The relocation block may itself be a target: it is read from destination as patched so far.
      std::uint8_t* where = destination.data() + target;
      if (width == 8) {
        std::uint64_t field;
        std::memcpy(&field, where, 8);
        field += delta;
        std::memcpy(where, &field, 8);
      } else {
        std::uint32_t field;
        std::memcpy(&field, where, 4);
        // A 4-byte field takes only the low 32 bits of delta, wrapping modulo 2^32.
        field += static_cast<std::uint32_t>(delta);
        std::memcpy(where, &field, 4);
      }
    }
    // The block size was bounded above, so this stays within the directory and the loop ends.
    offset += *blockSize;
  }
  return {};
}

}  // namespace sim
