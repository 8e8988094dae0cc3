// The platform's persistent store of numbered settings, kept in the state directory.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// I/O failures and corrupt store files. The message names the file and what is wrong with it.
class SettingStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Setting {
  EFI_GUID Namespace;
  std::uint32_t Id;
  std::vector<std::uint8_t> Value;
};

// What opening a store does with a file it cannot read.
enum class CorruptStorePolicy {
  Fail,        // throw SettingStoreError; the file stays as it is
  StartEmpty,  // start with no settings; the next write replaces the file
};

class SettingStore {
 public:
  static constexpr std::string_view FileName = "settings.json";
  // Far above any setting the drivers keep; a larger Size at the interface is a caller's mistake.
  static constexpr std::size_t MaxValueSize = 64 * 1024;
  // The whole file: room for hundreds of the largest values. A larger file is refused unread, and a
  // write that would make one fails.
  static constexpr std::size_t MaxFileSize = 16 * 1024 * 1024;

  // Loads <stateDirectory>/settings.json, or starts empty when there is none. Whatever the policy, a
  // corrupt file is first copied aside (see CorruptCopy) so that nothing in it is lost. A settings.json
  // that is not a regular file (a symbolic link is never followed) or is larger than MaxFileSize is
  // refused with SettingStoreError whatever the policy, unread and unchanged. An empty directory gives a
  // store in memory only (no file is read or written).
  explicit SettingStore(std::filesystem::path stateDirectory, CorruptStorePolicy policy = CorruptStorePolicy::Fail);

  [[nodiscard]] const std::vector<std::uint8_t>* Find(const EFI_GUID& ns, std::uint32_t id) const;
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> Get(const EFI_GUID& ns, std::uint32_t id) const;

  // Stores (or replaces, whatever its old size) and writes the file. On failure it throws
  // SettingStoreError and neither the store nor the file has changed.
  void Set(const EFI_GUID& ns, std::uint32_t id, std::span<const std::uint8_t> value);

  // A board's defaults: each applied only when that setting was never stored, all written in one file
  // write. Returns how many were applied.
  std::size_t Preset(const std::vector<Setting>& presets);
  bool Preset(const EFI_GUID& ns, std::uint32_t id, std::span<const std::uint8_t> value);

  // Every setting, ordered by namespace (registry form) and id.
  [[nodiscard]] std::vector<Setting> List() const;

  [[nodiscard]] const std::filesystem::path& File() const { return file_; }
  // Where the unreadable file found at opening was copied, if there was one.
  [[nodiscard]] const std::optional<std::filesystem::path>& CorruptCopy() const { return corruptCopy_; }

  // Runs between flushing a new store file and renaming it into place; a test stands in for a power cut
  // or a disk error there.
  void SetBeforeRenameHookForTesting(std::function<void()> hook) { beforeRename_ = std::move(hook); }

  // The settings, for a platform snapshot; restoring writes the file only when they differ.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct Key {
    std::array<std::uint8_t, 16> Guid;  // registry byte order, so keys sort like the GUID text
    std::uint32_t Id;
    auto operator<=>(const Key&) const = default;
  };
  static Key MakeKey(const EFI_GUID& ns, std::uint32_t id);
  static EFI_GUID GuidOf(const Key& key);

  void Load(CorruptStorePolicy policy);
  void Save(const std::map<Key, std::vector<std::uint8_t>>& values) const;

  std::filesystem::path file_;
  std::map<Key, std::vector<std::uint8_t>> values_;
  std::optional<std::filesystem::path> corruptCopy_;
  std::function<void()> beforeRename_;
};

// Namespaces as the tools name them: "platform", "factory" or a GUID in registry form (either case;
// formatted in lower case).
std::optional<EFI_GUID> ParseSettingNamespace(std::string_view text);
std::string SettingNamespaceName(const EFI_GUID& ns);

}  // namespace sim
