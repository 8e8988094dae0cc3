// The simulated SMM with the real core: the test image's two-stage load, the base protocol's argument
// checks, the SMM system table and the SMM runtime protocol.
#include <Protocol/LoadedImage.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/ImageLoader.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Core/StatusCodeListener.h"
#include "SmmTestDriverProtocol.h"

namespace {

// Stands in for the notification services component: remembers the one handler it is given.
struct FakeNotifyServices {
  static inline SMM_PLATFORM_EVENT_HANDLER handler = nullptr;
  static inline void* context = nullptr;
  static inline EFI_GUID event{};

  SMM_PLATFORM_EVENT_SERVICES events{};
  SMM_NOTIFY_SERVICES services{};

  FakeNotifyServices() {
    handler = nullptr;
    context = nullptr;
    events.RegisterEventHandler = [](const EFI_GUID* guid, SMM_PLATFORM_EVENT_HANDLER fn, void* ctx, UINTN,
                                     EFI_HANDLE* handle) EFIAPI -> EFI_STATUS {
      event = *guid;
      handler = fn;
      context = ctx;
      *handle = &handler;
      return EFI_SUCCESS;
    };
    services.EventServices = &events;
  }
};

// Wraps the SMM runtime protocol's LocateProtocol: records what the SMM code asked for and what the real
// lookup answered.
struct LookupSpy {
  static inline std::vector<std::pair<EFI_GUID, EFI_STATUS>> lookups;
  static inline EFI_STATUS(EFIAPI* real)(const EFI_GUID*, void*, void**) = nullptr;

  static EFI_STATUS EFIAPI Locate(const EFI_GUID* protocol, void* registration, void** interface) {
    const EFI_STATUS status = real(protocol, registration, interface);
    lookups.emplace_back(*protocol, status);
    return status;
  }
  static void Wrap(EFI_SMM_RUNTIME_PROTOCOL& runtime) {
    lookups.clear();
    real = runtime.LocateProtocol;
    runtime.LocateProtocol = Locate;
  }
};

class SmmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir_ =
        std::filesystem::temp_directory_path() / ("smm-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(stateDir_);
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{stateDir_, SIM_IMAGE_DIR});
    smm_ = &sim::Smm::Install(*platform_);
  }
  void TearDown() override {
    platform_.reset();
    std::filesystem::remove_all(stateDir_);
  }

  template <class T>
  T* Locate(sim::ProtocolDatabase& db, const EFI_GUID& guid) {
    const auto found = db.LocateProtocol(guid);
    return found ? static_cast<T*>(*found) : nullptr;
  }

  std::filesystem::path stateDir_;
  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
};

// The driver's boot-time image is dispatched, and the test checks that this loads a second copy
// into SMRAM with its own globals, a different view of SMM and its own event handler.
TEST_F(SmmTest, RegisterLoadsASecondCopyThatRunsItsSmmSetUp) {
  FakeNotifyServices notify;
  EFI_HANDLE notifyHandle = nullptr;
  // Installed in the SMM database before dispatch, so the SMRAM copy can find the fake services
  // while it sets itself up.
  ASSERT_EQ(smm_->Database().Install(&notifyHandle, gSmmNotifyServicesGuid, &notify.services, "test"), EFI_SUCCESS);

  const auto results = platform_->Dispatch({"SmmTestDriver"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, EFI_SUCCESS) << results[0].error;

  // The registration's caller field ties it to the dispatched image's handle, and its smramImage
  // field names the second copy.
  ASSERT_EQ(smm_->Registrations().size(), 1u);
  const sim::SmmRegistration& registration = smm_->Registrations()[0];
  EXPECT_EQ(registration.image, "SmmTestDriver");
  EXPECT_EQ(registration.status, EFI_SUCCESS) << registration.error;
  EXPECT_EQ(registration.caller, results[0].handle);
  const sim::LoadedImage* smramCopy = platform_->Images().Find(registration.smramImage);
  ASSERT_NE(smramCopy, nullptr);
  EXPECT_TRUE(smramCopy->inSmram);
  // The boot-time image, found through the dispatch handle, stays outside SMRAM.
  EXPECT_FALSE(platform_->Images().Find(results[0].handle)->inSmram);

  // Each copy publishes its state under a different GUID and into a different database: the boot
  // copy into the boot database, the SMRAM copy into the SMM database.
  auto* boot = Locate<SMM_TEST_DRIVER_STATE>(platform_->BootDatabase(), gSmmTestDriverBootStateGuid);
  auto* smram = Locate<SMM_TEST_DRIVER_STATE>(platform_->SmmDatabase(), gSmmTestDriverSmmStateGuid);
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(smram, nullptr);
  // Distinct pointers show that the two copies do not share globals.
  ASSERT_NE(boot, smram);
  // The SMRAM copy's state must not appear in the boot database.
  EXPECT_EQ(platform_->BootDatabase().LocateProtocol(gSmmTestDriverSmmStateGuid), std::nullopt);

  // Each copy ran once with its own globals, and only the SMRAM copy was told it is in SMM.
  EXPECT_EQ(boot->Runs, 1u);
  EXPECT_EQ(smram->Runs, 1u);
  // The addresses of the global differ because each copy has its own variable, although both hold
  // the same platform system table, as the next two checks show.
  EXPECT_NE(boot->SystemTableGlobal, smram->SystemTableGlobal);
  EXPECT_EQ(boot->SystemTable, platform_->SystemTable());
  EXPECT_EQ(smram->SystemTable, platform_->SystemTable());
  EXPECT_FALSE(boot->InSmm);
  EXPECT_TRUE(smram->InSmm);
  EXPECT_EQ(boot->InitializeStatus, EFI_SUCCESS);
  EXPECT_EQ(smram->InitializeStatus, EFI_SUCCESS);
  EXPECT_EQ(boot->Smst, nullptr);

  // Only the SMRAM copy receives the SMM system table, the runtime protocol and the fake
  // notification services installed above.
  EXPECT_EQ(smram->Smst, smm_->SystemTable());
  EXPECT_EQ(smram->Runtime, smm_->RuntimeProtocol());
  EXPECT_EQ(smram->Notify, &notify.services);
  ASSERT_NE(smram->SmramBlock, nullptr);
  // Checks the first 32 bytes of the block that the SMRAM copy stored.
  EXPECT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(smram->SmramBlock), 32));

  // The SMRAM copy's handler is the one registered, and it updates that copy only.
  EXPECT_EQ(smram->EventRegistration, EFI_SUCCESS);
  ASSERT_NE(FakeNotifyServices::handler, nullptr);
  EXPECT_EQ(std::memcmp(&FakeNotifyServices::event, &gSmmTestDriverEventGuid, sizeof(EFI_GUID)), 0);
  int data = 0;
  // Calls the captured handler directly; the data pointer in the third argument must come back as
  // LastEventData in the SMRAM copy's state only.
  FakeNotifyServices::handler(nullptr, FakeNotifyServices::context, &data, nullptr);
  EXPECT_EQ(smram->EventsSeen, 1u);
  EXPECT_EQ(smram->LastEventData, &data);
  EXPECT_EQ(boot->EventsSeen, 0u);

  // Code outside every SMRAM copy (this test) is not in SMM.
  BOOLEAN inSmm = TRUE;
  // inSmm starts as TRUE, so reading FALSE afterwards proves that InSmm wrote its answer rather
  // than leaving the value untouched.
  EXPECT_EQ(smm_->BaseProtocol()->InSmm(smm_->BaseProtocol(), &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
}

TEST_F(SmmTest, WithoutNotificationServicesTheSmramCopyRegistersNoHandler) {
  // Constructed only so the static handler is reset to null; it is never installed.
  FakeNotifyServices notify;  // not installed
  // Wrapped before dispatch so that every lookup made by the SMRAM copy is recorded.
  LookupSpy::Wrap(*smm_->RuntimeProtocol());
  platform_->Dispatch({"SmmTestDriver"});
  // The library looked for the services and was told they are not there; a library that never looks would
  // leave the same null behind.
  bool asked = false;
  // Several lookups may be recorded; only those for the notification GUID are checked, and each of
  // them must have failed with EFI_NOT_FOUND.
  for (const auto& [guid, status] : LookupSpy::lookups) {
    if (std::memcmp(&guid, &gSmmNotifyServicesGuid, sizeof guid) == 0) {
      asked = true;
      EXPECT_EQ(status, EFI_NOT_FOUND);
    }
  }
  EXPECT_TRUE(asked) << "the SMRAM copy never looked for the notification services";
  auto* smram = Locate<SMM_TEST_DRIVER_STATE>(platform_->SmmDatabase(), gSmmTestDriverSmmStateGuid);
  ASSERT_NE(smram, nullptr);
  EXPECT_EQ(smram->Notify, nullptr);
  EXPECT_EQ(smram->EventHandle, nullptr);
  // The handler is still null from the constructor, so no registration reached the fake.
  EXPECT_EQ(FakeNotifyServices::handler, nullptr);
}

// Builds a device path node with the type in byte 0, the subtype in byte 1 and the length in bytes
// 2–3, little-endian. The buffer is never smaller than 4 bytes, so Node(4,7,2) has a full header
// that claims 2 bytes, and Node(4,7,1000) is 1000 bytes long with length bytes E8 03.
std::vector<UINT8> Node(UINT8 type, UINT8 subType, UINT16 length) {
  std::vector<UINT8> node(length < 4 ? 4 : length, 0);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<UINT8>(length);
  node[3] = static_cast<UINT8>(length >> 8);
  return node;
}

// Each bad request must return its expected status and leave the handle null, and no image may be
// loaded by any of them.
TEST_F(SmmTest, RegisterRefusesBadRequests) {
  EFI_SMM_BASE_PROTOCOL* base = smm_->BaseProtocol();
  const std::vector<UINT8> endOnly = Node(0x7F, 0xFF, 4);
  std::vector<UINT8> shortNode = Node(0x04, 0x07, 2);
  // A 20-byte node followed by a node built like endOnly, so a walk reaches a proper end after one
  // node.
  std::vector<UINT8> unknownFile = Node(0x04, 0x06, 20);
  for (UINT8 byte : Node(0x7F, 0xFF, 4)) unknownFile.push_back(byte);
  // Nodes that never end: a walk without a bound would run off the buffer.
  std::vector<UINT8> endless;
  // Appends 1000-byte nodes, none of them an end node, until the buffer holds twice
  // kMaxDevicePathBytes; only a walk that stops at the bound stays inside the buffer.
  while (endless.size() < 2 * sim::ImageLoader::kMaxDevicePathBytes) {
    const auto node = Node(0x04, 0x07, 1000);
    endless.insert(endless.end(), node.begin(), node.end());
  }

  // Returns a pointer into the vector's storage, so the vectors must not grow after the cases are
  // built.
  const auto asPath = [](std::vector<UINT8>& bytes) {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
  };
  // A mutable copy, because asPath needs a non-const vector.
  std::vector<UINT8> endCopy = endOnly;
  // Only its address is passed, as a non-null source buffer.
  int source = 0;
  const struct {
    const char* name;
    EFI_DEVICE_PATH_PROTOCOL* path;
    void* source;
    bool nullHandle;
    BOOLEAN legacy;
    EFI_STATUS expected;
  } cases[] = {
      {"null path", nullptr, nullptr, false, FALSE, EFI_INVALID_PARAMETER},
      {"null image handle", asPath(unknownFile), nullptr, true, FALSE, EFI_INVALID_PARAMETER},
      {"source buffer", asPath(unknownFile), &source, false, FALSE, EFI_UNSUPPORTED},
      {"legacy binary", asPath(unknownFile), nullptr, false, TRUE, EFI_UNSUPPORTED},
      {"end node only", asPath(endCopy), nullptr, false, FALSE, EFI_NOT_FOUND},
      {"node shorter than 4", asPath(shortNode), nullptr, false, FALSE, EFI_NOT_FOUND},
      {"unknown file", asPath(unknownFile), nullptr, false, FALSE, EFI_NOT_FOUND},
      {"no end within the bound", asPath(endless), nullptr, false, FALSE, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EFI_HANDLE handle = nullptr;
    // nullHandle chooses whether a handle pointer is passed at all; the 0 is the source size.
    EXPECT_EQ(base->Register(base, c.path, c.source, 0, c.nullHandle ? nullptr : &handle, c.legacy), c.expected)
        << c.name;
    // handle is reset to null for each case and must stay null, because a refused request writes
    // no handle.
    EXPECT_EQ(handle, nullptr) << c.name;
  }
  EXPECT_TRUE(platform_->Images().Loaded().empty());
  EXPECT_EQ(base->InSmm(base, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(base->GetSmstLocation(base, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, SystemTableHasTheFrameworkLayoutAndSmramPool) {
  EFI_SMM_SYSTEM_TABLE* smst = nullptr;
  // The table returned by the base protocol must be the same object that Smm exposes.
  ASSERT_EQ(smm_->BaseProtocol()->GetSmstLocation(smm_->BaseProtocol(), &smst), EFI_SUCCESS);
  ASSERT_EQ(smst, smm_->SystemTable());
  EXPECT_EQ(smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(smst), sizeof *smst));
  EXPECT_EQ(smst->NumberOfCpus, 1u);
  // The save state lies where the processor puts it: SMBASE + 0xFE00.
  const auto* saveState = &smst->CpuSaveState->Ia32SaveState;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(saveState), saveState->SMBASE + 0xFE00u);
  EXPECT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(saveState), sizeof *saveState));

  void* block = nullptr;
  // A 100-byte pool block must lie in SMRAM and below 4 GiB (1ull << 32).
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 100, &block), EFI_SUCCESS);
  EXPECT_TRUE(smm_->OverlapsSmram(reinterpret_cast<std::uintptr_t>(block), 100));
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(block), 1ull << 32);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);

  void* bootBlock = nullptr;
  ASSERT_EQ(platform_->BootServices()->AllocatePool(EfiBootServicesData, 16, &bootBlock), EFI_SUCCESS);
  // FreePool refuses any pointer it did not hand out: a boot pool block, the SMST (which is in
  // SMRAM but is not a pool block) and a stack variable. The block is then freed once, and a
  // second free is refused.
  EXPECT_EQ(smst->SmmFreePool(bootBlock), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmFreePool(smst), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(smst->SmmFreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmFreePool(block), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(block), EFI_INVALID_PARAMETER);
}

// An I/O device that holds one 32-bit value at port 0x80; other ports read 0 and ignore writes,
// and the width argument is ignored.
class Latch final : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "latch"; }
  std::uint32_t Read(std::uint16_t port, std::uint8_t) override { return port == 0x80 ? value : 0; }
  void Write(std::uint16_t port, std::uint8_t, std::uint32_t v) override {
    if (port == 0x80) value = v;
  }
  std::uint32_t value = 0;
};

TEST_F(SmmTest, CpuIoReachesPortsAndMemory) {
  Latch latch;
  // Claims the 4-port range starting at 0x80 for the latch.
  platform_->Io().Claim(0x80, 4, latch);
  EFI_SMM_CPU_IO_INTERFACE& io = smm_->SystemTable()->SmmIo;

  UINT32 written = 0x12345678;
  EXPECT_EQ(io.Io.Write(&io, SMM_IO_UINT32, 0x80, 1, &written), EFI_SUCCESS);
  EXPECT_EQ(latch.value, 0x12345678u);
  UINT16 read = 0;
  // A 16-bit read of port 0x80 returns the low half of the stored value: 0x12345678 gives 0x5678.
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT16, 0x80, 1, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 0x5678);

  UINT64 wide = 0;
  // Refused requests: a 64-bit port width, a 32-bit access at 0xFFFE whose 4 bytes would pass port
  // 0xFFFF, a null buffer, and width 7, which is outside the enum.
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT64, 0x80, 1, &wide), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT32, 0xFFFE, 1, &written), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, SMM_IO_UINT8, 0x80, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, static_cast<EFI_SMM_IO_WIDTH>(7), 0x80, 1, &written), EFI_INVALID_PARAMETER);
  // Released before the latch goes out of scope at the end of the test.
  platform_->Io().Release(latch);

  // SMRAM pool memory serves as the target for the memory accesses.
  auto* block = static_cast<UINT8*>(smm_->AllocatePool(16));
  ASSERT_NE(block, nullptr);
  const UINT64 pattern[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
  // Writes two 64-bit units; memcmp then checks that the bytes match the pattern in host byte
  // order.
  EXPECT_EQ(io.Mem.Write(&io, SMM_IO_UINT64, reinterpret_cast<std::uintptr_t>(block), 2, const_cast<UINT64*>(pattern)),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(block, pattern, sizeof pattern), 0);
  UINT8 bytes[3] = {};
  // Reads 3 bytes starting at offset 1. On little-endian the bytes of pattern[0] are 88 77 66 55
  // …, so bytes[0] is 0x77 and bytes[2] is 0x55.
  EXPECT_EQ(io.Mem.Read(&io, SMM_IO_UINT8, reinterpret_cast<std::uintptr_t>(block) + 1, 3, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 0x77);
  EXPECT_EQ(bytes[2], 0x55);
}

// The context passed to CountNotify: it counts calls and, when closeInside is set, closes its own
// event through runtime during the callback.
struct NotifyCounter {
  int runs = 0;
  EFI_SMM_RUNTIME_PROTOCOL* runtime = nullptr;
  bool closeInside = false;
};

void EFIAPI CountNotify(EFI_EVENT event, void* context) {
  auto* counter = static_cast<NotifyCounter*>(context);
  ++counter->runs;
  if (counter->closeInside) {
    EXPECT_EQ(counter->runtime->CloseProtocolNotify(event), EFI_SUCCESS);
  }
}

TEST_F(SmmTest, RuntimeProtocolServesTheSmmDatabase) {
  EFI_SMM_RUNTIME_PROTOCOL* runtime = nullptr;
  ASSERT_EQ(platform_->BootServices()->LocateProtocol(&gEfiSmmRuntimeProtocolGuid, nullptr,
                                                      reinterpret_cast<void**>(&runtime)),
            EFI_SUCCESS);
  // Boot services must hand out the same runtime protocol object that Smm exposes.
  ASSERT_EQ(runtime, smm_->RuntimeProtocol());
  constexpr EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

  NotifyCounter counter{0, runtime, false};
  // found starts non-null, so the following check shows that a failed lookup clears the interface
  // to null.
  void* found = &counter;
  EXPECT_EQ(runtime->LocateProtocol(&guid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  EFI_EVENT event = nullptr;
  // Registering calls nothing yet; runs stays 0.
  ASSERT_EQ(runtime->RegisterProtocolNotify(CountNotify, &counter, &guid, &event), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 0);

  int first = 1;
  EFI_HANDLE handle = nullptr;
  // Installing the GUID calls the notification once.
  ASSERT_EQ(runtime->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(runtime->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(runtime->HandleProtocol(handle, &guid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  // Only the SMM database holds it.
  EXPECT_EQ(platform_->BootDatabase().LocateProtocol(guid), std::nullopt);

  // Signaling runs the notification again without any install, which makes runs 2.
  EXPECT_EQ(runtime->SignalProtocolEvent(event), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 2);
  EXPECT_EQ(runtime->CloseProtocolNotify(event), EFI_SUCCESS);
  // A second close is refused, as is signaling a closed event, and later installs no longer
  // notify, so runs stays 2.
  EXPECT_EQ(runtime->CloseProtocolNotify(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(runtime->SignalProtocolEvent(event), EFI_INVALID_PARAMETER);
  int second = 2;
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(runtime->InstallProtocolInterface(&other, &guid, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  EXPECT_EQ(counter.runs, 2);

  // A notification may end itself while it runs.
  NotifyCounter selfClosing{0, runtime, true};
  ASSERT_EQ(runtime->RegisterProtocolNotify(CountNotify, &selfClosing, &guid, &event), EFI_SUCCESS);
  EFI_HANDLE third = nullptr;
  // The first install runs the notification, which closes itself, so the second install finds it
  // closed and runs stays 1. third is reset between the installs so that the second one creates a
  // new handle instead of adding the same GUID to the first handle again.
  ASSERT_EQ(runtime->InstallProtocolInterface(&third, &guid, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  third = nullptr;
  ASSERT_EQ(runtime->InstallProtocolInterface(&third, &guid, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);
  EXPECT_EQ(selfClosing.runs, 1);

  // After the uninstall, handle is no longer accepted by HandleProtocol.
  EXPECT_EQ(runtime->UninstallProtocolInterface(handle, &guid, &first), EFI_SUCCESS);
  EXPECT_EQ(runtime->HandleProtocol(handle, &guid, &found), EFI_INVALID_PARAMETER);
  // Refused calls: a null handle pointer, a null notify function, and a signal with &counter,
  // which is not an event.
  EXPECT_EQ(runtime->InstallProtocolInterface(nullptr, &guid, EFI_NATIVE_INTERFACE, &first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(runtime->RegisterProtocolNotify(nullptr, nullptr, &guid, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(runtime->SignalProtocolEvent(&counter), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, StatusCodesFromSmmReachTheListener) {
  EFI_SMM_STATUS_CODE_PROTOCOL* statusCode = nullptr;
  ASSERT_EQ(platform_->BootServices()->LocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr,
                                                      reinterpret_cast<void**>(&statusCode)),
            EFI_SUCCESS);
  // The count is compared before and after, so entries recorded during setup do not matter.
  const std::size_t before = platform_->StatusCodes().Entries().size();
  EXPECT_EQ(statusCode->ReportStatusCode(statusCode, EFI_ERROR_CODE, 0x03070007, 5, &gEfiStandardCallerIdGuid, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(platform_->StatusCodes().Entries().size(), before + 1);
  const sim::StatusCodeEntry& entry = platform_->StatusCodes().Entries().back();
  // fromSmm marks reports that came through the SMM status code protocol.
  EXPECT_TRUE(entry.fromSmm);
  EXPECT_EQ(entry.value, 0x03070007u);
  EXPECT_EQ(entry.instance, 5u);
}

}  // namespace
