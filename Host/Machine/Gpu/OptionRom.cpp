/*
 * Builds and checks PCI expansion ROM images. BuildOptionRom writes a header, a PCI data structure
 * at a fixed offset, a patterned body and a final checksum byte. ParseOptionRom checks, in order,
 * the length, signature, data structure position and tag, and image length, and reports the first
 * failure through an optional error string.
 */
#include "Machine/Gpu/OptionRom.h"

#include <stdexcept>

namespace sim {
namespace {

// Position of the PCI data structure in built images, and its length as written to and checked
// against.
constexpr std::size_t kDataOffset = 0x1C;
constexpr std::size_t kDataLength = 0x18;

// Little-endian; the caller keeps offset + width within the buffer.
void Put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t Get(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  }
  return value;
}

// Writes the reason only when the caller asked for one, then returns no result.
std::optional<OptionRomInfo> Fail(std::string* error, const char* reason) {
  if (error != nullptr) {
    *error = reason;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> BuildOptionRom(const OptionRomSpec& spec) {
  if (spec.blocks == 0) {
    throw std::invalid_argument("an option ROM image needs at least one 512-byte block");
  }
  std::vector<std::uint8_t> rom(std::size_t{spec.blocks} * 512, 0);
  Put(rom, 0x00, 0xAA55, 2);
  // The legacy byte holds at most 0xFF blocks, while the 16-bit image length at data + 0x10 holds
  // the full count.
  rom[0x02] = static_cast<std::uint8_t>(spec.blocks > 0xFF ? 0xFF : spec.blocks);  // legacy size byte
  rom[0x03] = 0xCB;                                                                // retf: an init that does nothing
  Put(rom, 0x18, kDataOffset, 2);
  Put(rom, 0x1A, spec.infoWord, 2);
  Put(rom, kDataOffset + 0x00, 0x52494350, 4);  // "PCIR"
  Put(rom, kDataOffset + 0x04, spec.vendorId, 2);
  Put(rom, kDataOffset + 0x06, spec.deviceId, 2);
  Put(rom, kDataOffset + 0x0A, kDataLength, 2);
  rom[kDataOffset + 0x0C] = 0;  // revision
  Put(rom, kDataOffset + 0x0D, spec.classCode, 3);
  Put(rom, kDataOffset + 0x10, spec.blocks, 2);
  rom[kDataOffset + 0x14] = spec.codeType;
  rom[kDataOffset + 0x15] = 0x80;  // last image
  // A recognisable body, so a copy that stops short shows.
  for (std::size_t i = 0x40; i < rom.size(); ++i) {
    rom[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  }
  // Sums every byte except the last one modulo 256. If that sum is 0x37, the last byte becomes
  // 0xC9, so the whole image sums to zero.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < rom.size(); ++i) {
    sum = static_cast<std::uint8_t>(sum + rom[i]);
  }
  rom.back() = static_cast<std::uint8_t>(-sum);  // legacy images sum to zero
  return rom;
}

std::optional<OptionRomInfo> ParseOptionRom(std::span<const std::uint8_t> rom, std::string* error) {
  // 0x1A bytes are enough to read the data structure offset at 0x18..0x19.
  if (rom.size() < 0x1A) {
    return Fail(error, "shorter than the ROM header");
  }
  if (Get(rom, 0, 2) != 0xAA55) {
    return Fail(error, "no 0xAA55 signature");
  }
  OptionRomInfo info;
  info.dataOffset = static_cast<std::uint16_t>(Get(rom, 0x18, 2));
  if (std::size_t{info.dataOffset} + kDataLength > rom.size()) {
    return Fail(error, "PCI data structure outside the ROM");
  }
  const std::size_t data = info.dataOffset;
  if (Get(rom, data, 4) != 0x52494350) {
    return Fail(error, "no \"PCIR\" data structure");
  }
  info.vendorId = static_cast<std::uint16_t>(Get(rom, data + 0x04, 2));
  info.deviceId = static_cast<std::uint16_t>(Get(rom, data + 0x06, 2));
  info.classCode = Get(rom, data + 0x0D, 3);
  // The image length is counted in 512-byte blocks, so 2 gives 1024; zero or more bytes than the
  // ROM holds is rejected below.
  info.imageLength = Get(rom, data + 0x10, 2) * 512;
  info.codeType = rom[data + 0x14];
  info.last = (rom[data + 0x15] & 0x80) != 0;
  if (info.imageLength == 0 || info.imageLength > rom.size()) {
    return Fail(error, "image length zero or past the ROM's end");
  }
  return info;
}

}  // namespace sim
