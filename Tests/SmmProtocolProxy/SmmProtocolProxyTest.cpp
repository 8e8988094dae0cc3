// The SMM protocol proxy with a small SMM interface of its own: what a boot-time caller passes arrives in
// SMM as the descriptors say, what the member writes comes back, and what a hardened handler refuses
// never reaches SMM.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Core/EfiCall.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "SmmProtocolProxy.h"
#include "TempDirectory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Declared ahead so that Seen can hold the This pointer a member receives before the interface's
// layout is spelled out.
struct TEST_SMM_INTERFACE;

// What the SMM members saw.
struct Seen {
  // Counts entries into the SMM members (Narrow does not count), so a test that expects it
  // unchanged proves a refused call never reached a member.
  int calls = 0;
  // Set by Echo from SmmMode::Active() while it runs, so it shows the proxy really entered SMM for
  // the call.
  bool inSmm = false;
  TEST_SMM_INTERFACE* self = nullptr;
  // Each argument is stored widened to 64 bits, so a test can see that only the described width
  // arrived: for example, 0xABCD12 sent for a 1-byte argument must read back as 0x12.
  std::uint64_t small = 0, mid = 0, big = 0;
  // The address the member was handed; Reverse stores it before its null check, so a null buffer
  // shows up here as 0.
  std::uintptr_t buffer = 0;
  Bytes bufferBytes;
  // Every value Sum read, in order and including the terminating zero.
  std::vector<std::uint32_t> list;
};
// Reset in SetUp, so counts and values never carry over from one test to the next.
Seen gSeen;

// Six pointer-sized slots in the order TestTable describes them; Data is the one data slot, and
// the SMM copy sets it to null.
struct TEST_SMM_INTERFACE {
  EFI_STATUS(EFIAPI* Echo)(TEST_SMM_INTERFACE* This, UINT8 Small, UINT32 Mid, UINT64 Big, UINT8* Buffer16);
  EFI_STATUS(EFIAPI* Reverse)(TEST_SMM_INTERFACE* This, UINTN Length, UINT8* Data);
  UINT64(EFIAPI* Sum)(UINT32 First, ...);
  void* Data;
  void(EFIAPI* Nothing)();
  UINT32(EFIAPI* Narrow)();
};
// 48 / 8 = 6 slots with 8-byte pointers; it also serves as the first out-of-range slot index in
// the request test.
constexpr std::size_t kSlots = sizeof(TEST_SMM_INTERFACE) / 8;

// Records what arrived, then adds one to each of the 16 buffer bytes, so the caller can check that
// writes made in SMM come back to its own buffer.
EFI_STATUS EFIAPI Echo(TEST_SMM_INTERFACE* This, UINT8 Small, UINT32 Mid, UINT64 Big, UINT8* Buffer16) {
  ++gSeen.calls;
  gSeen.inSmm = sim::SmmMode::Active();
  gSeen.self = This;
  gSeen.small = Small;
  gSeen.mid = Mid;
  gSeen.big = Big;
  gSeen.buffer = reinterpret_cast<std::uintptr_t>(Buffer16);
  gSeen.bufferBytes.assign(Buffer16, Buffer16 + 16);
  for (int i = 0; i < 16; ++i) {
    Buffer16[i] = static_cast<UINT8>(Buffer16[i] + 1);
  }
  // Bit 63 is set, so the result only matches if it comes back at the full 8-byte width.
  return 0x8000000000000000ull | 0x1234;
}

// Records Data before testing it for null, so the null case is visible in gSeen.buffer even though
// the member returns early.
EFI_STATUS EFIAPI Reverse(TEST_SMM_INTERFACE*, UINTN Length, UINT8* Data) {
  ++gSeen.calls;
  gSeen.buffer = reinterpret_cast<std::uintptr_t>(Data);
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Swaps Length / 2 pairs from the two ends; with Length 5 it swaps 0 with 4 and 1 with 3 and
  // leaves the middle byte, and with Length 0 it touches nothing.
  for (UINTN i = 0; i < Length / 2; ++i) {
    std::swap(Data[i], Data[Length - 1 - i]);
  }
  return EFI_SUCCESS;
}

// Reads UINT32 values until it meets a zero, which it records but does not add; for 1, 2, 3, 0 the
// list is {1,2,3,0} and the sum is 6.
UINT64 EFIAPI Sum(UINT32 First, ...) {
  ++gSeen.calls;
  gSeen.list.clear();
  // The Microsoft-ABI va_list builtins match the EFIAPI convention this variadic function is
  // declared with.
  __builtin_ms_va_list rest;
  __builtin_ms_va_start(rest, First);
  UINT64 sum = 0;
  for (UINT32 value = First;; value = __builtin_va_arg(rest, UINT32)) {
    gSeen.list.push_back(value);
    if (value == 0) {
      break;
    }
    sum += value;
  }
  __builtin_ms_va_end(rest);
  return sum;
}

void EFIAPI Nothing() { ++gSeen.calls; }
// Its 4-byte result descriptor is checked against a return value whose low 32 bits are all set.
UINT32 EFIAPI Narrow() { return 0xDEADBEEF; }

// Builds a function-member descriptor whose arguments are (kind, size) pairs taken in order;
// ArgumentCount grows with each pair, and the result defaults to an 8-byte value.
PROXY_CALL_DESCRIPTOR Function(std::initializer_list<std::pair<UINT32, UINT32>> arguments, UINT32 variable = 0,
                               PROXY_VALUE_DESCRIPTOR result = {ProxyKindValue, 8, 0}) {
  // Zero-initialised so that the reserved fields and the argument descriptors past the count stay
  // zero; Publish refuses a table where either is not.
  PROXY_CALL_DESCRIPTOR d{};
  d.MemberKind = ProxyMemberFunction;
  d.Result = result;
  d.VariableArguments = variable;
  for (auto [kind, size] : arguments) {
    d.Arguments[d.ArgumentCount++] = {kind, size, 0};
  }
  return d;
}

// One descriptor per TEST_SMM_INTERFACE slot and in the same order: Echo, Reverse, Sum with the
// variable flag, the data member, Nothing with no result, and Narrow with a 4-byte result.
std::vector<PROXY_CALL_DESCRIPTOR> TestTable() {
  // A data member has no arguments; its result descriptor uses the interface kind with size 0.
  PROXY_CALL_DESCRIPTOR data{};
  data.MemberKind = ProxyMemberData;
  data.Result = {ProxyKindInterface, 0, 0};
  return {
      Function({{1, 48}, {0, 1}, {0, 4}, {0, 8}, {2, 16}}),
      Function({{1, 48}, {0, 8}, {3, 1}}),
      Function({{0, 4}}, 1),
      data,
      Function({}, 0, {ProxyKindNone, 0, 0}),
      Function({}, 0, {ProxyKindValue, 4, 0}),
  };
}

// The two GUIDs differ only in their last byte: the SMM interface is installed under kSmmGuid, and
// the boot-side proxy is published under kProxyGuid.
constexpr EFI_GUID kSmmGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kProxyGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

class SmmProtocolProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gSeen is cleared first, and each test builds a fresh platform, so no publish or call from an
    // earlier test remains.
    gSeen = {};
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), {}});
    smm_ = &sim::Smm::Install(*platform_);
    sim::SmiController::Install(*platform_);
    proxy_ = &sim::SmmProtocolProxy::Install(*platform_);
    // The interface lives in SMRAM pool, as an SMM driver's own interface would.
    smmInterface_ = static_cast<TEST_SMM_INTERFACE*>(smm_->AllocatePool(sizeof(TEST_SMM_INTERFACE)));
    *smmInterface_ = {Echo, Reverse, Sum, nullptr, Nothing, Narrow};
    EFI_HANDLE handle = nullptr;
    // Registered in the SMM database under kSmmGuid; PublishProxy resolves the SMM interface from
    // there, and an unknown GUID gives EFI_NOT_FOUND.
    ASSERT_EQ(smm_->Database().Install(&handle, kSmmGuid, smmInterface_, "test"), EFI_SUCCESS);
  }
  void TearDown() override { platform_.reset(); }

  // Publishes the way an SMM driver does: the table in SMRAM pool, freed (and scribbled over) at once.
  EFI_STATUS Publish(const std::vector<PROXY_CALL_DESCRIPTOR>& table, UINTN interfaceSize = 0) {
    // An empty table still gets a 1-byte block so that the pool call has a size; the copy is
    // skipped for it.
    const std::size_t bytes = table.size() * sizeof(PROXY_CALL_DESCRIPTOR);
    void* block = smm_->AllocatePool(bytes == 0 ? 1 : bytes);
    if (bytes != 0) {
      std::memcpy(block, table.data(), bytes);
    }
    auto* service = static_cast<SMM_PROTOCOL_PROXY*>(*platform_->SmmDatabase().LocateProtocol(gSmmProtocolProxyGuid));
    // By default the interface size is 8 bytes per descriptor, e.g. 6 × 8 = 48 =
    // sizeof(TEST_SMM_INTERFACE); a non-zero interfaceSize overrides it, which the interface-size
    // case uses.
    const EFI_STATUS status =
        service->PublishProxy(&kSmmGuid, &kProxyGuid, interfaceSize != 0 ? interfaceSize : 8 * table.size(),
                              table.size(), static_cast<PROXY_CALL_DESCRIPTOR*>(block));
    // Later calls through the boot interface therefore depend only on what PublishProxy kept from
    // the table during the call, not on this block.
    std::memset(block, 0xCC, bytes);
    smm_->FreePool(block);
    return status;
  }
  // Looks up kProxyGuid in the boot database; it gives null while nothing has been published.
  TEST_SMM_INTERFACE* Boot() {
    return static_cast<TEST_SMM_INTERFACE*>(platform_->BootDatabase().LocateProtocol(kProxyGuid).value_or(nullptr));
  }
  template <typename T>
  T* BootPool(std::size_t count = 1) {
    return static_cast<T*>(
        platform_->Memory().Allocate(sim::MemoryRegion::BootPool, sizeof(T) * count, EfiBootServicesData));
  }

  // Declared before platform_, so the directory the platform config points at is built first and
  // destroyed last.
  sim::testing::TempDirectory dir_;
  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SmmProtocolProxy* proxy_ = nullptr;
  TEST_SMM_INTERFACE* smmInterface_ = nullptr;
};

TEST_F(SmmProtocolProxyTest, ArgumentsArriveInSmmAtTheirWidthAndBufferWritesComeBack) {
  ASSERT_EQ(Publish(TestTable()), EFI_SUCCESS);
  TEST_SMM_INTERFACE* boot = Boot();
  ASSERT_NE(boot, nullptr);
  // The proxy hands out its own table; boot callers never see the SMRAM interface pointer.
  EXPECT_NE(boot, smmInterface_);

  auto* buffer = BootPool<UINT8>(16);
  for (int i = 0; i < 16; ++i) {
    buffer[i] = static_cast<UINT8>(i);
  }
  // Wider values than described: only the described width arrives.
  const std::uint64_t wide[] = {reinterpret_cast<std::uintptr_t>(boot), 0xABCD12, 0xFFFFFFFF00000007ull,
                                0x0123456789ABCDEFull, reinterpret_cast<std::uintptr_t>(buffer)};
  // The call goes through CallEfiFunction with raw 64-bit values, so bits wider than each
  // descriptor really reach the proxy, which a typed call would have cut off at compile time.
  const UINT64 result = sim::CallEfiFunction(reinterpret_cast<const void*>(boot->Echo), wide);
  EXPECT_EQ(result, 0x8000000000000000ull | 0x1234);
  EXPECT_TRUE(gSeen.inSmm);
  EXPECT_FALSE(sim::SmmMode::Active());
  EXPECT_EQ(gSeen.self, smmInterface_) << "This is the SMM interface";
  // Traced: 0xABCD12 at 1 byte gives 0x12, 0xFFFFFFFF00000007 at 4 bytes gives 7, and the 8-byte
  // value passes through whole.
  EXPECT_EQ(gSeen.small, 0x12u);
  EXPECT_EQ(gSeen.mid, 7u);
  EXPECT_EQ(gSeen.big, 0x0123456789ABCDEFull);
  EXPECT_TRUE(smm_->OverlapsSmram(gSeen.buffer, 16)) << "the member works on an SMRAM copy";
  EXPECT_EQ(gSeen.bufferBytes, Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // Echo incremented the SMRAM copy; seeing i + 1 here shows the copy was written back.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buffer[i], i + 1);
  }

  auto* data = BootPool<UINT8>(5);
  std::memcpy(data, "abcde", 5);
  // Reverse's length comes from its second argument, the count of the counted buffer: 5 turns
  // "abcde" into "edcba".
  EXPECT_EQ(boot->Reverse(boot, 5, data), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "edcba");
  EXPECT_EQ(boot->Reverse(boot, 0, data), EFI_SUCCESS);
  EXPECT_EQ(boot->Reverse(boot, 3, nullptr), EFI_INVALID_PARAMETER) << "a null buffer stays null";
  // A recorded 0 means the member was entered with a null Data, not refused before it.
  EXPECT_EQ(gSeen.buffer, 0u);
}

TEST_F(SmmProtocolProxyTest, VariableArgumentsArriveUpToAndIncludingTheirZero) {
  ASSERT_EQ(Publish(TestTable()), EFI_SUCCESS);
  TEST_SMM_INTERFACE* boot = Boot();
  // 1 + 2 + 3 = 6, and the list ends with the zero that stopped the reading.
  EXPECT_EQ(boot->Sum(1u, 2u, 3u, 0u), 6u);
  EXPECT_EQ(gSeen.list, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  // The described first value is itself the terminator.
  EXPECT_EQ(boot->Sum(0u), 0u);
  EXPECT_EQ(gSeen.calls, 2);
  // After the described value, 64 further values with the zero at the end fit the bound; 65 do not.
  std::vector<std::uint64_t> list(66, 1);
  list.back() = 0;
  const void* sum = reinterpret_cast<const void*>(boot->Sum);
  // Dropping the first element leaves 64 ones and the zero: the first 1 is the described value,
  // the other 63 ones and the zero are the further values, and the sum is 64.
  EXPECT_EQ(sim::CallEfiFunction(sum, std::span(list).subspan(1)), 64u);
  const int calls = gSeen.calls;
  const auto entries = sim::SmiController::Find(*platform_)->Taken();
  // With all 66 values there are 65 further ones, one past the bound, and the refusal comes back
  // as the function's result.
  EXPECT_EQ(sim::CallEfiFunction(sum, list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSeen.calls, calls);
  EXPECT_EQ(sim::SmiController::Find(*platform_)->Taken(), entries) << "refused without entering SMM";
}

TEST_F(SmmProtocolProxyTest, ResultsOfOtherShapes) {
  ASSERT_EQ(Publish(TestTable()), EFI_SUCCESS);
  TEST_SMM_INTERFACE* boot = Boot();
  // The data slot mirrors the SMM interface's Data, which SetUp left null.
  EXPECT_EQ(boot->Data, nullptr);
  boot->Nothing();
  EXPECT_EQ(gSeen.calls, 1);
  // Read as a 64-bit result, only the described 4 bytes come back.
  EXPECT_EQ(sim::CallEfiFunction(reinterpret_cast<const void*>(boot->Narrow), {}), 0xDEADBEEFu);
}

TEST_F(SmmProtocolProxyTest, RefusedBuffersNeverReachSmmAndLeaveSmramAlone) {
  ASSERT_EQ(Publish(TestTable()), EFI_SUCCESS);
  TEST_SMM_INTERFACE* boot = Boot();
  // Serves both as a target that must be refused and as a witness: it must still hold 0x5A at the
  // end.
  auto* smram = static_cast<UINT8*>(smm_->AllocatePool(64));
  std::memset(smram, 0x5A, 64);
  auto* data = BootPool<UINT8>(64);
  struct Case {
    const char* name;
    UINTN length;
    UINT8* pointer;
    EFI_STATUS status;
  };
  // The cases are: wholly inside SMRAM; a 32-byte range starting 16 bytes before the block and
  // ending inside it; a start 0x10 below the top of the address space with length 0x100, which
  // wraps; and a length equal to the whole communication buffer.
  const Case cases[] = {
      {"inside SMRAM", 16, smram, EFI_ACCESS_DENIED},
      {"ends in SMRAM", 32, smram - 16, EFI_ACCESS_DENIED},
      {"wraps", 0x100, reinterpret_cast<UINT8*>(~std::uintptr_t{0} - 0x10), EFI_INVALID_PARAMETER},
      {"longer than the communication buffer", sim::SmmProtocolProxy::kCommBufferSize, data, EFI_BAD_BUFFER_SIZE},
  };
  // The count of SMIs taken before any of the calls, so it can be compared afterwards.
  const auto entries = sim::SmiController::Find(*platform_)->Taken();
  for (const Case& c : cases) {
    EXPECT_EQ(boot->Reverse(boot, c.length, c.pointer), c.status) << c.name;
  }
  // Echo's fixed 16-byte buffer at smram + 40 covers bytes 40 to 55 of the SMRAM block.
  EXPECT_EQ(boot->Echo(boot, 1, 2, 3, smram + 40), EFI_ACCESS_DENIED);
  EXPECT_EQ(gSeen.calls, 0);
  EXPECT_EQ(sim::SmiController::Find(*platform_)->Taken(), entries);
  EXPECT_EQ(Bytes(smram, smram + 64), Bytes(64, 0x5A));
  // Every call the proxy logged was stopped at boot time, before SMM.
  for (const auto& call : proxy_->Calls()) {
    EXPECT_EQ(call.outcome, sim::SmmProtocolProxy::Outcome::RefusedAtBootTime);
  }
}

TEST_F(SmmProtocolProxyTest, TheSmmHalfTrustsNothingInTheCommunicationBuffer) {
  ASSERT_EQ(Publish(TestTable()), EFI_SUCCESS);
  using Request = sim::SmmProtocolProxy::Request;
  auto* comm = proxy_->CommBuffer();
  // A request for slot 1 (Reverse) with its three values and a length of 4 in values[1], plus one
  // buffer entry for argument 2 whose length matches that count; each case breaks exactly one of
  // these rules.
  const auto valid = [&] {
    Request request{};
    request.signature = sim::SmmProtocolProxy::kRequestSignature;
    request.slot = 1;
    request.valueCount = 3;
    request.values[1] = 4;
    request.bufferCount = 1;
    request.buffers[0] = {2, 0, 0, 4};
    std::memcpy(comm, &request, sizeof(request));
    return request;
  };
  struct Case {
    const char* name;
    void (*corrupt)(Request&);
  };
  // "slot" is one past the last slot and "data slot" points at the data member; the value count
  // must equal the three arguments exactly.
  const Case cases[] = {
      {"signature", [](Request& r) { r.signature = 0; }},
      {"proxy index", [](Request& r) { r.proxy = 1; }},
      {"slot", [](Request& r) { r.slot = kSlots; }},
      {"data slot", [](Request& r) { r.slot = 3; }},
      {"too few values", [](Request& r) { r.valueCount = 2; }},
      {"too many values", [](Request& r) { r.valueCount = 4; }},
      {"length differs from its count", [](Request& r) { r.buffers[0].length = 5; }},
      {"offset past the data area", [](Request& r) { r.buffers[0].offset = sim::SmmProtocolProxy::kDataAreaSize - 2; }},
      {"entry for another argument", [](Request& r) { r.buffers[0].argument = 1; }},
      {"missing entry", [](Request& r) { r.bufferCount = 0; }},
      {"extra entry", [](Request& r) { r.bufferCount = 2; }},
  };
  // HandleRequest is the SMM half, so it runs with SMM mode active, as it would after an SMI.
  sim::SmmMode smi(sim::Smm::Current());
  Request request = valid();
  // The untouched request passes and runs the member once.
  EXPECT_EQ(proxy_->HandleRequest(comm, sim::SmmProtocolProxy::kCommBufferSize), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 1);
  for (const Case& c : cases) {
    request = valid();
    c.corrupt(request);
    std::memcpy(comm, &request, sizeof(request));
    EXPECT_EQ(proxy_->HandleRequest(comm, sim::SmmProtocolProxy::kCommBufferSize), EFI_INVALID_PARAMETER) << c.name;
  }
  // Still one: none of the corrupted requests reached a member.
  EXPECT_EQ(gSeen.calls, 1);
  // A communication buffer in SMRAM is not one.
  void* inSmram = smm_->AllocatePool(sim::SmmProtocolProxy::kCommBufferSize);
  std::memcpy(inSmram, comm, sizeof(Request));
  EXPECT_EQ(proxy_->HandleRequest(inSmram, sim::SmmProtocolProxy::kCommBufferSize), EFI_ACCESS_DENIED);
  // A size one byte short of a Request is refused before any field is read.
  EXPECT_EQ(proxy_->HandleRequest(comm, sizeof(Request) - 1), EFI_INVALID_PARAMETER);
}

TEST_F(SmmProtocolProxyTest, PublishRefusesTablesItCannotHonour) {
  struct Case {
    const char* name;
    void (*change)(std::vector<PROXY_CALL_DESCRIPTOR>&);
  };
  // Each change breaks one rule in a fresh TestTable; for example, setting Size to 3 in Reverse's
  // counted buffer points its count past Reverse's three arguments, and setting it to 2 points the
  // count at the buffer itself.
  const Case cases[] = {
      {"member kind", [](auto& t) { t[0].MemberKind = 2; }},
      {"argument kind", [](auto& t) { t[0].Arguments[1].Kind = 5; }},
      {"value width", [](auto& t) { t[0].Arguments[1].Size = 3; }},
      {"argument count", [](auto& t) { t[0].ArgumentCount = 9; }},
      {"stray descriptor past the count", [](auto& t) { t[2].Arguments[3].Kind = 2; }},
      {"counted position past the count", [](auto& t) { t[1].Arguments[2].Size = 3; }},
      {"counted position on itself", [](auto& t) { t[1].Arguments[2].Size = 2; }},
      {"counted position on a buffer",
       [](auto& t) {
         t[1].Arguments[1] = {ProxyKindBuffer, 4, 0};
       }},
      {"empty buffer", [](auto& t) { t[0].Arguments[4].Size = 0; }},
      {"buffer larger than the communication buffer",
       [](auto& t) { t[0].Arguments[4].Size = sim::SmmProtocolProxy::kCommBufferSize; }},
      {"variable list after a buffer", [](auto& t) { t[0].VariableArguments = 1; }},
      {"variable list without arguments", [](auto& t) { t[4].VariableArguments = 1; }},
      {"variable flag 2", [](auto& t) { t[2].VariableArguments = 2; }},
      {"result kind",
       [](auto& t) {
         t[0].Result = {ProxyKindBuffer, 8, 0};
       }},
      {"data member with arguments", [](auto& t) { t[3].ArgumentCount = 1; }},
      {"reserved", [](auto& t) { t[0].Reserved1 = 1; }},
  };
  for (const Case& c : cases) {
    auto table = TestTable();
    c.change(table);
    EXPECT_EQ(Publish(table), EFI_INVALID_PARAMETER) << c.name;
  }
  // 56 bytes against the 48 that six slots take.
  EXPECT_EQ(Publish(TestTable(), 8 * kSlots + 8), EFI_INVALID_PARAMETER) << "interface size";
  EXPECT_EQ(Publish({}), EFI_INVALID_PARAMETER) << "no members";
  // None of the refused tables installed a boot interface.
  EXPECT_FALSE(Boot());

  // A table the caller keeps outside SMRAM could change under the proxy.
  auto table = TestTable();
  auto* service = static_cast<SMM_PROTOCOL_PROXY*>(*platform_->SmmDatabase().LocateProtocol(gSmmProtocolProxyGuid));
  // table.data() is the test's own heap memory, outside SMRAM.
  EXPECT_EQ(service->PublishProxy(&kSmmGuid, &kProxyGuid, 8 * kSlots, kSlots, table.data()), EFI_INVALID_PARAMETER);

  const EFI_GUID unknown = {1, 2, 3, {4}};
  // A table in SMRAM, but under a GUID the SMM database does not have; the block is left for the
  // platform teardown to reclaim.
  void* block = smm_->AllocatePool(table.size() * sizeof(table[0]));
  std::memcpy(block, table.data(), table.size() * sizeof(table[0]));
  EXPECT_EQ(
      service->PublishProxy(&unknown, &kProxyGuid, 8 * kSlots, kSlots, static_cast<PROXY_CALL_DESCRIPTOR*>(block)),
      EFI_NOT_FOUND);
  EXPECT_FALSE(Boot());
}

}  // namespace
