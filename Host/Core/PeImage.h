// PeImage: reads an x86-64 PE32+ driver image file and places it in memory the caller provides.
//
//   PeParse parsed = ParsePeImage(fileBytes);           // headers checked against the file
//   if (!parsed.image) { parsed.error ... }
//   std::string error = PlacePeImage(*parsed.image, fileBytes, destination, loadAddress);
//   // destination (SizeOfImage bytes) now holds headers and sections, base relocations applied for
//   // loadAddress; entry point at loadAddress + image.entryPoint
//
// Both steps refuse, with a readable reason, anything that is not a driver image this platform can run
// (machine, PE32+ magic, subsystem, imports) and every header, section or relocation that points outside
// the file or the image. They only read the file and write the destination: no input makes them touch
// other memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string name;  // up to 8 characters as in the header (long names keep their "/offset" form)
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t characteristics = 0;
};

struct PeImageInfo {
  std::uint16_t subsystem = 0;
  std::uint64_t preferredBase = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t entryPoint = 0;  // RVA
  std::uint32_t relocationRva = 0;
  std::uint32_t relocationSize = 0;
  bool relocationsStripped = false;
  std::vector<PeSection> sections;
};

struct PeParse {
  std::optional<PeImageInfo> image;
  std::string error;  // why the file was refused
};

inline constexpr std::uint16_t kPeSubsystemBootServiceDriver = 11;
inline constexpr std::uint16_t kPeSubsystemRuntimeDriver = 12;
inline constexpr std::uint32_t kPeSectionExecute = 0x20000000;
// The largest image the platform places (the whole SMRAM is 16 MiB).
inline constexpr std::uint32_t kPeMaxImageSize = 16u << 20;

PeParse ParsePeImage(std::span<const std::uint8_t> file);

// Copies headers and sections into destination (at least image.sizeOfImage bytes, zeroed first) and
// applies the base relocations for loadAddress. Empty on success, else why the image was refused
// (destination then holds no runnable image).
std::string PlacePeImage(const PeImageInfo& image, std::span<const std::uint8_t> file,
                         std::span<std::uint8_t> destination, std::uint64_t loadAddress);

}  // namespace sim
