/*
 * Converts between the lspci hex-dump text and function specs. ParsePciDump splits the text into
 * lines, starts a PciDumpFunction with 4096 zeroed bytes at each location line and fills those
 * bytes from the data lines that follow. FormatPciDump walks the configuration space as it routes
 * now and prints the same form, so its output parses back. A function's checks and BAR inference
 * run in Finish only when the next location line or the end of the text closes it, so those errors
 * carry the function's first line rather than the current one. Parsing throws PciDumpError at the
 * first problem and returns no partial result.
 */
#include "Machine/Pci/PciDump.h"

#include <charconv>
#include <cstdio>
#include <set>

#include "Machine/HexText.h"

namespace sim {
namespace {

// Reads exactly `digits` hex digits at `at`.
bool Hex(std::string_view text, std::size_t at, std::size_t digits, unsigned& value) {
  // The bounds check comes first, so a field cut off at the end of the line fails instead of
  // reading past it.
  if (at + digits > text.size()) {
    return false;
  }
  const char* first = text.data() + at;
  // from_chars must consume every digit, so "1g" fails. It also rejects a leading space, which is
  // why a data line such as "00: 86 80" never parses as a location: its device field is " 8".
  const auto [end, error] = std::from_chars(first, first + digits, value, 16);
  return error == std::errc() && end == first + digits;
}

// "[dddd:]bb:dd.f" followed by a space or the end.
bool ParseDeviceLine(std::string_view line, PciLocation& location, bool& domainOk) {
  std::size_t at = 0;
  unsigned domain = 0;
  domainOk = true;
  // A domain is recognised only as four hex digits followed by a colon in column 4, and it shifts
  // the location fields to start at 5. A non-zero domain still parses, so the caller can report it
  // specifically.
  if (line.size() > 4 && line[4] == ':' && Hex(line, 0, 4, domain)) {
    domainOk = domain == 0;
    at = 5;
  }
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
  // The length check precedes indexing at+2 and at+5. Example "00:02.0 VGA": bus 00 at 0, ':' at
  // 2, device 02 at 3, '.' at 5, function 0 at 6, and a space at 7.
  if (!Hex(line, at, 2, bus) || line.size() < at + 7 || line[at + 2] != ':' || !Hex(line, at + 3, 2, device) ||
      line[at + 5] != '.' || !Hex(line, at + 6, 1, function)) {
    return false;
  }
  // Anything other than a space directly after the function digit, as in "00:02.01", rejects the
  // line.
  if (line.size() > at + 7 && line[at + 7] != ' ') {
    return false;
  }
  // Two hex digits let the device reach 0xff and one digit lets the function reach 0xf, so the
  // valid ranges are checked here.
  if (device > 31 || function > 7) {
    return false;
  }
  location = {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(function)};
  return true;
}

// Assembles a little-endian dword from four bytes at offset; callers pass offsets below 0x40,
// inside the 4096 bytes.
std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  }
  return value;
}

// Returns the lowest set bit of value (value & -value), but at least smallest; 0 has no set bit
// and yields smallest. Example: 0xFEB00000 gives 0x100000.
std::uint64_t LowestBit(std::uint64_t value, std::uint64_t smallest) {
  return value == 0 ? smallest : std::max(value & (~value + 1), smallest);
}

// Sizes each BAR as the largest power of two its shown address is aligned to. Example: I/O BAR
// 0xE001 gives address 0xE000 and size 0x2000; memory BAR 0xFEB00000 gives 1 MiB. A bridge header
// has two BAR registers, other headers six.
void InferBars(PciFunctionSpec& spec) {
  const bool bridge = (spec.config[kPciHeaderTypeOffset] & 0x7F) == 1;
  const std::size_t count = bridge ? 2 : 6;
  for (std::size_t slot = 0; slot < count; ++slot) {
    const std::uint32_t value = Dword(spec.config, 0x10 + 4 * slot);
    PciBar& bar = spec.bars[slot];
    // A zero register leaves the BAR as None, so it stays read-only with its dumped bytes.
    if (value == 0) {
      continue;
    }
    if ((value & 1) != 0) {
      const std::uint64_t address = value & ~3u;
      // I/O sizes are capped at 64 KiB here and 32-bit memory at 2 GiB below, the limits
      // PciFunction's constructor accepts.
      bar = {PciBarKind::Io, false, std::min<std::uint64_t>(LowestBit(address, 4), 0x10000), address};
      continue;
    }
    const std::uint32_t type = (value >> 1) & 3;
    const bool prefetchable = (value & 8) != 0;
    if (type == 0) {
      const std::uint64_t address = value & ~0xFu;
      bar = {PciBarKind::Memory32, prefetchable, std::min<std::uint64_t>(LowestBit(address, 16), 0x80000000u), address};
    } else if (type == 2 && slot + 1 < count) {
      const std::uint64_t address = (std::uint64_t{Dword(spec.config, 0x14 + 4 * slot)} << 32) | (value & ~0xFu);
      bar = {PciBarKind::Memory64, prefetchable, LowestBit(address, 16), address};
      ++slot;
    }
  }
  // The ROM BAR is at 0x38 in a bridge header and 0x30 otherwise. Its low 11 bits are dropped, so
  // a register holding just 1 gets the 2 KiB minimum.
  const std::uint32_t rom = Dword(spec.config, bridge ? 0x38 : 0x30);
  if (rom != 0) {
    spec.romSize = static_cast<std::uint32_t>(LowestBit(rom & 0xFFFFF800u, 0x800));
  }
}

void Finish(PciDumpFunction& function, const std::set<std::size_t>& offsets) {
  // Rows 00, 10, 20 and 30 must all have appeared; later rows are optional and stay zero.
  for (std::size_t offset = 0; offset < 0x40; offset += 16) {
    if (!offsets.contains(offset)) {
      throw PciDumpError(function.line, "the function's first 64 bytes (offsets 00 to 30)");
    }
  }
  const std::uint8_t layout = function.spec.config[kPciHeaderTypeOffset] & 0x7F;
  if (layout > 1) {
    throw PciDumpError(function.line, "header type 0 or 1 at offset 0e (other layouts are not modelled)");
  }
  InferBars(function.spec);
}

// Lookup is a linear scan, so entry order does not matter; unlisted pairs fall back to the numeric
// form.
struct ClassName {
  std::uint8_t base;
  std::uint8_t sub;
  const char* name;
};
constexpr ClassName kClassNames[] = {
    {0x01, 0x06, "SATA controller"},
    {0x02, 0x00, "Ethernet controller"},
    {0x02, 0x80, "Network controller"},
    {0x03, 0x00, "VGA compatible controller"},
    {0x03, 0x02, "3D controller"},
    {0x03, 0x80, "Display controller"},
    {0x04, 0x03, "Audio device"},
    {0x06, 0x00, "Host bridge"},
    {0x06, 0x01, "ISA bridge"},
    {0x06, 0x04, "PCI bridge"},
    {0x07, 0x80, "Communication controller"},
    {0x08, 0x80, "System peripheral"},
    {0x0C, 0x03, "USB controller"},
    {0x0C, 0x05, "SMBus"},
    {0xFF, 0x00, "Unassigned class"},
    {0x11, 0x80, "Signal processing controller"},
};

}  // namespace

std::string PciClassName(std::uint8_t baseClass, std::uint8_t subClass) {
  for (const ClassName& entry : kClassNames) {
    if (entry.base == baseClass && entry.sub == subClass) {
      return entry.name;
    }
  }
  // 16 bytes hold "Class ", four hex digits and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "Class %02x%02x", baseClass, subClass);
  return text;
}

std::vector<PciDumpFunction> ParsePciDump(std::string_view text) {
  std::vector<PciDumpFunction> functions;
  // seen covers the whole dump to catch duplicate locations, while offsets covers one function and
  // is cleared at each location line.
  std::set<PciLocation> seen;
  std::set<std::size_t> offsets;
  // Blank lines are counted too, so error line numbers match the given text.
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos then empties the remaining text so the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    // Stripping a trailing CR makes CRLF text parse like LF text.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    PciLocation location;
    bool domainOk = true;
    if (ParseDeviceLine(line, location, domainOk)) {
      if (!domainOk) {
        throw PciDumpError(lineNumber, "PCI domain 0000 (the machine has one)");
      }
      // This duplicate check runs before Finish on the previous function, so a duplicate is
      // reported ahead of that function's own faults.
      if (!seen.insert(location).second) {
        throw PciDumpError(lineNumber, "a function not given before (" + FormatPciLocation(location) + " is)");
      }
      // The previous function is complete only now, so Finish validates it and infers its BARs.
      if (!functions.empty()) {
        Finish(functions.back(), offsets);
      }
      offsets.clear();
      PciDumpFunction function;
      function.spec.location = location;
      function.spec.config.assign(kPciConfigSize, 0);
      function.line = lineNumber;
      functions.push_back(std::move(function));
      continue;
    }
    // "off: hh hh ..." with a two- or three-digit offset.
    const std::size_t colon = line.find(':');
    unsigned offset = 0;
    // The colon must be at column 2 or 3 with only hex before it; any line that is neither form
    // ends here.
    if (colon == std::string_view::npos || colon < 2 || colon > 3 || !Hex(line, 0, colon, offset)) {
      throw PciDumpError(lineNumber, "a function line \"bb:dd.f ...\" or a data line \"off: hh hh ...\"");
    }
    if (functions.empty()) {
      throw PciDumpError(lineNumber, "a function line \"bb:dd.f ...\" before its data");
    }
    // kPciConfigSize is 4096, which is 0x1000, the hex 1000 in the message.
    if (offset % 16 != 0 || offset >= kPciConfigSize) {
      throw PciDumpError(lineNumber, "an offset that is a multiple of 16 below 1000");
    }
    if (!offsets.insert(offset).second) {
      throw PciDumpError(lineNumber, "an offset not given before for this function");
    }
    std::size_t at = colon + 1;
    std::size_t count = 0;
    auto& config = functions.back().spec.config;
    // Each step takes one space and two hex digits. A trailing space or a 17th byte throws, and a
    // short row leaves its remaining bytes zero.
    while (at < line.size()) {
      unsigned byte = 0;
      if (line[at] != ' ' || !Hex(line, at + 1, 2, byte) || count == 16) {
        throw PciDumpError(lineNumber, "up to 16 bytes as two hex digits, each after one space");
      }
      config[offset + count++] = static_cast<std::uint8_t>(byte);
      at += 3;
    }
    if (count == 0) {
      throw PciDumpError(lineNumber, "at least one byte after the offset");
    }
  }
  // The last function has no following location line to close it.
  if (!functions.empty()) {
    Finish(functions.back(), offsets);
  }
  return functions;
}

// Prints each powered function that Route reaches now, in bus then slot order, skipping buses
// nothing reaches. A function behind a bridge that no longer forwards its bus is left out. Bytes
// come from PeekByte, so dumping triggers no device side effects.
std::string FormatPciDump(const PciConfigSpace& pci, bool extended) {
  std::string out;
  const std::size_t size = extended ? kPciConfigSize : 256;
  static_assert(sizeof "fff:" + 16 * 3 <= 96, "a data line fits the line buffer");
  char text[96];
  for (unsigned bus = 0; bus < 256; ++bus) {
    if (!pci.Reaches(static_cast<std::uint8_t>(bus))) {
      continue;
    }
    // slot is device * 8 + function; for example, slot 0x11 is device 2, function 1.
    for (unsigned slot = 0; slot < 256; ++slot) {
      const PciFunction* function = pci.Route(static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(slot >> 3),
                                              static_cast<std::uint8_t>(slot & 7));
      if (function == nullptr || !function->Powered()) {
        continue;
      }
      // The header line uses base class 0x0B, then subclass 0x0A, vendor ID from bytes 1 and 0,
      // and device ID from bytes 3 and 2 (high byte first). The revision at 0x08 is printed only
      // when non-zero.
      const auto byte = [&](std::uint16_t offset) { return unsigned{function->PeekByte(offset)}; };
      std::snprintf(text, sizeof text, "%02x:%02x.%x ", bus, slot >> 3, slot & 7);
      out += text;
      out += PciClassName(static_cast<std::uint8_t>(byte(0x0B)), static_cast<std::uint8_t>(byte(0x0A)));
      std::snprintf(text, sizeof text, ": Device %02x%02x:%02x%02x", byte(1), byte(0), byte(3), byte(2));
      out += text;
      if (byte(8) != 0) {
        std::snprintf(text, sizeof text, " (rev %02x)", byte(8));
        out += text;
      }
      out += "\n";
      // Offsets from 0x100 up print with three digits, which the parser's rule of a colon at
      // column 2 or 3 accepts. The buffer is reused for each row.
      for (std::size_t offset = 0; offset < size; offset += 16) {
        // "off: hh hh ... hh", a line at a time (a dump has 256 of them per function).
        char* end = text + std::snprintf(text, sizeof text, "%02zx:", offset);
        for (std::size_t i = 0; i < 16; ++i) {
          *end++ = ' ';
          end = WriteHex(end, function->PeekByte(static_cast<std::uint16_t>(offset + i)));
        }
        *end++ = '\n';
        out.append(text, end);
      }
      // The blank line separates functions, as the parser expects.
      out += "\n";
    }
  }
  return out;
}

}  // namespace sim
