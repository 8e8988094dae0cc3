#include "Core/VariableStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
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
      return std::nullopt;
    }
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
    if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800)) {
      return std::nullopt;  // overlong
    }
    out += static_cast<char16_t>(c);
    i += extra + 1;
  }
  return out;
}

bool NameAllowed(std::u16string_view name) {
  if (name.empty() || name.front() == u'.') {
    return false;
  }
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7F || c == u'/' || IsSurrogate(c)) {
      return false;
    }
  }
  return Utf16ToUtf8(name).size() <= VariableStore::kMaxNameBytes;
}

// A NUL-terminated name from outside, scanned no further than `maxChars`.
std::optional<std::u16string_view> NameFrom(const CHAR16* name, std::size_t maxChars = kMaxNameScan) {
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

std::uint64_t NameBytes(std::u16string_view name) { return (name.size() + 1) * sizeof(CHAR16); }

}  // namespace

bool VariableStore::Key::operator<(const Key& other) const {
  if (name != other.name) {
    return name < other.name;
  }
  return std::memcmp(&guid, &other.guid, sizeof(EFI_GUID)) < 0;
}

VariableStore::VariableStore(std::filesystem::path efivarsDir) : dir_(std::move(efivarsDir)) {
  fs::create_directories(dir_);
  Load();
}

std::optional<std::string> VariableStore::FileName(std::u16string_view name, const EFI_GUID& guid) {
  if (!NameAllowed(name)) {
    return std::nullopt;
  }
  return Utf16ToUtf8(name) + "-" + FormatGuid(guid, GuidCase::Lower);
}

void VariableStore::Load() {
  RemoveStaleTemporaryFiles(dir_);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_, ec)) {
    const std::string file = entry.path().filename().string();
    if (IsTemporaryFileName(file)) {
      continue;  // a write in progress, or one that never reached its rename: the old file is still whole
    }
    auto problem = [&](std::string_view why) { problems_.push_back(file + ": " + std::string(why)); };
    if (!entry.is_regular_file(ec)) {
      problem("not a regular file");
      continue;
    }
    if (file.size() < 38 || file[file.size() - 37] != '-') {
      problem("name is not Name-GUID");
      continue;
    }
    const std::optional<EFI_GUID> guid = ParseGuid(std::string_view(file).substr(file.size() - 36));
    const std::optional<std::u16string> name = Utf16(std::string_view(file).substr(0, file.size() - 37));
    if (!guid || !name || !NameAllowed(*name)) {
      problem("name is not Name-GUID");
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      problem("cannot be read");
      continue;
    }
    if (bytes.size() < 4) {
      problem("shorter than the 4-byte attributes");
      continue;
    }
    const std::uint32_t attributes =
        bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      problem("attributes lack NON_VOLATILE; a volatile variable does not survive power-off");
      continue;
    }
    vars_[Key{*name, *guid}] = Value{attributes, std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end())};
  }
  if (ec) {
    problems_.push_back(dir_.string() + ": " + ec.message());
  }
}

EFI_STATUS VariableStore::Write(const Key& key, const Value& value) {
  std::string content(4, '\0');
  for (int i = 0; i < 4; ++i) {
    content[i] = static_cast<char>(value.attributes >> (8 * i));
  }
  content.append(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  try {
    WriteFileAtomically(dir_ / *FileName(key.name, key.guid), content, beforeRename_);
  } catch (const std::system_error&) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Remove(const Key& key) {
  try {
    RemoveFileDurably(dir_ / *FileName(key.name, key.guid));
  } catch (const std::system_error&) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

std::uint64_t VariableStore::Used(bool nonVolatile) const {
  std::uint64_t used = 0;
  for (const auto& [key, value] : vars_) {
    if (((value.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == nonVolatile) {
      used += NameBytes(key.name) + value.data.size();
    }
  }
  return used;
}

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

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                      const void* data) {
  const auto view = NameFrom(name);
  if (!view || guid == nullptr || (dataSize != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return Set(*view, *guid, attributes, {static_cast<const std::uint8_t*>(data), dataSize});
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                            UINT64* maximumVariableSize) const {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr || attributes == 0 ||
      (attributes & ~kKnownAttributes) != 0 ||
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return EFI_INVALID_PARAMETER;
  }
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  *maximumStorage = nonVolatile ? kNonVolatileStorage : kVolatileStorage;
  *remainingStorage = *maximumStorage - std::min<UINT64>(*maximumStorage, Used(nonVolatile));
  *maximumVariableSize = kMaxVariableSize;
  return EFI_SUCCESS;
}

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
  if ((attributes & ~kKnownAttributes) != 0 ||
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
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

EFI_STATUS VariableStore::Delete(std::u16string_view name, const EFI_GUID& guid) { return Set(name, guid, 0, {}); }

}  // namespace sim
