/*
 * Keeps firmware variables in a map keyed by name and GUID. The non-volatile ones are mirrored to
 * one file per variable, named Name-GUID, holding the attributes as 4 little-endian bytes and then
 * the data. Load reads the directory once, at construction. Files that fail the checks are moved
 * to a sibling ".corrupt" directory, and names that are not variable files are noted in problems_.
 * The UEFI-style entry points check raw pointers and then call Set, which writes or removes the
 * file first and changes the map only after that succeeds. Fill seeds a store whose directory does
 * not exist yet, and CaptureState and RestoreState roll both the map and the files back to a
 * snapshot.
 */
#include "Core/VariableStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "Core/AtomicFile.h"
#include "Core/Guid.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Unicode.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Outside callers hand us bare pointers; a name longer than this cannot be stored anyway.
constexpr std::size_t kMaxNameScan = 1024;

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Only the UCS-2 range: names are stored one code unit per character, as efivarfs does.
std::optional<std::u16string> Utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else {
      // A four-byte lead or a stray continuation byte lands here, because a code point above
      // U+FFFF cannot fit in one code unit.
      return std::nullopt;
    }
    // e.g. the single byte 0xC3 needs one more byte: 0 + 1 >= 1, so the text is refused.
    if (i + extra >= text.size()) {
      return std::nullopt;  // sequence cut off
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) {
        return std::nullopt;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    // e.g. C1 81 decodes to 0x41 with one extra byte, below 0x80, so it is refused. Encoded
    // surrogates pass here, and NameAllowed refuses them afterwards.
    if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800)) {
      return std::nullopt;  // overlong
    }
    out += static_cast<char16_t>(c);
    i += extra + 1;
  }
  return out;
}

// File names come from this name's UTF-8 form, so the same rule decides which names can be stored
// at all: not empty, no leading dot, no control characters, DEL, '/' or surrogates, and within
// kMaxNameBytes.
bool NameAllowed(std::u16string_view name) {
  if (name.empty() || name.front() == u'.') {
    return false;
  }
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F || c == u'/' || IsSurrogate(c)) {
      return false;
    }
  }
  // A code unit from 0x800 up takes 3 UTF-8 bytes, so a name of N such units counts as 3N bytes
  // against the limit.
  return Utf16ToUtf8(name).size() <= VariableStore::kMaxNameBytes;
}

// A NUL-terminated name from outside, scanned no further than `maxChars`.
std::optional<std::u16string_view> NameFrom(const CHAR16* name, std::size_t maxChars = kMaxNameScan) {
  // Both a null pointer and a name with no NUL among its first maxChars units give nullopt.
  if (name == nullptr) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < maxChars; ++i) {
    if (name[i] == 0) {
      return std::u16string_view(name, i);
    }
  }
  return std::nullopt;
}

// Counts the terminating NUL, as UEFI name sizes do: "Boot" is (4 + 1) * 2 = 10 bytes.
std::uint64_t NameBytes(std::u16string_view name) { return (name.size() + 1) * sizeof(CHAR16); }

// Attribute combinations this store keeps; anything else could never be written again.
bool AttributesAllowed(std::uint32_t attributes) {
  // Refuses unknown bits, and RUNTIME_ACCESS without BOOTSERVICE_ACCESS; BOOTSERVICE_ACCESS alone
  // or both bits together pass.
  return (attributes & ~VariableStore::kKnownAttributes) == 0 &&
         (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) != EFI_VARIABLE_RUNTIME_ACCESS;
}

// ReadVariableFile reads the attributes back in the same order: least significant byte first, then
// the data as it is.
std::string Encode(std::uint32_t attributes, std::span<const std::uint8_t> data) {
  std::string content(4, '\0');
  for (int i = 0; i < 4; ++i) {
    content[i] = static_cast<char>(attributes >> (8 * i));
  }
  content.append(reinterpret_cast<const char*>(data.data()), data.size());
  return content;
}

struct ParsedFileName {
  std::u16string name;
  EFI_GUID guid;
  bool lowerCase;
};

// `Name-GUID` with a name we would store and a GUID in either case.
std::optional<ParsedFileName> ParseFileName(std::string_view file) {
  // A GUID is 36 characters, and at least one name character must come before the '-' at size -
  // 37, so 38 characters is the shortest valid file name.
  if (file.size() < 38 || file[file.size() - 37] != '-') {
    return std::nullopt;
  }
  const std::string_view guidText = file.substr(file.size() - 36);
  const std::optional<EFI_GUID> guid = ParseGuid(guidText);
  const std::optional<std::u16string> name = Utf16(file.substr(0, file.size() - 37));
  if (!guid || !name || !NameAllowed(*name)) {
    return std::nullopt;
  }
  // lowerCase holds only when the GUID text matches the lower-case form exactly; Load sets aside
  // any other spelling.
  return ParsedFileName{*name, *guid, guidText == FormatGuid(*guid, GuidCase::Lower)};
}

bool IsVariableFileName(std::string_view file) {
  const auto parsed = ParseFileName(file);
  // Only the lower-case form counts, because FileName produces only that form; this also decides
  // which temporary files belong to variables.
  return parsed && parsed->lowerCase;
}

struct FileCheck {
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> data;
  std::string damage;  // empty for a good variable
};

// e.g. 7 becomes "0x00000007".
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Reads one variable file as the store loads it: never through a link, never more than a variable holds.
FileCheck ReadVariableFile(const fs::path& file, std::u16string_view name) {
  FileCheck check;
  // The cap is 4 attribute bytes plus the largest variable; a bigger file comes back as TooLarge.
  const FileRead read = ReadRegularFile(file, 4 + VariableStore::kMaxVariableSize);
  switch (read.status) {
    case ReadStatus::Read:
      break;
    case ReadStatus::Missing:
      check.damage = "gone while it was read";
      return check;
    case ReadStatus::NotRegular:
      check.damage = "not a regular file (a link, directory or device is never followed)";
      return check;
    case ReadStatus::TooLarge:
      check.damage = "larger than a variable can be (" + std::to_string(4 + VariableStore::kMaxVariableSize) +
                     " bytes with the attributes)";
      return check;
    case ReadStatus::Failed:
      check.damage = "cannot be read";
      return check;
  }
  const std::string& bytes = read.content;
  if (bytes.size() < 4) {
    check.damage = std::to_string(bytes.size()) + " byte(s), shorter than the 4-byte attributes";
    return check;
  }
  for (int i = 0; i < 4; ++i) {
    check.attributes |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  // Only the first failed check is recorded. Only non-volatile variables are ever written to
  // files, so a file without that bit counts as damage.
  if ((check.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    check.damage = "attributes " + Hex32(check.attributes) + " lack NON_VOLATILE";
  } else if (!AttributesAllowed(check.attributes)) {
    check.damage = "attributes " + Hex32(check.attributes) +
                   " are not NON_VOLATILE with BOOTSERVICE_ACCESS and RUNTIME_ACCESS (the runtime bit only with "
                   "the boot-service bit)";
  } else if (bytes.size() == 4) {
    check.damage = "no data after the attributes";
  } else if (NameBytes(name) + bytes.size() - 4 > VariableStore::kMaxVariableSize) {
    check.damage = "name and data larger than the " + std::to_string(VariableStore::kMaxVariableSize) +
                   " bytes a variable can take";
  }
  // Data is filled in only for a good file, so callers test damage, not data.
  if (check.damage.empty()) {
    check.data.assign(bytes.begin() + 4, bytes.end());
  }
  return check;
}

}  // namespace

// Name first, then GUID bytes; GetNextVariableName walks the map in this order.
bool VariableStore::Key::operator<(const Key& other) const {
  if (name != other.name) {
    return name < other.name;
  }
  return std::memcmp(&guid, &other.guid, sizeof(EFI_GUID)) < 0;
}

// An empty path gives an in-memory store: isNew_ lets Fill run, and Write and Remove return
// success without touching the disk.
VariableStore::VariableStore(std::filesystem::path efivarsDir) : dir_(std::move(efivarsDir)) {
  if (dir_.empty()) {
    isNew_ = true;
    return;  // in memory only
  }
  // e.g. "state/efivars/" becomes "state/efivars", so filename() and the ".corrupt" sibling name
  // the directory itself.
  if (!dir_.has_filename()) {
    dir_ = dir_.parent_path();  // "state/efivars/"
  }
  Load();
}

// Every key in vars_ has passed NameAllowed, which is why Write, Remove and Fill dereference the
// result directly.
std::optional<std::string> VariableStore::FileName(std::u16string_view name, const EFI_GUID& guid) {
  if (!NameAllowed(name)) {
    return std::nullopt;
  }
  return Utf16ToUtf8(name) + "-" + FormatGuid(guid, GuidCase::Lower);
}

void VariableStore::Load() {
  // For a bare relative name such as "efivars", the parent is ".", so the cleanup looks in the
  // current directory.
  const fs::path parent = dir_.has_parent_path() ? dir_.parent_path() : fs::path(".");
  const std::string base = dir_.filename().string();
  // A new machine's first variables that never reached their rename into place.
  RemoveStaleTemporaryFiles(parent, [&](std::string_view target) { return target == base; });
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(dir_, ec).type();
  // A missing directory means a new machine: the store starts empty, and isNew_ allows Fill and
  // the first Write to create it.
  if (type == fs::file_type::not_found) {
    isNew_ = true;
    return;
  }
  if (type != fs::file_type::directory) {
    throw VariableStoreError(dir_.string() + ": not a directory (a link is not followed); refused");
  }
  // Inside the directory, leftovers from interrupted writes of variable files are removed before
  // the listing.
  RemoveStaleTemporaryFiles(dir_, IsVariableFileName);

  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    files.push_back(entry.path().filename().string());
  }
  if (ec) {
    throw VariableStoreError(dir_.string() + ": " + ec.message());
  }
  // Sorting makes the load order, problems_ and the ".corrupt" numbering the same on every run.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (const auto target = TemporaryFileTarget(file); target && IsVariableFileName(*target)) {
      continue;  // another process's write in progress: the old file is still whole
    }
    const std::optional<ParsedFileName> parsed = ParseFileName(file);
    if (!parsed) {
      // Such files stay where they are and are only noted; loading goes on.
      problems_.push_back(file + ": not a variable's file (Name-GUID); left alone");
      continue;
    }
    if (!parsed->lowerCase) {
      // Writes always use the lower-case name, so this file would otherwise be a second copy of
      // the same key. FileName cannot fail here because ParseFileName already checked the name.
      PutAside(file, "GUID not in lower case; the variable's file is " + *FileName(parsed->name, parsed->guid));
      continue;
    }
    FileCheck check = ReadVariableFile(dir_ / file, parsed->name);
    if (!check.damage.empty()) {
      PutAside(file, std::move(check.damage));
      continue;
    }
    // Each name and GUID pair has only one lower-case file name, so no key is loaded twice.
    vars_[Key{parsed->name, parsed->guid}] = Value{check.attributes, std::move(check.data)};
  }
}

// Moves a damaged file into "<dir>.corrupt", creating that directory when it is missing, and
// records it in setAside_. A name already taken there gets a suffix: "F", then "F.1", "F.2". Any
// failure other than an existing target throws and stops the load.
void VariableStore::PutAside(const std::string& file, std::string why) {
  fs::path corrupt = dir_;
  corrupt += ".corrupt";
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(corrupt, ec).type();
  if (type == fs::file_type::not_found) {
    fs::create_directory(corrupt, ec);
  } else if (type != fs::file_type::directory) {
    throw VariableStoreError(corrupt.string() + ": not a directory (a link is not followed); cannot set aside " + file +
                             " (" + why + ")");
  }
  // The loop ends only when MoveDurably succeeds or fails with an error other than file_exists.
  for (int n = 0;; ++n) {
    const fs::path kept = corrupt / (n == 0 ? file : file + "." + std::to_string(n));
    try {
      MoveDurably(dir_ / file, kept);
      setAside_.push_back({file, std::move(why), kept});
      return;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::file_exists) {
        throw VariableStoreError("cannot set aside damaged variable file " + (dir_ / file).string() + " (" + why +
                                 "): " + error.what());
      }
    }
  }
}

// Reads one variable straight from a directory without building a store, and without moving or
// reporting anything. A refused name, a missing directory or any damage gives nullopt.
std::optional<Variable> VariableStore::Peek(const std::filesystem::path& efivarsDir, std::u16string_view name,
                                            const EFI_GUID& guid) {
  const auto file = FileName(name, guid);
  std::error_code ec;
  if (!file || fs::symlink_status(efivarsDir, ec).type() != fs::file_type::directory) {
    return std::nullopt;
  }
  FileCheck check = ReadVariableFile(efivarsDir / *file, name);
  if (!check.damage.empty()) {
    return std::nullopt;
  }
  return Variable{std::u16string(name), guid, check.attributes, std::move(check.data)};
}

// Works all or nothing, and only while isNew_. Every variable is checked before anything is
// stored, and an error returns with vars_ and the disk unchanged. The non-volatile variables are
// created together in one directory.
EFI_STATUS VariableStore::Fill(const std::vector<Variable>& variables) {
  if (!isNew_) {
    return EFI_WRITE_PROTECTED;
  }
  std::map<Key, Value> added;
  std::vector<FileContent> files;
  // Index 0 is volatile and 1 is non-volatile, matching the nonVolatile bool; both start from
  // current usage, so the limits include what is already held.
  std::uint64_t used[2] = {Used(false), Used(true)};
  for (const Variable& variable : variables) {
    if (!NameAllowed(variable.name) || variable.data.empty() || !AttributesAllowed(variable.attributes) ||
        variable.attributes == 0 || vars_.contains(Key{variable.name, variable.guid})) {
      return EFI_INVALID_PARAMETER;
    }
    const bool nonVolatile = (variable.attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    const std::uint64_t size = NameBytes(variable.name) + variable.data.size();
    used[nonVolatile] += size;
    if (size > kMaxVariableSize || used[nonVolatile] > (nonVolatile ? kNonVolatileStorage : kVolatileStorage)) {
      return EFI_OUT_OF_RESOURCES;
    }
    // A second entry with the same name and GUID in the list is refused.
    if (!added.emplace(Key{variable.name, variable.guid}, Value{variable.attributes, variable.data}).second) {
      return EFI_INVALID_PARAMETER;
    }
    if (nonVolatile) {
      files.push_back({*FileName(variable.name, variable.guid), Encode(variable.attributes, variable.data)});
    }
  }
  // When every variable is volatile, no directory is made and isNew_ stays true, so Fill can be
  // called again.
  if (!files.empty() && !dir_.empty()) {
    try {
      if (dir_.has_parent_path()) {
        fs::create_directories(dir_.parent_path());
      }
      CreateDirectoryAtomically(dir_, files);
    } catch (const std::exception&) {
      return EFI_DEVICE_ERROR;
    }
    isNew_ = false;
  }
  // merge moves every entry, since each key was checked to be absent from vars_.
  vars_.merge(added);
  return EFI_SUCCESS;
}

// Creates the directory on the first write of a new machine. Filesystem errors become
// EFI_DEVICE_ERROR, and Set then leaves vars_ unchanged.
EFI_STATUS VariableStore::Write(const Key& key, const Value& value) {
  if (dir_.empty()) {
    return EFI_SUCCESS;
  }
  try {
    if (isNew_) {
      fs::create_directories(dir_);
      isNew_ = false;
    }
    WriteFileAtomically(dir_ / *FileName(key.name, key.guid), Encode(value.attributes, value.data), beforeRename_);
  } catch (const std::system_error&) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Remove(const Key& key) {
  if (dir_.empty()) {
    return EFI_SUCCESS;
  }
  try {
    RemoveFileDurably(dir_ / *FileName(key.name, key.guid));
  } catch (const std::system_error&) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Sums NameBytes plus data size over one class of variables, scanning the whole map on each call.
std::uint64_t VariableStore::Used(bool nonVolatile) const {
  std::uint64_t used = 0;
  for (const auto& [key, value] : vars_) {
    if (((value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) {
      used += NameBytes(key.name) + value.data.size();
    }
  }
  return used;
}

// A buffer that is too small gets the needed size (and the attributes when asked) before data is
// checked, so a caller can probe with *dataSize 0 and a null data pointer; e.g. 6 stored bytes
// turn a *dataSize of 4 into 6.
EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                                      void* data) const {
  const auto view = NameFrom(name);
  if (!view || view->empty() || guid == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto it = vars_.find(Key{std::u16string(*view), *guid});
  if (it == vars_.end()) {
    return EFI_NOT_FOUND;
  }
  const std::vector<std::uint8_t>& bytes = it->second.data;
  if (*dataSize < bytes.size()) {
    *dataSize = bytes.size();
    if (attributes != nullptr) {
      *attributes = it->second.attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *dataSize = bytes.size();
  if (attributes != nullptr) {
    *attributes = it->second.attributes;
  }
  return EFI_SUCCESS;
}

// An empty name starts at the first variable in Key order; otherwise the given name and GUID must
// exist, and the one after it is returned.
EFI_STATUS VariableStore::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The name handed in must end within the buffer the caller says it has.
  const auto current = NameFrom(name, std::min<UINTN>(*nameSize / sizeof(CHAR16), kMaxNameScan));
  if (!current) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = vars_.begin();
  if (!current->empty()) {
    it = vars_.find(Key{std::u16string(*current), *guid});
    if (it == vars_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    ++it;
  }
  if (it == vars_.end()) {
    return EFI_NOT_FOUND;
  }
  // e.g. the next name "Lang" needs 10 bytes; with *nameSize 8, the caller gets 10 and
  // EFI_BUFFER_TOO_SMALL, and name and guid are left unchanged.
  const UINTN needed = NameBytes(it->first.name);
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.name.c_str(), needed);
  *guid = it->first.guid;
  *nameSize = needed;
  return EFI_SUCCESS;
}

// A null data pointer is accepted only with size 0, which Set treats as deletion.
EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      const void* data) {
  const auto view = NameFrom(name);
  if (!view || guid == nullptr || (dataSize != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return Set(*view, *guid, attributes, {static_cast<const std::uint8_t*>(data), dataSize});
}

// Remaining storage is clamped at zero: max - min(max, used).
EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                            UINT64* maximumVariableSize) const {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr || attributes == 0 ||
      !AttributesAllowed(attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  *maximumStorage = nonVolatile ? kNonVolatileStorage : kVolatileStorage;
  *remainingStorage = *maximumStorage - std::min<UINT64>(*maximumStorage, Used(nonVolatile));
  *maximumVariableSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

// Copies every variable in Key order.
std::vector<Variable> VariableStore::List() const {
  std::vector<Variable> out;
  out.reserve(vars_.size());
  for (const auto& [key, value] : vars_) {
    out.push_back(Variable{key.name, key.guid, value.attributes, value.data});
  }
  return out;
}

std::optional<Variable> VariableStore::Get(std::u16string_view name, const EFI_GUID& guid) const {
  const auto it = vars_.find(Key{std::u16string(name), guid});
  if (it == vars_.end()) {
    return std::nullopt;
  }
  return Variable{it->first.name, it->first.guid, it->second.attributes, it->second.data};
}

// Empty data or zero attributes deletes, and deleting a missing variable gives EFI_NOT_FOUND. An
// existing variable can be overwritten only with the same attributes. For a non-volatile variable
// the file changes first, and the map follows only on success, so memory and disk stay in step
// after a device error.
EFI_STATUS VariableStore::Set(std::u16string_view name, const EFI_GUID& guid, std::uint32_t attributes,
                              std::span<const std::uint8_t> data) {
  if (!NameAllowed(name)) {
    return EFI_INVALID_PARAMETER;
  }
  Key key{std::u16string(name), guid};
  const auto it = vars_.find(key);
  if (data.empty() || attributes == 0) {
    if (it == vars_.end()) {
      return EFI_NOT_FOUND;
    }
    if ((it->second.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
      if (const EFI_STATUS status = Remove(key); EFI_ERROR(status)) {
        return status;
      }
    }
    vars_.erase(it);
    return EFI_SUCCESS;
  }
  if (!AttributesAllowed(attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  if (it != vars_.end() && it->second.attributes != attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  const std::uint64_t size = NameBytes(name) + data.size();
  const std::uint64_t old = it == vars_.end() ? 0 : NameBytes(name) + it->second.data.size();
  // A caller's DataSize near the top of the range would wrap the sum past this check.
  if (data.size() > kMaxVariableSize || size > kMaxVariableSize ||
      Used(nonVolatile) - old + size > (nonVolatile ? kNonVolatileStorage : kVolatileStorage)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Value value{attributes, std::vector<std::uint8_t>(data.begin(), data.end())};
  if (nonVolatile) {
    if (const EFI_STATUS status = Write(key, value); EFI_ERROR(status)) {
      return status;
    }
  }
  vars_[std::move(key)] = std::move(value);
  return EFI_SUCCESS;
}

// Zero attributes and no data take Set's deletion path.
EFI_STATUS VariableStore::Delete(std::u16string_view name, const EFI_GUID& guid) { return Set(name, guid, 0, {}); }

// Holds the map, problems_ and isNew_; dir_ and setAside_ are not part of the snapshot.
struct VariableStore::State {
  std::map<Key, Value> vars;
  std::vector<std::string> problems;
  bool isNew;
};

std::shared_ptr<const VariableStore::State> VariableStore::CaptureState() const {
  return std::make_shared<State>(State{vars_, problems_, isNew_});
}

// Brings the disk in line with the snapshot before swapping in the map. A non-volatile variable
// now on disk that the snapshot lacks, or holds as volatile, has its file removed. A non-volatile
// snapshot variable that is missing now or differs in attributes or data is rewritten, and
// matching ones are left alone.
void VariableStore::RestoreState(const State& state) {
  const auto nonVolatile = [](const Value& value) { return (value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0; };
  for (const auto& [key, value] : vars_) {
    const auto saved = state.vars.find(key);
    if (nonVolatile(value) && (saved == state.vars.end() || !nonVolatile(saved->second))) {
      Remove(key);
    }
  }
  for (const auto& [key, value] : state.vars) {
    const auto now = vars_.find(key);
    if (nonVolatile(value) &&
        (now == vars_.end() || now->second.attributes != value.attributes || now->second.data != value.data)) {
      Write(key, value);
    }
  }
  vars_ = state.vars;
  problems_ = state.problems;
  isNew_ = state.isNew;
}

}  // namespace sim
