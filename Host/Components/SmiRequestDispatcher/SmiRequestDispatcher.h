// SmiRequestDispatcher: the platform's SMI request dispatcher. An outside caller puts a 36-byte request
// record in its own memory, loads the record's address into EBX and writes kSmiCommand to APM_CNT. In
// the SMI the dispatcher checks the record's memory, copies the record into SMRAM, calls the handler
// registered for its code pair (Class, Select) with the SMRAM copy, copies Out0 to Out3 back, and leaves
// the outcome in EAX for the caller.
//
//   auto& dispatcher = sim::SmiRequestDispatcher::Install(platform);   // after SmiController::Install
//   sim::RequestOutcome outcome = sim::SmiRequestDispatcher::Send(platform, recordAddress);   // caller side
//   dispatcher.Registrations(); dispatcher.Log();                       // for reports
//
// Caller memory is what the caller can own: live blocks handed out from the boot pool or the ACPI NVS
// region. A buffer passes CheckCallerBuffer only when all its bytes lie in one such block, below 4 GiB,
// outside SMRAM. Handlers never see the caller's record itself, so a caller cannot change a request
// while it is being served.
#pragma once

#include <Platform/SmiRequestDispatcher.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class Smm;

enum class RequestOutcome : std::uint32_t {
  Dispatched = 0,     // a handler ran; the record's Out words hold its answer
  RecordRefused = 1,  // the record's address names no caller memory (or SMRAM, or wraps)
  NoHandler = 2,      // nothing is registered for the code pair
};
std::string_view RequestOutcomeName(RequestOutcome outcome);

struct RequestHandlerRegistration {
  std::uint32_t requestClass = 0;
  std::uint32_t selectFirst = 0;
  std::uint32_t selectLast = 0;
  SMI_REQUEST_HANDLER handler = nullptr;
  std::string image;  // image holding the handler, when known
};

struct RequestLogEntry {
  std::uint32_t address = 0;
  std::uint16_t requestClass = 0;
  std::uint16_t select = 0;
  RequestOutcome outcome = RequestOutcome::Dispatched;
};

class SmiRequestDispatcher {
 public:
  static constexpr std::uint8_t kSmiCommand = 0xD0;
  static constexpr std::size_t kMaxHandlers = 64;
  static constexpr std::size_t kMaxLog = 1024;

  // Throws std::logic_error when another instance lives or the SMM or SMI controller is missing.
  explicit SmiRequestDispatcher(Platform& platform);
  ~SmiRequestDispatcher();
  SmiRequestDispatcher(const SmiRequestDispatcher&) = delete;
  SmiRequestDispatcher& operator=(const SmiRequestDispatcher&) = delete;

  // Attaches to the platform, installs the protocol in the SMM database and takes kSmiCommand.
  static SmiRequestDispatcher& Install(Platform& platform);
  static SmiRequestDispatcher* Current();

  // The outside caller's side: raises the request SMI for the record at `recordAddress` and returns the
  // dispatcher's outcome. The caller's registers are as they were afterwards.
  static RequestOutcome Send(Platform& platform, std::uint32_t recordAddress);

  SMI_REQUEST_DISPATCHER_PROTOCOL* Interface() { return &interface_; }

  // The protocol's members.
  EFI_STATUS Register(UINT32 requestClass, UINT32 selectFirst, UINT32 selectLast, SMI_REQUEST_HANDLER handler);
  [[nodiscard]] bool CheckCallerBuffer(UINT32 address, void** buffer, UINT32 size) const;

  // The SMI side, run in SMM.
  RequestOutcome Dispatch(std::uint32_t recordAddress);

  [[nodiscard]] const std::vector<RequestHandlerRegistration>& Registrations() const { return registrations_; }
  [[nodiscard]] const std::vector<RequestLogEntry>& Log() const { return log_; }
  // Where handlers get their copy of the request (changes with every request).
  [[nodiscard]] const SMI_REQUEST_RECORD* SmramRecord() const { return smramRecord_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(interface_, smramRecord_, registrations_, log_, handle_); }
  [[nodiscard]] bool InCallerMemory(std::uint64_t address, std::uint64_t length) const;
  void Record(const RequestLogEntry& entry);

  Platform& platform_;
  Smm& smm_;
  SMI_REQUEST_DISPATCHER_PROTOCOL interface_{};
  SMI_REQUEST_RECORD* smramRecord_ = nullptr;  // the handlers' copy of the request
  std::vector<RequestHandlerRegistration> registrations_;
  std::vector<RequestLogEntry> log_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
