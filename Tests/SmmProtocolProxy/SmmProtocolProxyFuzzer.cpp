// libFuzzer target: the SMM protocol proxy's two entries that take outside data.
//   input[0] even: a call-descriptor table (the rest of the input, up to 4 descriptors) is published; when
//                  the proxy accepts it, every function slot is called with values from the table's tail,
//                  buffers being boot-pool blocks of the length each descriptor asks for.
//   input[0] odd:  the rest of the input is a request in the communication buffer, handled in SMM against
//                  a fixed published table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/EfiCall.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "FuzzPlatform.h"
#include "SmmProtocolProxy.h"

namespace {

constexpr std::size_t kSlots = 4;
constexpr EFI_GUID kSmmGuid = {0x5EED0001, 0, 0, {1}};
constexpr EFI_GUID kProxyGuid = {0x5EED0002, 0, 0, {2}};
constexpr EFI_GUID kFixedGuid = {0x5EED0003, 0, 0, {3}};
constexpr std::size_t kMaxCallBuffer = 4096;

int gCalls = 0;
UINT64 EFIAPI Member(UINT64 a, UINT64 b, UINT64 c, UINT64 d) {
  ++gCalls;
  return a ^ b ^ c ^ d;
}

// Set up once; every input starts from the snapshot taken after the set-up, so a table one input
// publishes and the calls it makes are gone before the next.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::Smm* smm = nullptr;
  sim::SmmProtocolProxy* proxy = nullptr;

  FuzzPlatform() {
    smm = &sim::Smm::Install(*platform);
    sim::SmiController::Install(*platform);
    proxy = &sim::SmmProtocolProxy::Install(*platform);
    auto* smmInterface = static_cast<void**>(smm->AllocatePool(kSlots * sizeof(void*)));
    for (std::size_t i = 0; i < kSlots; ++i) {
      smmInterface[i] = reinterpret_cast<void*>(&Member);
    }
    EFI_HANDLE handle = nullptr;
    smm->Database().Install(&handle, kSmmGuid, smmInterface, "fuzz");
    handle = nullptr;
    smm->Database().Install(&handle, kFixedGuid, smmInterface, "fuzz");
    // The fixed table the request half is checked against: a value, a buffer, a counted buffer, a list.
    std::vector<PROXY_CALL_DESCRIPTOR> fixed(kSlots);
    for (auto& d : fixed) {
      d.MemberKind = ProxyMemberFunction;
      d.Result = {ProxyKindValue, 8, 0};
    }
    fixed[0].ArgumentCount = 2;
    fixed[0].Arguments[0] = {ProxyKindInterface, 32, 0};
    fixed[0].Arguments[1] = {ProxyKindValue, 1, 0};
    fixed[1].ArgumentCount = 1;
    fixed[1].Arguments[0] = {ProxyKindBuffer, 16, 0};
    fixed[2].ArgumentCount = 2;
    fixed[2].Arguments[0] = {ProxyKindValue, 4, 0};
    fixed[2].Arguments[1] = {ProxyKindCountedBuffer, 0, 0};
    fixed[3].ArgumentCount = 1;
    fixed[3].VariableArguments = 1;
    fixed[3].Arguments[0] = {ProxyKindValue, 4, 0};
    if (EFI_ERROR(Publish(kFixedGuid, fixed))) {
      std::abort();
    }
    Seal();
  }

  EFI_STATUS Publish(const EFI_GUID& smmGuid, const std::vector<PROXY_CALL_DESCRIPTOR>& table) {
    const std::size_t bytes = table.size() * sizeof(PROXY_CALL_DESCRIPTOR);
    void* block = smm->AllocatePool(bytes == 0 ? 1 : bytes);
    if (bytes != 0) {
      std::memcpy(block, table.data(), bytes);
    }
    const EFI_STATUS status = proxy->Publish(&smmGuid, &kProxyGuid, table.size() * sizeof(void*), table.size(),
                                             static_cast<const PROXY_CALL_DESCRIPTOR*>(block));
    smm->FreePool(block);
    return status;
  }

  ~FuzzPlatform() { platform.reset(); }
};

FuzzPlatform& Platform() {
  static FuzzPlatform platform;
  return platform;
}

void CallSlots(FuzzPlatform& fuzz, const sim::SmmProtocolProxy::Published& published, const std::uint8_t* data,
               std::size_t size) {
  auto* const* slots = static_cast<void* const*>(published.bootInterface);
  std::size_t at = 0;
  const auto next = [&]() -> std::uint64_t {
    std::uint64_t value = 0;
    const std::size_t n = std::min<std::size_t>(8, size - std::min(at, size));
    std::memcpy(&value, data + std::min(at, size), n);
    at += 8;
    return value;
  };
  for (std::size_t slot = 0; slot < published.table.size(); ++slot) {
    const PROXY_CALL_DESCRIPTOR& d = published.table[slot];
    if (slots[slot] == nullptr) {
      continue;
    }
    std::vector<std::uint64_t> values;
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
      values.push_back(next() % (kMaxCallBuffer + 1));
    }
    for (std::uint32_t i = 0; i < d.ArgumentCount; ++i) {
      const auto& a = d.Arguments[i];
      if (a.Kind == ProxyKindBuffer || a.Kind == ProxyKindCountedBuffer) {
        const std::size_t length = a.Kind == ProxyKindBuffer ? a.Size : values[a.Size];
        void* block = fuzz.platform->Memory().Allocate(sim::MemoryRegion::BootPool, length == 0 ? 1 : length,
                                                       EfiBootServicesData);
        blocks.push_back(block);
        values[i] = reinterpret_cast<std::uintptr_t>(block);
      }
    }
    if (d.VariableArguments == 1) {
      for (std::size_t n = 0; n < 8; ++n) {
        values.push_back(next() & 0xFF);
      }
      values.push_back(0);
    }
    sim::CallEfiFunction(slots[slot], values);
    for (void* block : blocks) {
      fuzz.platform->Memory().Free(block);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  FuzzPlatform& fuzz = Platform();
  const auto restore = fuzz.RestoreAtEnd();
  if ((data[0] & 1) == 0) {
    const std::size_t count = std::min<std::size_t>((size - 1) / sizeof(PROXY_CALL_DESCRIPTOR), kSlots);
    std::vector<PROXY_CALL_DESCRIPTOR> table(count);
    if (count != 0) {
      std::memcpy(table.data(), data + 1, count * sizeof(PROXY_CALL_DESCRIPTOR));
    }
    const std::size_t before = fuzz.proxy->Proxies().size();
    if (!EFI_ERROR(fuzz.Publish(kSmmGuid, table))) {
      const std::size_t tail = 1 + count * sizeof(PROXY_CALL_DESCRIPTOR);
      CallSlots(fuzz, fuzz.proxy->Proxies()[before], data + tail, size - tail);
    }
    return 0;
  }
  void* comm = fuzz.proxy->CommBuffer();
  std::memset(comm, 0, sim::SmmProtocolProxy::kCommBufferSize);
  std::memcpy(comm, data + 1, std::min(size - 1, sim::SmmProtocolProxy::kCommBufferSize));
  sim::SmmMode smi(sim::Smm::Current());
  fuzz.proxy->HandleRequest(comm, sim::SmmProtocolProxy::kCommBufferSize);
  return 0;
}
