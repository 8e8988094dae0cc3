/*
 * Converts between a text form of UEFI device paths, such as PciRoot(...)/Pci(...), and their
 * binary node encoding, and packs or unpacks load options that carry such a path. Parsing splits
 * the text at top-level '/', turns each part into one node through ParseNode, and appends the end
 * node. Formatting walks nodes by their length field and stops at the end node. Helpers report bad
 * input by throwing std::invalid_argument through Fail, and NodeText relies on that to fall back
 * to the generic Path(...) form whenever a readable form would not parse back to identical bytes.
 */
#include "Board/DevicePathText.h"

#include <Uefi/UefiBaseType.h>

#include <algorithm>
#include <cstring>

#include "Board/Printf.h"
#include "Board/UserText.h"
#include "Core/ProtocolDatabase.h"
#include "Machine/HexText.h"

namespace sim::board {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPciRootHid = 0x0A0341D0;  // EISA id of PNP0A03

// A node's text split into the name before the first '(' and its trimmed, comma-separated
// arguments; the name itself is neither trimmed nor checked here.
struct NodeText {
  std::string name;
  std::vector<std::string> args;
};

[[noreturn]] void Fail(const std::string& what) { throw std::invalid_argument(what); }

// Little-endian writers put the low byte first and keep only as many bytes as their width, so
// higher bits are dropped; range checks happen earlier, in Number.
void Put16(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(Bytes& out, std::uint64_t value) {
  Put16(out, value);
  Put16(out, value >> 16);
}
void Put64(Bytes& out, std::uint64_t value) {
  Put32(out, value);
  Put32(out, value >> 32);
}
// Reads size bytes at offset as a little-endian number; callers must have checked that offset +
// size lies within bytes, and size must be at most 8.
std::uint64_t Get(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// Names the node and the limit in the error so the user sees which argument was out of range.
std::uint64_t Number(const std::string& text, std::uint64_t max, const std::string& node) {
  const auto value = ParseNumber(text, max);
  if (!value) {
    Fail(node + ": " + Quoted(text) + " is not a number up to " + Hex(max));
  }
  return *value;
}

EFI_GUID Guid(const std::string& text, const std::string& node) {
  auto guid = ParseGuid(text);
  if (!guid) {
    Fail(node + ": " + Quoted(text) + " is not a GUID");
  }
  return *guid;
}

// Copies the GUID's in-memory bytes, so the encoding follows the structure layout; GetGuid reads
// it back the same way and needs sizeof(EFI_GUID) bytes at offset.
void PutGuid(Bytes& out, const EFI_GUID& guid) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof guid);
}
EFI_GUID GetGuid(std::span<const std::uint8_t> bytes, std::size_t offset) {
  EFI_GUID guid{};
  std::memcpy(&guid, bytes.data() + offset, sizeof guid);
  return guid;
}

// Splits at top-level separators, keeping quoted text and parentheses together.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Counts unclosed '(' outside quotes; a stray ')' drives it negative, and separators are then
  // not split on until it returns to zero.
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        ++i;  // the escaped character stays in the part as written
        continue;
      }
      // A quote ends the quoted run, and the backslash skip above keeps an escaped quote from
      // ending it.
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == separator && depth == 0) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is always added, so empty text gives one empty part and a trailing separator
  // gives an empty last part; callers reject empty nodes themselves.
  parts.emplace_back(text.substr(start));
  // An open quote at the end throws, but unbalanced parentheses are not reported here.
  if (quoted) {
    Fail("unterminated quoted text");
  }
  return parts;
}

// Only spaces and tabs are trimmed.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The name is everything before the first '(' and the arguments are what lies between it and the
// final ')', so "Pci()" has no arguments while "Pci( , )" has two empty ones.
NodeText ParseNodeText(const std::string& text) {
  const auto open = text.find('(');
  if (open == std::string::npos || text.back() != ')') {
    Fail(Quoted(text) + " is not a node like Name(arguments)");
  }
  NodeText node{text.substr(0, open), {}};
  const std::string inner = text.substr(open + 1, text.size() - open - 2);
  if (!Trim(inner).empty()) {
    for (const std::string& arg : Split(inner, ',')) {
      node.args.push_back(Trim(arg));
    }
  }
  return node;
}

// Strips the outer quotes and drops each backslash that precedes another character inside them, so
// the quoted text a\"b yields a"b; a backslash right before the closing quote is kept as a literal
// backslash.
std::string Unquote(const std::string& text, const std::string& node) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    Fail(node + ": the description must be in double quotes");
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) {
      ++i;
    }
    out += text[i];
  }
  return out;
}

// Both bounds are inclusive.
void Expect(const NodeText& node, std::size_t min, std::size_t max, const char* usage) {
  if (node.args.size() < min || node.args.size() > max) {
    Fail(node.name + " takes " + usage);
  }
}

// Every node starts with type, subtype and a two-byte little-endian length, which Close fills in
// once the node is complete, counting these four header bytes.
Bytes Header(std::uint8_t type, std::uint8_t subtype) { return {type, subtype, 0, 0}; }
void Close(Bytes& node) {
  if (node.size() > 0xFFFF) {
    Fail("a device-path node longer than 65535 bytes");
  }
  node[2] = static_cast<std::uint8_t>(node.size());
  node[3] = static_cast<std::uint8_t>(node.size() >> 8);
}

// A file path node (type 4, subtype 4) holds the text as UTF-16 code units plus a zero terminator;
// for example \EFI\BOOT, nine characters, gives 4 + 18 + 2 = 24 bytes.
Bytes FilePathNode(const std::string& text) {
  Bytes node = Header(4, 4);
  for (char16_t c : Utf8ToUtf16(text)) {
    Put16(node, c);
  }
  Put16(node, 0);
  Close(node);
  return node;
}

Bytes ParseNode(const std::string& text) {
  // Checked before ParseNodeText because a file path has no Name(arguments) form; it cannot
  // contain '/', which ParseDevicePath has already split on.
  if (!text.empty() && text.front() == '\\') {
    return FilePathNode(text);
  }
  const NodeText n = ParseNodeText(text);
  Bytes node;
  if (n.name == "PciRoot") {
    Expect(n, 1, 1, "one argument (uid)");
    node = Header(2, 1);
    Put32(node, kPciRootHid);
    // An ACPI node with the HID fixed to kPciRootHid, whereas Acpi takes the HID as a number.
    Put32(node, Number(n.args[0], 0xFFFFFFFF, n.name));
  } else if (n.name == "Acpi") {
    Expect(n, 2, 2, "two arguments (hid, uid)");
    node = Header(2, 1);
    Put32(node, Number(n.args[0], 0xFFFFFFFF, n.name));
    Put32(node, Number(n.args[1], 0xFFFFFFFF, n.name));
  } else if (n.name == "Pci") {
    Expect(n, 2, 2, "two arguments (device, function)");
    node = Header(1, 1);
    // The function byte precedes the device byte in the node, the reverse of the argument order;
    // FormatNode swaps them back.
    node.push_back(static_cast<std::uint8_t>(Number(n.args[1], 7, n.name)));
    node.push_back(static_cast<std::uint8_t>(Number(n.args[0], 31, n.name)));
  } else if (n.name == "USB") {
    Expect(n, 2, 2, "two arguments (port, interface)");
    node = Header(3, 5);
    node.push_back(static_cast<std::uint8_t>(Number(n.args[0], 0xFF, n.name)));
    node.push_back(static_cast<std::uint8_t>(Number(n.args[1], 0xFF, n.name)));
  } else if (n.name == "Sata") {
    Expect(n, 3, 3, "three arguments (hba port, multiplier port, lun)");
    node = Header(3, 0x12);
    for (const auto& arg : n.args) {
      Put16(node, Number(arg, 0xFFFF, n.name));
    }
  } else if (n.name == "HD") {
    Expect(n, 5, 5, "five arguments (partition, GPT or MBR, signature, start, size)");
    node = Header(4, 1);
    // Partition number, start and size come first in the node even though the text gives them
    // after the signature, then 16 signature bytes, a partition-format byte and a signature-type
    // byte: 42 bytes in all.
    Put32(node, Number(n.args[0], 0xFFFFFFFF, n.name));
    Put64(node, Number(n.args[3], UINT64_MAX, n.name));
    Put64(node, Number(n.args[4], UINT64_MAX, n.name));
    if (n.args[1] == "GPT") {
      PutGuid(node, Guid(n.args[2], n.name));
      node.push_back(2);
      node.push_back(2);
    } else if (n.args[1] == "MBR") {
      // The 32-bit MBR signature fills the first four of the sixteen signature bytes and the other
      // twelve are zeroed.
      Put32(node, Number(n.args[2], 0xFFFFFFFF, n.name));
      node.insert(node.end(), 12, 0);
      node.push_back(1);
      node.push_back(1);
    } else {
      Fail("HD: the second argument is GPT or MBR");
    }
  } else if (n.name == "Fv" || n.name == "FvFile") {
    Expect(n, 1, 1, "one argument (a GUID)");
    // Both kinds are a 20-byte node holding one GUID.
    node = Header(4, n.name == "Fv" ? 7 : 6);
    PutGuid(node, Guid(n.args[0], n.name));
  } else if (n.name == "BBS") {
    Expect(n, 2, 3, "two or three arguments (type, \"description\", status)");
    // A known type name is tried first, then a number; "Unknown" gives 0xFF, which BbsTypeName has
    // no name for and prints as a number.
    auto type = ParseBbsType(n.args[0]);
    if (!type) {
      type = static_cast<std::uint16_t>(Number(n.args[0], 0xFFFF, n.name));
    }
    node = Header(5, 1);
    Put16(node, *type);
    // The status is optional and defaults to 0, which FormatNode leaves out again.
    Put16(node, n.args.size() == 3 ? Number(n.args[2], 0xFFFF, n.name) : 0);
    for (char c : Unquote(n.args[1], n.name)) {
      // NUL and bytes above 0x7E are rejected; the rest are stored one byte each, followed by a
      // zero terminator.
      if (c == '\0' || static_cast<unsigned char>(c) > 0x7E) {
        Fail("BBS: the description is printable ASCII");
      }
      node.push_back(static_cast<std::uint8_t>(c));
    }
    node.push_back(0);
  } else if (n.name == "Path") {
    Expect(n, 2, 3, "two or three arguments (type, subtype, hex data)");
    // Builds any node from raw type, subtype and optional hex data, which is how the generic form
    // carries nodes the other cases do not know.
    node = Header(static_cast<std::uint8_t>(Number(n.args[0], 0xFF, n.name)),
                  static_cast<std::uint8_t>(Number(n.args[1], 0xFF, n.name)));
    // ParseDevicePath appends the end node itself; a type 0x7F node with another subtype is still
    // allowed.
    if (node[0] == 0x7F && node[1] == 0xFF) {
      Fail("Path: the end node ends every path by itself and cannot be given");
    }
    if (n.args.size() == 3) {
      const Bytes data = ParseHex(n.args[2]);
      node.insert(node.end(), data.begin(), data.end());
    }
  } else {
    Fail("unknown device-path node " + Quoted(n.name));
  }
  // Close also enforces the 65535-byte limit, which only Path data, a long file name or a long BBS
  // description can reach.
  Close(node);
  return node;
}

// A quote or backslash gets a backslash prefix and any byte outside 0x20..0x7E becomes \xNN.
// Unquote does not decode \xNN, so such a description reparses differently, and NodeText then
// picks the generic form.
std::string Escape(std::span<const std::uint8_t> text) {
  std::string out;
  for (std::uint8_t c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    if (c < 0x20 || c > 0x7E) {
      out += Printf("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Type and subtype print in decimal and the bytes after the header as uppercase hex, matching the
// Path case of ParseNode.
std::string GenericNode(std::span<const std::uint8_t> node) {
  return "Path(" + std::to_string(node[0]) + "," + std::to_string(node[1]) + "," + FormatHex(node.subspan(4)) + ")";
}

// A readable form is chosen only when type, subtype and exact length match what ParseNode builds,
// so a known kind with extra bytes goes to GenericNode.
std::string FormatNode(std::span<const std::uint8_t> node) {
  const std::uint8_t type = node[0];
  const std::uint8_t subtype = node[1];
  const std::size_t length = node.size();
  if (type == 2 && subtype == 1 && length == 12) {
    const auto hid = Get(node, 4, 4);
    const auto uid = Get(node, 8, 4);
    return hid == kPciRootHid ? "PciRoot(" + Hex(uid) + ")" : "Acpi(" + Hex(hid) + "," + Hex(uid) + ")";
  }
  if (type == 1 && subtype == 1 && length == 6) {
    return "Pci(" + Hex(node[5]) + "," + Hex(node[4]) + ")";
  }
  if (type == 3 && subtype == 5 && length == 6) {
    return "USB(" + Hex(node[4]) + "," + Hex(node[5]) + ")";
  }
  if (type == 3 && subtype == 0x12 && length == 10) {
    return "Sata(" + Hex(Get(node, 4, 2)) + "," + Hex(Get(node, 6, 2)) + "," + Hex(Get(node, 8, 2)) + ")";
  }
  if (type == 4 && subtype == 1 && length == 42) {
    const auto number = Get(node, 4, 4);
    const auto start = Get(node, 8, 8);
    const auto size = Get(node, 16, 8);
    // Byte 41 is the signature type: 2 prints a GUID, and any other value prints the MBR form,
    // whose reparse NodeText compares byte for byte.
    if (node[41] == 2) {
      return "HD(" + std::to_string(number) + ",GPT," + FormatGuid(GetGuid(node, 24)) + "," + Hex(start) + "," +
             Hex(size) + ")";
    }
    return "HD(" + std::to_string(number) + ",MBR," +
           Printf("0x%08llx", static_cast<unsigned long long>(Get(node, 24, 4))) + "," + Hex(start) + "," + Hex(size) +
           ")";
  }
  // Reads UTF-16 up to the first zero code unit or the end, dropping anything after the zero. Text
  // that does not start with a backslash would not reparse as a file path, so NodeText falls back
  // in either case.
  if (type == 4 && subtype == 4 && length >= 4 && length % 2 == 0) {
    std::u16string text;
    for (std::size_t i = 4; i + 1 < length; i += 2) {
      const auto c = static_cast<char16_t>(Get(node, i, 2));
      if (c == 0) {
        break;
      }
      text += c;
    }
    return Utf16ToUtf8(text);
  }
  if (type == 4 && (subtype == 6 || subtype == 7) && length == 20) {
    return std::string(subtype == 7 ? "Fv(" : "FvFile(") + FormatGuid(GetGuid(node, 4)) + ")";
  }
  // The type's high bit is masked, as in IsLegacyPath, so type 0x85 prints in BBS form too; it
  // reparses as type 5, and NodeText then uses the generic form. At least 9 bytes means header,
  // type, status and one description byte.
  if ((type & 0x7F) == 5 && subtype == 1 && length >= 9) {
    std::size_t end = 8;
    // The description runs from byte 8 to the first zero or the node's end.
    while (end < length && node[end] != 0) {
      ++end;
    }
    const auto status = Get(node, 6, 2);
    std::string text = "BBS(" + BbsTypeName(static_cast<std::uint16_t>(Get(node, 4, 2))) + ",\"" +
                       Escape(node.subspan(8, end - 8)) + "\"";
    if (status != 0) {
      text += "," + Hex(status);
    }
    return text + ")";
  }
  return GenericNode(node);
}

// The readable form of a node only when it parses back to the same bytes, standing where it stands in a
// path (no '/' or unbalanced parenthesis or quote that would change how the rest of the path is split);
// otherwise the generic form, which always does.
std::string NodeText(std::span<const std::uint8_t> node) {
  std::string text = FormatNode(node);
  try {
    // Appending "/x" shows whether the text holds a top-level '/' or an open parenthesis: only
    // without one does the split give exactly two parts with "x" last. An open quote makes Split
    // throw instead.
    const auto parts = Split(text + "/x", '/');
    const Bytes bytes = ParseDevicePath(text);
    // ParseDevicePath adds the 4-byte end node, so a faithful reparse is the node's bytes plus 4.
    if (parts.size() == 2 && parts[1] == "x" && bytes.size() == node.size() + 4 &&
        std::equal(node.begin(), node.end(), bytes.begin())) {
      return text;
    }
  } catch (const std::invalid_argument&) {
  }
  return GenericNode(node);
}

}  // namespace

// Spaces and tabs around the path and around each node are ignored; an empty path, an empty node
// or a trailing '/' throws.
std::vector<std::uint8_t> ParseDevicePath(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) {
    Fail("an empty device path");
  }
  Bytes path;
  for (const std::string& part : Split(trimmed, '/')) {
    const std::string node = Trim(part);
    if (node.empty()) {
      Fail("an empty node between two '/'");
    }
    const Bytes bytes = ParseNode(node);
    path.insert(path.end(), bytes.begin(), bytes.end());
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

// Stops at the first end node (7F FF) and ignores any bytes after it; a path with no end node
// formats every node. A truncated header, or a length under 4 or past the end, appends <malformed>
// and stops, so each node handed to NodeText lies inside path and has at least its 4-byte header.
std::string FormatDevicePath(std::span<const std::uint8_t> path) {
  std::string text;
  std::size_t offset = 0;
  while (offset < path.size()) {
    if (path.size() - offset < 4) {
      return text + (text.empty() ? "" : "/") + "<malformed>";
    }
    const std::size_t length = Get(path, offset + 2, 2);
    if (length < 4 || length > path.size() - offset) {
      return text + (text.empty() ? "" : "/") + "<malformed>";
    }
    if (path[offset] == 0x7F && path[offset + 1] == 0xFF) {
      return text;
    }
    if (!text.empty()) {
      text += "/";
    }
    text += NodeText(path.subspan(offset, length));
    offset += length;
  }
  return text;
}

// Covers the names ParseBbsType knows except 0xFF; any other value goes through Hex so ParseNode
// reads it back as a number.
std::string BbsTypeName(std::uint16_t type) {
  switch (type) {
    case 0x01:
      return "Floppy";
    case 0x02:
      return "HardDisk";
    case 0x03:
      return "CDROM";
    case 0x04:
      return "PCMCIA";
    case 0x05:
      return "USB";
    case 0x06:
      return "Network";
    case 0x80:
      return "BEV";
    default:
      return Hex(type);
  }
}

std::optional<std::uint16_t> ParseBbsType(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"Floppy", 0x01}, {"HardDisk", 0x02}, {"CDROM", 0x03}, {"PCMCIA", 0x04},
      {"USB", 0x05},    {"Network", 0x06},  {"BEV", 0x80},   {"Unknown", 0xFF}};
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      return value;
    }
  }
  return std::nullopt;
}

// Checks only the first node's type, with the high bit masked, and its subtype, not its length.
bool IsLegacyPath(std::span<const std::uint8_t> path) {
  return path.size() >= 2 && (path[0] & 0x7F) == 5 && path[1] == 1;
}

// Layout: 32-bit attributes, 16-bit device path length, the description as UTF-16 with a zero
// terminator, the device path, then optional data. For example, description "A" with a 24-byte
// path and no data gives 4 + 2 + 4 + 24 = 34 bytes.
std::vector<std::uint8_t> EncodeLoadOption(const LoadOption& option) {
  if (option.devicePath.size() > 0xFFFF) {
    throw std::invalid_argument("the device path is longer than a load option can hold");
  }
  Bytes out;
  Put32(out, option.attributes);
  Put16(out, option.devicePath.size());
  for (char16_t c : option.description) {
    Put16(out, c);
  }
  Put16(out, 0);
  out.insert(out.end(), option.devicePath.begin(), option.devicePath.end());
  out.insert(out.end(), option.optionalData.begin(), option.optionalData.end());
  return out;
}

// Returns nullopt for fewer than 8 bytes (fixed fields plus a terminator), a description with no
// zero terminator, or a path length that overruns the input. Everything after the path becomes
// optionalData, possibly empty, and the path bytes are not checked.
std::optional<LoadOption> DecodeLoadOption(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  LoadOption option;
  option.attributes = static_cast<std::uint32_t>(Get(bytes, 0, 4));
  const std::size_t pathLength = Get(bytes, 4, 2);
  std::size_t offset = 6;
  for (;; offset += 2) {
    if (offset + 2 > bytes.size()) {
      return std::nullopt;
    }
    const auto c = static_cast<char16_t>(Get(bytes, offset, 2));
    if (c == 0) {
      offset += 2;
      break;
    }
    option.description += c;
  }
  // The loop exits only with offset at most bytes.size(), so the subtraction cannot underflow.
  if (pathLength > bytes.size() - offset) {
    return std::nullopt;
  }
  option.devicePath.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           bytes.begin() + static_cast<std::ptrdiff_t>(offset + pathLength));
  option.optionalData.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset + pathLength), bytes.end());
  return option;
}

// Reads hex digits in pairs, high nibble first, skipping spaces, tabs and newlines anywhere, even
// inside a pair; "0A1B" and "0 A 1B" both give 0A 1B. Any other character or a leftover digit
// throws, and empty text gives no bytes.
std::vector<std::uint8_t> ParseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      continue;
    }
    int value = -1;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      throw std::invalid_argument(Quoted(std::string_view(&c, 1)) + " is not a hex digit");
    }
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("an odd number of hex digits");
  }
  return out;
}

// ParseHex accepts either case, so the uppercase output reads back unchanged.
std::string FormatHex(std::span<const std::uint8_t> bytes) { return HexText(bytes, HexCase::Upper); }

}  // namespace sim::board
