/*
 * Implements the TCG EFI protocol over a 24-entry SHA-1 PCR bank and an event log of TCG_PCR_EVENT
 * records in boot pool. The protocol entry points are free functions that find the service through
 * the current platform and reject any This other than its protocol; they forward to HashLogExtend
 * and Log. Log checks and copies the event header, extends either the attached software TPM or the
 * local PCR as SHA1(old || digest), and then appends the raw record to the pool log and a decoded
 * TcgEvent to events_. Replay recomputes a PCR from the decoded events with the same step,
 * starting from zero.
 */
#include "TcgService.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "Core/AtomicFile.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Machine/HexText.h"
#include "SoftwareTpm.h"

namespace sim {
namespace {

// Null when there is no current platform, no TcgService on it, or This is not that service's
// protocol.
TcgService* ServiceOf(EFI_TCG_PROTOCOL* This) {
  TcgService* service = TcgService::Current();
  return service != nullptr && This == service->Protocol() ? service : nullptr;
}

EFI_STATUS EFIAPI StatusCheck(EFI_TCG_PROTOCOL* This, TCG_EFI_BOOT_SERVICE_CAPABILITY* Capability, UINT32* Flags,
                              EFI_PHYSICAL_ADDRESS* LogLocation, EFI_PHYSICAL_ADDRESS* LastEntry) {
  TcgService* service = ServiceOf(This);
  if (service == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Each out pointer is optional; a null one is skipped.
  if (Capability != nullptr) {
    *Capability = {};
    Capability->Size = sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY);
    Capability->StructureVersion[0] = 1;
    Capability->StructureVersion[1] = 2;
    Capability->ProtocolSpecVersion[0] = 1;
    Capability->ProtocolSpecVersion[1] = 2;
    Capability->HashAlgorithmBitmap = TCG_ALG_SHA;
    Capability->TPMPresentFlag = TRUE;
  }
  if (Flags != nullptr) {
    *Flags = 0;
  }
  if (LogLocation != nullptr) {
    *LogLocation = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(service->LogArea());
  }
  if (LastEntry != nullptr) {
    *LastEntry = service->Events().empty() ? 0 : reinterpret_cast<EFI_PHYSICAL_ADDRESS>(service->LogArea());
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HashAll(EFI_TCG_PROTOCOL* This, UINT8* HashData, UINT64 HashDataLen, UINT32 AlgorithmId,
                          UINT64* HashedDataLen, UINT8** HashedDataResult) {
  if (ServiceOf(This) == nullptr || HashedDataLen == nullptr || HashedDataResult == nullptr ||
      (HashData == nullptr && HashDataLen != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (AlgorithmId != TCG_ALG_SHA) {
    return EFI_UNSUPPORTED;
  }
  // Two-call sizing: a null result buffer or a length below 20 returns EFI_BUFFER_TOO_SMALL with
  // the length set to 20. HashData may be null only when the length is 0, which hashes empty
  // input.
  if (*HashedDataResult == nullptr || *HashedDataLen < TCG_SHA1_DIGEST_SIZE) {
    *HashedDataLen = TCG_SHA1_DIGEST_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  const Sha1Digest digest = Sha1(HashData, HashDataLen);
  std::memcpy(*HashedDataResult, digest.data(), digest.size());
  *HashedDataLen = TCG_SHA1_DIGEST_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LogEvent(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber, UINT32 /*Flags*/) {
  TcgService* service = ServiceOf(This);
  return service == nullptr ? EFI_INVALID_PARAMETER : service->Log(TCGLogData, EventNumber, false);
}

// Pass-through always answers EFI_UNSUPPORTED, whatever the arguments.
EFI_STATUS EFIAPI PassThroughToTpm(EFI_TCG_PROTOCOL*, UINT32, UINT8*, UINT32, UINT8*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI HashLogExtendEvent(EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen,
                                     UINT32 AlgorithmId, TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber,
                                     EFI_PHYSICAL_ADDRESS* EventLogLastEntry) {
  TcgService* service = ServiceOf(This);
  if (service == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The physical address in HashData is used directly as a host pointer.
  return service->HashLogExtend(reinterpret_cast<const void*>(HashData), HashDataLen, AlgorithmId, TCGLogData,
                                EventNumber, EventLogLastEntry);
}

}  // namespace

// Hashes with OpenSSL EVP_Digest and throws when that fails or yields other than 20 bytes.
Sha1Digest Sha1(const void* data, std::size_t length) {
  Sha1Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != digest.size()) {
    throw std::runtime_error("SHA-1 failed");
  }
  return digest;
}

std::string DigestHex(const Sha1Digest& digest) { return HexText(digest); }

TcgService::TcgService(Platform& platform) : platform_(platform) {
  protocol_ = static_cast<EFI_TCG_PROTOCOL*>(
      platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(EFI_TCG_PROTOCOL), EfiBootServicesData));
  // The log buffer of kLogCapacity (64 KiB) is typed EfiACPIMemoryNVS, and its records keep these
  // pool addresses.
  log_ = static_cast<std::uint8_t*>(platform.Memory().Allocate(MemoryRegion::BootPool, kLogCapacity, EfiACPIMemoryNVS));
  if (protocol_ == nullptr || log_ == nullptr) {
    throw std::runtime_error("no pool for the TCG protocol");
  }
  *protocol_ = {StatusCheck, HashAll, LogEvent, PassThroughToTpm, HashLogExtendEvent};
}

TcgService::~TcgService() = default;

// PowerOn runs first, so when it throws, tpm_ and pcrs_ are unchanged. Afterwards pcrs_ is cleared
// to match the reset TPM's zero PCRs.
void TcgService::UseSoftwareTpm(std::unique_ptr<SoftwareTpm> tpm) {
  tpm->PowerOn();
  pcrs_ = {};
  tpm_ = std::move(tpm);
}

TcgService& TcgService::Install(Platform& platform) {
  TcgService& service = platform.Emplace<TcgService>(platform);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootDatabase().Install(&handle, gEfiTcgProtocolGuid, service.protocol_, "platform"))) {
    throw std::runtime_error("cannot install the TCG protocol");
  }
  return service;
}

TcgService* TcgService::Current() {
  Platform* platform = Platform::CurrentOrNull();
  return platform != nullptr ? platform->Find<TcgService>() : nullptr;
}

EFI_STATUS TcgService::HashLogExtend(const void* data, std::uint64_t length, std::uint32_t algorithm,
                                     TCG_PCR_EVENT* event, std::uint32_t* eventNumber,
                                     EFI_PHYSICAL_ADDRESS* lastEntry) {
  if (event == nullptr || (data == nullptr && length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (algorithm != TCG_ALG_SHA) {
    return EFI_UNSUPPORTED;
  }
  // With length 0, the Digest already in the caller's event is left as it is and extended as
  // given.
  if (length != 0) {
    const Sha1Digest digest = Sha1(data, length);
    std::memcpy(event->Digest, digest.data(), digest.size());
  }
  const EFI_STATUS status = Log(event, eventNumber, true);
  if (!EFI_ERROR(status) && lastEntry != nullptr) {
    *lastEntry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(log_ + lastEntry_);
  }
  return status;
}

EFI_STATUS TcgService::Log(const TCG_PCR_EVENT* event, std::uint32_t* eventNumber, bool extend) {
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the fixed header is copied; the event data begins at offsetof(TCG_PCR_EVENT, Event) in
  // the caller's buffer.
  TCG_PCR_EVENT header;
  std::memcpy(&header, event, offsetof(TCG_PCR_EVENT, Event));
  // PCR indexes 0 to 23 and event data up to 16384 bytes are accepted.
  if (header.PCRIndex >= kPcrCount || header.EventSize > kMaxEventSize) {
    return EFI_INVALID_PARAMETER;
  }
  const std::size_t recordSize = offsetof(TCG_PCR_EVENT, Event) + header.EventSize;
  // With logUsed_ at 65000 and a 600-byte record, 65600 exceeds 65536, so EFI_OUT_OF_RESOURCES is
  // returned and nothing changes.
  if (logUsed_ + recordSize > kLogCapacity) {
    return EFI_OUT_OF_RESOURCES;
  }
  TcgEvent entry;
  entry.pcrIndex = header.PCRIndex;
  entry.eventType = header.EventType;
  std::memcpy(entry.digest.data(), header.Digest, entry.digest.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(event) + offsetof(TCG_PCR_EVENT, Event);
  entry.data.assign(bytes, bytes + header.EventSize);
  // On the TPM path, pcrs_ mirrors the value the TPM reports after its extend.
  if (extend && tpm_ != nullptr) {
    try {
      pcrs_[entry.pcrIndex] = tpm_->Extend(entry.pcrIndex, entry.digest);
    } catch (const SoftwareTpmError& error) {
      platform_.Log().Add("tpm-error", "", error.what(), platform_.Clock().Now());
      return EFI_DEVICE_ERROR;  // nothing logged: the log must keep replaying to the TPM's PCRs
    }
  } else if (extend) {
    std::uint8_t joined[2 * TCG_SHA1_DIGEST_SIZE];
    std::memcpy(joined, pcrs_[entry.pcrIndex].data(), TCG_SHA1_DIGEST_SIZE);
    std::memcpy(joined + TCG_SHA1_DIGEST_SIZE, entry.digest.data(), TCG_SHA1_DIGEST_SIZE);
    pcrs_[entry.pcrIndex] = Sha1(joined, sizeof(joined));
  }
  // The record is written only after the extend succeeded, so the pool log, events_ and the PCRs
  // stay in step.
  std::memcpy(log_ + logUsed_, event, offsetof(TCG_PCR_EVENT, Event));
  std::memcpy(log_ + logUsed_ + offsetof(TCG_PCR_EVENT, Event), entry.data.data(), entry.data.size());
  lastEntry_ = logUsed_;
  logUsed_ += recordSize;
  if (eventNumber != nullptr) {
    *eventNumber = static_cast<std::uint32_t>(events_.size());
  }
  events_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

std::vector<std::uint8_t> TcgService::LogBytes() const { return {log_, log_ + logUsed_}; }

// Starts from 20 zero bytes and applies each matching event in log order, as Log's local path
// does.
Sha1Digest TcgService::Replay(const std::vector<TcgEvent>& events, std::uint32_t pcrIndex) {
  Sha1Digest pcr{};
  for (const TcgEvent& event : events) {
    if (event.pcrIndex == pcrIndex) {
      std::uint8_t joined[2 * TCG_SHA1_DIGEST_SIZE];
      std::memcpy(joined, pcr.data(), TCG_SHA1_DIGEST_SIZE);
      std::memcpy(joined + TCG_SHA1_DIGEST_SIZE, event.digest.data(), TCG_SHA1_DIGEST_SIZE);
      pcr = Sha1(joined, sizeof(joined));
    }
  }
  return pcr;
}

void TcgService::ExportLog(const std::filesystem::path& file) const {
  const std::vector<std::uint8_t> bytes = LogBytes();
  WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sim
