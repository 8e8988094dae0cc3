// The boot-time driver library against the simulated notebook's core.
#include <Guid/HobList.h>
#include <Library/EfiDriverLib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/DebugMask.h"
#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"
#include "DriverLibFixture.h"

namespace driver_lib_test {
namespace {

// The file name the library's own assertions carry; assertion records hold it as text at offset
// 60.
constexpr const char* kLibraryFile = "Foundation/Library/Dxe/EfiDriverLib/EfiDriverLib.cpp";
constexpr const char* kEventFile = "Foundation/Library/Dxe/EfiDriverLib/Event.cpp";
// The description text of a failed status check in the event code, found in each of its assertion
// records right after the file name's terminator.
constexpr const char* kStatusCheck = "!(((INTN) (Status)) < 0)";

using DriverLib = PlatformTest;

// One debug-mask case. startMessages is how many debug messages EfiInitializeDriverLib emits while
// starting, and reported says whether a print at level gets through.
struct MaskCase {
  const char* name;
  std::optional<std::uint64_t> imageMask;  // debug-mask protocol on the image handle, if any
  std::uint64_t level;
  std::size_t startMessages;
  bool reported;
};

// The cases show that without a mask protocol on the image, level 0x40 is hidden while errors and
// 0x4 pass. An image mask of 0x40 replaces that default entirely, so it hides errors and also lets
// the start-up message, which is at level 0x40, through.
TEST_F(DriverLib, DebugMessagesPassTheImageMaskOrTheDefault) {
  const MaskCase cases[] = {
      {"default mask hides 0x40", std::nullopt, 0x40, 0, false},
      {"default mask shows errors", std::nullopt, 0x80000000, 0, true},
      {"default mask shows 0x4", std::nullopt, 0x4, 0, true},
      {"image mask with bit 6", 0x40, 0x40, 1, true},
      {"image mask replaces the default", 0x40, 0x80000000, 1, false},
  };
  std::vector<std::unique_ptr<sim::DebugMask>> masks;  // installed ones must outlive the test
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts the library anew and clears the listener, so Entries counts only this
    // case's messages.
    ResetDriverLib();
    platform_->StatusCodes().Clear();
    // A fresh handle per case, so a mask installed on an earlier case's image has no effect here.
    EFI_HANDLE image = NewHandle();
    if (c.imageMask) {
      masks.push_back(std::make_unique<sim::DebugMask>(*c.imageMask));
      ASSERT_EQ(masks.back()->InstallOn(platform_->BootDatabase(), image), EFI_SUCCESS);
    }
    ASSERT_EQ(EfiInitializeDriverLib(image, platform_->SystemTable()), EFI_SUCCESS);

    auto started = Entries(sim::StatusCodeKind::Debug);
    ASSERT_EQ(started.size(), c.startMessages);
    if (c.startMessages == 1) {
      EXPECT_EQ(started[0].instance, 0x40u);
      EXPECT_EQ(started[0].text, "EfiInitializeDriverLib: Started\n");
    }

    DriverLibDebugPrint(c.level, "value %d of %a\n", 7, "seven");
    auto after = Entries(sim::StatusCodeKind::Debug);
    ASSERT_EQ(after.size(), c.startMessages + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(after.back().text, "value 7 of seven\n");
      // The level travels twice: as the record's error level and as the report's instance.
      EXPECT_EQ(after.back().errorLevel, static_cast<std::uint32_t>(c.level));
      EXPECT_EQ(after.back().instance, static_cast<std::uint32_t>(c.level));
    }
  }
}

// Record layout checked below: a 20-byte header, data size 1580 (20 + 1580 = 1600, the whole
// buffer), the debug GUID at 4, and the error level at 20. Twelve UINT64 arguments follow from 24
// to 119 (24 + 8 * 12 = 120), then the format text from 120, cut to 79 characters so its
// terminator lands at 199.
TEST_F(DriverLib, DebugRecordCarriesTwelveArgumentsAndAFormatCutAt79) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  // Binding the capture function after start-up sends each report to CaptureReport, which copies
  // the whole 1600-byte buffer.
  ReportStatusCodeFn = CaptureReport;

  std::string format;
  // A 100-character format with no conversions, so the arguments reach the record as passed, not
  // as consumed by the format.
  for (int i = 0; i < 100; ++i) {
    format += static_cast<char>('A' + i % 26);
  }
  DriverLibDebugPrint(EFI_D_ERROR, format.c_str(), 0x101ULL, 0x102ULL, 0x103ULL, 0x104ULL, 0x105ULL, 0x106ULL, 0x107ULL,
                      0x108ULL, 0x109ULL, 0x10AULL, 0x10BULL, 0x10CULL);
  // Only the first two argument slots of this second record are checked.
  DriverLibDebugPrint(EFI_D_LOAD, "two %x %x", 0xAAULL, 0xBBULL);

  ASSERT_EQ(Captured().size(), 2u);
  const CapturedReport& full = Captured()[0];
  EXPECT_EQ(full.type, EFI_DEBUG_CODE);
  EXPECT_EQ(full.value, EFI_SOFTWARE_DXE_BS_DRIVER);
  EXPECT_EQ(full.instance, 0x80000000u);
  ASSERT_TRUE(full.callerId);
  EXPECT_TRUE(SameGuid(*full.callerId, gEfiStandardCallerIdGuid));
  EXPECT_EQ(full.At<UINT16>(0), 20);
  EXPECT_EQ(full.At<UINT16>(2), 1580);
  EXPECT_TRUE(SameGuid(full.At<EFI_GUID>(4), gEfiStatusCodeDataTypeDebugGuid));
  EXPECT_EQ(full.At<UINT32>(20), 0x80000000u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(full.At<UINT64>(24 + 8 * i), 0x101u + i) << "argument " << i;
  }
  EXPECT_EQ(full.TextAt(120), format.substr(0, 79));
  // 120 + 79 = 199: the byte right after the cut text.
  EXPECT_EQ(full.record[199], 0);

  const CapturedReport& two = Captured()[1];
  EXPECT_EQ(two.instance, EFI_D_LOAD);
  EXPECT_EQ(two.At<UINT64>(24), 0xAAu);
  EXPECT_EQ(two.At<UINT64>(32), 0xBBu);
  // The format is stored unexpanded; formatting happens at the listener.
  EXPECT_EQ(two.TextAt(120), "two %x %x");
}

// built says whether the file and description fit the assertion record.
struct AssertCase {
  const char* name;
  std::string file;
  std::string description;
  bool built;
};

TEST_F(DriverLib, AssertionReportsItsRecordThenStopsInTheDebugger) {
  // 60 + n + m + the two terminators must fit the 1600-byte buffer.
  const AssertCase cases[] = {
      {"short texts", "a", "b", true},
      {"texts filling the buffer", std::string(1000, 'f'), std::string(538, 'd'), true},
      {"one character too many", std::string(1000, 'f'), std::string(539, 'd'), false},
  };
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  ReportStatusCodeFn = CaptureReport;
  // The log's breakpoint count keeps growing across cases, so each assertion must add exactly one,
  // whether or not its record was built.
  std::size_t breakpoints = Breakpoints();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured().clear();
    DriverLibAssert(c.file.c_str(), 1234, c.description.c_str());
    // The pre-increment moves the expected count forward by this case's single breakpoint.
    EXPECT_EQ(Breakpoints(), ++breakpoints);
    ASSERT_EQ(Captured().size(), 1u) << "the report goes out whether or not the record was built";
    const CapturedReport& r = Captured()[0];
    // Type, value, instance and caller are the same for every case, including the one whose record
    // is too long.
    EXPECT_EQ(r.type, 0x90000002u);
    EXPECT_EQ(r.value, 0x03050007u);
    EXPECT_EQ(r.instance, 0u);
    ASSERT_TRUE(r.callerId);
    EXPECT_TRUE(SameGuid(*r.callerId, gEfiStandardCallerIdGuid));
    // In the worked limit, 60 + 1000 + 538 + 2 = 1600 fits; one more description character makes
    // 1601, and the header size and line fields then read zero.
    if (!c.built) {
      EXPECT_EQ(r.At<UINT16>(0), 0);
      EXPECT_EQ(r.At<UINT32>(40), 0u);
      continue;
    }
    EXPECT_EQ(r.At<UINT16>(0), 20);
    // The data size counts the texts after the 20-byte header: the line field at 40 and the texts
    // at 60 make 40 bytes, and the two terminators add 2, so 20 + n + m.
    EXPECT_EQ(r.At<UINT16>(2), 20 + c.file.size() + c.description.size());
    EXPECT_TRUE(SameGuid(r.At<EFI_GUID>(4), gEfiStatusCodeDataTypeAssertGuid));
    EXPECT_EQ(r.At<UINT32>(40), 1234u);
    EXPECT_EQ(r.TextAt(60), c.file);
    // The description starts one past the file name's terminator.
    EXPECT_EQ(r.TextAt(61 + c.file.size()), c.description);
  }
}

// Without a captured function the report goes through the platform's status-code protocol, whose
// listener decodes the record back into file, line and text.
TEST_F(DriverLib, AssertionRecordDecodesAtTheListener) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  DriverLibAssert("a", 9, "b");
  auto asserts = Entries(sim::StatusCodeKind::Assert);
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0].file, "a");
  EXPECT_EQ(asserts[0].line, 9u);
  EXPECT_EQ(asserts[0].text, "b");
}

// line is the line in kLibraryFile that the assertion names; status is what EfiInitializeDriverLib
// returns.
struct MissingTableCase {
  const char* name;
  bool nullSystemTable;
  bool nullBootServices;
  bool nullRuntimeServices;
  UINTN line;
  const char* text;
  EFI_STATUS status;
};

// Each case removes one table. The library asserts exactly once and, per the cases, fails with
// EFI_INVALID_PARAMETER without a system table or boot services, yet returns EFI_SUCCESS when only
// runtime services are missing.
TEST_F(DriverLib, StartUpAssertsOnMissingTablesAndTouchesNoNullTable) {
  const MissingTableCase cases[] = {
      {"no system table", true, false, false, 71, "gST != ((void *) 0)", EFI_INVALID_PARAMETER},
      {"no boot services", false, true, false, 76, "gBS != ((void *) 0)", EFI_INVALID_PARAMETER},
      {"no runtime services", false, false, true, 77, "gRT != ((void *) 0)", EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDriverLib();
    Captured().clear();
    // A function bound earlier is the only way a report can leave without boot services.
    ReportStatusCodeFn = CaptureReport;
    // Works on a copy, so the platform's own system table keeps its service pointers.
    EFI_SYSTEM_TABLE table = *platform_->SystemTable();
    if (c.nullBootServices) {
      table.BootServices = nullptr;
    }
    if (c.nullRuntimeServices) {
      table.RuntimeServices = nullptr;
    }
    std::size_t breakpoints = Breakpoints();
    EXPECT_EQ(EfiInitializeDriverLib(NewHandle(), c.nullSystemTable ? nullptr : &table), c.status);
    EXPECT_EQ(Breakpoints(), breakpoints + 1);
    // The assertion is the first report; later reports are not checked.
    ASSERT_GE(Captured().size(), 1u);
    const CapturedReport& r = Captured()[0];
    EXPECT_EQ(r.At<UINT32>(40), c.line);
    EXPECT_EQ(r.TextAt(60), kLibraryFile);
    EXPECT_EQ(r.TextAt(61 + std::strlen(kLibraryFile)), c.text);
  }
}

// With the protocol removed, each report falls back to the function found in the HOB list. Once
// the protocol is installed it takes precedence, and the HOB's function receives nothing more.
TEST_F(DriverLib, StatusCodesUseTheHobUntilTheProtocolArrives) {
  RemoveStatusCodeProtocol();
  // A HOB list as the earlier phase leaves it: another GUID HOB first, then the status-code function.
  struct alignas(8) {
    EFI_HOB_GUID_TYPE other;
    UINT64 otherData;
    EFI_HOB_GUID_TYPE statusCode;
    UINT64 function;
    EFI_HOB_GENERIC_HEADER end;
  } hobs{};
  // Length 32: an 8-byte header and a 16-byte GUID, then 8 bytes of data. The search steps by this
  // length to reach the next HOB.
  hobs.other = {{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, gEfiDebugMaskProtocolGuid};
  hobs.statusCode = {{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, gEfiStatusCodeRuntimeProtocolGuid};
  // The HOB's data holds the function's address itself, not a pointer to it.
  hobs.function = reinterpret_cast<UINT64>(&CaptureReport);
  hobs.end = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  ASSERT_EQ(platform_->InstallConfigurationTable(gEfiHobListGuid, &hobs), EFI_SUCCESS);

  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  // The HOB's function is not bound at start-up; each report looks it up when no protocol is
  // present.
  EXPECT_EQ(ReportStatusCodeFn, nullptr);
  DriverLibDebugPrint(EFI_D_ERROR, "early");
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_EQ(Captured()[0].TextAt(120), "early");

  ASSERT_EQ(platform_->StatusCodes().InstallRuntimeProtocol(platform_->BootDatabase()), EFI_SUCCESS);
  DriverLibDebugPrint(EFI_D_ERROR, "late");
  // Still one capture: "late" went to the protocol's listener instead.
  EXPECT_EQ(Captured().size(), 1u);
  auto debug = Entries(sim::StatusCodeKind::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].text, "late");
}

TEST_F(DriverLib, ReportsWithoutProtocolOrHobAreUnsupported) {
  RemoveStatusCodeProtocol();
  // A null HOB-list table leaves no fallback at all.
  ASSERT_EQ(platform_->InstallConfigurationTable(gEfiHobListGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);

  void* pointer = &pointer;
  EXPECT_EQ(DriverLibFindGuidHobPointer(&gEfiStatusCodeRuntimeProtocolGuid, &pointer), EFI_NOT_FOUND);
  // Neither the protocol nor the HOB is available, so the report fails with EFI_UNSUPPORTED. The
  // print and the assertion after it are dropped, as the empty listener shows.
  EXPECT_EQ(DriverLibReportStatusCode(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr), EFI_UNSUPPORTED);
  DriverLibDebugPrint(EFI_D_ERROR, "lost");
  DriverLibAssert("a", 1, "b");
  EXPECT_TRUE(platform_->StatusCodes().Entries().empty());
}

// The search returns the value stored in the matching HOB's data (0x1234 here), not the data's
// address.
TEST_F(DriverLib, HobSearchStopsAtTheEndAndAtABrokenLength) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  const EFI_GUID wanted = {0x0A0B0C0D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_GUID nearly = wanted;
  // One bit in the GUID's last byte, so a match needs the whole GUID to be compared.
  nearly.Data4[7] ^= 1;

  struct alignas(8) List {
    EFI_HOB_GUID_TYPE first;
    UINT64 firstData;
    EFI_HOB_GENERIC_HEADER end;
  };
  struct Case {
    const char* name;
    List list;
    EFI_STATUS status;
  } cases[] = {
      {"match",
       {{{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, wanted}, 0x1234, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}},
       EFI_SUCCESS},
      {"GUID differs in its last byte",
       {{{EFI_HOB_TYPE_GUID_EXTENSION, 32, 0}, nearly}, 0x1234, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}},
       EFI_NOT_FOUND},
      {"not a GUID HOB", {{{0x0003, 32, 0}, wanted}, 0x1234, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}}, EFI_NOT_FOUND},
      {"zero length never advances",
       {{{0x0003, 0, 0}, nearly}, 0x1234, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0}},
       EFI_NOT_FOUND},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's list replaces the previous one as the HOB-list table.
    ASSERT_EQ(platform_->InstallConfigurationTable(gEfiHobListGuid, &c.list), EFI_SUCCESS);
    void* pointer = nullptr;
    EXPECT_EQ(DriverLibFindGuidHobPointer(&wanted, &pointer), c.status);
    EXPECT_EQ(pointer, c.status == EFI_SUCCESS ? reinterpret_cast<void*>(0x1234) : nullptr);
  }
}

TEST_F(DriverLib, ConfigTableLookupComparesWholeGuids) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  const EFI_GUID first = {0x11111111, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_GUID second = first;
  second.Data4[7] = 12;
  int a = 0;
  int b = 0;
  ASSERT_EQ(platform_->InstallConfigurationTable(first, &a), EFI_SUCCESS);
  ASSERT_EQ(platform_->InstallConfigurationTable(second, &b), EFI_SUCCESS);

  void* table = nullptr;
  // The two GUIDs differ only in their last byte, so returning &b shows the lookup reaches that
  // byte.
  EXPECT_EQ(DriverLibFindConfigTable(&second, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &b);
  EFI_GUID missing = first;
  missing.Data1 = 0;
  EXPECT_EQ(DriverLibFindConfigTable(&missing, &table), EFI_NOT_FOUND);
  // table held &b before this call, so a failed lookup writes null.
  EXPECT_EQ(table, nullptr);
}

struct NotifyCounter {
  int runs = 0;
};

// Counts how often the event's notify function runs, through the context pointer.
void EFIAPI CountRun(EFI_EVENT /*Event*/, void* Context) { ++static_cast<NotifyCounter*>(Context)->runs; }

// Registering signals the event once at once, then once per installation of the protocol: 1 + 2 =
// 3 runs.
TEST_F(DriverLib, ProtocolNotifyRunsAtOnceAndAtEveryInstallation) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  const EFI_GUID protocol = {0x3C1E0B7A, 0x1F2E, 0x4D3C, {0x9B, 0x8A, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22}};
  NotifyCounter counter;
  void* registration = nullptr;
  EFI_EVENT event = DriverLibProtocolNotify(&protocol, TPL_CALLBACK, CountRun, &counter, &registration);
  EXPECT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  EXPECT_EQ(counter.runs, 1);

  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform_->BootDatabase().Install(&handle, protocol, &counter), EFI_SUCCESS);
  }
  EXPECT_EQ(counter.runs, 3);
}

TEST_F(DriverLib, ProtocolNotifyAssertsOnEachFailedStepAndGoesOn) {
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  ReportStatusCodeFn = CaptureReport;
  const EFI_GUID protocol = {0x3C1E0B7B, 0x1F2E, 0x4D3C, {0x9B, 0x8A, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22}};
  // Checks that every captured assertion names the event file and the status-check text, then
  // returns their line fields in order.
  auto lines = [] {
    std::vector<UINT32> result;
    for (const auto& r : Captured()) {
      EXPECT_EQ(r.TextAt(60), kEventFile);
      EXPECT_EQ(r.TextAt(61 + std::strlen(kEventFile)), kStatusCheck);
      result.push_back(r.At<UINT32>(40));
    }
    return result;
  };

  // Without a notify function the event cannot be made, and a null event cannot be registered.
  void* registration = nullptr;
  EXPECT_EQ(DriverLibProtocolNotify(&protocol, TPL_CALLBACK, nullptr, nullptr, &registration), nullptr);
  // Two assertions: event creation fails at 72, then registering the null event fails at 84; the
  // result is a null event.
  EXPECT_EQ(lines(), (std::vector<UINT32>{72, 84}));

  // Registration alone failing still signals the event once.
  Captured().clear();
  NotifyCounter counter;
  // A null protocol GUID makes only registration fail (84); the event is still made and signalled
  // once.
  EXPECT_NE(DriverLibProtocolNotify(nullptr, TPL_CALLBACK, CountRun, &counter, &registration), nullptr);
  EXPECT_EQ(lines(), (std::vector<UINT32>{84}));
  EXPECT_EQ(counter.runs, 1);
}

// The simulated pool hands out zeroed blocks; real pool holds an earlier user's bytes. This one does too,
// so that only the library's own fill can make a block zero.
EFI_STATUS(EFIAPI* realAllocatePool)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
// EfiMaxMemoryType marks "no allocation seen"; it is reset before the second allocation, so each
// check proves that call chose EfiBootServicesData.
EFI_MEMORY_TYPE lastPoolType = EfiMaxMemoryType;

// Fills only successful allocations; a failure passes the status through and leaves *Buffer as the
// real allocator left it.
EFI_STATUS EFIAPI DirtyAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  lastPoolType = Type;
  EFI_STATUS status = realAllocatePool(Type, Size, Buffer);
  if (!EFI_ERROR(status)) {
    std::memset(*Buffer, 0xA5, Size);
  }
  return status;
}

TEST_F(DriverLib, PoolComesZeroedOnRequestAndFailsAsNull) {
  // Copies of the boot services and system table, so only the library sees the dirty allocator and
  // the platform's tables stay unchanged.
  EFI_BOOT_SERVICES bootServices = *platform_->BootServices();
  EFI_SYSTEM_TABLE table = *platform_->SystemTable();
  realAllocatePool = bootServices.AllocatePool;
  bootServices.AllocatePool = DirtyAllocatePool;
  table.BootServices = &bootServices;
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), &table), EFI_SUCCESS);

  auto* dirty = static_cast<std::uint8_t*>(DriverLibAllocatePool(256));
  ASSERT_NE(dirty, nullptr);
  EXPECT_EQ(lastPoolType, EfiBootServicesData);
  // Still 0xA5: the plain allocation does not clear the block.
  EXPECT_EQ(dirty[255], 0xA5);
  DriverLibFreePool(dirty);

  lastPoolType = EfiMaxMemoryType;
  auto* zeroed = static_cast<std::uint8_t*>(DriverLibAllocateZeroPool(256));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(lastPoolType, EfiBootServicesData);
  EXPECT_EQ(std::vector<std::uint8_t>(zeroed, zeroed + 256), std::vector<std::uint8_t>(256, 0));
  DriverLibFreePool(zeroed);
  DriverLibFreePool(nullptr);

  // A 2^40-byte request fails, and both calls turn that failure into null.
  EXPECT_EQ(DriverLibAllocatePool(UINTN{1} << 40), nullptr);
  EXPECT_EQ(DriverLibAllocateZeroPool(UINTN{1} << 40), nullptr);
}

TEST(MemoryAndStrings, CompareCopyAndWiden) {
  struct CompareCase {
    const char16_t* left;
    const char16_t* right;
    INTN difference;
  };
  // StrCmp returns the difference of the first unequal code units. "Or" against "Orvo" meets the
  // terminator against 'v', giving 0 - 0x76 = -118.
  const CompareCase compares[] = {
      {u"Orvo", u"Orvo", 0},
      {u"Orvo", u"Orva", u'o' - u'a'},
      {u"Or", u"Orvo", -INTN{u'v'}},
      {u"\xFFFF", u"\x0001", 0xFFFE},  // code units compare unsigned
  };
  for (const auto& c : compares) {
    EXPECT_EQ(StrCmp(c.left, c.right), c.difference);
  }
  EXPECT_EQ(StrLen(u"Book 14"), 7u);
  EXPECT_EQ(AsciiStrLen(""), 0u);

  // Two copies back to back, as the assertion record lays out its texts.
  char texts[8];
  std::memset(texts, '#', sizeof(texts));
  // The copy returns the byte after the terminator: "ab" takes 3 bytes, so next is texts + 3.
  CHAR8* next = AsciiStrCopy(texts, "ab");
  EXPECT_EQ(next, texts + 3);
  AsciiStrCopy(next, "cd");
  EXPECT_EQ(std::string(texts, 6), std::string("ab\0cd\0", 6));
  EXPECT_EQ(texts[6], '#');

  // Bytes above 0x7F widen to the same value, not sign-extended.
  CHAR16 wide[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  // Returns the destination. The terminator is copied too, and wide[3] keeps 0xEEEE.
  EXPECT_EQ(AsciiToUnicodeCopy(wide, "\xA0z"), wide);
  EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"\x00A0z\0\xEEEE", 4));

  EFI_GUID a = gEfiHobListGuid;
  EFI_GUID b = a;
  EXPECT_TRUE(CompareGuid(&a, &b));
  b.Data4[7] ^= 0x80;
  EXPECT_FALSE(CompareGuid(&a, &b));

  // Overlapping copies in both directions keep the source's bytes.
  struct CopyCase {
    std::size_t to;
    std::size_t from;
    const char* expected;
  };
  // CopyMem moves 5 bytes with overlap either way. From 0 to 2, "abcde" lands at 2..6, giving
  // "ababcdeh"; from 2 to 0, "cdefg" lands at 0..4, giving "cdefgfgh".
  for (const CopyCase& c : {CopyCase{2, 0, "ababcdeh"}, CopyCase{0, 2, "cdefgfgh"}}) {
    char buffer[] = "abcdefgh";
    CopyMem(buffer + c.to, buffer + c.from, 5);
    EXPECT_STREQ(buffer, c.expected) << "to " << c.to << " from " << c.from;
  }
  char filled[4] = {1, 2, 3, 4};
  // Arguments are buffer, length, then value: two bytes from filled + 1 become 0x5A.
  SetMem(filled + 1, 2, 0x5A);
  EXPECT_EQ(std::string(filled, 4), std::string("\x01\x5A\x5A\x04", 4));

  // Byte comparison: bytes compare unsigned, and only Length of them.
  EXPECT_EQ(CompareMem("abcX", "abcY", 3), 0);
  // Unsigned bytes give 0xF0 - 0x10 = 224, a positive difference.
  EXPECT_EQ(CompareMem("ab\xF0", "ab\x10", 3), 0xF0 - 0x10);
  // A zero length compares nothing and returns 0.
  EXPECT_EQ(CompareMem("a", "b", 0), 0);

  // Little-endian fields at odd addresses.
  UINT8 bytes[7] = {0xEE, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  // Bytes 0x34, 0x12 at offset 1 read as 0x1234.
  EXPECT_EQ(ReadUnaligned16(bytes + 1), 0x1234);
  EXPECT_EQ(ReadUnaligned32(bytes + 3), 0x12345678u);
  // The writes return the value written and leave bytes[0] as it was.
  EXPECT_EQ(WriteUnaligned16(bytes + 1, 0xBEEF), 0xBEEF);
  EXPECT_EQ(WriteUnaligned32(bytes + 3, 0xCAFEF00D), 0xCAFEF00Du);
  EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 7), (std::vector<UINT8>{0xEE, 0xEF, 0xBE, 0x0D, 0xF0, 0xFE, 0xCA}));
}

}  // namespace
}  // namespace driver_lib_test
