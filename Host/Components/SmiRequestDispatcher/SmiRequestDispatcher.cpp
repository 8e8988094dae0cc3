/*
 * Serves request SMIs from outside callers. Send loads EBX with a record address and writes
 * kSmiCommand to APM_CNT. The SMI controller then runs the handler registered in the constructor,
 * which calls Dispatch and puts its outcome in EAX. Dispatch validates the record with
 * CheckCallerBuffer, copies it into an SMRAM buffer, finds the one registration whose Class and
 * Select range match, runs it on the copy, and copies only the output words back. Only one
 * dispatcher may live at a time. gCurrent points to it, and the protocol's thunks and the SMI
 * handler both go through gCurrent.
 */
#include "SmiRequestDispatcher.h"

#include <cstring>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "Machine/ApmControlPorts.h"

namespace sim {
namespace {

SmiRequestDispatcher* gCurrent = nullptr;

constexpr std::uint64_t kFourGiB = 1ull << 32;
// The output words run from Out0 to the end of the record. Only this tail is ever written back to
// the caller.
constexpr std::size_t kOutOffset = offsetof(SMI_REQUEST_RECORD, Out0);
constexpr std::size_t kOutSize = sizeof(SMI_REQUEST_RECORD) - kOutOffset;

EFI_STATUS EFIAPI RegisterThunk(UINT32 requestClass, UINT32 selectFirst, UINT32 selectLast,
                                SMI_REQUEST_HANDLER handler) {
  // Before a dispatcher exists or after it is destroyed, registration reports EFI_NOT_READY
  // instead of following a null pointer.
  return gCurrent != nullptr ? gCurrent->Register(requestClass, selectFirst, selectLast, handler) : EFI_NOT_READY;
}

BOOLEAN EFIAPI CheckCallerBufferThunk(UINT32 address, void** buffer, UINT32 size) {
  return gCurrent != nullptr && gCurrent->CheckCallerBuffer(address, buffer, size) ? TRUE : FALSE;
}

}  // namespace

std::string_view RequestOutcomeName(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::Dispatched:
      return "dispatched";
    case RequestOutcome::RecordRefused:
      return "record-refused";
    case RequestOutcome::NoHandler:
      return "no-handler";
  }
  // Reached for a value outside the enum, such as an EAX read back from a request no dispatcher
  // answered.
  return "unknown";
}

SmiRequestDispatcher::SmiRequestDispatcher(Platform& platform) : platform_(platform), smm_(platform.Get<Smm>()) {
  // gCurrent is set only after every check and the SMRAM allocation succeed, so a constructor that
  // throws leaves no stale gCurrent.
  if (gCurrent != nullptr) {
    throw std::logic_error("a request dispatcher already exists");
  }
  SmiController* smi = SmiController::Find(platform);
  if (smi == nullptr) {
    throw std::logic_error("the request dispatcher needs the SMI controller");
  }
  // The handlers' copy of the request lives in SMRAM, so the caller can no longer change it once
  // it has been copied.
  smramRecord_ = static_cast<SMI_REQUEST_RECORD*>(smm_.AllocatePool(sizeof(SMI_REQUEST_RECORD)));
  if (smramRecord_ == nullptr) {
    throw std::runtime_error("SMRAM too small for the request dispatcher");
  }
  interface_.RegisterRequestHandler = RegisterThunk;
  interface_.CheckCallerBuffer = CheckCallerBufferThunk;
  gCurrent = this;
  smi->AddHandler("SmiRequestDispatcher", [this](const SmiCause& cause) {
    // The gCurrent test keeps the handler inert once this dispatcher is no longer the current one.
    // The result goes into the saved EAX, which the interrupted caller sees on return.
    if (gCurrent == this && cause.source == SmiSource::Software && cause.command == kSmiCommand) {
      EFI_SMI_CPU_SAVE_STATE& state = smm_.SaveState();
      state.EAX = static_cast<UINT32>(Dispatch(state.EBX));
    }
  });
}

SmiRequestDispatcher::~SmiRequestDispatcher() {
  // handle_ is set only when Install got the protocol into the database, so a dispatcher that was
  // never installed does not try to uninstall.
  if (handle_ != nullptr) {
    smm_.Database().Uninstall(handle_, gSmiRequestDispatcherProtocolGuid, &interface_);
  }
  smm_.FreePool(smramRecord_);
  gCurrent = nullptr;
}

SmiRequestDispatcher& SmiRequestDispatcher::Install(Platform& platform) {
  auto& dispatcher = platform.Emplace<SmiRequestDispatcher>(platform);
  const EFI_STATUS status = dispatcher.smm_.Database().Install(&dispatcher.handle_, gSmiRequestDispatcherProtocolGuid,
                                                               &dispatcher.interface_, "SmiRequestDispatcher");
  if (EFI_ERROR(status)) {
    throw std::runtime_error("cannot install the request dispatcher");
  }
  return dispatcher;
}

SmiRequestDispatcher* SmiRequestDispatcher::Current() { return gCurrent; }

RequestOutcome SmiRequestDispatcher::Send(Platform& platform, std::uint32_t recordAddress) {
  if (SmmMode::Active()) {
    throw std::logic_error("a request is sent from outside SMM");
  }
  SmiController& smi = platform.Get<SmiController>();
  // All registers are saved and restored around the request. EAX is read right after the port
  // write, so the SMI must have been served during that write.
  const CpuRegisters saved = smi.Registers();
  smi.Registers().ebx = recordAddress;
  platform.Io().Write(ApmControlPorts::kApmCnt, 1, kSmiCommand);
  const auto outcome = static_cast<RequestOutcome>(smi.Registers().eax);
  smi.Registers() = saved;
  return outcome;
}

EFI_STATUS SmiRequestDispatcher::Register(UINT32 requestClass, UINT32 selectFirst, UINT32 selectLast,
                                          SMI_REQUEST_HANDLER handler) {
  // A range with selectFirst equal to selectLast registers a single Select code.
  if (handler == nullptr || selectFirst > selectLast) {
    return EFI_INVALID_PARAMETER;
  }
  for (const RequestHandlerRegistration& existing : registrations_) {
    // Two inclusive ranges overlap when each starts no later than the other ends. For example, an
    // existing 0x10 to 0x1F and a new 0x1F to 0x20 share 0x1F and are refused. This keeps the
    // first match in Dispatch the only match.
    if (existing.requestClass == requestClass && selectFirst <= existing.selectLast &&
        existing.selectFirst <= selectLast) {
      return EFI_ALREADY_STARTED;
    }
  }
  // The capacity test comes after the overlap test, so an overlapping request reports
  // EFI_ALREADY_STARTED even when the table is full.
  if (registrations_.size() >= kMaxHandlers) {
    return EFI_OUT_OF_RESOURCES;
  }
  registrations_.push_back(
      {requestClass, selectFirst, selectLast, handler, smm_.ImageNameAt(reinterpret_cast<const void*>(handler))});
  return EFI_SUCCESS;
}

bool SmiRequestDispatcher::InCallerMemory(std::uint64_t address, std::uint64_t length) const {
  // The second test is written as a subtraction so address plus length cannot wrap. For example,
  // address 0xFFFFFFF0 with length 0x20 fails because 0x20 exceeds the 0x10 bytes left below 4
  // GiB.
  if (length == 0 || address >= kFourGiB || length > kFourGiB - address) {
    return false;  // nothing to check, or past 4 GiB (or wrapping there)
  }
  if (smm_.OverlapsSmram(address, length)) {
    return false;
  }
  const auto block = platform_.Memory().BlockContaining(address);
  if (!block || (block->region != MemoryRegion::BootPool && block->region != MemoryRegion::AcpiNvs)) {
    return false;
  }
  // The range must end inside the block found for its first byte, so a buffer that runs into a
  // neighbouring block is refused even if that block is caller memory too.
  return address - block->address <= block->size && length <= block->size - (address - block->address);
}

bool SmiRequestDispatcher::CheckCallerBuffer(UINT32 address, void** buffer, UINT32 size) const {
  if (buffer == nullptr) {
    return false;
  }
  *buffer = nullptr;
  std::uint64_t length = size;
  if (size == 0) {
    // The buffer announces its own size: its UINT32 length and that many bytes after it.
    if (!InCallerMemory(address, sizeof(UINT32))) {
      return false;
    }
    UINT32 announced = 0;
    std::memcpy(&announced, reinterpret_cast<const void*>(std::uintptr_t{address}), sizeof(announced));
    length = sizeof(UINT32) + std::uint64_t{announced};
  }
  if (!InCallerMemory(address, length)) {
    return false;
  }
  *buffer = reinterpret_cast<void*>(std::uintptr_t{address});
  return true;
}

RequestOutcome SmiRequestDispatcher::Dispatch(std::uint32_t recordAddress) {
  // Every request is logged, whatever its outcome. entry.outcome starts as Dispatched and is
  // changed only on the two refusal paths.
  RequestLogEntry entry{.address = recordAddress};
  void* caller = nullptr;
  if (!CheckCallerBuffer(recordAddress, &caller, sizeof(SMI_REQUEST_RECORD))) {
    entry.outcome = RequestOutcome::RecordRefused;
    Record(entry);
    return entry.outcome;
  }
  // From here on only the SMRAM copy is read, so the Class and Select used for lookup are exactly
  // what the handler receives.
  std::memcpy(smramRecord_, caller, sizeof(SMI_REQUEST_RECORD));
  entry.requestClass = smramRecord_->Class;
  entry.select = smramRecord_->Select;
  SMI_REQUEST_HANDLER handler = nullptr;
  for (const RequestHandlerRegistration& registration : registrations_) {
    if (registration.requestClass == smramRecord_->Class && smramRecord_->Select >= registration.selectFirst &&
        smramRecord_->Select <= registration.selectLast) {
      handler = registration.handler;
      break;
    }
  }
  if (handler == nullptr) {
    entry.outcome = RequestOutcome::NoHandler;
    Record(entry);
    return entry.outcome;
  }
  handler(smramRecord_);
  // Only Out0 onward is copied back. The caller's input words stay as the caller wrote them,
  // whatever the handler did to its copy.
  std::memcpy(static_cast<std::uint8_t*>(caller) + kOutOffset,
              reinterpret_cast<const std::uint8_t*>(smramRecord_) + kOutOffset, kOutSize);
  Record(entry);
  return entry.outcome;
}

void SmiRequestDispatcher::Record(const RequestLogEntry& entry) {
  // Once kMaxLog entries are held, later requests are still served but no longer logged.
  if (log_.size() < kMaxLog) {
    log_.push_back(entry);
  }
}

}  // namespace sim
