/*
 * Keeps settings, which are byte values keyed by a namespace GUID and a 32-bit id, in a map and
 * mirrors them in a JSON file in a state directory. Every change is made on a copy of the map,
 * written out whole with an atomic replace, and only then adopted, so a failed write changes
 * nothing in memory. Loading accepts only a well-formed version-1 document. Anything else is
 * copied aside and then either refused or replaced by an empty store, as the caller's policy says.
 * With no state directory the store lives in memory only.
 */
#include "SettingStore.h"

#include <Platform/SettingStore.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Core/AtomicFile.h"
#include "Core/Guid.h"
#include "Machine/HexText.h"

namespace sim {
namespace {

// Written into every file and required on load; any other value marks the file as corrupt.
constexpr int kFormatVersion = 1;

// Value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Two digits per byte, high digit first: "0aFF" gives 0x0A 0xFF, while "abc" (odd length) or "0g"
// (a non-digit) gives nullopt.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Names our writer may leave a temporary file for in the state directory.
bool IsStoreFileName(std::string_view name) {
  // Accepts the store's own name, <FileName>.corrupt and <FileName>.corrupt.N where N is only
  // digits; <FileName>.corrupt. and <FileName>.corrupt.1a are rejected.
  constexpr std::string_view kCopy = ".corrupt";
  if (name == SettingStore::FileName) {
    return true;
  }
  if (!name.starts_with(SettingStore::FileName)) {
    return false;
  }
  name.remove_prefix(SettingStore::FileName.size());
  if (!name.starts_with(kCopy)) {
    return false;
  }
  name.remove_prefix(kCopy.size());
  return name.empty() ||
         (name.size() > 1 && name[0] == '.' && name.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// Keeps the unreadable file's bytes: <file>.corrupt, or .corrupt.N when an earlier, different copy is
// there already. A copy with the same content is reused so repeated attempts do not pile up; a name that
// is taken by anything but a regular file is passed over, never read or replaced.
std::filesystem::path KeepCorruptCopy(const std::filesystem::path& file, const std::string& content) {
  for (int n = 0;; ++n) {
    auto copy = file;
    copy += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    const FileRead existing = ReadRegularFile(copy, content.size());
    if (existing.status == ReadStatus::Read && existing.content == content) {
      return copy;
    }
    if (existing.status != ReadStatus::Missing) {
      continue;
    }
    try {
      // A failure to write the copy becomes SettingStoreError, so Load stops without adopting or
      // discarding anything.
      WriteFileAtomically(copy, content);
    } catch (const std::system_error& e) {
      throw SettingStoreError("settings store " + file.string() +
                              " is corrupt and cannot be copied aside: " + e.what());
    }
    return copy;
  }
}

// Where names the offending field, or is empty for a fault in the whole document; What says what
// was expected there.
struct ParseFailure {
  std::string Where;
  std::string What;
};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The two short names map to the fixed namespaces; any other text must parse as a GUID.
std::optional<EFI_GUID> ParseSettingNamespace(std::string_view text) {
  if (text == "platform") {
    return gPlatformSettingsGuid;
  }
  if (text == "factory") {
    return gFactorySettingsGuid;
  }
  return ParseGuid(text);
}

// The inverse of ParseSettingNamespace, so files and messages use the short names wherever they
// apply.
std::string SettingNamespaceName(const EFI_GUID& ns) {
  if (SameGuid(ns, gPlatformSettingsGuid)) {
    return "platform";
  }
  if (SameGuid(ns, gFactorySettingsGuid)) {
    return "factory";
  }
  return FormatGuid(ns, GuidCase::Lower);
}

SettingStore::SettingStore(std::filesystem::path stateDirectory, CorruptStorePolicy policy)
    : file_(stateDirectory.empty() ? std::filesystem::path() : std::move(stateDirectory) / FileName) {
  if (!file_.empty()) {
    Load(policy);
  }
}

// Lays the GUID out as 16 bytes with Data1 to Data3 most significant byte first, so Data1
// 0x12345678 gives bytes 12 34 56 78; GuidOf reverses this exactly.
SettingStore::Key SettingStore::MakeKey(const EFI_GUID& ns, std::uint32_t id) {
  Key key{};
  key.Guid[0] = static_cast<std::uint8_t>(ns.Data1 >> 24);
  key.Guid[1] = static_cast<std::uint8_t>(ns.Data1 >> 16);
  key.Guid[2] = static_cast<std::uint8_t>(ns.Data1 >> 8);
  key.Guid[3] = static_cast<std::uint8_t>(ns.Data1);
  key.Guid[4] = static_cast<std::uint8_t>(ns.Data2 >> 8);
  key.Guid[5] = static_cast<std::uint8_t>(ns.Data2);
  key.Guid[6] = static_cast<std::uint8_t>(ns.Data3 >> 8);
  key.Guid[7] = static_cast<std::uint8_t>(ns.Data3);
  for (int i = 0; i < 8; ++i) {
    key.Guid[8 + i] = ns.Data4[i];
  }
  key.Id = id;
  return key;
}

EFI_GUID SettingStore::GuidOf(const Key& key) {
  const auto& b = key.Guid;
  EFI_GUID guid{};
  guid.Data1 =
      static_cast<UINT32>(b[0]) << 24 | static_cast<UINT32>(b[1]) << 16 | static_cast<UINT32>(b[2]) << 8 | b[3];
  guid.Data2 = static_cast<UINT16>(b[4] << 8 | b[5]);
  guid.Data3 = static_cast<UINT16>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = b[8 + i];
  }
  return guid;
}

const std::vector<std::uint8_t>* SettingStore::Find(const EFI_GUID& ns, std::uint32_t id) const {
  const auto it = values_.find(MakeKey(ns, id));
  // The pointer points into values_ and stays valid only until the map is next changed or
  // replaced.
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint8_t>> SettingStore::Get(const EFI_GUID& ns, std::uint32_t id) const {
  if (const auto* value = Find(ns, id)) {
    return *value;
  }
  return std::nullopt;
}

void SettingStore::Set(const EFI_GUID& ns, std::uint32_t id, std::span<const std::uint8_t> value) {
  if (value.size() > MaxValueSize) {
    throw SettingStoreError("setting " + SettingNamespaceName(ns) + "/" + std::to_string(id) + " of " +
                            std::to_string(value.size()) + " bytes is larger than the store takes (" +
                            std::to_string(MaxValueSize) + ")");
  }
  // The change goes to a copy that is saved first; if Save throws, values_ still holds the old
  // settings.
  auto updated = values_;
  updated[MakeKey(ns, id)].assign(value.begin(), value.end());
  Save(updated);
  values_ = std::move(updated);
}

std::size_t SettingStore::Preset(const std::vector<Setting>& presets) {
  auto updated = values_;
  std::size_t applied = 0;
  for (const Setting& preset : presets) {
    // One oversized preset throws before any save, so nothing from the batch is applied.
    if (preset.Value.size() > MaxValueSize) {
      throw SettingStoreError("setting " + SettingNamespaceName(preset.Namespace) + "/" + std::to_string(preset.Id) +
                              " of " + std::to_string(preset.Value.size()) + " bytes is larger than the store takes (" +
                              std::to_string(MaxValueSize) + ")");
    }
    // emplace never overwrites, so a preset only fills a setting that is absent, and a key
    // repeated within the batch keeps its first value.
    applied += updated.emplace(MakeKey(preset.Namespace, preset.Id), preset.Value).second ? 1 : 0;
  }
  // Nothing is written when every preset was already present.
  if (applied > 0) {
    Save(updated);
    values_ = std::move(updated);
  }
  return applied;
}

bool SettingStore::Preset(const EFI_GUID& ns, std::uint32_t id, std::span<const std::uint8_t> value) {
  // True only when the setting was absent and has now been stored.
  return Preset({Setting{ns, id, std::vector<std::uint8_t>(value.begin(), value.end())}}) == 1;
}

std::vector<Setting> SettingStore::List() const {
  std::vector<Setting> settings;
  settings.reserve(values_.size());
  for (const auto& [key, value] : values_) {
    settings.push_back(Setting{GuidOf(key), key.Id, value});
  }
  return settings;
}

void SettingStore::Save(const std::map<Key, std::vector<std::uint8_t>>& values) const {
  if (file_.empty()) {
    return;
  }
  auto settings = nlohmann::json::array();
  for (const auto& [key, value] : values) {
    // Each entry stores its byte count beside the hex text, and Load checks the count against the
    // decoded value.
    settings.push_back({{"namespace", FormatGuid(GuidOf(key), GuidCase::Lower)},
                        {"id", key.Id},
                        {"size", value.size()},
                        {"value", HexText(value)}});
  }
  const nlohmann::json document = {{"version", kFormatVersion}, {"settings", std::move(settings)}};
  const std::string text = document.dump(2) + "\n";
  // Checked before writing because Load refuses any file larger than MaxFileSize, so an oversized
  // file could never be read back.
  if (text.size() > MaxFileSize) {
    throw SettingStoreError("cannot write settings store " + file_.string() + ": it would be larger than " +
                            std::to_string(MaxFileSize) + " bytes");
  }
  try {
    WriteFileAtomically(file_, text, beforeRename_);
  } catch (const std::system_error& e) {
    throw SettingStoreError("cannot write settings store " + file_.string() + ": " + e.what());
  }
}

void SettingStore::Load(CorruptStorePolicy policy) {
  // IsStoreFileName tells which names in the state directory belong to this store.
  RemoveStaleTemporaryFiles(file_.parent_path(), IsStoreFileName);
  const FileRead read = ReadRegularFile(file_, MaxFileSize);
  switch (read.status) {
    case ReadStatus::Read:
      break;
    case ReadStatus::Missing:
      return;  // a machine that never stored a setting
    case ReadStatus::NotRegular:
      throw SettingStoreError("settings store " + file_.string() +
                              " is not a regular file (a link is never followed); refused, nothing read");
    case ReadStatus::TooLarge:
      throw SettingStoreError("settings store " + file_.string() + " is larger than " + std::to_string(MaxFileSize) +
                              " bytes; refused, nothing read");
    case ReadStatus::Failed:
      throw SettingStoreError("cannot read settings store " + file_.string());
  }
  const std::string* content = &read.content;

  std::optional<ParseFailure> failure;
  std::map<Key, std::vector<std::uint8_t>> values;
  // Parsing without exceptions sends a damaged file down the same corrupt-store path as a
  // structural fault.
  const auto document = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    failure = ParseFailure{"", "not valid JSON (truncated or damaged)"};
  } else if (!document.is_object()) {
    failure = ParseFailure{"", "expected an object"};
  } else if (!document.contains("version") || document["version"] != kFormatVersion) {
    failure = ParseFailure{"version", "expected " + std::to_string(kFormatVersion)};
  } else if (!document.contains("settings") || !document["settings"].is_array()) {
    failure = ParseFailure{"settings", "expected an array"};
  } else {
    const auto& list = document["settings"];
    // The loop stops at the first bad entry, so the failure names exactly one place, such as
    // settings[3].id.
    for (std::size_t i = 0; i < list.size() && !failure; ++i) {
      const auto& entry = list[i];
      const std::string where = "settings[" + std::to_string(i) + "]";
      if (!entry.is_object()) {
        failure = ParseFailure{where, "expected an object"};
        break;
      }
      const auto field = [&](const char* name) { return entry.contains(name) ? &entry[name] : nullptr; };
      const auto* ns = field("namespace");
      const auto* id = field("id");
      const auto* size = field("size");
      const auto* value = field("value");
      std::optional<EFI_GUID> guid;
      std::optional<std::vector<std::uint8_t>> bytes;
      if (ns == nullptr || !ns->is_string() || !(guid = ParseSettingNamespace(ns->get<std::string>()))) {
        failure = ParseFailure{where + ".namespace", "expected \"platform\", \"factory\" or a GUID"};
      } else if (id == nullptr || !id->is_number_unsigned() || id->get<std::uint64_t>() > 0xFFFFFFFFu) {
        failure = ParseFailure{where + ".id", "expected an integer from 0 to 4294967295"};
      } else if (value == nullptr || !value->is_string() || !(bytes = FromHex(value->get<std::string>()))) {
        failure = ParseFailure{where + ".value", "expected an even number of hexadecimal digits"};
      } else if (bytes->size() > MaxValueSize) {
        failure = ParseFailure{where + ".value", "longer than " + std::to_string(MaxValueSize) + " bytes"};
      } else if (size == nullptr || !size->is_number_unsigned() || size->get<std::uint64_t>() != bytes->size()) {
        failure =
            ParseFailure{where + ".size", "expected the byte count of value (" + std::to_string(bytes->size()) + ")"};
      } else if (!values.emplace(MakeKey(*guid, id->get<std::uint32_t>()), std::move(*bytes)).second) {
        failure = ParseFailure{where, "the same namespace and id appear twice"};
      }
    }
  }

  // Only a fully valid file is adopted; on any failure values_ is left untouched.
  if (!failure) {
    values_ = std::move(values);
    return;
  }
  // The damaged bytes are copied aside before either policy acts, so neither policy loses them.
  const auto copy = KeepCorruptCopy(file_, *content);
  // StartEmpty runs with no settings and records where the copy went; the damaged file stays in
  // place until the next save replaces it.
  if (policy == CorruptStorePolicy::StartEmpty) {
    corruptCopy_ = copy;
    return;
  }
  std::string detail = failure->Where.empty() ? failure->What : failure->Where + ": " + failure->What;
  throw SettingStoreError("settings store " + file_.string() + " is corrupt: " + detail + "; a copy was kept at " +
                          copy.string());
}

struct SettingStore::State {
  std::map<Key, std::vector<std::uint8_t>> values;
};

// The snapshot is a shared, immutable copy of the map, so later changes to the store do not alter
// it.
std::shared_ptr<const SettingStore::State> SettingStore::CaptureState() const {
  return std::make_shared<State>(State{values_});
}

void SettingStore::RestoreState(const State& state) {
  // A restore that changes nothing writes nothing; otherwise the file is written first, so a
  // failed write leaves values_ as it was.
  if (values_ != state.values) {
    Save(state.values);
    values_ = state.values;
  }
}

}  // namespace sim
