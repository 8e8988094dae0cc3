// VariableStore: the simulated notebook's UEFI variables.
//
// Non-volatile variables live in a directory laid out like Linux efivarfs, so efibootmgr and efivar (with
// EFIVARFS_PATH) read and edit them: one file per variable named `Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx`
// (name in UTF-8, lower-case GUID) holding the 4-byte little-endian attributes and then the data.
// Volatile variables (no EFI_VARIABLE_NON_VOLATILE) live in memory for this power-on only. A store made
// with an empty directory keeps everything in memory and touches no file (fuzzing, benchmarks).
//
//   VariableStore store(stateDir / "efivars");
//   store.Set(u"BootOrder", gEfiGlobalVariableGuid, NV | BS | RT, bytes);
//   std::optional<Variable> v = store.Get(u"BootOrder", gEfiGlobalVariableGuid);
//
// The EFI-shaped members (GetVariable, SetVariable, GetNextVariableName, QueryVariableInfo) follow the
// UEFI runtime services and are what the runtime-services thunks call; they validate every pointer.
//
// Names become file names, so a name is refused (EFI_INVALID_PARAMETER) when it is empty, holds '/', a
// control character or a lone surrogate, begins with '.', or is too long for a file name. Every file
// write goes to a temporary file in the same directory, is flushed, and is renamed over the old file.
//
// Opening reads the directory as it is and creates nothing: the directory appears with the first
// non-volatile write, or all at once through Fill() (a new machine's first variables). On opening:
// - temporary files our writer left behind (their process gone) are removed; nothing else is.
// - a file named like a variable (Name-GUID) that is damaged is moved, unchanged, to <dir>.corrupt/ and
//   listed in SetAside(); the variable is then absent. Damaged: not a regular file (a symbolic link is
//   never followed), larger than a variable can be, shorter than the attributes or without data,
//   attributes this store cannot keep (no NON_VOLATILE, unknown bits, runtime without boot access), or
//   a GUID not in lower case (the lower-case file is the variable; efivarfs names it so).
// - any other file is not ours: it is left alone and listed in Problems().
#pragma once

#include <Uefi/UefiTables.h>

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

// The directory cannot be used as a variable store; the message names it and why.
class VariableStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> data;
};

class VariableStore {
 public:
  // Limits reported by QueryVariableInfo and enforced by SetVariable (EFI_OUT_OF_RESOURCES past them).
  static constexpr std::uint64_t kMaxVariableSize = 64 * 1024;       // name (UTF-16, with NUL) + data
  static constexpr std::uint64_t kNonVolatileStorage = 1024 * 1024;  // sum over non-volatile variables
  static constexpr std::uint64_t kVolatileStorage = 1024 * 1024;     // sum over volatile variables
  static constexpr std::size_t kMaxNameBytes = 255 - 37;             // UTF-8 name within a file name
  static constexpr std::uint32_t kKnownAttributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  // Throws VariableStoreError when <efivarsDir> is there but is not a directory (a symbolic link
  // included), or a damaged file cannot be set aside. An empty path gives a store in memory only.
  explicit VariableStore(std::filesystem::path efivarsDir);
  VariableStore(const VariableStore&) = delete;
  VariableStore& operator=(const VariableStore&) = delete;

  // UEFI runtime-service semantics.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                         void* data) const;
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const void* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                               UINT64* maximumVariableSize) const;

  // For tools and reports. Set with empty data (or attributes 0) deletes, as SetVariable does.
  [[nodiscard]] std::vector<Variable> List() const;
  [[nodiscard]] std::optional<Variable> Get(std::u16string_view name, const EFI_GUID& guid) const;
  EFI_STATUS Set(std::u16string_view name, const EFI_GUID& guid, std::uint32_t attributes,
                 std::span<const std::uint8_t> data);
  EFI_STATUS Delete(std::u16string_view name, const EFI_GUID& guid);

  // True while the directory does not exist: a machine whose NVRAM was never written.
  [[nodiscard]] bool IsNew() const { return isNew_; }
  // A new machine's first variables, written as one crash-safe step (all of them or none) with one
  // directory flush. Checked as Set checks each; EFI_WRITE_PROTECTED when the store is not new.
  EFI_STATUS Fill(const std::vector<Variable>& variables);

  [[nodiscard]] const std::filesystem::path& Directory() const { return dir_; }
  // Files found on open that are not ours and were left alone (one line each, naming the file and why).
  [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }
  struct SetAsideFile {
    std::string file;              // name in the directory
    std::string why;               // what is wrong with it
    std::filesystem::path keptAt;  // where it is now
  };
  // Damaged variable files found on open, moved aside unchanged.
  [[nodiscard]] const std::vector<SetAsideFile>& SetAside() const { return setAside_; }

  // The variable as a store opened on <efivarsDir> would load it, read without changing anything;
  // nullopt when it is absent or damaged.
  static std::optional<Variable> Peek(const std::filesystem::path& efivarsDir, std::u16string_view name,
                                      const EFI_GUID& guid);

  // `Name-guid` as used in the directory; nullopt when the name is refused.
  static std::optional<std::string> FileName(std::u16string_view name, const EFI_GUID& guid);

  // Runs after the temporary file is written and flushed and before it is renamed into place. Lets a test
  // stand in for a power cut at the worst moment (for example by ending a forked process there).
  void SetBeforeRenameHookForTesting(std::function<void()> hook) { beforeRename_ = std::move(hook); }

  // Every variable, for a platform snapshot. Restoring rewrites (crash-safely) only the files of the
  // non-volatile variables that differ from the saved state.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct Key {
    std::u16string name;
    EFI_GUID guid;
    bool operator<(const Key& other) const;
  };
  struct Value {
    std::uint32_t attributes;
    std::vector<std::uint8_t> data;
  };

  void Load();
  void PutAside(const std::string& file, std::string why);
  EFI_STATUS Write(const Key& key, const Value& value);
  EFI_STATUS Remove(const Key& key);
  [[nodiscard]] std::uint64_t Used(bool nonVolatile) const;

  std::filesystem::path dir_;
  std::map<Key, Value> vars_;
  std::vector<std::string> problems_;
  std::vector<SetAsideFile> setAside_;
  bool isNew_ = false;
  std::function<void()> beforeRename_;
};

}  // namespace sim
