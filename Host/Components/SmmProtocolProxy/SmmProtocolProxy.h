// SMM protocol proxy: publishes boot-time proxies of SMM interfaces from call-descriptor tables. Every
// function slot of a proxy is a real forwarder: it gathers the caller's arguments as the slot's descriptor
// describes them, copies buffers into the communication buffer, enters SMM as an SMI does, and there the
// SMM half copies the request into SMRAM, calls the SMM member and copies what it wrote back.
//
//   auto& proxy = sim::SmmProtocolProxy::Install(platform);    // after SmiController::Install
//   // an SMM driver calls PublishProxy(smmGuid, proxyGuid, 8 * n, n, table) from its SMRAM start
//   proxy.Proxies()                                            // what was published
//   proxy.Calls()                                              // every forwarded or refused call
//
// A call enters SMM as a software SMI: the boot half puts the communication buffer's address in EBX and
// its size in ECX and writes kSmiCommand to APM_CNT; the SMM half, a root SMI handler, reads them from the
// save state and leaves its status in EAX (0, or 0x80000000 | the error's code).
//
// Hardening, both halves:
//   boot half   refuses, without entering SMM: a buffer that overlaps SMRAM (EFI_ACCESS_DENIED) or wraps
//               the address space (EFI_INVALID_PARAMETER), buffers that do not fit the communication buffer
//               (EFI_BAD_BUFFER_SIZE), a variable argument list without its ending zero within
//               kMaxVariableArguments values (EFI_INVALID_PARAMETER);
//   SMM half    trusts nothing in the communication buffer: it must lie outside SMRAM, and every index,
//               count, offset and length in it is checked against the published table before use; the
//               request is read once into SMRAM, so a change behind its back changes nothing.
//   PublishProxy refuses a table it cannot honour (EFI_INVALID_PARAMETER): kind codes, widths, counts and
//               positions out of range, non-zero reserved fields, a table outside SMRAM.
//
// Slots of data members (MemberKind 0) hold null in the proxy; a member whose result is ProxyKindNone
// returns 0 through it. The variable argument list is forwarded up to and including its ending zero.
#pragma once

#include <Platform/SmmProtocolProxy.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class Smm;
class SmiController;

class SmmProtocolProxy {
 public:
  static constexpr std::size_t kMaxMembers = 64;            // slots of one proxy
  static constexpr std::size_t kThunkCount = 256;           // forwarders in the process, over all proxies
  static constexpr std::size_t kMaxVariableArguments = 64;  // values after the described ones, zero included
  static constexpr std::size_t kMaxValues = PROXY_MAX_ARGUMENTS + kMaxVariableArguments;
  static constexpr std::size_t kCommBufferSize = 16 * 1024;  // boot pool, outside SMRAM
  static constexpr std::uint8_t kSmiCommand = 0xD3;          // the software SMI that carries a call

  // Layout of a request in the communication buffer (all of it checked by the SMM half).
  static constexpr std::uint32_t kRequestSignature = 0x43595850;  // "PXYC"
  struct BufferEntry {
    std::uint32_t argument;  // position of the pointer argument
    std::uint32_t isNull;    // the caller passed a null pointer: the member gets null
    std::uint32_t offset;    // from the start of the data area
    std::uint32_t length;
  };
  struct Request {
    std::uint32_t signature;
    std::uint32_t proxy;
    std::uint32_t slot;
    std::uint32_t valueCount;
    std::uint32_t bufferCount;
    std::uint32_t reserved;
    std::uint64_t result;
    std::uint64_t values[kMaxValues];
    BufferEntry buffers[PROXY_MAX_ARGUMENTS];
  };
  static constexpr std::size_t kDataAreaSize = kCommBufferSize - sizeof(Request);

  struct Published {
    EFI_GUID smmGuid{};
    EFI_GUID proxyGuid{};
    void* smmInterface = nullptr;
    void* bootInterface = nullptr;
    EFI_HANDLE bootHandle = nullptr;
    std::vector<PROXY_CALL_DESCRIPTOR> table;
  };

  enum class Outcome { Forwarded, RefusedAtBootTime, RefusedInSmm };
  struct CallRecord {
    std::size_t proxy = 0;
    std::size_t slot = 0;
    Outcome outcome = Outcome::Forwarded;
    std::uint64_t result = 0;  // the member's result, or the refusal status
  };

  explicit SmmProtocolProxy(Platform& platform);
  ~SmmProtocolProxy();
  SmmProtocolProxy(const SmmProtocolProxy&) = delete;
  SmmProtocolProxy& operator=(const SmmProtocolProxy&) = delete;

  // Attaches an instance, installs the service in the SMM database and adds its SMI handler; throws
  // std::logic_error when one lives already or the platform has no SMI controller, std::runtime_error
  // when memory or the installation fails.
  static SmmProtocolProxy& Install(Platform& platform);
  static SmmProtocolProxy* Current();

  EFI_STATUS Publish(const EFI_GUID* smmGuid, const EFI_GUID* proxyGuid, UINTN interfaceSize, UINTN memberCount,
                     const PROXY_CALL_DESCRIPTOR* table);
  // The checks of a table's contents alone (no memory or database checks).
  static EFI_STATUS ValidateTable(std::span<const PROXY_CALL_DESCRIPTOR> table, UINTN interfaceSize);

  // Takes a proxy back: its boot-time interface is uninstalled and its forwarders are freed for reuse.
  void Withdraw(std::size_t index);

  // The SMM half: handles the request in a communication buffer. Runs in SMM (the SMI handler calls it
  // with what the save state says; tests call it directly).
  EFI_STATUS HandleRequest(void* commBuffer, std::size_t size);
  void* CommBuffer() { return commBuffer_; }

  [[nodiscard]] const std::vector<Published>& Proxies() const { return proxies_; }
  [[nodiscard]] const std::vector<CallRecord>& Calls() const { return calls_; }

  // The boot half, reached from a slot's forwarder.
  std::uint64_t Forward(std::size_t thunk, std::uint64_t first, __builtin_ms_va_list& rest);

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(commBuffer_, service_, proxies_, thunks_, calls_); }

  struct ThunkOwner {
    bool used = false;
    std::uint32_t proxy = 0;
    std::uint32_t slot = 0;
  };
  std::uint64_t Refuse(std::size_t proxy, std::size_t slot, EFI_STATUS status, Outcome outcome);
  void OnSmi();

  Platform& platform_;
  Smm& smm_;
  SmiController& smi_;
  void* commBuffer_ = nullptr;
  void* service_ = nullptr;
  std::vector<Published> proxies_;
  std::vector<ThunkOwner> thunks_;
  std::vector<CallRecord> calls_;
};

}  // namespace sim
