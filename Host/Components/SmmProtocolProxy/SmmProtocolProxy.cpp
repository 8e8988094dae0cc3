/*
 * Exposes SMM protocol interfaces to boot-time code through proxies built from descriptor tables
 * that SMM drivers publish. Publish validates and copies a table, then binds each function slot to
 * one forwarder from a fixed pool of thunks. A call through a thunk reaches Forward, which puts
 * values and buffers into the single communication buffer and raises a software SMI. The SMI
 * handler runs HandleRequest, which checks the request again against the published table, copies
 * buffers into SMRAM, calls the SMM member and writes results back. One instance per process is
 * reached through a global pointer that the constructor sets and the destructor clears.
 */
#include "SmmProtocolProxy.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Core/EfiCall.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"

namespace sim {
namespace {

// The single live instance; thunks and PublishProxy find it here and return EFI_NOT_READY while it
// is null.
SmmProtocolProxy* gCurrent = nullptr;

// EAX after the SMI when no handler took the call.
constexpr std::uint32_t kNotHandled = 0x7FFFFFFF;

// Error statuses keep their low 31 bits under bit 31, so EFI_INVALID_PARAMETER (high bit plus code
// 2) becomes 0x80000002; success and warnings both become 0.
std::uint32_t EncodeStatus(EFI_STATUS status) {
  return EFI_ERROR(status) ? 0x80000000u | static_cast<std::uint32_t>(status & 0x7FFFFFFF) : 0;
}

// Reverses EncodeStatus: 0x80000002 turns back into the error with code 2, while any non-zero EAX
// without bit 31, such as kNotHandled, yields EFI_NOT_READY.
EFI_STATUS DecodeStatus(std::uint32_t eax) {
  if (eax == 0) {
    return EFI_SUCCESS;
  }
  return (eax & 0x80000000u) != 0 ? EfiErrorCode(eax & 0x7FFFFFFF) : EFI_NOT_READY;
}

// Lets the constructor's initializer list fail with an exception instead of binding a reference to
// null.
SmiController& ControllerOf(Platform& platform) {
  SmiController* smi = SmiController::Find(platform);
  if (smi == nullptr) {
    throw std::logic_error("SmmProtocolProxy needs the SMI controller");
  }
  return *smi;
}

// Forward and HandleRequest pass arrays of kMaxValues entries to CallEfiFunction, so this bound
// must hold.
static_assert(SmmProtocolProxy::kMaxValues <= kMaxEfiCallValues);

// The service function SMM drivers call; without a live instance it returns EFI_NOT_READY.
EFI_STATUS EFIAPI PublishProxy(const EFI_GUID* SmmProtocolGuid, const EFI_GUID* ProxyProtocolGuid, UINTN InterfaceSize,
                               UINTN MemberCount, const PROXY_CALL_DESCRIPTOR* Table) {
  auto* proxy = SmmProtocolProxy::Current();
  return proxy != nullptr ? proxy->Publish(SmmProtocolGuid, ProxyProtocolGuid, InterfaceSize, MemberCount, Table)
                          : EFI_NOT_READY;
}

// One forwarder per thunk index: every slot of every proxy needs its own address, since the members take
// no interface argument that would tell the slots apart. Arguments arrive as the caller passed them; in
// this calling convention every one of them fills an 8-byte position, so the variable list reads them all.
template <std::size_t Index>
SIM_ANY_EFI_SIGNATURE UINT64 EFIAPI Thunk(UINT64 first, ...) {
  // The Microsoft-ABI list matches the EFIAPI convention of the thunk; Forward reads from it only
  // as many values as the slot's descriptor calls for.
  __builtin_ms_va_list rest;
  __builtin_ms_va_start(rest, first);
  auto* proxy = SmmProtocolProxy::Current();
  // Index is fixed at compile time, and Forward maps it back to a proxy and slot through thunks_.
  const UINT64 result = proxy != nullptr ? proxy->Forward(Index, first, rest) : EFI_NOT_READY;
  __builtin_ms_va_end(rest);
  return result;
}

using ThunkFunction = UINT64(EFIAPI*)(UINT64, ...);

template <std::size_t... Index>
constexpr std::array<ThunkFunction, sizeof...(Index)> MakeThunks(std::index_sequence<Index...>) {
  return {&Thunk<Index>...};
}
// Builds kThunkCount distinct forwarders, Thunk<0> up to Thunk<kThunkCount - 1>, whose addresses
// Publish hands out as proxy slots.
constexpr auto kThunks = MakeThunks(std::make_index_sequence<SmmProtocolProxy::kThunkCount>());

// Keeps the low width bytes: width 2 turns 0x12345678 into 0x5678. Widths of 8 or more return the
// value unchanged, which also avoids shifting by 64 bits.
std::uint64_t Mask(std::uint64_t value, std::uint32_t width) {
  return width >= 8 ? value : value & ((std::uint64_t{1} << (8 * width)) - 1);
}

bool IsValueWidth(std::uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Used to require that the descriptors past ArgumentCount are all zero.
bool IsZero(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

bool IsBufferKind(std::uint32_t kind) { return kind == ProxyKindBuffer || kind == ProxyKindCountedBuffer; }

// The length a buffer argument describes, from the descriptor and the (masked) values.
std::uint64_t BufferLength(const PROXY_CALL_DESCRIPTOR& d, std::size_t argument, const std::uint64_t* values) {
  // A fixed buffer's Size is its byte length; a counted buffer's Size is the position of the value
  // argument holding the length, so Size 2 with values[2] == 40 gives 40 bytes.
  const PROXY_VALUE_DESCRIPTOR& a = d.Arguments[argument];
  return a.Kind == ProxyKindBuffer ? a.Size : values[a.Size];
}

}  // namespace

// The initializer list throws without an SMI controller; the body throws when an instance already
// lives, before allocating. thunks_ starts with kThunkCount unused owners, one per forwarder.
SmmProtocolProxy::SmmProtocolProxy(Platform& platform)
    : platform_(platform), smm_(Smm::Current()), smi_(ControllerOf(platform)), thunks_(kThunkCount) {
  if (gCurrent != nullptr) {
    throw std::logic_error("an SmmProtocolProxy already lives in this process");
  }
  // The communication buffer lies in the boot pool outside SMRAM, since HandleRequest refuses any
  // buffer overlapping SMRAM.
  commBuffer_ = platform_.Memory().Allocate(MemoryRegion::BootPool, kCommBufferSize, EfiRuntimeServicesData);
  if (commBuffer_ == nullptr) {
    throw std::runtime_error("SmmProtocolProxy: no memory for the communication buffer");
  }
  gCurrent = this;
}

// Once the global is cleared, thunk calls and PublishProxy return EFI_NOT_READY.
SmmProtocolProxy::~SmmProtocolProxy() { gCurrent = nullptr; }

SmmProtocolProxy* SmmProtocolProxy::Current() { return gCurrent; }

SmmProtocolProxy& SmmProtocolProxy::Install(Platform& platform) {
  // The platform owns the instance, so the handler's reference capture below is valid only as long
  // as the platform keeps it.
  auto& proxy = platform.Emplace<SmmProtocolProxy>(platform);
  // The service table is allocated through the SMM half so SMM drivers locate it in the SMM
  // database.
  auto* service = static_cast<SMM_PROTOCOL_PROXY*>(proxy.smm_.AllocatePool(sizeof(SMM_PROTOCOL_PROXY)));
  if (service == nullptr) {
    throw std::runtime_error("SmmProtocolProxy: no SMRAM for the service");
  }
  service->PublishProxy = PublishProxy;
  proxy.service_ = service;
  // Other SMIs pass through; only a software SMI carrying kSmiCommand runs OnSmi.
  proxy.smi_.AddHandler("SmmProtocolProxy", [&proxy](const SmiCause& cause) {
    if (cause.source == SmiSource::Software && cause.command == kSmiCommand) {
      proxy.OnSmi();
    }
  });
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(proxy.smm_.Database().Install(&handle, gSmmProtocolProxyGuid, service, "SmmProtocolProxy"))) {
    throw std::runtime_error("SmmProtocolProxy: cannot install the service");
  }
  return proxy;
}

EFI_STATUS SmmProtocolProxy::ValidateTable(std::span<const PROXY_CALL_DESCRIPTOR> table, UINTN interfaceSize) {
  // One pointer per slot: a three-member table on a 64-bit build needs interfaceSize 24.
  if (table.empty() || table.size() > kMaxMembers || interfaceSize != table.size() * sizeof(void*)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const PROXY_CALL_DESCRIPTOR& d : table) {
    if (d.Reserved0 != 0 || d.Reserved1 != 0 || d.Result.Reserved != 0 || d.ArgumentCount > PROXY_MAX_ARGUMENTS ||
        d.VariableArguments > 1) {
      return EFI_INVALID_PARAMETER;
    }
    // Descriptors past the described arguments stay zero.
    if (!IsZero(&d.Arguments[d.ArgumentCount], (PROXY_MAX_ARGUMENTS - d.ArgumentCount) * sizeof(d.Arguments[0]))) {
      return EFI_INVALID_PARAMETER;
    }
    // A data slot describes no call: it needs an interface result of size zero and no arguments,
    // and gets a null slot in the proxy.
    if (d.MemberKind == ProxyMemberData) {
      if (d.Result.Kind != ProxyKindInterface || d.Result.Size != 0 || d.ArgumentCount != 0 ||
          d.VariableArguments != 0) {
        return EFI_INVALID_PARAMETER;
      }
      continue;
    }
    if (d.MemberKind != ProxyMemberFunction) {
      return EFI_INVALID_PARAMETER;
    }
    // A result is either a value of width 1, 2, 4 or 8, later masked to that width, or none, which
    // the proxy returns as 0.
    const bool resultOk = (d.Result.Kind == ProxyKindValue && IsValueWidth(d.Result.Size)) ||
                          (d.Result.Kind == ProxyKindNone && d.Result.Size == 0);
    if (!resultOk) {
      return EFI_INVALID_PARAMETER;
    }
    // Only fixed buffer sizes are summed here; counted buffers get their length per call and are
    // checked in Forward and HandleRequest.
    std::uint64_t fixedBytes = 0;
    for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
      const PROXY_VALUE_DESCRIPTOR& a = d.Arguments[i];
      if (a.Reserved != 0) {
        return EFI_INVALID_PARAMETER;
      }
      switch (a.Kind) {
        case ProxyKindValue:
          if (!IsValueWidth(a.Size)) {
            return EFI_INVALID_PARAMETER;
          }
          break;
        case ProxyKindInterface:
          if (a.Size == 0) {
            return EFI_INVALID_PARAMETER;
          }
          break;
        case ProxyKindBuffer:
          if (a.Size == 0 || a.Size > kDataAreaSize) {
            return EFI_INVALID_PARAMETER;
          }
          fixedBytes += a.Size;
          break;
        case ProxyKindCountedBuffer:
          // The count must come from a different argument, before or after this one, that is a
          // value; a buffer counting itself or counted by a pointer is refused.
          if (a.Size >= d.ArgumentCount || a.Size == i || d.Arguments[a.Size].Kind != ProxyKindValue) {
            return EFI_INVALID_PARAMETER;
          }
          break;
        default:
          return EFI_INVALID_PARAMETER;
      }
    }
    // A member whose fixed buffers can never fit the communication buffer cannot be honoured.
    if (fixedBytes > kDataAreaSize) {
      return EFI_INVALID_PARAMETER;
    }
    // Variable values are masked with the last described argument's width, so that argument must
    // be a value.
    if (d.VariableArguments == 1 && (d.ArgumentCount == 0 || d.Arguments[d.ArgumentCount - 1].Kind != ProxyKindValue)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmProtocolProxy::Publish(const EFI_GUID* smmGuid, const EFI_GUID* proxyGuid, UINTN interfaceSize,
                                     UINTN memberCount, const PROXY_CALL_DESCRIPTOR* table) {
  if (smmGuid == nullptr || proxyGuid == nullptr || table == nullptr || memberCount == 0 || memberCount > kMaxMembers) {
    return EFI_INVALID_PARAMETER;
  }
  // The table comes from SMM code and must be SMRAM that boot-time code cannot change under us.
  const auto address = reinterpret_cast<std::uintptr_t>(table);
  // The whole table's extent is checked, not just its start, so every descriptor lies inside
  // SMRAM.
  const std::uint64_t bytes = memberCount * sizeof(PROXY_CALL_DESCRIPTOR);
  if (!platform_.Memory().InRegion(MemoryRegion::Smram, address, bytes)) {
    return EFI_INVALID_PARAMETER;
  }
  Published published;
  // Validation and every later use read this private copy, so changes to the caller's table
  // afterwards have no effect.
  published.table.assign(table, table + memberCount);
  const EFI_STATUS valid = ValidateTable(published.table, interfaceSize);
  if (EFI_ERROR(valid)) {
    return valid;
  }
  // The SMM interface must already be installed; its pointer is stored and indexed by slot in
  // HandleRequest.
  auto smmInterface = smm_.Database().LocateProtocol(*smmGuid);
  if (!smmInterface || *smmInterface == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::size_t functions = 0;
  for (const auto& d : published.table) {
    functions += d.MemberKind == ProxyMemberFunction ? 1 : 0;
  }
  // Collects the lowest free thunk indices, one per function slot; if the pool cannot supply all
  // of them, nothing is claimed.
  std::vector<std::size_t> free;
  for (std::size_t i = 0; i < thunks_.size() && free.size() < functions; ++i) {
    if (!thunks_[i].used) {
      free.push_back(i);
    }
  }
  if (free.size() < functions) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* boot =
      static_cast<void**>(platform_.Memory().Allocate(MemoryRegion::BootPool, interfaceSize, EfiBootServicesData));
  if (boot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The position the new entry will take in proxies_, recorded in each claimed thunk so Forward
  // can find its descriptor; withdrawn entries stay in place, so positions never shift.
  const auto index = static_cast<std::uint32_t>(proxies_.size());
  std::size_t next = 0;
  for (std::size_t slot = 0; slot < memberCount; ++slot) {
    if (published.table[slot].MemberKind != ProxyMemberFunction) {
      boot[slot] = nullptr;
      continue;
    }
    const std::size_t thunk = free[next++];
    boot[slot] = reinterpret_cast<void*>(kThunks[thunk]);
    thunks_[thunk] = {true, index, static_cast<std::uint32_t>(slot)};
  }
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS installed = platform_.BootDatabase().Install(&handle, *proxyGuid, boot, "SmmProtocolProxy");
  if (EFI_ERROR(installed)) {
    // Releases the thunks claimed above so a failed install leaves the pool as it was.
    for (auto& owner : thunks_) {
      if (owner.used && owner.proxy == index) {
        owner = {};
      }
    }
    platform_.Memory().Free(boot);
    return installed;
  }
  published.smmGuid = *smmGuid;
  published.proxyGuid = *proxyGuid;
  published.smmInterface = *smmInterface;
  published.bootInterface = boot;
  published.bootHandle = handle;
  proxies_.push_back(std::move(published));
  return EFI_SUCCESS;
}

void SmmProtocolProxy::Withdraw(std::size_t index) {
  // A null bootInterface marks a withdrawn proxy, so a second call or an out-of-range index does
  // nothing; the entry stays so later indices keep their meaning.
  if (index >= proxies_.size() || proxies_[index].bootInterface == nullptr) {
    return;
  }
  Published& published = proxies_[index];
  platform_.BootDatabase().Uninstall(published.bootHandle, published.proxyGuid, published.bootInterface);
  for (auto& owner : thunks_) {
    if (owner.used && owner.proxy == index) {
      owner = {};
    }
  }
  platform_.Memory().Free(published.bootInterface);
  published.bootInterface = nullptr;
}

// Records the refusal in calls_ and returns the status itself as the forwarder's result.
std::uint64_t SmmProtocolProxy::Refuse(std::size_t proxy, std::size_t slot, EFI_STATUS status, Outcome outcome) {
  calls_.push_back({proxy, slot, outcome, status});
  return status;
}

std::uint64_t SmmProtocolProxy::Forward(std::size_t thunk, std::uint64_t first, __builtin_ms_va_list& rest) {
  // A forwarder bound to no proxy, for instance after Withdraw, returns EFI_NOT_READY without a
  // call record.
  if (thunk >= thunks_.size() || !thunks_[thunk].used) {
    return EFI_NOT_READY;
  }
  const std::size_t proxy = thunks_[thunk].proxy;
  const std::size_t slot = thunks_[thunk].slot;
  const PROXY_CALL_DESCRIPTOR& d = proxies_[proxy].table[slot];
  // SMM code calls the SMM interface; an SMI raised from SMM would only be taken after it resumes.
  if (SmmMode::Active()) {
    return Refuse(proxy, slot, EFI_UNSUPPORTED, Outcome::RefusedAtBootTime);
  }

  // Gather the described arguments, then the variable list up to its zero.
  std::array<std::uint64_t, kMaxValues> values{};
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
    // The first argument arrives as the named parameter and the others are read in order. Values
    // are masked to their width; pointers and interfaces pass raw.
    const std::uint64_t raw = i == 0 ? first : __builtin_va_arg(rest, std::uint64_t);
    const PROXY_VALUE_DESCRIPTOR& a = d.Arguments[i];
    values[count++] = a.Kind == ProxyKindValue ? Mask(raw, a.Size) : raw;
  }
  // A zero in the last described value already ends the list, so nothing more is read;
  // ValidateTable guarantees ArgumentCount is at least 1 here.
  if (d.VariableArguments == 1 && values[count - 1] != 0) {
    const std::uint32_t width = d.Arguments[d.ArgumentCount - 1].Size;
    bool ended = false;
    // Reads at most kMaxVariableArguments more values, the zero included; that many non-zero
    // values without a zero are refused.
    for (std::size_t n = 0; n < kMaxVariableArguments; ++n) {
      values[count] = Mask(__builtin_va_arg(rest, std::uint64_t), width);
      if (values[count++] == 0) {
        ended = true;
        break;
      }
    }
    if (!ended) {
      return Refuse(proxy, slot, EFI_INVALID_PARAMETER, Outcome::RefusedAtBootTime);
    }
  }

  // Check the caller's buffers and lay the request out in the communication buffer.
  auto* request = static_cast<Request*>(commBuffer_);
  // Clearing the header drops the buffer entries and result of the previous call.
  std::memset(request, 0, sizeof(Request));
  auto* data = static_cast<std::uint8_t*>(commBuffer_) + sizeof(Request);
  std::uint64_t used = 0;
  std::uint32_t buffers = 0;
  for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
    if (!IsBufferKind(d.Arguments[i].Kind)) {
      continue;
    }
    const std::uint64_t address = values[i];
    const std::uint64_t length = BufferLength(d, i, values.data());
    BufferEntry& entry = request->buffers[buffers++];
    entry.argument = i;
    // A null pointer gets an entry but no data, and the SMM member receives null.
    if (address == 0) {
      entry.isNull = 1;
      continue;
    }
    // Address 0xFFFFFFFFFFFFFFF0 with length 0x20 wraps: its last byte computes below the start.
    if (length != 0 && address + length - 1 < address) {
      return Refuse(proxy, slot, EFI_INVALID_PARAMETER, Outcome::RefusedAtBootTime);
    }
    // A zero-length buffer is checked as one byte, so a pointer into SMRAM is refused even with no
    // data.
    if (smm_.OverlapsSmram(address, length == 0 ? 1 : length)) {
      return Refuse(proxy, slot, EFI_ACCESS_DENIED, Outcome::RefusedAtBootTime);
    }
    // Written as a subtraction so the check cannot overflow; used never exceeds kDataAreaSize.
    if (length > kDataAreaSize - used) {
      return Refuse(proxy, slot, EFI_BAD_BUFFER_SIZE, Outcome::RefusedAtBootTime);
    }
    entry.offset = static_cast<std::uint32_t>(used);
    entry.length = static_cast<std::uint32_t>(length);
    std::memcpy(data + used, reinterpret_cast<const void*>(address), length);
    used += length;
  }
  request->signature = kRequestSignature;
  request->proxy = static_cast<std::uint32_t>(proxy);
  request->slot = static_cast<std::uint32_t>(slot);
  request->valueCount = static_cast<std::uint32_t>(count);
  request->bufferCount = buffers;
  std::memcpy(request->values, values.data(), count * sizeof(std::uint64_t));

  // The call enters SMM as a software SMI does; the handler's status comes back in EAX.
  CpuRegisters& registers = smi_.Registers();
  // Preset so that if no handler rewrites EAX, DecodeStatus yields EFI_NOT_READY and the call is
  // refused.
  registers.eax = kNotHandled;
  // Only the low 32 bits of the buffer address travel in EBX; OnSmi reads them back from the save
  // state.
  registers.ebx = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(commBuffer_));
  registers.ecx = static_cast<std::uint32_t>(kCommBufferSize);
  platform_.Io().Write(0xB2, 1, kSmiCommand);
  const EFI_STATUS handled = DecodeStatus(registers.eax);
  // On a refusal in SMM, the caller's buffers are left untouched.
  if (EFI_ERROR(handled)) {
    return Refuse(proxy, slot, handled, Outcome::RefusedInSmm);
  }

  // What the member wrote goes back into the caller's buffers.
  for (std::uint32_t b = 0; b < buffers; ++b) {
    const BufferEntry& entry = request->buffers[b];
    if (entry.isNull == 0 && entry.length != 0) {
      // Copies into the caller's pointers at the offsets and lengths the boot half wrote, from the
      // area the SMM half updated.
      std::memcpy(reinterpret_cast<void*>(values[entry.argument]), data + entry.offset, entry.length);
    }
  }
  std::uint64_t result = request->result;
  // Members without a result return 0; others are cut to their declared width, so a 4-byte result
  // drops its upper half.
  result = d.Result.Kind == ProxyKindNone ? 0 : Mask(result, d.Result.Size);
  calls_.push_back({proxy, slot, Outcome::Forwarded, result});
  return result;
}

void SmmProtocolProxy::OnSmi() {
  EFI_SMI_CPU_SAVE_STATE& state = smm_.SaveState();
  // EBX and ECX hold the communication buffer's address and size as Forward set them; the status
  // goes back into the save state's EAX in the EncodeStatus form.
  state.EAX = EncodeStatus(HandleRequest(reinterpret_cast<void*>(static_cast<std::uintptr_t>(state.EBX)), state.ECX));
}

EFI_STATUS SmmProtocolProxy::HandleRequest(void* commBuffer, std::size_t size) {
  const auto address = reinterpret_cast<std::uintptr_t>(commBuffer);
  // Rejects null, a buffer too small for the header, and an address range that wraps.
  if (commBuffer == nullptr || size < sizeof(Request) || address + size < address) {
    return EFI_INVALID_PARAMETER;
  }
  if (smm_.OverlapsSmram(address, size)) {
    return EFI_ACCESS_DENIED;
  }
  // One read of the request; everything below works on this copy.
  Request request;
  std::memcpy(&request, commBuffer, sizeof(request));
  // size was checked to be at least sizeof(Request), so this cannot underflow.
  const std::uint64_t dataSize = size - sizeof(Request);
  const auto* data = static_cast<const std::uint8_t*>(commBuffer) + sizeof(Request);

  if (request.signature != kRequestSignature || request.proxy >= proxies_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  const Published& published = proxies_[request.proxy];
  // Withdrawn proxies and slots past the table are refused.
  if (published.bootInterface == nullptr || request.slot >= published.table.size()) {
    return EFI_INVALID_PARAMETER;
  }
  const PROXY_CALL_DESCRIPTOR& d = published.table[request.slot];
  // Requiring valueCount to be at least ArgumentCount also keeps the later valueCount -
  // ArgumentCount from wrapping.
  if (d.MemberKind != ProxyMemberFunction || request.valueCount < d.ArgumentCount || request.valueCount > kMaxValues) {
    return EFI_INVALID_PARAMETER;
  }
  std::array<std::uint64_t, kMaxValues> values{};
  for (std::uint32_t i = 0; i < request.valueCount; ++i) {
    // Values are masked again because the communication buffer can change from outside SMM;
    // variable values take the last described width.
    const std::uint32_t width = i < d.ArgumentCount ? d.Arguments[i].Size : d.Arguments[d.ArgumentCount - 1].Size;
    const bool isValue = i >= d.ArgumentCount || d.Arguments[i].Kind == ProxyKindValue;
    values[i] = isValue ? Mask(request.values[i], width) : request.values[i];
  }
  // Exactly the described values, or those and a variable list whose only zero is its last value.
  if (d.VariableArguments == 0 && request.valueCount != d.ArgumentCount) {
    return EFI_INVALID_PARAMETER;
  }
  if (d.VariableArguments == 1) {
    if (request.valueCount - d.ArgumentCount > kMaxVariableArguments) {
      return EFI_INVALID_PARAMETER;
    }
    // With two described arguments, values p, 5, 7, 0 pass, since from position 1 on only the last
    // is zero; p, 0, 7, 0 fails at position 1.
    for (std::uint32_t i = d.ArgumentCount - 1; i < request.valueCount; ++i) {
      if ((values[i] == 0) != (i + 1 == request.valueCount)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  // Buffers: one entry per buffer argument, in order, each within the data area at its described length.
  struct Copy {
    std::uint32_t entry;
    void* smram;
  };
  // Holds the SMRAM copy of each buffer entry so the loop at the end frees every allocation, also
  // after a failure midway.
  std::array<Copy, PROXY_MAX_ARGUMENTS> copies{};
  std::uint32_t expected = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (std::uint32_t i = 0; i < d.ArgumentCount && status == EFI_SUCCESS; ++i) {
    if (!IsBufferKind(d.Arguments[i].Kind)) {
      continue;
    }
    if (expected >= request.bufferCount) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    const BufferEntry& entry = request.buffers[expected];
    copies[expected] = {expected, nullptr};
    ++expected;
    if (entry.argument != i || entry.isNull > 1) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    if (entry.isNull == 1) {
      values[i] = 0;
      continue;
    }
    // The length is recomputed from the masked values, so a counted buffer must match its count
    // argument exactly.
    if (entry.length != BufferLength(d, i, values.data()) ||
        static_cast<std::uint64_t>(entry.offset) + entry.length > dataSize) {
      status = EFI_INVALID_PARAMETER;
      break;
    }
    // A zero-length buffer still gets one byte, so the member receives a non-null pointer.
    void* smram = smm_.AllocatePool(entry.length == 0 ? 1 : entry.length);
    if (smram == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    std::memcpy(smram, data + entry.offset, entry.length);
    copies[expected - 1].smram = smram;
    values[i] = reinterpret_cast<std::uintptr_t>(smram);
  }
  if (status == EFI_SUCCESS && expected != request.bufferCount) {
    status = EFI_INVALID_PARAMETER;
  }
  void* member = nullptr;
  if (status == EFI_SUCCESS) {
    // The SMM interface is read as an array of pointers indexed by slot, which matches the
    // one-pointer-per-slot rule on interfaceSize.
    member = static_cast<void* const*>(published.smmInterface)[request.slot];
    if (member == nullptr) {
      status = EFI_UNSUPPORTED;
    }
  }
  if (status == EFI_SUCCESS) {
    for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
      // Interface arguments become the SMM interface pointer, whatever the caller passed.
      if (d.Arguments[i].Kind == ProxyKindInterface) {
        values[i] = reinterpret_cast<std::uintptr_t>(published.smmInterface);
      }
    }
    const std::uint64_t result = CallEfiFunction(member, values);
    auto* out = static_cast<std::uint8_t*>(commBuffer);
    for (std::uint32_t b = 0; b < expected; ++b) {
      const BufferEntry& entry = request.buffers[b];
      if (copies[b].smram != nullptr) {
        // What the member wrote returns to the same offsets in the communication buffer, where
        // Forward copies it to the caller.
        std::memcpy(out + sizeof(Request) + entry.offset, copies[b].smram, entry.length);
      }
    }
    std::memcpy(out + offsetof(Request, result), &result, sizeof(result));
  }
  for (std::uint32_t b = 0; b < expected; ++b) {
    if (copies[b].smram != nullptr) {
      smm_.FreePool(copies[b].smram);
    }
  }
  return status;
}

}  // namespace sim
