// SmmDriverLib linked straight into the test: its start-up against a small table of boot services, the
// device-path routines, and the assertion records of each driver variant.
#include <Library/HostMachineInterface.h>
#include <Library/SmmDriverLib.h>
#include <Protocol/LoadedImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The library's machine interface. FakePlatform points it at a table whose Halt only counts calls.
extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;
// Defines the library's configuration object for this test binary as the EcServiceSmm variant.
extern constinit const SMM_DRIVER_LIB_CONFIG gSmmDriverLibConfig = SmmDriverLibConfigEcServiceSmm;

namespace {

// Returns false for a null GUID pointer instead of reading through it.
bool SameGuid(const EFI_GUID* a, const EFI_GUID& b) { return a != nullptr && std::memcmp(a, &b, sizeof b) == 0; }

// The vector is never shorter than the 4-byte header, so a Length below 4 still gets a full
// header. Length is stored little-endian in bytes 2 and 3: 300 becomes 0x2C, 0x01. The fill covers
// only the bytes after the header.
std::vector<UINT8> Node(UINT8 type, UINT8 subType, UINT16 length, UINT8 fill = 0xAB) {
  std::vector<UINT8> node(length < 4 ? 4 : length, fill);
  node[0] = type;
  node[1] = subType;
  node[2] = static_cast<UINT8>(length);
  node[3] = static_cast<UINT8>(length >> 8);
  return node;
}

std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> nodes) {
  std::vector<UINT8> path;
  for (const auto& node : nodes) path.insert(path.end(), node.begin(), node.end());
  return path;
}

// The end-of-entire-path node: type 0x7F, subtype 0xFF, Length 4.
const std::vector<UINT8> kEnd = Node(0x7F, 0xFF, 4);

// An empty vector stands for a null path.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<UINT8>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

// The platform the library meets: boot services, the SMM base, status-code and runtime protocols.
struct FakePlatform {
  bool smmBasePresent = true;
  bool statusCodePresent = true;
  bool runtimePresent = true;
  bool loadedImagePresent = true;
  bool poolFails = false;
  BOOLEAN inSmm = FALSE;
  EFI_STATUS registerStatus = EFI_SUCCESS;

  // Every protocol lookup and SMM call is logged in order. Tests compare the whole sequence or its
  // last entry.
  std::vector<std::string> calls;
  std::vector<UINT8> registeredPath;
  std::vector<UINTN> allocations;
  std::vector<void*> pool;
  struct Report {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
    UINT32 instance;
    bool standardCaller;
    std::optional<std::vector<UINT8>> data;
  };
  std::vector<Report> reports;
  // This many bytes are copied from any record, whatever the record's own Size field says.
  UINTN reportCapture = 0;  // bytes of a record to keep: the variant's buffer size
  int halts = 0;

  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  EFI_SYSTEM_TABLE systemTable{};
  EFI_SMM_BASE_PROTOCOL smmBase{};
  EFI_SMM_STATUS_CODE_PROTOCOL statusCode{};
  EFI_SMM_RUNTIME_PROTOCOL runtime{};
  EFI_SMM_SYSTEM_TABLE smst{};
  SMM_NOTIFY_SERVICES notify{};
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  // A 20-byte node plus the end node: 24 bytes.
  std::vector<UINT8> deviceHandlePath = Path({Node(0x04, 0x07, 20, 0x11), kEnd});
  std::vector<UINT8> filePath = Path({Node(0x04, 0x06, 20, 0x22), kEnd});
  // Only the addresses of these two ints are used, as the image and device handles.
  int imageHandle = 0;
  int deviceHandle = 0;
  HOST_MACHINE_INTERFACE machine{};

  static inline FakePlatform* current = nullptr;

  FakePlatform() {
    current = this;
    // Clears the result first, then logs the lookup. A switched-off protocol yields EFI_NOT_FOUND.
    bootServices.LocateProtocol = [](const EFI_GUID* guid, void*, void** iface) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      *iface = nullptr;
      if (SameGuid(guid, gEfiSmmBaseProtocolGuid)) {
        p.calls.push_back("locate smm base");
        if (p.smmBasePresent) *iface = &p.smmBase;
      } else if (SameGuid(guid, gEfiSmmStatusCodeProtocolGuid)) {
        p.calls.push_back("locate status code");
        if (p.statusCodePresent) *iface = &p.statusCode;
      } else if (SameGuid(guid, gEfiSmmRuntimeProtocolGuid)) {
        p.calls.push_back("locate smm runtime");
        if (p.runtimePresent) *iface = &p.runtime;
      } else {
        p.calls.push_back("locate other");
      }
      return *iface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    };
    // Answers only the loaded image on the image handle and the device path on the device handle.
    // Anything else yields EFI_UNSUPPORTED, logged like a success.
    bootServices.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, void** iface) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      *iface = nullptr;
      if (handle == &p.imageHandle && SameGuid(guid, gEfiLoadedImageProtocolGuid) && p.loadedImagePresent) {
        *iface = &p.loadedImage;
      } else if (handle == &p.deviceHandle && SameGuid(guid, gEfiDevicePathProtocolGuid)) {
        *iface = p.deviceHandlePath.data();
      }
      p.calls.push_back("handle protocol");
      return *iface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
    };
    // Accepts only EfiBootServicesData. A zero-byte request still gets a distinct one-byte block,
    // while allocations records the 0 that was asked for. Every block is freed by the destructor.
    bootServices.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, void** buffer) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      if (p.poolFails || type != EfiBootServicesData) return EFI_OUT_OF_RESOURCES;
      p.allocations.push_back(size);
      *buffer = std::malloc(size == 0 ? 1 : size);
      p.pool.push_back(*buffer);
      return EFI_SUCCESS;
    };
    bootServices.CopyMem = [](void* to, const void* from, UINTN length) EFIAPI {
      if (length != 0) std::memmove(to, from, length);
    };
    systemTable.BootServices = &bootServices;
    systemTable.RuntimeServices = &runtimeServices;

    // Checks that the library registers by path alone: no source buffer, zero size, not legacy.
    // The registered path is copied using the library's own DevicePathSize.
    smmBase.Register = [](EFI_SMM_BASE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL* path, void* source, UINTN sourceSize,
                          EFI_HANDLE* handle, BOOLEAN legacy) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      p.calls.push_back("register");
      EXPECT_EQ(source, nullptr);
      EXPECT_EQ(sourceSize, 0u);
      EXPECT_EQ(legacy, FALSE);
      EXPECT_NE(handle, nullptr);
      const UINTN size = DevicePathSize(path);
      const auto* bytes = reinterpret_cast<const UINT8*>(path);
      p.registeredPath.assign(bytes, bytes + size);
      return p.registerStatus;
    };
    smmBase.InSmm = [](EFI_SMM_BASE_PROTOCOL* self, BOOLEAN* inSmm) EFIAPI -> EFI_STATUS {
      EXPECT_EQ(self, &current->smmBase);
      current->calls.push_back("in smm");
      *inSmm = current->inSmm;
      return EFI_SUCCESS;
    };
    smmBase.GetSmstLocation = [](EFI_SMM_BASE_PROTOCOL*, EFI_SMM_SYSTEM_TABLE** smst) EFIAPI -> EFI_STATUS {
      current->calls.push_back("get smst");
      *smst = &current->smst;
      return EFI_SUCCESS;
    };
    // Expects a lookup of the notify services with no registration key, and always finds them.
    runtime.LocateProtocol = [](const EFI_GUID* guid, void* registration, void** iface) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      p.calls.push_back("smm locate notify");
      EXPECT_TRUE(SameGuid(guid, gSmmNotifyServicesGuid));
      EXPECT_EQ(registration, nullptr);
      *iface = &p.notify;
      return EFI_SUCCESS;
    };
    statusCode.ReportStatusCode = [](EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                     EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID* caller,
                                     EFI_STATUS_CODE_DATA* data) EFIAPI -> EFI_STATUS {
      auto& p = *current;
      EXPECT_EQ(self, &p.statusCode);
      Report report{type, value, instance, SameGuid(caller, gEfiStandardCallerIdGuid), std::nullopt};
      if (data != nullptr) {
        const auto* bytes = reinterpret_cast<const UINT8*>(data);
        // Copies exactly reportCapture bytes, so a test sets it to the variant's buffer size.
        report.data.emplace(bytes, bytes + p.reportCapture);
      }
      p.reports.push_back(std::move(report));
      return EFI_SUCCESS;
    };

    loadedImage.DeviceHandle = &deviceHandle;
    loadedImage.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(filePath.data());

    // Counts the halt and zeroes the flag it is handed instead of stopping.
    machine.Halt = [](volatile UINTN* flag) {
      ++current->halts;
      *flag = 0;
    };
    gHostMachine = &machine;
    // Clears the library's globals so that pointers set by an earlier FakePlatform do not survive
    // into this one.
    ResetLibraryGlobals();
  }

  ~FakePlatform() {
    for (void* block : pool) std::free(block);
    gHostMachine = nullptr;
    ResetLibraryGlobals();
    current = nullptr;
  }

  static void ResetLibraryGlobals() {
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    SmmBaseInterface = nullptr;
    SmmStatusCodeInterface = nullptr;
    gSmst = nullptr;
    SmmRuntimeInterface = nullptr;
    SmmNotifyInterface = nullptr;
  }

  // Uses the BootListSmm variant unless a test passes another.
  EFI_STATUS Initialize(BOOLEAN* inSmmFlag, const SMM_DRIVER_LIB_CONFIG& config = SmmDriverLibConfigBootListSmm) {
    return SmmDriverLibInitializeWithConfig(&config, &imageHandle, &systemTable, inSmmFlag);
  }
};

// --- device paths ----------------------------------------------------------------------------------

TEST(DevicePathSize, CountsNodesUpToAndIncludingTheEndNode) {
  const struct {
    const char* name;
    std::vector<UINT8> path;
    UINTN size;
  } cases[] = {
      {"null path", {}, 0},
      {"end node only", kEnd, 4},
      {"one 24-byte node", Path({Node(0x04, 0x04, 24), kEnd}), 28},
      {"type 0xFF ends too", Path({Node(0xFF, 0xFF, 4), Node(0x04, 0x04, 24), kEnd}), 4},
      {"end of instance is walked over", Path({Node(0x7F, 0x01, 4), Node(0x01, 0x01, 6), kEnd}), 14},
      {"node longer than 255 bytes", Path({Node(0x04, 0x04, 300), kEnd}), 304},
      {"zero-length node", Path({Node(0x04, 0x04, 24), Node(0x04, 0x04, 0), kEnd}), 0},
      // A 2-byte node is walked over like any other: the next node starts at its Length field.
      {"2-byte node", {0x04, 0x04, 0x02, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevicePathSize(AsPath(c.path)), c.size) << c.name;
  }
}

TEST(JoinDevicePaths, KeepsOneEndNode) {
  FakePlatform platform;
  // JoinDevicePaths allocates through gBS, so it must point at the fake boot services.
  gBS = &platform.bootServices;
  const auto first = Path({Node(0x01, 0x01, 24, 0x11), kEnd});
  const auto second = Path({Node(0x04, 0x06, 6, 0x22), kEnd});

  const struct {
    const char* name;
    const std::vector<UINT8>* first;
    const std::vector<UINT8>* second;
    std::vector<UINT8> expected;
  } cases[] = {
      {"28 + 10", &first, &second, Path({Node(0x01, 0x01, 24, 0x11), Node(0x04, 0x06, 6, 0x22), kEnd})},
      {"null first", nullptr, &second, second},
      {"null second", &first, nullptr, first},
  };
  for (const auto& c : cases) {
    const auto* joined = JoinDevicePaths(c.first ? AsPath(*c.first) : nullptr, c.second ? AsPath(*c.second) : nullptr);
    ASSERT_NE(joined, nullptr) << c.name;
    EXPECT_EQ(platform.allocations.back(), c.expected.size()) << c.name;
    const auto* bytes = reinterpret_cast<const UINT8*>(joined);
    EXPECT_EQ(std::vector<UINT8>(bytes, bytes + c.expected.size()), c.expected) << c.name;
  }

  // Two null paths still give a non-null block, allocated with size 0.
  ASSERT_NE(JoinDevicePaths(nullptr, nullptr), nullptr);
  EXPECT_EQ(platform.allocations.back(), 0u);

  platform.poolFails = true;
  // A failed allocation comes back as a null path.
  EXPECT_EQ(JoinDevicePaths(AsPath(first), AsPath(second)), nullptr);
}

// --- start-up --------------------------------------------------------------------------------------

TEST(SmmDriverLibInitialize, BootTimeRunRegistersTheImageFileWithTheSmmBase) {
  FakePlatform platform;
  BOOLEAN inSmm = FALSE;
  EXPECT_EQ(platform.Initialize(&inSmm), EFI_SUCCESS);

  EXPECT_FALSE(inSmm);
  EXPECT_EQ(gST, &platform.systemTable);
  EXPECT_EQ(gBS, &platform.bootServices);
  EXPECT_EQ(gRT, &platform.runtimeServices);
  EXPECT_EQ(SmmBaseInterface, &platform.smmBase);
  EXPECT_EQ(SmmStatusCodeInterface, &platform.statusCode);
  // Outside SMM the SMM system table is not fetched.
  EXPECT_EQ(gSmst, nullptr);
  // The status-code protocol is located before the SMM base. The image's loaded-image protocol and
  // then its device's path are fetched before Register.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"locate status code", "locate smm base", "in smm",
                                                      "handle protocol", "handle protocol", "register"}));
  // The device's path, then the file's node, closed by one end node.
  EXPECT_EQ(platform.registeredPath, Path({Node(0x04, 0x07, 20, 0x11), Node(0x04, 0x06, 20, 0x22), kEnd}));
}

TEST(SmmDriverLibInitialize, BootTimeFailuresComeBackWithoutRegistering) {
  {
    FakePlatform platform;
    platform.smmBasePresent = false;
    BOOLEAN inSmm = FALSE;
    EXPECT_EQ(platform.Initialize(&inSmm), EFI_NOT_FOUND);
    EXPECT_FALSE(inSmm);
    // A missing SMM base ends the start-up right at its lookup, and the lookup's status is
    // returned.
    EXPECT_EQ(platform.calls.back(), "locate smm base");
  }
  {
    FakePlatform platform;
    platform.loadedImagePresent = false;
    BOOLEAN inSmm = FALSE;
    // The failed HandleProtocol status is returned, and nothing is registered.
    EXPECT_EQ(platform.Initialize(&inSmm), EFI_UNSUPPORTED);
    EXPECT_TRUE(platform.registeredPath.empty());
  }
  {
    FakePlatform platform;
    platform.registerStatus = EFI_LOAD_ERROR;
    BOOLEAN inSmm = FALSE;
    EXPECT_EQ(platform.Initialize(&inSmm), EFI_LOAD_ERROR);
  }
  {
    // A null image handle has nothing to register.
    FakePlatform platform;
    BOOLEAN inSmm = FALSE;
    EXPECT_EQ(SmmDriverLibInitializeWithConfig(&SmmDriverLibConfigBootListSmm, nullptr, &platform.systemTable, &inSmm),
              EFI_SUCCESS);
    // With no image handle the start-up ends after asking whether it is in SMM, and still
    // succeeds.
    EXPECT_EQ(platform.calls.back(), "in smm");
  }
}

TEST(SmmDriverLibInitialize, NullInSmmPointerStopsAfterLocatingTheSmmBase) {
  FakePlatform platform;
  EXPECT_EQ(platform.Initialize(nullptr), EFI_SUCCESS);
  // A null flag pointer ends the start-up right after the SMM base is located, before InSmm is
  // asked.
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"locate status code", "locate smm base"}));
  EXPECT_EQ(SmmBaseInterface, &platform.smmBase);
}

TEST(SmmDriverLibInitialize, SmramRunFetchesTheSmmServices) {
  FakePlatform platform;
  platform.inSmm = TRUE;
  BOOLEAN inSmm = FALSE;
  EXPECT_EQ(platform.Initialize(&inSmm), EFI_SUCCESS);
  EXPECT_TRUE(inSmm);
  EXPECT_EQ(gSmst, &platform.smst);
  EXPECT_EQ(SmmRuntimeInterface, &platform.runtime);
  EXPECT_EQ(SmmNotifyInterface, &platform.notify);
  // Inside SMM the services are fetched, and the image is not registered again.
  EXPECT_TRUE(platform.registeredPath.empty());
}

TEST(SmmDriverLibInitialize, SmramRunWithoutRuntimeProtocolDoesNotLookForNotifyServices) {
  FakePlatform platform;
  platform.inSmm = TRUE;
  platform.runtimePresent = false;
  BOOLEAN inSmm = FALSE;
  EXPECT_EQ(platform.Initialize(&inSmm), EFI_SUCCESS);
  EXPECT_TRUE(inSmm);
  EXPECT_EQ(gSmst, &platform.smst);
  EXPECT_EQ(SmmRuntimeInterface, nullptr);
  EXPECT_EQ(SmmNotifyInterface, nullptr);
  // The runtime lookup fails last, so the notify services are never looked up.
  EXPECT_EQ(platform.calls.back(), "locate smm runtime");
}

// --- assertions per driver variant -----------------------------------------------------------------

UINT32 LineAt40(const std::vector<UINT8>& record) {
  UINT32 line;
  std::memcpy(&line, record.data() + 40, sizeof line);
  return line;
}

TEST(SmmDriverLibAssert, ThresholdSettingsRecordIsBuiltInAClearedBuffer) {
  FakePlatform platform;
  SmmStatusCodeInterface = &platform.statusCode;
  platform.reportCapture = 400;
  // The capture of 400 bytes covers the whole ThresholdSettingsSmm record.
  SmmDriverLibAssertWithConfig(&SmmDriverLibConfigThresholdSettingsSmm, "SmmDriverLib.c", 75, "gST != ((void *) 0)");

  ASSERT_EQ(platform.reports.size(), 1u);
  const auto& report = platform.reports[0];
  EXPECT_EQ(report.type, 0x90000002u);
  EXPECT_EQ(report.value, 0x03070007u);
  EXPECT_EQ(report.instance, 0u);
  EXPECT_TRUE(report.standardCaller);
  ASSERT_TRUE(report.data.has_value());
  const auto& record = *report.data;
  EFI_STATUS_CODE_DATA header;
  std::memcpy(&header, record.data(), sizeof header);
  EXPECT_EQ(header.HeaderSize, 20);
  EXPECT_EQ(header.Size, 53);
  EXPECT_TRUE(SameGuid(&header.Type, gEfiStatusCodeDataTypeAssertGuid));
  EXPECT_EQ(LineAt40(record), 75u);
  // The record layout: 20 header bytes, 20 zeros, the line at 40, 16 zeros, the file name at 60,
  // and the description right after the file name's NUL at 75.
  for (size_t offset : {20, 39, 44, 59}) EXPECT_EQ(record[offset], 0) << offset;
  EXPECT_EQ(std::vector<UINT8>(record.begin() + 20, record.begin() + 40), std::vector<UINT8>(20, 0));
  EXPECT_EQ(std::vector<UINT8>(record.begin() + 44, record.begin() + 60), std::vector<UINT8>(16, 0));
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 60), "SmmDriverLib.c");
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 75), "gST != ((void *) 0)");
  EXPECT_EQ(platform.halts, 1);
}

// The arithmetic: 60 + 15 + 124 + 1 = 200 for the 200-byte variants, and 60 + 15 + 324 + 1 = 400
// for ThresholdSettingsSmm. So 130 characters fit only ThresholdSettingsSmm.
TEST(SmmDriverLibAssert, RecordMustFitTheVariantBuffer) {
  // With "SmmDriverLib.c" (14) and both terminators, a description of 124 characters fills 200 bytes
  // exactly; 125 would put the last NUL past a 200-byte buffer.
  enum class Outcome { Built, NoData, ClearedBuffer };
  const struct {
    const char* name;
    const SMM_DRIVER_LIB_CONFIG& config;
    size_t descriptionLength;
    Outcome outcome;
  } cases[] = {
      {"EcServiceSmm, long", SmmDriverLibConfigEcServiceSmm, 130, Outcome::NoData},
      {"SuperIoMgmtSmm, long", SmmDriverLibConfigSuperIoMgmtSmm, 130, Outcome::NoData},
      {"ThresholdSettingsSmm, long", SmmDriverLibConfigThresholdSettingsSmm, 130, Outcome::Built},
      {"EcServiceSmm, one past full", SmmDriverLibConfigEcServiceSmm, 125, Outcome::NoData},
      {"EcServiceSmm, exactly full", SmmDriverLibConfigEcServiceSmm, 124, Outcome::Built},
      {"ThresholdSettingsSmm, exactly full", SmmDriverLibConfigThresholdSettingsSmm, 324, Outcome::Built},
      // The cleared buffer goes out unfilled, as all zeros.
      {"ThresholdSettingsSmm, one past full", SmmDriverLibConfigThresholdSettingsSmm, 325, Outcome::ClearedBuffer},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    SmmStatusCodeInterface = &platform.statusCode;
    // The whole variant buffer is captured, so a cleared buffer can be checked byte for byte.
    platform.reportCapture = c.config.AssertBufferSize;
    const std::string description(c.descriptionLength, 'x');
    SmmDriverLibAssertWithConfig(&c.config, "SmmDriverLib.c", 7, description.c_str());
    ASSERT_EQ(platform.reports.size(), 1u) << c.name;
    EXPECT_EQ(platform.halts, 1) << c.name;
    const auto& data = platform.reports[0].data;
    if (c.outcome == Outcome::Built) {
      ASSERT_TRUE(data.has_value()) << c.name;
      EXPECT_EQ(LineAt40(*data), 7u) << c.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data() + 75)), description) << c.name;
    } else if (c.outcome == Outcome::ClearedBuffer) {
      ASSERT_TRUE(data.has_value()) << c.name;
      EXPECT_EQ(*data, std::vector<UINT8>(c.config.AssertBufferSize, 0)) << c.name;
    } else {
      // An uncleared buffer that could not be filled is not handed on.
      EXPECT_FALSE(data.has_value()) << c.name;
    }
  }
}

TEST(SmmDriverLibAssert, WithoutStatusCodeProtocolItOnlyHalts) {
  FakePlatform platform;
  // SmmStatusCodeInterface is still null after ResetLibraryGlobals, so there is nowhere to report,
  // and only the halt happens.
  SmmDriverLibAssert("SmmDriverLib.c", 75, "gST != ((void *) 0)");
  EXPECT_TRUE(platform.reports.empty());
  EXPECT_EQ(platform.halts, 1);
}

TEST(SmmDriverLibInitialize, TableChecksReportTheVariantLines) {
  // A status-code protocol left from an earlier run lets the start-up checks be seen.
  enum class Missing { SystemTable, BootServices, RuntimeServices };
  const struct {
    const char* name;
    const SMM_DRIVER_LIB_CONFIG& config;
    Missing missing;
    std::optional<UINT32> line;
  } cases[] = {
      {"EcServiceSmm gST", SmmDriverLibConfigEcServiceSmm, Missing::SystemTable, 75},
      {"SuperIoMgmtSmm gST", SmmDriverLibConfigSuperIoMgmtSmm, Missing::SystemTable, 85},
      {"EcServiceSmm gBS", SmmDriverLibConfigEcServiceSmm, Missing::BootServices, 77},
      {"SuperIoMgmtSmm gBS", SmmDriverLibConfigSuperIoMgmtSmm, Missing::BootServices, 87},
      {"ThresholdSettingsSmm gBS", SmmDriverLibConfigThresholdSettingsSmm, Missing::BootServices, 77},
      {"ThresholdSettingsSmm gRT", SmmDriverLibConfigThresholdSettingsSmm, Missing::RuntimeServices, 79},
      {"SuperIoMgmtSmm gRT", SmmDriverLibConfigSuperIoMgmtSmm, Missing::RuntimeServices, 89},
      {"BootListSmm gST", SmmDriverLibConfigBootListSmm, Missing::SystemTable, std::nullopt},
      {"HybridGfxNvSmm gBS", SmmDriverLibConfigHybridGfxNvSmm, Missing::BootServices, std::nullopt},
      {"FactoryStateSmm gRT", SmmDriverLibConfigFactoryStateSmm, Missing::RuntimeServices, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    // Set by hand because the start-up would only find the protocol through gBS, and these cases
    // fail before that point.
    SmmStatusCodeInterface = &platform.statusCode;
    platform.reportCapture = c.config.AssertBufferSize;
    if (c.missing == Missing::BootServices) platform.systemTable.BootServices = nullptr;
    if (c.missing == Missing::RuntimeServices) platform.systemTable.RuntimeServices = nullptr;
    BOOLEAN inSmm = FALSE;
    const EFI_STATUS status = SmmDriverLibInitializeWithConfig(
        &c.config, &platform.imageHandle, c.missing == Missing::SystemTable ? nullptr : &platform.systemTable, &inSmm);

    if (c.missing == Missing::RuntimeServices) {
      // The library never calls runtime services itself: after the report the start-up goes on.
      EXPECT_EQ(status, EFI_SUCCESS) << c.name;
      EXPECT_EQ(platform.calls.back(), "register") << c.name;
    } else {
      // Whatever the variant, a missing table ends the start-up instead of being followed.
      EXPECT_EQ(status, EFI_INVALID_PARAMETER) << c.name;
      EXPECT_TRUE(platform.calls.empty()) << c.name;
    }
    EXPECT_FALSE(inSmm) << c.name;
    // Variants with no line for a table report nothing and do not halt. The status checks above
    // hold either way.
    if (c.line) {
      ASSERT_EQ(platform.reports.size(), 1u) << c.name;
      ASSERT_TRUE(platform.reports[0].data.has_value()) << c.name;
      const auto& record = *platform.reports[0].data;
      EXPECT_EQ(LineAt40(record), *c.line) << c.name;
      // The description names the table that was null, and it is stored at offset 75 after the
      // 15-byte file name.
      const char* expected = c.missing == Missing::SystemTable    ? "gST != ((void *) 0)"
                             : c.missing == Missing::BootServices ? "gBS != ((void *) 0)"
                                                                  : "gRT != ((void *) 0)";
      EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 60), "SmmDriverLib.c") << c.name;
      EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 75), expected) << c.name;
      EXPECT_EQ(platform.halts, 1) << c.name;
    } else {
      EXPECT_TRUE(platform.reports.empty()) << c.name;
      EXPECT_EQ(platform.halts, 0) << c.name;
    }
  }
}

}  // namespace
