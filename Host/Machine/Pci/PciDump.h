// The text form of configuration space that `lspci -xxx` (256 bytes per function) and `lspci -xxxx`
// (4096 bytes) print and `lspci -F` reads back:
//
//   00:02.0 VGA compatible controller: Device 8086:0166 (rev 09)
//   00: 86 80 66 01 07 04 90 00 09 00 00 03 00 00 00 00
//   10: ...
//
// A line "[0000:]bb:dd.f anything" starts a function; "off: hh hh ..." lines give its bytes from offset
// `off` (a multiple of 16, up to 16 bytes a line); blank lines separate functions.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciFunction.h"

namespace sim {

class PciDumpError : public std::runtime_error {
 public:
  PciDumpError(std::size_t line, const std::string& expected)
      : std::runtime_error("line " + std::to_string(line) + ": expected " + expected),
        line_(line),
        expected_(expected) {}
  [[nodiscard]] std::size_t Line() const { return line_; }
  [[nodiscard]] const std::string& Expected() const { return expected_; }

 private:
  std::size_t line_;
  std::string expected_;
};

struct PciDumpFunction {
  PciFunctionSpec spec;
  std::size_t line = 0;  // the function's first line, for errors found later
};

// Each function with its bytes; BAR and ROM sizes are inferred from the addresses the dump shows (the
// largest size their alignment allows: a dump holds no sizes), an address of 0 taking the smallest.
// Throws PciDumpError for a line that is neither, a function given twice, a function without its first
// 64 bytes, a header type other than 0 or 1, or an offset given twice.
std::vector<PciDumpFunction> ParsePciDump(std::string_view text);

// The machine's functions as configuration cycles reach them now (powered-off ones are absent), with
// 256 bytes each, or 4096 when `extended`.
std::string FormatPciDump(const PciConfigSpace& pci, bool extended);

// "VGA compatible controller", "PCI bridge", ... or "Class 0c80" for those without a name here.
std::string PciClassName(std::uint8_t baseClass, std::uint8_t subClass);

}  // namespace sim
