// Board files: JSON read strictly. Every field is checked for its type and range, unknown fields are
// refused (a typo must not pass silently), and the first problem ends the parse with a BoardError naming
// the file, the JSON path of the field and what was expected there.
#include <Guid/PlatformDataFiles.h>
#include <Platform/DrivePassword.h>
#include <Platform/SettingStore.h>
#include <Protocol/BootList.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "Board/Board.h"
#include "Board/BuiltinTables.h"
#include "Board/DevicePathText.h"
#include "Board/Printf.h"
#include "Board/UserText.h"
#include "Core/Memory.h"
#include "Core/ProtocolDatabase.h"
#include "Core/VariableStore.h"
#include "KeyScript.h"
#include "LegacyBios.h"
#include "Machine/Gpu/OptionRom.h"
#include "Machine/Pci/PciDump.h"
#include "Machine/Pci/PciHostBridge.h"
#include "Machine/Pci/PciTopology.h"
#include "PlatformIdentityProducer.h"
#include "SettingStore.h"

namespace sim::board {
namespace {

using json = nlohmann::json;

// A key of the board's own is written as is; any other key (it is the user's text) is quoted short.
std::string Join(const std::string& path, std::string_view key) {
  // A key counts as the board's own only when it is non-empty, no longer than kShownCharacters,
  // and made only of ASCII letters, digits, '_' and '-'. Any other key goes through Quoted. With
  // an empty path the key stands alone: Join("", "name") gives "name", and Join("volumes[0]",
  // "name") gives "volumes[0].name".
  const bool plain = !key.empty() && key.size() <= kShownCharacters &&
                     key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                         std::string_view::npos;
  // Only the key is quoted, never the path, so a path built step by step quotes each user key
  // once.
  const std::string shown = plain ? std::string(key) : Quoted(key);
  return path.empty() ? shown : path + "." + shown;
}
// Array elements are shown with a zero-based index in brackets and no dot: At("pci.functions", 3)
// gives "pci.functions[3]".
std::string At(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

// Reader holds nothing but the source name. Each check either returns the value it checked or
// throws BoardError through Fail, so the first bad field ends the whole parse. The file's helpers
// take it as const and pass it down.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Marked [[noreturn]] so that the value-returning checks below can end in a Fail call with no
  // return after it. An empty field path is shown as "(top level)".
  [[noreturn]] void Fail(const std::string& field, const std::string& expected) const {
    throw BoardError(file_, field.empty() ? "(top level)" : field, expected);
  }

  // Checks that `value` is an object holding only `allowed` keys and every `required` one.
  const json& Object(const json& value, const std::string& path, std::initializer_list<std::string_view> allowed,
                     std::initializer_list<std::string_view> required = {}) const {
    // Unknown keys are checked before required ones. A misspelled required key such as "nmae" is
    // therefore reported as "no such field" at "nmae", not as a missing "name".
    if (!value.is_object()) {
      Fail(path, "an object");
    }
    // Keys are visited in the object's own iteration order, and the first unknown one is the one
    // reported. The message lists every allowed name, joined with ", ".
    for (const auto& [key, ignored] : value.items()) {
      bool known = false;
      for (std::string_view name : allowed) {
        known = known || key == name;
      }
      if (!known) {
        std::string names;
        for (std::string_view name : allowed) {
          names += (names.empty() ? "" : ", ") + std::string(name);
        }
        Fail(Join(path, key), "no such field (known fields: " + names + ")");
      }
    }
    for (std::string_view name : required) {
      // Callers later read required keys with operator[] on a const json without checking first.
      // Each key read that way must be listed here so that its presence is proven before that
      // read.
      if (!value.contains(name)) {
        Fail(Join(path, name), "a value (the field is required)");
      }
    }
    return value;
  }

  const json& Array(const json& value, const std::string& path) const {
    if (!value.is_array()) {
      Fail(path, "an array");
    }
    return value;
  }

  // An empty string is refused unless allowEmpty is set. Names and labels use the default. Free
  // text and hex, where "" is meaningful, pass true.
  std::string String(const json& value, const std::string& path, bool allowEmpty = false) const {
    if (!value.is_string()) {
      Fail(path, "a string");
    }
    std::string text = value.get<std::string>();
    if (text.empty() && !allowEmpty) {
      Fail(path, "a non-empty string");
    }
    return text;
  }

  // A JSON number, or a string in decimal or 0x-hex, within [0, max].
  std::uint64_t Unsigned(const json& value, const std::string& path, std::uint64_t max) const {
    // Only non-negative JSON integers take this branch. A negative integer such as -1 is signed,
    // 1.0 is a float, and neither is a string, so both end in Fail. So does 256 when max is 0xFF.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
      return value.get<std::uint64_t>();
    }
    if (value.is_string()) {
      // A string goes through ParseNumber with the same max, so "0x10" and "16" both give 16. The
      // error text states the upper bound in hex via Hex(max).
      if (const auto number = ParseNumber(value.get<std::string>(), max)) {
        return *number;
      }
    }
    Fail(path, "a number from 0 to " + Hex(max));
  }

  bool Bool(const json& value, const std::string& path) const {
    if (!value.is_boolean()) {
      Fail(path, "true or false");
    }
    return value.get<bool>();
  }

  // A GUID is accepted only as a string in the form ParseGuid reads. Any other JSON type goes
  // straight to Fail with the example format.
  EFI_GUID Guid(const json& value, const std::string& path) const {
    if (value.is_string()) {
      if (auto guid = ParseGuid(value.get<std::string>())) {
        return *guid;
      }
    }
    Fail(path, "a GUID like 8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  }

  // An empty hex string gives empty Bytes. Callers that need data check the size themselves.
  // ParseHex's own message is kept inside the expectation.
  Bytes HexBytes(const json& value, const std::string& path) const {
    const std::string text = String(value, path, true);
    try {
      return ParseHex(text);
    } catch (const std::invalid_argument& error) {
      Fail(path, std::string("hex bytes (") + error.what() + ")");
    }
  }

 private:
  std::string file_;
};

// Both names are required. The optional ids keep Identity's defaults when absent and are limited
// to 16 bits.
Identity ReadIdentity(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"vendor", "product", "vendorId", "productId"}, {"vendor", "product"});
  Identity identity;
  identity.vendorName = r.String(value["vendor"], Join(path, "vendor"));
  identity.productName = r.String(value["product"], Join(path, "product"));
  // The producer's name buffers are fixed; a longer name would reach the drivers cut short.
  constexpr std::size_t kMaxName = PlatformIdentityProducer::kNameCapacity - 1;
  // Both names go through one loop. The pointer comparison picks the field name used in the error
  // path.
  for (const auto* field : {&identity.vendorName, &identity.productName}) {
    const std::string name = Join(path, field == &identity.vendorName ? "vendor" : "product");
    for (char c : *field) {
      // Only NUL and bytes above 0x7E are refused here. Any UTF-8 multi-byte character has its
      // high bit set, so non-ASCII names fail.
      if (c == '\0' || static_cast<unsigned char>(c) > 0x7E) {
        r.Fail(name, "printable ASCII text");
      }
    }
    // kMaxName keeps one byte of the producer's buffer free for the terminator, as the message
    // spells out.
    if (field->size() > kMaxName) {
      r.Fail(name, "a name of at most " + std::to_string(kMaxName) + " characters (the platform identity's name " +
                       "buffers hold " + std::to_string(kMaxName + 1) + " with the terminator)");
    }
  }
  if (value.contains("vendorId")) {
    identity.vendorId = static_cast<std::uint16_t>(r.Unsigned(value["vendorId"], Join(path, "vendorId"), 0xFFFF));
  }
  if (value.contains("productId")) {
    identity.productId = static_cast<std::uint16_t>(r.Unsigned(value["productId"], Join(path, "productId"), 0xFFFF));
  }
  return identity;
}

// The identity is passed in, already checked, so that an identityRecord section can be built from
// its names. The optional "type" is separate from the four data forms.
Section ReadSection(const Reader& r, const json& value, const std::string& path, const Identity& identity) {
  r.Object(value, path, {"type", "hex", "text", "identityRecord", "acpiTable"});
  Section section;
  if (value.contains("type")) {
    section.type = static_cast<std::uint8_t>(r.Unsigned(value["type"], Join(path, "type"), 0xFF));
  }
  // The four data forms are counted so that none given and two given fail alike. For example,
  // {"hex":"00","text":"a"} counts 2 and is refused at the section's own path.
  const int given = static_cast<int>(value.contains("hex")) + static_cast<int>(value.contains("text")) +
                    static_cast<int>(value.contains("identityRecord")) + static_cast<int>(value.contains("acpiTable"));
  if (given != 1) {
    r.Fail(path, "exactly one of \"hex\", \"text\", \"identityRecord\" or \"acpiTable\"");
  }
  if (value.contains("acpiTable")) {
    const std::string name = r.String(value["acpiTable"], Join(path, "acpiTable"));
    // An unknown table name fails with every built-in name listed, each in quotes.
    const auto table = BuiltinAcpiTable(name);
    if (!table) {
      std::string names;
      for (std::string_view known : BuiltinAcpiTableNames()) {
        names += (names.empty() ? "\"" : ", \"") + std::string(known) + "\"";
      }
      r.Fail(Join(path, "acpiTable"), "the name of a built-in table (" + names + ")");
    }
    // The built-in table's bytes are copied into the section, so the section owns its data.
    section.data.assign(table->begin(), table->end());
  } else if (value.contains("hex")) {
    section.data = r.HexBytes(value["hex"], Join(path, "hex"));
  } else if (value.contains("text")) {
    // Text sections take the raw bytes of the string, with no terminator added. An empty text
    // gives an empty section.
    const std::string text = r.String(value["text"], Join(path, "text"), true);
    section.data.assign(text.begin(), text.end());
  } else {
    // Both false and any non-boolean value fail. Only the literal true builds the record.
    if (value["identityRecord"] != true) {
      r.Fail(Join(path, "identityRecord"), "true (the record is built from the identity names)");
    }
    section.data = BuildIdentityRecord(identity.vendorName, identity.productName);
  }
  return section;
}

// A volume needs a name and a files array. The files keep their board order. File GUIDs must be
// unique within this volume only, while volume names are checked for uniqueness by the caller.
Volume ReadVolume(const Reader& r, const json& value, const std::string& path, const Identity& identity) {
  r.Object(value, path, {"name", "files"}, {"name", "files"});
  Volume volume;
  volume.name = r.String(value["name"], Join(path, "name"));
  const std::string filesPath = Join(path, "files");
  const json& files = r.Array(value["files"], filesPath);
  std::set<EFI_GUID, GuidLess> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string filePath = At(filesPath, i);
    r.Object(files[i], filePath, {"guid", "type", "sections"}, {"guid", "sections"});
    File file;
    file.name = r.Guid(files[i]["guid"], Join(filePath, "guid"));
    // GuidLess orders the set. insert reports false for a GUID already seen, and that second use
    // is refused at its own path.
    if (!seen.insert(file.name).second) {
      r.Fail(Join(filePath, "guid"), "a file GUID not used earlier in this volume");
    }
    if (files[i].contains("type")) {
      file.type = static_cast<std::uint8_t>(r.Unsigned(files[i]["type"], Join(filePath, "type"), 0xFF));
    }
    const std::string sectionsPath = Join(filePath, "sections");
    const json& sections = r.Array(files[i]["sections"], sectionsPath);
    for (std::size_t s = 0; s < sections.size(); ++s) {
      file.sections.push_back(ReadSection(r, sections[s], At(sectionsPath, s), identity));
      // The whole section is read before this size test. It keeps the data length plus four within
      // 0xFFFFFF, the largest 24-bit value.
      if (file.sections.back().data.size() > 0xFFFFFF - 4) {
        r.Fail(At(sectionsPath, s), "a section smaller than 16 MiB");
      }
    }
    volume.files.push_back(std::move(file));
  }
  return volume;
}

// Two aliases are tried first: "global" and "legacyDevOrder". Any other string must parse as a
// GUID. Non-strings always fail.
EFI_GUID ReadVendor(const Reader& r, const json& value, const std::string& path) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "global") {
      return gEfiGlobalVariableGuid;
    }
    if (text == "legacyDevOrder") {
      return gLegacyDevOrderVariableGuid;
    }
  }
  if (value.is_string() && ParseGuid(value.get<std::string>())) {
    return *ParseGuid(value.get<std::string>());
  }
  r.Fail(path, "\"global\", \"legacyDevOrder\" or a GUID");
}

// Writes the low 16 bits little-endian and drops the rest: 0x1234 appends 34 12.
void Put16(Bytes& out, std::uint64_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The encoded load option becomes the variable's data. The description may be empty and is
// converted from UTF-8 to UTF-16. An encoding failure from EncodeLoadOption is reported against
// "devicePath".
Bytes ReadLoadOption(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"description", "devicePath", "attributes", "optionalData"}, {"description", "devicePath"});
  LoadOption option;
  try {
    option.description = Utf8ToUtf16(r.String(value["description"], Join(path, "description"), true));
  } catch (const std::invalid_argument&) {
    r.Fail(Join(path, "description"), "UTF-8 text");
  }
  const std::string pathText = r.String(value["devicePath"], Join(path, "devicePath"));
  try {
    option.devicePath = ParseDevicePath(pathText);
  } catch (const std::invalid_argument& error) {
    // ParseDevicePath's reason is appended to an example path so that the message shows the
    // expected form.
    r.Fail(Join(path, "devicePath"),
           std::string("a device path like HD(1,GPT,<guid>,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI (") + error.what() +
               ")");
  }
  if (value.contains("attributes")) {
    option.attributes =
        static_cast<std::uint32_t>(r.Unsigned(value["attributes"], Join(path, "attributes"), 0xFFFFFFFF));
  }
  if (value.contains("optionalData")) {
    option.optionalData = r.HexBytes(value["optionalData"], Join(path, "optionalData"));
  }
  try {
    return EncodeLoadOption(option);
  } catch (const std::invalid_argument& error) {
    r.Fail(Join(path, "devicePath"), error.what());
  }
}

// Each group is encoded as a 32-bit type, then a 16-bit length that counts itself plus two bytes
// per index, then the 16-bit indexes, all little-endian. {"type": 5, "indexes": [0, 3]} becomes 05
// 00 00 00 06 00 00 00 03 00.
Bytes ReadLegacyDevOrder(const Reader& r, const json& value, const std::string& path) {
  r.Array(value, path);
  Bytes out;
  for (std::size_t g = 0; g < value.size(); ++g) {
    const std::string groupPath = At(path, g);
    r.Object(value[g], groupPath, {"type", "indexes"}, {"type", "indexes"});
    std::uint32_t type = 0;
    // A type name that ParseBbsType accepts wins. Otherwise a number up to 0xFFFFFFFF is accepted.
    // A string it rejects falls through to Fail.
    if (value[g]["type"].is_string() && ParseBbsType(value[g]["type"].get<std::string>())) {
      type = *ParseBbsType(value[g]["type"].get<std::string>());
    } else if (value[g]["type"].is_number_unsigned() && value[g]["type"].get<std::uint64_t>() <= 0xFFFFFFFF) {
      type = value[g]["type"].get<std::uint32_t>();
    } else {
      r.Fail(Join(groupPath, "type"), "a BBS type (Floppy, HardDisk, CDROM, PCMCIA, USB, Network, BEV) or a number");
    }
    const std::string indexesPath = Join(groupPath, "indexes");
    const json& indexes = r.Array(value[g]["indexes"], indexesPath);
    // The limit keeps the 16-bit length in range. At (0xFFFF - 2) / 2 = 32766 indexes the length
    // is 2 + 2 * 32766 = 65534.
    if (indexes.size() > (0xFFFF - 2) / 2) {
      r.Fail(indexesPath, "fewer indexes");
    }
    // The first two type bytes are pushed one at a time and the upper half through Put16, which
    // together give four little-endian bytes.
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    Put16(out, type >> 16);
    Put16(out, 2 + 2 * indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      Put16(out, r.Unsigned(indexes[i], At(indexesPath, i), 0xFFFF));
    }
  }
  return out;
}

// Only "name" is required. The GUID defaults to the legacy device-order GUID when the data is a
// "legacyDevOrder", and to the global GUID otherwise. An explicit "guid" replaces that default.
// The name is checked against the store only after the GUID is known, because FileName takes both.
VariablePreset ReadVariable(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"name", "guid", "attributes", "hex", "bootOrder", "loadOption", "legacyDevOrder", "uint16"},
           {"name"});
  VariablePreset variable;
  const std::string name = r.String(value["name"], Join(path, "name"));
  try {
    variable.name = Utf8ToUtf16(name);
  } catch (const std::invalid_argument&) {
    r.Fail(Join(path, "name"), "a UTF-8 variable name");
  }
  variable.guid = value.contains("legacyDevOrder") ? gLegacyDevOrderVariableGuid : gEfiGlobalVariableGuid;
  if (value.contains("guid")) {
    variable.guid = ReadVendor(r, value["guid"], Join(path, "guid"));
  }
  // FileName gives an empty result for a name the store cannot turn into a file. The name is
  // refused here rather than at power on.
  if (!VariableStore::FileName(variable.name, variable.guid)) {
    r.Fail(Join(path, "name"), "a variable name that can be stored (no '/', no control characters, not too long)");
  }
  if (value.contains("attributes")) {
    variable.attributes =
        static_cast<std::uint32_t>(r.Unsigned(value["attributes"], Join(path, "attributes"), 0xFFFFFFFF));
    // Runtime access without boot-service access is refused by the store, so it is refused here, before
    // anything of the board reaches the state directory.
    if (variable.attributes == 0 || (variable.attributes & ~VariableStore::kKnownAttributes) != 0 ||
        (variable.attributes & 6) == 4) {
      // Worked cases: 4 alone gives (4 & 6) == 4 and is refused. 6 and 7 pass. 0, and any bit
      // outside kKnownAttributes, are refused. When "attributes" is absent, VariablePreset's
      // default stays.
      r.Fail(Join(path, "attributes"),
             "a non-zero combination of 1 (non-volatile), 2 (boot service), 4 (runtime, only with 2)");
    }
  }
  // The five data forms are counted so that exactly one is present. None, or two such as "hex"
  // with "uint16", are both refused at the variable's path.
  int given = 0;
  for (const char* key : {"hex", "bootOrder", "loadOption", "legacyDevOrder", "uint16"}) {
    given += static_cast<int>(value.contains(key));
  }
  if (given != 1) {
    r.Fail(path, "exactly one of \"hex\", \"bootOrder\", \"loadOption\", \"legacyDevOrder\" or \"uint16\"");
  }
  if (value.contains("hex")) {
    variable.data = r.HexBytes(value["hex"], Join(path, "hex"));
  } else if (value.contains("bootOrder")) {
    const std::string orderPath = Join(path, "bootOrder");
    const json& order = r.Array(value["bootOrder"], orderPath);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Each entry becomes a 16-bit little-endian number: [1, 0x10] gives 01 00 10 00. An empty
      // array leaves no data and is refused just below.
      Put16(variable.data, r.Unsigned(order[i], At(orderPath, i), 0xFFFF));
    }
  } else if (value.contains("uint16")) {
    Put16(variable.data, r.Unsigned(value["uint16"], Join(path, "uint16"), 0xFFFF));
  } else if (value.contains("loadOption")) {
    variable.data = ReadLoadOption(r, value["loadOption"], Join(path, "loadOption"));
  } else {
    variable.data = ReadLegacyDevOrder(r, value["legacyDevOrder"], Join(path, "legacyDevOrder"));
  }
  // Every form can end up empty, for example "hex": "" or "bootOrder": []. The store cannot hold
  // an empty variable.
  if (variable.data.empty()) {
    r.Fail(path, "some data (an empty variable cannot be stored)");
  }
  // The name is counted as UTF-16 with its terminator. "BootOrder", with 9 characters, takes (9 +
  // 1) * 2 = 20 bytes, plus the data, against kMaxVariableSize.
  if ((variable.name.size() + 1) * 2 + variable.data.size() > VariableStore::kMaxVariableSize) {
    r.Fail(path, "a variable whose name and data fit in " + std::to_string(VariableStore::kMaxVariableSize) + " bytes");
  }
  return variable;
}

// Same test as Reader::Bool. It is used by ReadCondition with the same message.
bool ReadBool(const Reader& r, const json& value, const std::string& path) {
  if (!value.is_boolean()) {
    r.Fail(path, "true or false");
  }
  return value.get<bool>();
}

// Limits that are left out keep UnitLimitsConfig's defaults, because each lambda call passes the
// current field as its fallback. "list" is required and holds at most 255 units.
sim::UnitLimitsConfig ReadUnits(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"lowMin", "highMax", "minGap", "auxMin", "auxMax", "list"}, {"list"});
  sim::UnitLimitsConfig units;
  const auto byte = [&](const char* name, std::uint8_t fallback) {
    return value.contains(name) ? static_cast<std::uint8_t>(r.Unsigned(value[name], Join(path, name), 0xFF)) : fallback;
  };
  units.lowMin = byte("lowMin", units.lowMin);
  units.highMax = byte("highMax", units.highMax);
  units.minGap = byte("minGap", units.minGap);
  units.auxMin = byte("auxMin", units.auxMin);
  units.auxMax = byte("auxMax", units.auxMax);
  const std::string listPath = Join(path, "list");
  const json& list = r.Array(value["list"], listPath);
  if (list.size() > 0xFF) {
    r.Fail(listPath, "at most 255 units");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string unitPath = At(listPath, i);
    r.Object(list[i], unitPath, {"modes", "kind"}, {"modes"});
    sim::UnitDescription unit;
    const std::string modesPath = Join(unitPath, "modes");
    const json& modes = r.Array(list[i]["modes"], modesPath);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      // Mode m is bit m - 1; mode 0 is bit 31, so 31 is the highest mode with a bit of its own.
      const auto mode = static_cast<std::uint32_t>(r.Unsigned(modes[m], At(modesPath, m), 31));
      // Modes [1, 3, 0] set bits 0, 2 and 31, which gives a mask of 0x80000005. Repeating a mode
      // sets the same bit again and has no other effect.
      unit.capabilityMask |= 1u << (mode == 0 ? 31 : mode - 1);
    }
    if (list[i].contains("kind")) {
      unit.kind = static_cast<std::uint32_t>(r.Unsigned(list[i]["kind"], Join(unitPath, "kind"), 0xFF));
    }
    units.units.push_back(unit);
  }
  return units;
}

// With the discovery's eight requests these still fit the controller's queue when no firmware takes them.
constexpr std::size_t kMaxBootPackets = 48;

// Port and block bases left out keep SuperIoConfig's defaults. The chip's own constructor then
// checks the resulting layout. The endpoint ids and SMBus addresses of the two sides must differ,
// and boot-time packets are limited in count and size.
SuperIo ReadSuperIo(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path,
           {"configPort", "messageBlockBase", "eventBlockBase", "register42", "controller", "firmware", "atBoot"});
  SuperIo superIo;
  sim::SuperIoConfig& chip = superIo.chip;
  const auto port = [&](const char* name, std::uint16_t fallback) {
    return value.contains(name) ? static_cast<std::uint16_t>(r.Unsigned(value[name], Join(path, name), 0xFFFF))
                                : fallback;
  };
  chip.configPort = port("configPort", chip.configPort);
  chip.messageBlockBase = port("messageBlockBase", chip.messageBlockBase);
  chip.eventBlockBase = port("eventBlockBase", chip.eventBlockBase);
  if (value.contains("register42")) {
    chip.register42 = static_cast<std::uint8_t>(r.Unsigned(value["register42"], Join(path, "register42"), 0xFF));
  }
  // The chip's own check, with the board's words.
  try {
    // A SuperIoChip is built on a throwaway bus only to run its constructor's checks. It is
    // dropped at once, and only an invalid_argument from it matters.
    sim::IoBus bus;
    sim::SuperIoChip probe(bus, chip, {});
  } catch (const std::invalid_argument& error) {
    r.Fail(path,
           std::string("configuration ports and register blocks that fit and do not overlap (") + error.what() + ")");
  }
  // Each endpoint keeps its default for any key not given. eid 0 and 0xFF are refused, and the
  // SMBus address is limited to seven bits.
  const auto endpoint = [&](const char* name, std::uint8_t& eid, std::uint8_t& address) {
    if (!value.contains(name)) {
      return;
    }
    const std::string at = Join(path, name);
    r.Object(value[name], at, {"eid", "smbusAddress"});
    if (value[name].contains("eid")) {
      eid = static_cast<std::uint8_t>(r.Unsigned(value[name]["eid"], Join(at, "eid"), 0xFF));
      if (eid == 0 || eid == 0xFF) {
        r.Fail(Join(at, "eid"), "an endpoint id from 1 to 0xFE (0 and 0xFF are the null and broadcast ids)");
      }
    }
    if (value[name].contains("smbusAddress")) {
      address = static_cast<std::uint8_t>(r.Unsigned(value[name]["smbusAddress"], Join(at, "smbusAddress"), 0x7F));
    }
  };
  sim::MgmtEndpointConfig& endpoints = superIo.endpoints;
  endpoint("controller", endpoints.controllerEid, endpoints.controllerSmbusAddress);
  endpoint("firmware", endpoints.firmwareEid, endpoints.firmwareSmbusAddress);
  // The comparison runs after defaults are applied. A board that sets only the firmware's eid to
  // the controller's default eid is therefore refused too.
  if (endpoints.controllerEid == endpoints.firmwareEid) {
    r.Fail(Join(path, "firmware"), "an endpoint id other than the controller's");
  }
  if (endpoints.controllerSmbusAddress == endpoints.firmwareSmbusAddress) {
    r.Fail(Join(path, "firmware"), "an SMBus address other than the controller's");
  }
  if (value.contains("atBoot")) {
    const std::string at = Join(path, "atBoot");
    r.Object(value["atBoot"], at, {"discovery", "packets"});
    if (value["atBoot"].contains("discovery")) {
      superIo.discovery = r.Bool(value["atBoot"]["discovery"], Join(at, "discovery"));
    }
    if (value["atBoot"].contains("packets")) {
      const std::string listPath = Join(at, "packets");
      const json& packets = r.Array(value["atBoot"]["packets"], listPath);
      // The count is checked before any packet is read. Each packet is then checked on its own
      // against the range 1 to kMaxPacket bytes.
      if (packets.size() > kMaxBootPackets) {
        r.Fail(listPath, "at most " + std::to_string(kMaxBootPackets) + " packets");
      }
      for (std::size_t i = 0; i < packets.size(); ++i) {
        Bytes packet = r.HexBytes(packets[i], At(listPath, i));
        if (packet.empty() || packet.size() > sim::mctp::kMaxPacket) {
          r.Fail(At(listPath, i), "an MCTP packet of 1 to 254 bytes");
        }
        superIo.packets.push_back(std::move(packet));
      }
    }
  }
  return superIo;
}

// Both fields are optional booleans. Absent ones keep ConditionConfig's defaults.
sim::ConditionConfig ReadCondition(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"queryable", "value"});
  sim::ConditionConfig condition;
  if (value.contains("queryable")) {
    condition.queryable = ReadBool(r, value["queryable"], Join(path, "queryable"));
  }
  if (value.contains("value")) {
    condition.condition = ReadBool(r, value["value"], Join(path, "value"));
  }
  return condition;
}

// "type" takes a BBS type name or a number up to 0xFFFF. The optional location fields are limited
// to PCI ranges: bus up to 0xFF, device up to 31, function up to 7. The description may be empty
// but must be ASCII without NUL.
BbsEntry ReadBbsEntry(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"type", "description", "bus", "device", "function", "status"}, {"type"});
  BbsEntry entry;
  const json& type = value["type"];
  if (type.is_string() && ParseBbsType(type.get<std::string>())) {
    entry.deviceType = *ParseBbsType(type.get<std::string>());
  } else if (type.is_number_unsigned() && type.get<std::uint64_t>() <= 0xFFFF) {
    entry.deviceType = type.get<std::uint16_t>();
  } else {
    r.Fail(Join(path, "type"), "a BBS type (Floppy, HardDisk, CDROM, PCMCIA, USB, Network, BEV, Unknown) or a number");
  }
  if (value.contains("description")) {
    std::string text = r.String(value["description"], Join(path, "description"), true);
    for (char c : text) {
      if (c == '\0' || static_cast<unsigned char>(c) > 0x7E) {
        r.Fail(Join(path, "description"), "printable ASCII text");
      }
    }
    entry.description = std::move(text);
  }
  if (value.contains("bus")) {
    entry.bus = static_cast<std::uint32_t>(r.Unsigned(value["bus"], Join(path, "bus"), 0xFF));
  }
  if (value.contains("device")) {
    entry.device = static_cast<std::uint32_t>(r.Unsigned(value["device"], Join(path, "device"), 31));
  }
  if (value.contains("function")) {
    entry.function = static_cast<std::uint32_t>(r.Unsigned(value["function"], Join(path, "function"), 7));
  }
  if (value.contains("status")) {
    entry.status = static_cast<std::uint16_t>(r.Unsigned(value["status"], Join(path, "status"), 0xFFFF));
  }
  return entry;
}

// Reads the text into a JSON value in one pass, refusing a key given twice in one object and nesting
// deeper than a board needs (the cap keeps a hostile file from costing memory by depth alone). Where the
// text fails, the field is named as a JSON path; paths are put together only then.
class StrictJsonReader {
 public:
  // Only a reference to the Reader is kept, so the Reader must outlive this object. ParseBoard's
  // Reader does.
  explicit StrictJsonReader(const Reader& r) : r_(r) {}

  // Each scalar callback stores its value at the current place and returns true to continue. Only
  // parse_error returns false.
  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Put(value); }
  bool string(json::string_t& value) { return Put(std::move(value)); }
  bool binary(json::binary_t& value) { return Put(json::binary(std::move(value))); }
  // Objects and arrays are placed like a scalar, and a frame is then opened on the placed
  // container. Later values go inside it until the matching end pops the frame.
  bool start_object(std::size_t) { return Start(json::object(), true); }
  bool start_array(std::size_t) { return Start(json::array(), false); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }
  // The key is inserted at once with a null value, so a second equal key in the same object finds
  // it and fails at that key's path. Pointers to the key and value are kept in the frame, because
  // the value arrives in a later callback.
  bool key(json::string_t& key) {
    Frame& frame = frames_.back();
    // Object nodes stay where they are when other keys are inserted later, so the stored key and
    // slot pointers remain valid until the object's frame ends.
    auto [slot, added] = frame.container->emplace(std::move(key), nullptr);
    if (!added) {
      r_.Fail(Join(PathOf(frames_.size() - 1), slot.key()), "a field given only once");
    }
    frame.key = &slot.key();
    frame.slot = &slot.value();
    return true;
  }
  // Where the text stopped parsing and the library's words for why.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Inside an object the failure is named by the last key read. Inside an array it is named by
    // the index the next element would get. For {"a":[1,2,1e400]}, the path is "a[2]".
    if (!frames_.empty()) {
      const Frame& frame = frames_.back();
      const std::string path = PathOf(frames_.size() - 1);
      failedAt_ = frame.object ? Join(path, frame.key != nullptr ? *frame.key : std::string())
                               : At(path, frame.container->size());
    }
    error_ = error.what();
    // Only the library's out_of_range exception marks a number too large. Every other parse error
    // counts as malformed text.
    outOfRange_ = dynamic_cast<const json::out_of_range*>(&error) != nullptr;
    // Returning false ends sax_parse, which then reports failure to ReadJson.
    return false;
  }

  [[nodiscard]] json& Root() { return root_; }
  // The field being read when the text stopped parsing (empty at the top level).
  [[nodiscard]] const std::string& FailedAt() const { return failedAt_; }
  [[nodiscard]] const std::string& Error() const { return error_; }
  // A number past what a double holds (1e400) rather than a syntax error.
  [[nodiscard]] bool OutOfRange() const { return outOfRange_; }

 private:
  // The depth cap counts open objects and arrays together. With 64 open, the next start is
  // refused.
  static constexpr std::size_t kMaxDepth = 64;
  // An object or array being read: in an object, the key read last and its value's place.
  struct Frame {
    // container points into the value tree. Only the innermost frame's container grows while inner
    // frames are open, and an outer array gets its next element only after the inner frame has
    // ended. So no open frame's pointer is moved by a reallocation.
    bool object = false;
    json* container = nullptr;
    const std::string* key = nullptr;
    json* slot = nullptr;
  };

  // Where a value read now goes: the root, the end of the array, or the place of the object's last key.
  json* Place(json&& value) {
    // A value read with no frame open is the document itself and becomes the root.
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    // In an object the value fills the null slot that key() left for it. In an array it is
    // appended.
    if (frame.object) {
      *frame.slot = std::move(value);
      return frame.slot;
    }
    frame.container->push_back(std::move(value));
    return &frame.container->back();
  }
  bool Put(json&& value) {
    Place(std::move(value));
    return true;
  }
  bool Start(json&& value, bool object) {
    // The depth test comes before the value is placed. The failure path is that of the innermost
    // open container.
    if (frames_.size() >= kMaxDepth) {
      r_.Fail(PathOf(frames_.size() - 1),
              "at most " + std::to_string(kMaxDepth) + " levels of nested objects and arrays");
    }
    json* container = Place(std::move(value));
    frames_.push_back({object, container, nullptr, nullptr});
    return true;
  }
  bool End() {
    frames_.pop_back();
    return true;
  }
  // The JSON path of the object or array frames_[depth]: each outer one's key or last element.
  std::string PathOf(std::size_t depth) const {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& outer = frames_[i];
      path = outer.object ? Join(path, *outer.key) : At(path, outer.container->size() - 1);
    }
    return path;
  }

  const Reader& r_;
  json root_;
  std::vector<Frame> frames_;
  std::string failedAt_;
  std::string error_;
  bool outOfRange_ = false;
};
// "bb:dd.f" (hex, as lspci prints it).
PciLocation ReadPciLocation(const Reader& r, const json& value, const std::string& path) {
  // A non-string becomes empty text and so fails the length test.
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
  char tail = 0;
  // The text must be exactly 7 characters. sscanf returns 3 only when nothing follows the function
  // digit. The separator and hex-digit checks refuse signs and spaces that %x alone would take.
  // "00:1f.3" gives bus 0, device 31 and function 3, while "00:20.0" fails because device 32 is
  // over 31.
  if (text.size() != 7 || std::sscanf(text.c_str(), "%2x:%2x.%1x%c", &bus, &device, &function, &tail) != 3 ||
      text[2] != ':' || text[5] != '.' || device > 31 || function > 7 ||
      text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
    r.Fail(path, "a function address bb:dd.f in hex (device up to 1f, function up to 7)");
  }
  return {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(function)};
}

// Writes width bytes little-endian starting at offset. Callers keep offset + width within the
// config.
void PutLe(std::vector<std::uint8_t>& config, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    config[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Zero is excluded explicitly, since 0 & (0 - 1) is 0. 0x800 passes and 0x900 fails.
bool PowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Builds a zeroed configuration space of kPciConfigSize bytes and fills the standard header fields
// from the board: ids, class, header type, subsystem or bridge bus numbers, status, interrupt pin,
// BARs and ROM base. Raw registers are then copied from offset 0x40 up.
PciFunctionSpec ReadPciFunction(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path,
           {"address", "name", "vendorId", "deviceId", "revision", "class", "headerType", "multiFunction",
            "subsystemVendorId", "subsystemId", "secondaryBus", "subordinateBus", "status", "interruptPin", "bars",
            "rom", "registers"},
           {"address", "vendorId", "deviceId", "class"});
  PciFunctionSpec spec;
  spec.location = ReadPciLocation(r, value["address"], Join(path, "address"));
  if (value.contains("name")) {
    spec.name = r.String(value["name"], Join(path, "name"));
    if (spec.name.size() > 64 || spec.name.find_first_of(std::string("\0\n\r\t", 4)) != std::string::npos) {
      r.Fail(Join(path, "name"), "a one-line label of at most 64 bytes");
    }
  }
  auto& config = spec.config;
  config.assign(kPciConfigSize, 0);
  // field reads value[key] on a const object without checking. It is called only for required keys
  // or after contains has been checked.
  const auto field = [&](const char* key, std::uint64_t max) { return r.Unsigned(value[key], Join(path, key), max); };
  const std::uint64_t vendor = field("vendorId", 0xFFFF);
  // 0xFFFF is the value read for an absent function, so a device with it would not be seen.
  if (vendor == 0xFFFF) {
    r.Fail(Join(path, "vendorId"), "a vendor id other than 0xFFFF (which reads as no function)");
  }
  PutLe(config, 0x00, vendor, 2);
  PutLe(config, 0x02, field("deviceId", 0xFFFF), 2);
  // The class code takes three bytes starting at 0x09. "class": 0x030000 writes 00 00 03 at 0x09,
  // 0x0A and 0x0B.
  PutLe(config, 0x09, field("class", 0xFFFFFF), 3);
  if (value.contains("revision")) {
    config[0x08] = static_cast<std::uint8_t>(field("revision", 0xFF));
  }
  std::uint64_t layout = 0;
  if (value.contains("headerType")) {
    // Only header types 0 and 1 are accepted. Bit 7 is not part of this value and is set through
    // "multiFunction".
    layout = field("headerType", 1);
  }
  config[0x0E] = static_cast<std::uint8_t>(layout);
  if (value.contains("multiFunction")) {
    if (!value["multiFunction"].is_boolean()) {
      r.Fail(Join(path, "multiFunction"), "true or false");
    }
    // Bit 7 of the header type byte marks a multi-function device. An explicit false leaves it
    // clear here, and ReadPci then leaves it alone.
    config[0x0E] |= value["multiFunction"].get<bool>() ? 0x80 : 0;
  }
  const bool bridge = layout == 1;
  for (const char* key : {"subsystemVendorId", "subsystemId"}) {
    // Type 1 headers have bridge fields where type 0 has subsystem ids, so subsystem ids in a
    // bridge are refused.
    if (value.contains(key) && bridge) {
      r.Fail(Join(path, key), "no subsystem ids in a bridge header (header type 1)");
    }
  }
  if (value.contains("subsystemVendorId")) {
    PutLe(config, 0x2C, field("subsystemVendorId", 0xFFFF), 2);
  }
  if (value.contains("subsystemId")) {
    PutLe(config, 0x2E, field("subsystemId", 0xFFFF), 2);
  }
  if (bridge) {
    if (!value.contains("secondaryBus") || !value.contains("subordinateBus")) {
      r.Fail(path, "\"secondaryBus\" and \"subordinateBus\" for a bridge (header type 1)");
    }
    // In a bridge header, 0x18 holds the primary bus, taken from the function's own bus, followed
    // by the secondary and subordinate buses.
    config[0x18] = spec.location.bus;
    config[0x19] = static_cast<std::uint8_t>(field("secondaryBus", 0xFF));
    config[0x1A] = static_cast<std::uint8_t>(field("subordinateBus", 0xFF));
  } else {
    for (const char* key : {"secondaryBus", "subordinateBus"}) {
      if (value.contains(key)) {
        r.Fail(Join(path, key), "bus numbers only in a bridge (header type 1)");
      }
    }
  }
  if (value.contains("status")) {
    PutLe(config, 0x06, field("status", 0xFFFF), 2);
  }
  if (value.contains("interruptPin")) {
    // The pin is 0 for none or 1 to 4.
    config[0x3D] = static_cast<std::uint8_t>(field("interruptPin", 4));
  }

  if (value.contains("bars")) {
    const std::string barsPath = Join(path, "bars");
    const json& bars = r.Array(value["bars"], barsPath);
    // A bridge header has two BAR slots and a normal header six. The index limit follows from
    // this.
    const std::size_t slots = bridge ? 2 : 6;
    std::array<bool, 6> used{};
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const std::string barPath = At(barsPath, i);
      r.Object(bars[i], barPath, {"index", "type", "size", "address", "prefetchable"}, {"index", "type", "size"});
      const auto index = static_cast<std::size_t>(r.Unsigned(bars[i]["index"], Join(barPath, "index"), slots - 1));
      const std::string type = r.String(bars[i]["type"], Join(barPath, "type"));
      PciBar bar;
      if (type == "io") {
        bar.kind = PciBarKind::Io;
      } else if (type == "mem32") {
        bar.kind = PciBarKind::Memory32;
      } else if (type == "mem64") {
        bar.kind = PciBarKind::Memory64;
      } else {
        r.Fail(Join(barPath, "type"), "\"io\", \"mem32\" or \"mem64\"");
      }
      const bool wide = bar.kind == PciBarKind::Memory64;
      // A 64-bit BAR takes its own slot and the next one. mem64 at index 5 of a normal header
      // gives 5 + 1 >= 6 and is refused. So is mem64 at index 0 when index 1 is already taken.
      if (used[index] || (wide && (index + 1 >= slots || used[index + 1]))) {
        r.Fail(Join(barPath, "index"), std::string("a BAR slot not taken") + (wide ? ", with the next one free" : ""));
      }
      used[index] = true;
      if (wide) {
        used[index + 1] = true;
      }
      // Sizes: I/O from 4 to 0x10000, 32-bit memory from 16 to 0x80000000, 64-bit memory from 16
      // to 2^40. All must be powers of two.
      const std::uint64_t minimum = bar.kind == PciBarKind::Io ? 4 : 16;
      const std::uint64_t maximum = bar.kind == PciBarKind::Io ? 0x10000 : (wide ? (1ull << 40) : 0x80000000ull);
      bar.size = r.Unsigned(bars[i]["size"], Join(barPath, "size"), maximum);
      if (!PowerOfTwo(bar.size) || bar.size < minimum) {
        r.Fail(Join(barPath, "size"), "a power of two from " + std::to_string(minimum) + " to " + Hex(maximum));
      }
      if (bars[i].contains("address")) {
        bar.address = r.Unsigned(bars[i]["address"], Join(barPath, "address"),
                                 wide ? 0xFFFFFFFFFFFFFFFFull : (bar.kind == PciBarKind::Io ? 0xFFFF : 0xFFFFFFFF));
        // The address must be a multiple of the size: a size of 0x1000 with address 0x1800 leaves
        // 0x800 and is refused. When no address is given it stays at the PciBar default.
        if ((bar.address & (bar.size - 1)) != 0) {
          r.Fail(Join(barPath, "address"), "an address aligned to the BAR's size");
        }
      }
      if (bars[i].contains("prefetchable")) {
        // A non-boolean value, or any prefetchable flag on an I/O BAR, is refused.
        if (!bars[i]["prefetchable"].is_boolean() || bar.kind == PciBarKind::Io) {
          r.Fail(Join(barPath, "prefetchable"), "true or false, for a memory BAR");
        }
        bar.prefetchable = bars[i]["prefetchable"].get<bool>();
      }
      // The low bits mark the BAR type: 1 for I/O, 4 for 64-bit, 8 for prefetchable. A
      // prefetchable mem64 at 0xE0000000 writes 0xE000000C across eight bytes at 0x10 + 4 * index.
      const std::uint64_t typeBits = bar.kind == PciBarKind::Io ? 1 : ((wide ? 4 : 0) | (bar.prefetchable ? 8 : 0));
      PutLe(config, 0x10 + 4 * index, bar.address | typeBits, wide ? 8 : 4);
      spec.bars[index] = bar;
    }
  }
  if (value.contains("rom")) {
    const std::string romPath = Join(path, "rom");
    r.Object(value["rom"], romPath, {"size", "address", "image"}, {"size"});
    // The ROM size must be a power of two from 0x800 up. "rom.image" is allowed here but read
    // later by ReadPci, once romSize is known.
    spec.romSize = static_cast<std::uint32_t>(r.Unsigned(value["rom"]["size"], Join(romPath, "size"), 0x80000000u));
    if (!PowerOfTwo(spec.romSize) || spec.romSize < 0x800) {
      r.Fail(Join(romPath, "size"), "a power of two from 0x800 to 0x80000000");
    }
    if (value["rom"].contains("address")) {
      const std::uint64_t address = r.Unsigned(value["rom"]["address"], Join(romPath, "address"), 0xFFFFFFFF);
      // Alignment to at least 0x800 leaves bit 0, the enable bit, clear. The base goes to 0x30 in
      // a normal header and 0x38 in a bridge.
      if ((address & (spec.romSize - 1)) != 0) {
        r.Fail(Join(romPath, "address"), "an address aligned to the ROM's size (the enable bit stays clear)");
      }
      PutLe(config, bridge ? 0x38 : 0x30, address, 4);
    }
  }
  if (value.contains("registers")) {
    const std::string registersPath = Join(path, "registers");
    const json& registers = r.Array(value["registers"], registersPath);
    for (std::size_t i = 0; i < registers.size(); ++i) {
      const std::string itemPath = At(registersPath, i);
      r.Object(registers[i], itemPath, {"offset", "hex"}, {"offset", "hex"});
      // Registers are applied in order, so a later entry overwrites bytes of an earlier one that
      // overlaps it. 0x40 to the end is the only range open to them.
      const std::uint64_t offset = r.Unsigned(registers[i]["offset"], Join(itemPath, "offset"), kPciConfigSize - 1);
      const Bytes bytes = r.HexBytes(registers[i]["hex"], Join(itemPath, "hex"));
      if (offset < 0x40) {
        r.Fail(Join(itemPath, "offset"), "an offset from 0x40 (the header has fields of its own)");
      }
      // The end is checked against the whole space. Offset 0xFF0 with 0x20 bytes runs past 4096
      // and is refused.
      if (bytes.empty() || offset + bytes.size() > kPciConfigSize) {
        r.Fail(Join(itemPath, "hex"), "bytes that end within the function's 4096");
      }
      std::copy(bytes.begin(), bytes.end(), config.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return spec;
}

// Reads the file in 64 KiB chunks and fails as soon as the total passes limit. An endless file is
// therefore stopped after at most limit plus one chunk. A directory is refused even when it opens.
std::string ReadTextFile(const std::filesystem::path& file, std::size_t limit, const std::string& field,
                         const Reader& r) {
  std::error_code error;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, error)) {
    r.Fail(field, "a readable dump file (" + file.string() + " is not)");
  }
  std::string content;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) {
      // The limit is shown in MiB: 16u << 20 prints as 16.
      r.Fail(field, "a dump file of at most " + std::to_string(limit >> 20) + " MiB");
    }
  }
  return content;
}

// An option ROM: built for the function ({ "blocks": N, "infoWord": W }) or read from a dump of a real card
// ({ "file": "card.rom" }, relative to the board file); either way a well-formed image within the ROM BAR.
Bytes ReadRomImage(const Reader& r, const json& value, const std::string& path, const PciFunctionSpec& spec,
                   const std::optional<std::filesystem::path>& fileDirectory) {
  r.Object(value, path, {"blocks", "infoWord", "file"});
  Bytes rom;
  if (value.contains("file")) {
    if (value.contains("blocks") || value.contains("infoWord")) {
      r.Fail(path, "either \"file\" or \"blocks\" (with \"infoWord\"), not both");
    }
    // A board parsed from text with no file directory, such as the default board, cannot name a
    // ROM file.
    if (!fileDirectory) {
      r.Fail(Join(path, "file"), "no ROM file in a board that is not read from a file");
    }
    const std::string name = r.String(value["file"], Join(path, "file"));
    const std::filesystem::path file =
        std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : *fileDirectory / name;
    const std::string content = ReadTextFile(file, 16u << 20, Join(path, "file"), r);
    rom.assign(content.begin(), content.end());
  } else {
    if (!value.contains("blocks")) {
      r.Fail(path, "\"blocks\" (the image length in 512-byte units) or \"file\"");
    }
    OptionRomSpec rs;
    // Little-endian reads of the header just built: bytes 0 and 1 form the vendor id, 2 and 3 the
    // device id, and 9 to 11 the class code.
    rs.vendorId = static_cast<std::uint16_t>(spec.config[0] | spec.config[1] << 8);
    rs.deviceId = static_cast<std::uint16_t>(spec.config[2] | spec.config[3] << 8);
    rs.classCode = static_cast<std::uint32_t>(spec.config[9] | spec.config[10] << 8 | spec.config[11] << 16);
    const std::uint64_t blocks = r.Unsigned(value["blocks"], Join(path, "blocks"), 0xFFFF);
    // blocks counts 512-byte units, so 0 would give an empty image. It is refused before the ROM
    // is built.
    if (blocks == 0) {
      r.Fail(Join(path, "blocks"), "a number from 1 to 0xFFFF");
    }
    rs.blocks = static_cast<std::uint16_t>(blocks);
    if (value.contains("infoWord")) {
      rs.infoWord = static_cast<std::uint16_t>(r.Unsigned(value["infoWord"], Join(path, "infoWord"), 0xFFFF));
    }
    rom = BuildOptionRom(rs);
  }
  // ParseOptionRom fills problem with its reason, which ends up in the board error.
  std::string problem;
  if (!ParseOptionRom(rom, &problem)) {
    r.Fail(path, "a PCI expansion ROM image (" + problem + ")");
  }
  if (rom.size() > spec.romSize) {
    r.Fail(path, "an image no larger than the ROM's size (" + Hex(spec.romSize) + " bytes)");
  }
  return rom;
}

// The switchable-graphics platform: the GPU power switch, the boot display's video BIOS and its service.
Graphics ReadGraphics(const Reader& r, const json& value, const std::string& path,
                      const std::optional<std::filesystem::path>& fileDirectory) {
  r.Object(value, path, {"powerPort", "powerMask", "poweredAtReset", "videoRom", "videoService"});
  Graphics graphics;
  if (value.contains("powerPort")) {
    if (value["powerPort"].is_null()) {
      graphics.powerPort.reset();
    } else {
      graphics.powerPort = static_cast<std::uint16_t>(r.Unsigned(value["powerPort"], Join(path, "powerPort"), 0xFFFC));
    }
  }
  if (value.contains("powerMask")) {
    graphics.powerMask =
        static_cast<std::uint32_t>(r.Unsigned(value["powerMask"], Join(path, "powerMask"), 0xFFFFFFFF));
    if (graphics.powerMask == 0) {
      r.Fail(Join(path, "powerMask"), "a mask with at least one bit set");
    }
  }
  if (value.contains("poweredAtReset")) {
    graphics.poweredAtReset = r.Bool(value["poweredAtReset"], Join(path, "poweredAtReset"));
  }
  if (value.contains("videoRom")) {
    // The boot display's shadowed video BIOS: a built image of the integrated controller, or a file.
    PciFunctionSpec display;
    display.config.assign(12, 0);
    display.config[0] = 0x86;
    display.config[1] = 0x80;
    display.config[11] = 0x03;
    display.romSize = 0x20000;
    graphics.videoRom = ReadRomImage(r, value["videoRom"], Join(path, "videoRom"), display, fileDirectory);
  }
  if (value.contains("videoService")) {
    graphics.videoService = r.Bool(value["videoService"], Join(path, "videoService"));
  }
  return graphics;
}

// Dump functions come first and listed functions follow. Any address given twice, within or across
// the two, is refused with the place of its first use. where keeps each origin so that topology
// errors can name it. The host bridge's configuration window is finally checked against the memory
// layout.
std::vector<PciFunctionSpec> ReadPci(const Reader& r, const json& value,
                                     const std::optional<std::filesystem::path>& fileDirectory,
                                     const std::string& source) {
  r.Object(value, "pci", {"dump", "functions"});
  std::vector<PciFunctionSpec> specs;
  std::vector<std::string> where;   // the field or line each function came from
  std::vector<bool> headerAsGiven;  // dumps, and functions that say multiFunction themselves
  std::map<PciLocation, std::string> seen;
  const auto add = [&](PciFunctionSpec spec, std::string origin, const std::string& duplicateField, bool asGiven) {
    if (auto it = seen.find(spec.location); it != seen.end()) {
      r.Fail(duplicateField,
             "a function not given before (" + FormatPciLocation(spec.location) + " is, at " + it->second + ")");
    }
    seen.emplace(spec.location, origin);
    specs.push_back(std::move(spec));
    where.push_back(std::move(origin));
    headerAsGiven.push_back(asGiven);
  };
  if (value.contains("dump")) {
    const std::string name = r.String(value["dump"], "pci.dump");
    if (!fileDirectory) {
      // Without a file directory there is nothing to resolve the dump name against, so a dump is
      // refused.
      r.Fail("pci.dump", "no dump file in a board that is not read from a file");
    }
    const std::filesystem::path file =
        std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : *fileDirectory / name;
    const std::string text = ReadTextFile(file, 16u << 20, "pci.dump", r);
    std::vector<PciDumpFunction> functions;
    try {
      functions = ParsePciDump(text);
    } catch (const PciDumpError& error) {
      // Dump errors are reported against the dump file and its line, not against the board file.
      throw BoardError(file.string(), "line " + std::to_string(error.Line()), error.Expected());
    }
    for (PciDumpFunction& function : functions) {
      const std::string origin = file.string() + " line " + std::to_string(function.line);
      add(std::move(function.spec), origin, "pci.dump", true);
    }
  }
  if (value.contains("functions")) {
    const json& functions = r.Array(value["functions"], "pci.functions");
    for (std::size_t i = 0; i < functions.size(); ++i) {
      const std::string path = At("pci.functions", i);
      PciFunctionSpec spec = ReadPciFunction(r, functions[i], path);
      // "rom" is already known to be an object, because ReadPciFunction checked it. spec.romSize
      // is set by then, and ReadRomImage limits the image to it.
      if (functions[i].contains("rom") && functions[i]["rom"].contains("image")) {
        spec.romImage =
            ReadRomImage(r, functions[i]["rom"]["image"], Join(Join(path, "rom"), "image"), spec, fileDirectory);
      }
      add(std::move(spec), path, Join(path, "address"), functions[i].contains("multiFunction"));
    }
  }
  // A device whose function 0 the board lists with others gets the multi-function bit, unless the board
  // said otherwise.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    PciFunctionSpec& spec = specs[i];
    if (spec.location.function != 0 || headerAsGiven[i]) {
      continue;
    }
    for (const PciFunctionSpec& other : specs) {
      if (other.location.bus == spec.location.bus && other.location.device == spec.location.device &&
          other.location.function != 0) {
        spec.config[kPciHeaderTypeOffset] |= 0x80;
      }
    }
  }
  // The topology error names a location. It is traced back to where that function was given. When
  // no function matches, "pci" is blamed.
  try {
    CheckPciTopology(specs);
  } catch (const PciTopologyError& error) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].location == error.Location()) {
        throw BoardError(source, where[i], std::string("a function the machine can place (") + error.what() + ")");
      }
    }
    throw BoardError(source, "pci", std::string("a topology the machine can build (") + error.what() + ")");
  }
  // The configuration window must not shadow the machine's memory.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Only the host bridge at 00:00.0 carries the configuration window register.
    if (specs[i].location != PciLocation{0, 0, 0}) {
      continue;
    }
    std::uint64_t value = 0;
    // The eight bytes from kEcamBaseOffset are read little-endian: byte 7 ends in the top bits,
    // byte 0 in the low ones.
    for (int b = 7; b >= 0; --b) {
      value = (value << 8) | specs[i].config[PciHostBridge::kEcamBaseOffset + b];
    }
    if (const auto window = DecodeEcamRegister(value)) {
      for (const RegionLayout& region : kMemoryLayout) {
        // Overlap of half-open ranges: the window [base, base + length) meets a region unless one
        // of them ends at or before the other's start.
        if (window->base < region.base + region.size && region.base < window->base + window->length) {
          throw BoardError(source, where[i],
                           "register 0x60 naming a configuration window clear of the machine's memory (it overlaps " +
                               std::string(region.name) + ")");
        }
      }
    }
  }
  return specs;
}

// hasTable is set whenever "table" is given, even with no entries. Entry count and each kind and
// value are one byte.
ModuleData ReadModuleData(const Reader& r, const json& value) {
  r.Object(value, "moduleData", {"switch", "table"});
  ModuleData data;
  if (value.contains("switch")) {
    data.switchValue = static_cast<std::uint8_t>(r.Unsigned(value["switch"], "moduleData.switch", 0xFF));
  }
  if (value.contains("table")) {
    const json& table = value["table"];
    r.Object(table, "moduleData.table", {"valid", "entries"}, {"entries"});
    data.hasTable = true;
    if (table.contains("valid")) {
      data.valid = static_cast<std::uint8_t>(r.Unsigned(table["valid"], "moduleData.table.valid", 0xFF));
    }
    const json& entries = r.Array(table["entries"], "moduleData.table.entries");
    if (entries.size() > 0xFF) {
      r.Fail("moduleData.table.entries", "at most 255 entries (the count is one byte)");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string path = At("moduleData.table.entries", i);
      r.Object(entries[i], path, {"kind", "value"}, {"kind", "value"});
      data.entries.push_back({static_cast<std::uint8_t>(r.Unsigned(entries[i]["kind"], Join(path, "kind"), 0xFF)),
                              static_cast<std::uint8_t>(r.Unsigned(entries[i]["value"], Join(path, "value"), 0xFF))});
    }
  }
  return data;
}

bool ReadFlag(const Reader& r, const json& value, const std::string& path) {
  if (!value.is_boolean()) {
    r.Fail(path, "true or false");
  }
  return value.get<bool>();
}

// Printable ASCII of at most `limit` characters.
std::string ReadAscii(const Reader& r, const json& value, const std::string& path, std::size_t limit, bool allowEmpty) {
  std::string text = r.String(value, path, allowEmpty);
  bool printable = text.size() <= limit;
  for (char c : text) {
    printable = printable && c >= 0x20 && c <= 0x7E;
  }
  if (!printable) {
    r.Fail(path, "printable ASCII text of at most " + std::to_string(limit) + " characters");
  }
  return text;
}

// "name" and "class" are required. The name may contain only letters, digits, '-' and '_', up to
// 64 characters. The class is "A", "B" or a GUID. Passwords are printable ASCII of 1 to 32
// characters, except that a pending one may be empty.
Drive ReadDrive(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path,
           {"name", "class", "position", "description", "attemptLimit", "driveAttemptLimit", "userPassword",
            "recoveryPassword", "pendingPassword", "recoveryErases", "eraseSeconds", "eraseEstimate", "jumperRemoved",
            "shutdownOnFailure"},
           {"name", "class"});
  Drive drive;
  drive.name = r.String(value["name"], Join(path, "name"));
  for (char c : drive.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      r.Fail(Join(path, "name"), "a name of letters, digits, '-' and '_'");
    }
  }
  if (drive.name.size() > 64) {
    r.Fail(Join(path, "name"), "a name of at most 64 characters");
  }
  const json& cls = value["class"];
  // A non-string class or any other string falls to r.Guid, so 5 and "C" both fail with the GUID
  // message.
  if (cls == "A") {
    drive.classGuid = gDriveClassAGuid;
  } else if (cls == "B") {
    drive.classGuid = gDriveClassBGuid;
  } else {
    drive.classGuid = r.Guid(cls, Join(path, "class"));
  }
  if (value.contains("position")) {
    drive.position = r.Unsigned(value["position"], Join(path, "position"), 0xFFFF);
  }
  if (value.contains("description")) {
    drive.description = ReadAscii(r, value["description"], Join(path, "description"), 500, true);
  }
  if (value.contains("attemptLimit")) {
    drive.attemptLimit = r.Unsigned(value["attemptLimit"], Join(path, "attemptLimit"), 100);
  }
  if (value.contains("driveAttemptLimit")) {
    drive.driveAttemptLimit =
        static_cast<std::uint32_t>(r.Unsigned(value["driveAttemptLimit"], Join(path, "driveAttemptLimit"), 255));
  }
  for (const auto& [field, target] :
       {std::pair{"userPassword", &drive.userPassword}, std::pair{"recoveryPassword", &drive.recoveryPassword},
        std::pair{"pendingPassword", &drive.pendingPassword}}) {
    if (value.contains(field)) {
      // A pending change to "" removes the password; the others need one of 1 to 32 characters.
      *target = ReadAscii(r, value[field], Join(path, field), 32, std::string_view(field) == "pendingPassword");
    }
  }
  if (value.contains("recoveryErases")) {
    drive.recoveryErases = ReadFlag(r, value["recoveryErases"], Join(path, "recoveryErases"));
  }
  if (value.contains("eraseSeconds")) {
    // Well inside the virtual day a console run may take.
    drive.eraseSeconds = r.Unsigned(value["eraseSeconds"], Join(path, "eraseSeconds"), 72000);
  }
  if (value.contains("eraseEstimate")) {
    drive.eraseEstimate = r.Unsigned(value["eraseEstimate"], Join(path, "eraseEstimate"), 1000);
  }
  if (value.contains("jumperRemoved")) {
    drive.jumperRemoved = ReadFlag(r, value["jumperRemoved"], Join(path, "jumperRemoved"));
  }
  if (value.contains("shutdownOnFailure")) {
    drive.shutdownOnFailure = ReadFlag(r, value["shutdownOnFailure"], Join(path, "shutdownOnFailure"));
  }
  return drive;
}

// Each mode is checked as it is read, and the count after the loop. So an empty list, or a 17th
// mode, is refused only at the list's path. Mode 0 must be exactly 80x25.
Console ReadConsole(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"modes", "keyboard", "keyWaitFlag", "delayService", "consolePrepare", "tcg", "keys"});
  Console console;
  if (value.contains("modes")) {
    const json& modes = r.Array(value["modes"], Join(path, "modes"));
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string text = r.String(modes[i], At(Join(path, "modes"), i));
      unsigned columns = 0;
      unsigned rows = 0;
      char tail = 0;
      // sscanf returns 2 only when nothing follows the rows. "80x25 " reads a third item and is
      // refused. Modes after the first range from 80x25 to 240x100.
      if (std::sscanf(text.c_str(), "%ux%u%c", &columns, &rows, &tail) != 2 || columns < 80 || columns > 240 ||
          rows < 25 || rows > 100 || (i == 0 && (columns != 80 || rows != 25))) {
        r.Fail(At(Join(path, "modes"), i),
               i == 0 ? "\"80x25\" (mode 0 is always 80 by 25)" : "COLUMNSxROWS, 80 to 240 columns and 25 to 100 rows");
      }
      console.modes.push_back({columns, rows});
    }
    if (modes.empty() || modes.size() > 16) {
      r.Fail(Join(path, "modes"), "1 to 16 modes, \"80x25\" first");
    }
  }
  for (const auto& [field, target] :
       {std::pair{"keyboard", &console.keyboard}, std::pair{"keyWaitFlag", &console.keyWaitFlag},
        std::pair{"delayService", &console.delayService}, std::pair{"consolePrepare", &console.consolePrepare},
        std::pair{"tcg", &console.tcg}}) {
    if (value.contains(field)) {
      *target = ReadFlag(r, value[field], Join(path, field));
    }
  }
  if (value.contains("keys")) {
    console.keys = r.String(value["keys"], Join(path, "keys"), true);
    // The script is parsed once only to check it. The result is dropped, and the text is kept as
    // given.
    try {
      (void)ParseKeyScript(*console.keys);
    } catch (const KeyScriptError& error) {
      r.Fail(Join(path, "keys"), std::string("a key script (") + error.what() + ")");
    }
  }
  return console;
}

// The embedded controller: its address space, mailbox commands, SMBus targets behind the pass-through,
// the data a stream read receives, and the faults it is built with.
sim::EmbeddedControllerConfig ReadEmbeddedController(const Reader& r, const json& value) {
  r.Object(value, "ec", {"space", "commands", "passThrough", "stream", "faults"});
  sim::EmbeddedControllerConfig ec;
  if (value.contains("space")) {
    const json& space = r.Array(value["space"], "ec.space");
    for (std::size_t i = 0; i < space.size(); ++i) {
      const std::string path = At("ec.space", i);
      r.Object(space[i], path, {"offset", "hex"}, {"offset", "hex"});
      const auto offset = r.Unsigned(space[i]["offset"], Join(path, "offset"), 0xFF);
      const Bytes bytes = r.HexBytes(space[i]["hex"], Join(path, "hex"));
      // Offset 0xF0 with 17 bytes ends at 0x101, past the space, and is refused. Later patches
      // overwrite overlapping bytes of earlier ones.
      if (offset + bytes.size() > ec.space.size()) {
        r.Fail(Join(path, "hex"), "bytes that end within the 256-byte EC space");
      }
      std::copy(bytes.begin(), bytes.end(), ec.space.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  if (value.contains("commands")) {
    const json& commands = r.Array(value["commands"], "ec.commands");
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::string path = At("ec.commands", i);
      r.Object(commands[i], path, {"code", "name", "result", "delayUs"}, {"code"});
      sim::EcMailboxCommand command;
      command.code = static_cast<std::uint8_t>(r.Unsigned(commands[i]["code"], Join(path, "code"), 0xFF));
      // Code 0 and the two codes the controller serves itself are reserved for it.
      if (command.code == 0 || command.code == sim::EmbeddedController::kStreamCommand ||
          command.code == sim::EmbeddedController::kPassThroughCommand) {
        r.Fail(Join(path, "code"), "a command code other than 0, 0x07 (pass-through) and 0x17 (stream)");
      }
      // Each code is compared with every earlier command's, so a repeat is refused at its second
      // use.
      for (std::size_t j = 0; j < i; ++j) {
        if (ec.commands[j].code == command.code) {
          r.Fail(Join(path, "code"), "a code no earlier command has");
        }
      }
      if (commands[i].contains("name")) {
        command.name = r.String(commands[i]["name"], Join(path, "name"));
      }
      if (commands[i].contains("result")) {
        command.result = r.HexBytes(commands[i]["result"], Join(path, "result"));
        if (command.result.size() > sim::EmbeddedController::kMailboxOffsets) {
          r.Fail(Join(path, "result"), "at most 32 bytes (the mailbox offsets)");
        }
      }
      if (commands[i].contains("delayUs")) {
        // The delay is in microseconds, up to one second.
        command.delayUs =
            static_cast<std::uint32_t>(r.Unsigned(commands[i]["delayUs"], Join(path, "delayUs"), 1'000'000));
      }
      ec.commands.push_back(std::move(command));
    }
  }
  if (value.contains("passThrough")) {
    const json& targets = r.Array(value["passThrough"], "ec.passThrough");
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string path = At("ec.passThrough", i);
      r.Object(targets[i], path, {"address", "name", "writable", "registers"}, {"address"});
      sim::EcSmbusTarget target;
      // The SMBus address has seven bits and must be unique among targets. Register numbers only
      // need to be unique within one target, which map emplace enforces.
      target.address = static_cast<std::uint8_t>(r.Unsigned(targets[i]["address"], Join(path, "address"), 0x7F));
      for (const sim::EcSmbusTarget& earlier : ec.targets) {
        if (earlier.address == target.address) {
          r.Fail(Join(path, "address"), "an address no earlier target has");
        }
      }
      if (targets[i].contains("name")) {
        target.name = r.String(targets[i]["name"], Join(path, "name"));
      }
      if (targets[i].contains("writable")) {
        target.writable = r.Bool(targets[i]["writable"], Join(path, "writable"));
      }
      if (targets[i].contains("registers")) {
        const std::string registersPath = Join(path, "registers");
        const json& registers = r.Array(targets[i]["registers"], registersPath);
        for (std::size_t j = 0; j < registers.size(); ++j) {
          const std::string regPath = At(registersPath, j);
          r.Object(registers[j], regPath, {"register", "hex", "text"}, {"register"});
          const auto reg =
              static_cast<std::uint8_t>(r.Unsigned(registers[j]["register"], Join(regPath, "register"), 0xFF));
          // Comparing the two contains results catches both cases at once: neither given, or both
          // given.
          if (registers[j].contains("hex") == registers[j].contains("text")) {
            r.Fail(regPath, "exactly one of \"hex\" or \"text\"");
          }
          Bytes bytes;
          if (registers[j].contains("hex")) {
            bytes = r.HexBytes(registers[j]["hex"], Join(regPath, "hex"));
          } else {
            const std::string text = r.String(registers[j]["text"], Join(regPath, "text"), true);
            bytes.assign(text.begin(), text.end());
          }
          if (bytes.size() > 32) {
            r.Fail(regPath, "at most 32 bytes (an SMBus block)");
          }
          if (!target.registers.emplace(reg, std::move(bytes)).second) {
            r.Fail(Join(regPath, "register"), "a register not listed earlier for this target");
          }
        }
      }
      ec.targets.push_back(std::move(target));
    }
  }
  if (value.contains("stream")) {
    const json& stream = value["stream"];
    r.Object(stream, "ec.stream", {"hex", "text"});
    if (stream.contains("hex") == stream.contains("text")) {
      r.Fail("ec.stream", "exactly one of \"hex\" or \"text\"");
    }
    if (stream.contains("hex")) {
      ec.streamData = r.HexBytes(stream["hex"], "ec.stream.hex");
    } else {
      const std::string text = r.String(stream["text"], "ec.stream.text", true);
      ec.streamData.assign(text.begin(), text.end());
    }
    // The stream is limited to 255 bytes because its count is one byte.
    if (ec.streamData.size() > 255) {
      r.Fail("ec.stream", "at most 255 bytes (the EC counts them in one byte)");
    }
  }
  if (value.contains("faults")) {
    const json& faults = value["faults"];
    r.Object(faults, "ec.faults", {"ibfStuck", "obfNever", "mailboxHang", "passThroughError"});
    if (faults.contains("ibfStuck")) {
      ec.faults.ibfStuck = r.Bool(faults["ibfStuck"], "ec.faults.ibfStuck");
    }
    if (faults.contains("obfNever")) {
      ec.faults.obfNever = r.Bool(faults["obfNever"], "ec.faults.obfNever");
    }
    if (faults.contains("mailboxHang")) {
      ec.faults.mailboxHang = r.Bool(faults["mailboxHang"], "ec.faults.mailboxHang");
    }
    if (faults.contains("passThroughError")) {
      const auto status = r.Unsigned(faults["passThroughError"], "ec.faults.passThroughError", 0xFF);
      // A status of 0 means success, so it could not act as a fault.
      if (status == 0) {
        r.Fail("ec.faults.passThroughError", "a non-zero SMBus status (0 is success)");
      }
      ec.faults.passThroughError = static_cast<std::uint8_t>(status);
    }
  }
  return ec;
}

}  // namespace

// The message reads "file: field: expected …". The file and the expectation are escaped without a
// length limit. The field is not escaped, since Join already quotes user keys.
BoardError::BoardError(std::string file, std::string field, std::string expected)
    : std::runtime_error(Escaped(file, kUnlimited) + ": " + field + ": expected " + Escaped(expected, kUnlimited)),
      file_(std::move(file)),
      field_(std::move(field)),
      expected_(std::move(expected)) {}

// Names are matched first and GUIDs only after, so text that is one event's name and another
// event's GUID finds the named event. Among equal GUIDs the first event in board order wins.
const Event* Board::FindEvent(std::string_view text) const {
  for (const Event& event : events) {
    if (event.name == text) {
      return &event;
    }
  }
  if (auto guid = ParseGuid(text)) {
    for (const Event& event : events) {
      if (event.guid == *guid) {
        return &event;
      }
    }
  }
  return nullptr;
}

// Flag ids as the manufacturing-mode platform data lists them: 1 to 0xFFFFFFFF, at most `max`.
std::vector<std::uint32_t> ReadFlagIds(const Reader& r, const json& value, const std::string& path, std::size_t max) {
  const json& ids = r.Array(value, path);
  if (ids.size() > max) {
    r.Fail(path, "at most " + std::to_string(max) + " flag ids");
  }
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(r.Unsigned(ids[i], At(path, i), 0xFFFFFFFF));
    if (id == 0) {
      r.Fail(At(path, i), "a flag id other than 0 (0 ends a list)");
    }
    out.push_back(id);
  }
  return out;
}

// Access is one of three words. Supported flags are limited to 32 ids. Groups are limited to 22,
// with at most 15 ids each.
FactorySwitches ReadFactory(const Reader& r, const json& value, const std::string& path) {
  r.Object(value, path, {"access", "supportedFlags", "mirror", "platformEvent", "groups"});
  FactorySwitches factory;
  if (value.contains("access")) {
    const std::string access = r.String(value["access"], Join(path, "access"));
    if (access == "granted") {
      factory.access = FactoryAccess::Granted;
    } else if (access == "denied") {
      factory.access = FactoryAccess::Denied;
    } else if (access == "absent") {
      factory.access = FactoryAccess::Absent;
    } else {
      r.Fail(Join(path, "access"), "granted, denied or absent");
    }
  }
  if (value.contains("supportedFlags")) {
    factory.supportedFlags = ReadFlagIds(r, value["supportedFlags"], Join(path, "supportedFlags"), 32);
  }
  if (value.contains("mirror")) {
    factory.mirror = r.Bool(value["mirror"], Join(path, "mirror"));
  }
  if (value.contains("platformEvent")) {
    factory.platformEvent = r.Bool(value["platformEvent"], Join(path, "platformEvent"));
  }
  if (value.contains("groups")) {
    const std::string groupsPath = Join(path, "groups");
    const json& groups = r.Array(value["groups"], groupsPath);
    if (groups.size() > 22) {
      r.Fail(groupsPath, "at most 22 groups");
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto ids = ReadFlagIds(r, groups[g], At(groupsPath, g), 15);
      // Each group is copied into 16 zeroed slots. With at most 15 ids, at least the last slot is
      // always 0: [5, 9] becomes {5, 9, 0, …, 0}.
      std::array<std::uint32_t, 16> group{};
      std::copy(ids.begin(), ids.end(), group.begin());
      factory.groups.push_back(group);
    }
  }
  return factory;
}

namespace {

// The text as JSON. The JSON library keeps the last of two equal keys; a board that says a field twice is
// refused instead, so that an edit of the wrong copy does not pass unnoticed.
//
// This and the board's own checks below are functions of their own, not inlined into ParseBoard: a refusal
// is thrown, and unwinding looks up the place it passes in each frame's table of call sites, so a text
// that is not JSON (most of what a careless edit or a fuzzer hands in) goes through small frames only.
[[gnu::noinline]] json ReadJson(const Reader& r, std::string_view text) {
  // Duplicate keys and nesting past the depth cap throw BoardError from inside the handler,
  // through sax_parse. Only syntax and range errors come back as false.
  StrictJsonReader reader(r);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) {
    if (reader.OutOfRange()) {
      // The value being read is the one after the last key or element, and its text can be any length,
      // so it is not repeated here.
      r.Fail(reader.FailedAt(), "a number within the range of its field");
    }
    // The library's message is escaped and cut to 200 characters.
    r.Fail("", "well-formed JSON (" + Escaped(reader.Error(), 200) + ")");
  }
  // The root is moved out, so the reader is left with a null value.
  return std::move(reader.Root());
}

[[gnu::noinline]] Board ReadBoard(const Reader& r, json& root, const std::string& source,
                                  const std::optional<std::filesystem::path>& fileDirectory) {
  // Only "name", "identity" and "images" are required.
  r.Object(root, "", {"name",           "identity", "volumes",   "images",        "events",     "settings",
                      "variables",      "bbsTable", "debugMask", "platformState", "units",      "condition",
                      "factory",        "drives",   "console",   "pci",           "moduleData", "imageBuild",
                      "smramViolation", "superIo",  "ec",        "graphics"},
           {"name", "identity", "images"});

  Board board;
  board.source = source;
  board.name = r.String(root["name"], "name");
  // The identity is read before the volumes, because identityRecord sections are built from its
  // names.
  board.identity = ReadIdentity(r, root["identity"], "identity");

  if (root.contains("volumes")) {
    const json& volumes = r.Array(root["volumes"], "volumes");
    std::set<std::string> names;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
      board.volumes.push_back(ReadVolume(r, volumes[i], At("volumes", i), board.identity));
      if (!names.insert(board.volumes.back().name).second) {
        r.Fail(At("volumes", i) + ".name", "a volume name not used before");
      }
    }
  }

  const json& images = r.Array(root["images"], "images");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string path = At("images", i);
    // This check runs before Object, which would otherwise report only "no such field" for "kind".
    if (images[i].is_object() && images[i].contains("kind")) {
      // A label the board could get wrong: the kind is what the image does at its start, and the report
      // shows it.
      r.Fail(path + ".kind", "no \"kind\" (an image is SMM when it registers an SMRAM copy at its start)");
    }
    r.Object(images[i], path, {"name"}, {"name"});
    board.images.push_back({r.String(images[i]["name"], path + ".name")});
  }

  if (root.contains("events")) {
    const json& events = r.Array(root["events"], "events");
    std::set<std::string> names;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string path = At("events", i);
      r.Object(events[i], path, {"name", "kind", "guid"}, {"name", "kind"});
      Event event;
      event.name = r.String(events[i]["name"], path + ".name");
      // Event names must be unique, which FindEvent's name lookup relies on.
      if (!names.insert(event.name).second) {
        r.Fail(path + ".name", "an event name not used before");
      }
      const std::string kind = r.String(events[i]["kind"], path + ".kind");
      if (kind != "group" && kind != "smm" && kind != "mgmt") {
        r.Fail(path + ".kind",
               "\"group\" (a boot-time event group), \"smm\" (a platform event) or \"mgmt\" (the management "
               "controller's boot script)");
      }
      // "group" and "smm" events need a GUID. A "mgmt" event must have none.
      event.kind = kind == "smm" ? EventKind::Smm : kind == "mgmt" ? EventKind::Mgmt : EventKind::Group;
      if (event.kind != EventKind::Mgmt) {
        if (!events[i].contains("guid")) {
          r.Fail(path + ".guid", "a value (the field is required)");
        }
        event.guid = r.Guid(events[i]["guid"], path + ".guid");
      } else if (events[i].contains("guid")) {
        r.Fail(path + ".guid", "no GUID for a \"mgmt\" event");
      }
      board.events.push_back(std::move(event));
    }
  }

  if (root.contains("settings")) {
    const json& settings = r.Array(root["settings"], "settings");
    // Duplicates are found through the formatted GUID, so two spellings of one namespace that
    // ParseSettingNamespace maps to the same GUID count as the same.
    std::set<std::pair<std::string, std::uint32_t>> seen;  // namespace in registry form, id
    for (std::size_t i = 0; i < settings.size(); ++i) {
      const std::string path = At("settings", i);
      r.Object(settings[i], path, {"namespace", "id", "hex"}, {"namespace", "id", "hex"});
      SettingPreset preset;
      const std::string ns = r.String(settings[i]["namespace"], path + ".namespace");
      auto guid = ParseSettingNamespace(ns);
      if (!guid) {
        r.Fail(path + ".namespace", "\"platform\", \"factory\" or a GUID");
      }
      preset.ns = *guid;
      preset.id = static_cast<std::uint32_t>(r.Unsigned(settings[i]["id"], path + ".id", 0xFFFFFFFF));
      preset.value = r.HexBytes(settings[i]["hex"], path + ".hex");
      if (preset.value.size() > SettingStore::MaxValueSize) {
        r.Fail(path + ".hex", "at most " + std::to_string(SettingStore::MaxValueSize) + " bytes");
      }
      if (!seen.emplace(FormatGuid(preset.ns), preset.id).second) {
        r.Fail(path + ".id", "a setting not preset earlier in this namespace");
      }
      board.settings.push_back(std::move(preset));
    }
  }

  if (root.contains("variables")) {
    const json& variables = r.Array(root["variables"], "variables");
    // Volatile and non-volatile variables have separate budgets, indexed by the nonVolatile bool.
    // Each variable adds (name length + 1) * 2 + data size. Two non-volatile 4-byte variables
    // named "Boot" add 14 each, for a total of 28.
    std::uint64_t used[2] = {0, 0};                         // volatile, non-volatile
    std::set<std::pair<std::string, std::u16string>> seen;  // GUID in registry form, name
    for (std::size_t i = 0; i < variables.size(); ++i) {
      VariablePreset variable = ReadVariable(r, variables[i], At("variables", i));
      if (!seen.emplace(FormatGuid(variable.guid), variable.name).second) {
        r.Fail(At("variables", i) + ".name", "a variable not preset earlier under the same GUID");
      }
      const bool nonVolatile = (variable.attributes & 1) != 0;
      used[nonVolatile] += (variable.name.size() + 1) * 2 + variable.data.size();
      if (used[nonVolatile] > (nonVolatile ? VariableStore::kNonVolatileStorage : VariableStore::kVolatileStorage)) {
        r.Fail(At("variables", i),
               "variables that fit in the store's " +
                   std::to_string(nonVolatile ? VariableStore::kNonVolatileStorage : VariableStore::kVolatileStorage) +
                   " bytes of " + (nonVolatile ? "non-volatile" : "volatile") + " storage");
      }
      board.variables.push_back(std::move(variable));
    }
  }

  if (root.contains("bbsTable")) {
    const json& table = r.Array(root["bbsTable"], "bbsTable");
    if (table.size() > LegacyBios::kMaxEntries) {
      r.Fail("bbsTable", "at most " + std::to_string(LegacyBios::kMaxEntries) + " entries");
    }
    // The descriptions share one real-mode area; checked here so that a board the Legacy BIOS cannot
    // serve is refused before power on writes its presets.
    std::size_t descriptionBytes = 0;
    // Each description counts its length plus its NUL: "HDD" and "USB" take 8 bytes in all.
    // Entries without a description take none.
    constexpr std::size_t kArea = LegacyBios::kStringAreaEnd - LegacyBios::kFirstStringOffset;
    for (std::size_t i = 0; i < table.size(); ++i) {
      board.bbsTable.push_back(ReadBbsEntry(r, table[i], At("bbsTable", i)));
      if (const auto& text = board.bbsTable.back().description) {
        descriptionBytes += text->size() + 1;
        if (descriptionBytes > kArea) {
          r.Fail(At("bbsTable", i) + ".description",
                 "descriptions of at most " + std::to_string(kArea) + " bytes in all, each with its NUL");
        }
      }
    }
  }

  if (root.contains("pci")) {
    // The PCI section may read a dump file, so it gets the board's directory. It also gets the
    // source name, because its errors can be thrown without the Reader.
    board.pci = ReadPci(r, root["pci"], fileDirectory, source);
  }
  if (root.contains("moduleData")) {
    board.moduleData = ReadModuleData(r, root["moduleData"]);
  }
  if (root.contains("ec")) {
    board.ec = ReadEmbeddedController(r, root["ec"]);
  }
  if (root.contains("graphics")) {
    board.graphics = ReadGraphics(r, root["graphics"], "graphics", fileDirectory);
  }

  if (root.contains("debugMask")) {
    board.debugMask = r.Unsigned(root["debugMask"], "debugMask", std::numeric_limits<std::uint64_t>::max());
  }
  if (root.contains("platformState")) {
    board.platformState = static_cast<std::uint8_t>(r.Unsigned(root["platformState"], "platformState", 0xFF));
  }
  if (root.contains("units")) {
    board.units = ReadUnits(r, root["units"], "units");
  }
  if (root.contains("condition")) {
    board.condition = ReadCondition(r, root["condition"], "condition");
  }
  if (root.contains("factory")) {
    board.factory = ReadFactory(r, root["factory"], "factory");
  }
  if (root.contains("superIo")) {
    board.superIo = ReadSuperIo(r, root["superIo"], "superIo");
  }
  // Events were read before "superIo", so whether mgmt events have a controller to run them can be
  // checked only now.
  for (std::size_t i = 0; i < board.events.size(); ++i) {
    if (board.events[i].kind == EventKind::Mgmt && !board.superIo) {
      r.Fail(At("events", i) + ".kind", "a \"superIo\" section for the management controller to run");
    }
  }
  if (root.contains("drives")) {
    const json& drives = r.Array(root["drives"], "drives");
    // At most 16 drives, and each name may be used once.
    constexpr std::size_t kMaxDrives = 16;
    if (drives.size() > kMaxDrives) {
      r.Fail("drives", "at most " + std::to_string(kMaxDrives) + " drives");
    }
    std::set<std::string> names;
    for (std::size_t i = 0; i < drives.size(); ++i) {
      board.drives.push_back(ReadDrive(r, drives[i], At("drives", i)));
      if (!names.insert(board.drives.back().name).second) {
        r.Fail(At("drives", i) + ".name", "a name no other drive has");
      }
    }
  }
  if (root.contains("console")) {
    board.console = ReadConsole(r, root["console"], "console");
  }
  if (root.contains("imageBuild")) {
    board.imageBuild = r.String(root["imageBuild"], "imageBuild");
    if (board.imageBuild != "efi" && board.imageBuild != "host") {
      r.Fail("imageBuild", "\"efi\" (the PE32+ images) or \"host\" (the host images)");
    }
  }
  if (root.contains("smramViolation")) {
    const std::string policy = r.String(root["smramViolation"], "smramViolation");
    if (policy != "continue" && policy != "stop") {
      r.Fail("smramViolation", "\"continue\" or \"stop\"");
    }
    // Only "stop" sets the flag. "continue" leaves it false.
    board.stopOnSmramViolation = policy == "stop";
  }
  return board;
}

}  // namespace

Board ParseBoard(std::string_view text, const std::string& source,
                 const std::optional<std::filesystem::path>& fileDirectory) {
  // The Reader carries only the source name, used in every error. The JSON is read completely
  // first, and the board is then read from it.
  const Reader r(source);
  json root = ReadJson(r, text);
  return ReadBoard(r, root, source, fileDirectory);
}

// Reads in 64 KiB chunks and stops once 64 MiB is passed. in.bad() separates a read error from the
// normal end of the file.
Board LoadBoardFile(const std::filesystem::path& file) {
  // Far above any real board (a 16 MiB section as hex is 32 MiB); stops /dev/zero and the like.
  constexpr std::size_t kMaxBoardFile = 64 * 1024 * 1024;
  std::error_code error;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, error)) {
    throw BoardError(file.string(), "(file)", "a readable board file");
  }
  std::string content;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxBoardFile) {
      throw BoardError(file.string(), "(file)", "a board file of at most 64 MiB");
    }
  }
  if (in.bad()) {
    throw BoardError(file.string(), "(file)", "a readable board file");
  }
  // A file with no directory part, such as "board.json", resolves its relative dump and ROM names
  // against ".".
  return ParseBoard(content, file.string(),
                    file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
}

// No file directory is passed, so the default board cannot name a PCI dump or a ROM file.
Board DefaultBoard() { return ParseBoard(DefaultBoardJson(), "<default board>"); }

// Layout: a zeroed header of IDENTITY_RECORD_HEADER_SIZE bytes, then the vendor name and a NUL,
// then the product name and a NUL. The total length is written little-endian in four bytes. Vendor
// "Ab" and product "C" give the header size plus 5.
Bytes BuildIdentityRecord(std::string_view vendor, std::string_view product) {
  Bytes record(IDENTITY_RECORD_HEADER_SIZE, 0);
  record.insert(record.end(), vendor.begin(), vendor.end());
  record.push_back(0);
  record.insert(record.end(), product.begin(), product.end());
  record.push_back(0);
  const auto length = static_cast<std::uint32_t>(record.size());
  for (int i = 0; i < 4; ++i) {
    record[IDENTITY_RECORD_LENGTH_OFFSET + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  // The header names the vendor as string 1 and the product as string 2, in the order they follow
  // it.
  record[IDENTITY_RECORD_VENDOR_STRING_OFFSET] = 1;
  record[IDENTITY_RECORD_PRODUCT_STRING_OFFSET] = 2;
  return record;
}

}  // namespace sim::board
