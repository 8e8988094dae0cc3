// StatusCodeListener: where the drivers' status codes end up.
//
// It produces EFI_STATUS_CODE_RUNTIME_PROTOCOL (the protocol's thunk forwards to
// Platform::Current().StatusCodes()) and is the sink of the SMM status-code protocol through Report(...,
// fromSmm = true). Each code becomes a StatusCodeEntry:
//   - a debug record: error level, and the ASCII format expanded with the record's twelve 64-bit
//     arguments (%a %s %c %d %i %u %x %X %p %r %g %% with flags - 0 + space, width, '*', precision, and
//     the l/ll/L size prefixes; without a size prefix integers are 32-bit);
//   - an assertion record: file, line and description;
//   - anything else: type, value and instance only.
//
// Records come from driver memory and are never trusted: the header and every pointer an argument carries
// are checked with the memory check before they are read (unknown memory reads as "<bad pointer>"),
// strings are read with a length limit, and a record shorter than its header claims or than its kind
// needs is reported as malformed instead of being read past.
//
//   listener.SetMemoryCheck([&](const void* p, std::size_t n) { return ...; });
//   listener.Report(EFI_DEBUG_CODE, value, level, &callerId, record, /*fromSmm=*/false);
//   for (const StatusCodeEntry& e : listener.Entries()) ...
//
// By default the memory check accepts the platform's mapped memory, loaded images, the code and data of
// the process's loaded objects and the current stack (never the host heap), and the image namer asks the
// platform's image loader; tests may set their own.
#pragma once

#include <Protocol/StatusCode.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class ProtocolDatabase;

enum class StatusCodeKind { Debug, Assert, Other };

struct StatusCodeEntry {
  std::uint32_t type = 0;
  std::uint32_t value = 0;
  std::uint32_t instance = 0;
  std::optional<EFI_GUID> callerId;
  StatusCodeKind kind = StatusCodeKind::Other;
  std::uint32_t errorLevel = 0;  // debug records
  std::string text;              // expanded debug message, or assertion description
  std::string file;              // assertions
  std::uint32_t line = 0;        // assertions
  std::string image;             // reporting image when known
  bool fromSmm = false;
  bool malformed = false;  // the record could not be decoded; `problem` says why
  std::string problem;
};

class StatusCodeListener {
 public:
  // True when [address, address + length) may be read.
  using MemoryCheck = std::function<bool(const void* address, std::size_t length)>;
  // Name of the image that holds a code address, empty when unknown.
  using ImageNamer = std::function<std::string(const void* codeAddress)>;
  using Observer = std::function<void(const StatusCodeEntry&)>;

  static constexpr std::size_t kMaxStringLength = 256;  // characters read for %a / %s

  StatusCodeListener();
  StatusCodeListener(const StatusCodeListener&) = delete;
  StatusCodeListener& operator=(const StatusCodeListener&) = delete;

  void SetMemoryCheck(MemoryCheck check) { memoryCheck_ = std::move(check); }
  void SetImageNamer(ImageNamer namer) { imageNamer_ = std::move(namer); }
  // Called for every entry as it arrives (live console output).
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }

  // Decodes and records one status code. `returnAddress` is a code address of the reporter (it names
  // the image). Always EFI_SUCCESS: a malformed record is recorded as such.
  EFI_STATUS Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, std::uint32_t instance,
                    const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data, bool fromSmm,
                    const void* returnAddress = nullptr);

  [[nodiscard]] const std::vector<StatusCodeEntry>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }

  // Entries, observers and the checks, for a platform snapshot.
  struct State {
    MemoryCheck memoryCheck;
    ImageNamer imageNamer;
    std::vector<Observer> observers;
    std::vector<StatusCodeEntry> entries;
  };
  [[nodiscard]] State CaptureState() const { return {memoryCheck_, imageNamer_, observers_, entries_}; }
  void RestoreState(const State& state) {
    memoryCheck_ = state.memoryCheck;
    imageNamer_ = state.imageNamer;
    observers_ = state.observers;
    entries_ = state.entries;
  }

  // The runtime protocol instance and its function (also what an earlier phase leaves in a HOB).
  static EFI_STATUS_CODE_RUNTIME_PROTOCOL* RuntimeProtocol();
  static EFI_REPORT_STATUS_CODE ReportFunction();
  // Installs the runtime protocol on a new handle of `database`.
  EFI_STATUS InstallRuntimeProtocol(ProtocolDatabase& database);

  // Expands a debug format with twelve 64-bit arguments, following pointers only where `check` allows.
  static std::string FormatDebugMessage(std::string_view format, std::span<const std::uint64_t> arguments,
                                        const MemoryCheck& check);
  // "EFI_NOT_FOUND" and friends; the hex value for a status without a name.
  static std::string StatusName(EFI_STATUS status);

 private:
  void DecodeDebug(const EFI_STATUS_CODE_DATA* data, StatusCodeEntry& entry) const;
  void DecodeAssert(const EFI_STATUS_CODE_DATA* data, StatusCodeEntry& entry) const;
  [[nodiscard]] bool Readable(const void* address, std::size_t length) const;

  MemoryCheck memoryCheck_;
  ImageNamer imageNamer_;
  std::vector<Observer> observers_;
  std::vector<StatusCodeEntry> entries_;
};

}  // namespace sim
