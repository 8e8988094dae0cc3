// PCI expansion ROM images: the 0xAA55 header with the offset of its PCI data structure at 0x18, and the
// data structure ("PCIR": vendor, device, class code, image length in 512-byte blocks, code type, last-
// image indicator). Built for boards that describe a card, parsed for dumps of real cards.
//
//   sim::Bytes rom = sim::BuildOptionRom({.vendorId = 0x10DE, .deviceId = 0x0DF4, .blocks = 64});
//   auto info = sim::ParseOptionRom(rom);   // std::nullopt + reason for anything malformed
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct OptionRomSpec {
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint32_t classCode = 0x030000;  // base, sub-class, interface
  std::uint16_t blocks = 1;            // image length in 512-byte units (at least 1)
  std::uint8_t codeType = 0;           // 0: x86 legacy code
  // The 16-bit word at 0x1A of a legacy video image (a version word the video BIOS keeps there).
  std::uint16_t infoWord = 0;
};

struct OptionRomInfo {
  std::uint16_t vendorId = 0;
  std::uint16_t deviceId = 0;
  std::uint32_t classCode = 0;
  std::uint16_t dataOffset = 0;   // of the PCI data structure
  std::uint32_t imageLength = 0;  // bytes: blocks * 512
  std::uint8_t codeType = 0;
  bool last = true;
};

// A well-formed image of spec.blocks * 512 bytes; throws std::invalid_argument for zero blocks.
std::vector<std::uint8_t> BuildOptionRom(const OptionRomSpec& spec);

// The first image of a ROM. Sets `error` (when given) and returns nullopt for a ROM too short for its
// header, a wrong signature, a data structure outside the ROM or without "PCIR", or an image length of
// zero or past the ROM's end.
std::optional<OptionRomInfo> ParseOptionRom(std::span<const std::uint8_t> rom, std::string* error = nullptr);

}  // namespace sim
