// Device paths and load options as people read and write them.
//
//   Bytes path = ParseDevicePath(R"(HD(1,GPT,<guid>,0x800,0x100000)/\EFI\BOOT\BOOTX64.EFI)");
//   FormatDevicePath(path)   // the same text back
//
// Nodes understood in both directions:
//   PciRoot(uid)  Acpi(hid,uid)  Pci(device,function)  USB(port,interface)  Sata(hba,multiplier,lun)
//   HD(n,GPT,guid,start,size)  HD(n,MBR,signature,start,size)  \file\path  Fv(guid)  FvFile(guid)
//   BBS(type,"description"[,status])   with type Floppy, HardDisk, CDROM, PCMCIA, USB, Network, BEV or a number
//   Path(type,subtype,hexdata)         any other node
// Parsing appends the end node. Formatting never reads past the bytes it is given: a node whose length
// is short or runs past the end is shown as <malformed> and ends the text. Every other node is written so
// that it parses back to the same bytes: in the generic Path form when its readable form would not (an
// unusual field value, a file name with '/' or parentheses, an end-of-instance node).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Unicode.h"

namespace sim::board {

// Throws std::invalid_argument naming what is wrong.
std::vector<std::uint8_t> ParseDevicePath(std::string_view text);
std::string FormatDevicePath(std::span<const std::uint8_t> path);
std::string BbsTypeName(std::uint16_t type);
std::optional<std::uint16_t> ParseBbsType(std::string_view text);

// True when the first node of the path is a BBS node (type 5 with the top bit ignored, subtype 1).
bool IsLegacyPath(std::span<const std::uint8_t> path);

// A load option (the content of a Boot#### variable).
struct LoadOption {
  std::uint32_t attributes = 1;  // LOAD_OPTION_ACTIVE
  std::u16string description;
  std::vector<std::uint8_t> devicePath;
  std::vector<std::uint8_t> optionalData;

  [[nodiscard]] bool IsLegacy() const { return IsLegacyPath(devicePath); }
};

std::vector<std::uint8_t> EncodeLoadOption(const LoadOption& option);
// nullopt when the bytes are not a well-formed load option (too short, no terminated description, a
// device-path length past the end).
std::optional<LoadOption> DecodeLoadOption(std::span<const std::uint8_t> bytes);

// Hex strings: pairs of hex digits, spaces ignored. Throws std::invalid_argument.
std::vector<std::uint8_t> ParseHex(std::string_view text);
std::string FormatHex(std::span<const std::uint8_t> bytes);

}  // namespace sim::board
