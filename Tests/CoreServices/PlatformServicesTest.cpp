/*
 * Tests the services a platform gives drivers beyond the protocol database: the runtime services
 * table, the runtime status code protocol, the HOB list in the configuration table, the debug mask
 * protocol and the platform identity protocol. Each test drives the platform through the tables
 * and pointers a driver would use. It then checks the platform's own view, such as its log,
 * status-code entries, memory regions or state directory. The TimeAfter cases need no platform and
 * check the calendar arithmetic that GetTime also reflects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Core/DebugMask.h"
#include "Core/HobList.h"
#include "Core/RuntimeServices.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"
#include "CoreServicesFixture.h"
#include "PlatformIdentityProducer.h"

namespace sim {
namespace {

constexpr EFI_GUID kTestGuid = {0x0D1B2C3A, 0x4E5F, 0x4061, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

class PlatformServicesTest : public testing::PlatformTest {};

TEST(TimeAfterTest, CarriesTheCalendar) {
  struct Case {
    EFI_TIME base;
    std::uint64_t seconds;
    int year, month, day, hour, minute, second;
  };
  // Each case adds whole seconds plus 5 ns to a base time. For example, 86400 + 3661 seconds is
  // one day, one hour, one minute and one second, and each field moves by one. The last case
  // carries one hour from the year's final hour through day, month and year.
  const Case cases[] = {
      {kPowerOnTime, 0, 2009, 6, 1, 8, 0, 0},
      {kPowerOnTime, 86400 + 3661, 2009, 6, 2, 9, 1, 1},
      {{2008, 2, 28, 23, 59, 59, 0, 0, 0, 0, 0}, 1, 2008, 2, 29, 0, 0, 0},  // leap year
      {{2009, 2, 28, 23, 59, 59, 0, 0, 0, 0, 0}, 1, 2009, 3, 1, 0, 0, 0},
      {{2009, 12, 31, 23, 0, 0, 0, 0, 0, 0, 0}, 3600, 2010, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Seconds are scaled to nanoseconds, and the extra 5 ns must land in Nanosecond without
    // changing Second.
    const EFI_TIME t = TimeAfter(c.base, c.seconds * 1'000'000'000ull + 5);
    EXPECT_EQ(std::vector<int>({t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second}),
              std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << c.seconds;
    EXPECT_EQ(t.Nanosecond, 5u);
  }
}

TEST_F(PlatformServicesTest, RuntimeTableReachesThePlatform) {
  EFI_RUNTIME_SERVICES* rt = platform().SystemTable()->RuntimeServices;
  // The system table's pointer and RuntimeServicesTable() must be the same table.
  ASSERT_EQ(rt, RuntimeServicesTable());
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);

  // Variables go to the platform's store, and on to its state directory.
  const std::uint16_t order = 0x0003;
  // A non-volatile variable is stored as a file named after the variable and its vendor GUID in
  // lowercase text.
  ASSERT_EQ(rt->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(order), &order),
            EFI_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(state_.Path() / "efivars" / "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  std::uint16_t read = 0;
  UINTN size = sizeof(read);
  // size starts at the buffer's capacity. A null attributes pointer is accepted, but a null name
  // is refused.
  EXPECT_EQ(rt->GetVariable(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, order);
  EXPECT_EQ(rt->GetVariable(nullptr, &gEfiGlobalVariableGuid, nullptr, &size, &read), EFI_INVALID_PARAMETER);

  // Time follows the virtual clock from the power-on date.
  platform().Clock().Advance(90ull * 1'000'000'000);
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES capabilities{};
  ASSERT_EQ(rt->GetTime(&now, &capabilities), EFI_SUCCESS);
  EXPECT_EQ(now.Year, kPowerOnTime.Year);
  EXPECT_EQ(now.Hour, kPowerOnTime.Hour);
  EXPECT_EQ(now.Minute, 1);
  EXPECT_EQ(now.Second, 30);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);

  // A reset is recorded and returns, so the simulation can report it.
  const CHAR16 reason[] = u"password attempts";
  // The reason size includes the terminator. The log entry's detail names the reset type and
  // carries the reason text.
  rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, sizeof(reason), const_cast<CHAR16*>(reason));
  ASSERT_EQ(platform().Log().CountOf("reset"), 1u);
  const LogEntry& entry = platform().Log().Entries().back();
  EXPECT_NE(entry.detail.find("shutdown"), std::string::npos);
  EXPECT_NE(entry.detail.find("password attempts"), std::string::npos);
}

TEST_F(PlatformServicesTest, RuntimeStatusCodeProtocolFollowsOnlyPlatformMemory) {
  const auto located = platform().BootDatabase().LocateProtocol(gEfiStatusCodeRuntimeProtocolGuid);
  ASSERT_TRUE(located.has_value());
  auto* protocol = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(*located);

  // A pool string is followed; a host heap string is not (it could hold anything, secrets included).
  auto* pool = static_cast<char*>(platform().Memory().Allocate(MemoryRegion::BootPool, 16, EfiBootServicesData));
  std::strcpy(pool, "pool");
  const std::string heap(64, 'h');
  std::uint8_t record[STATUS_CODE_RECORD_BUFFER_SIZE] = {};  // on the stack, like a driver's
  // The data header leads the record. The error level, argument list and format string go at the
  // fixed debug-record offsets the status code reader uses.
  const EFI_STATUS_CODE_DATA header{20, 1580, gEfiStatusCodeDataTypeDebugGuid};
  std::memcpy(record, &header, sizeof(header));
  const std::uint32_t level = 0x80000000;
  const std::uint64_t args[2] = {reinterpret_cast<std::uint64_t>(pool), reinterpret_cast<std::uint64_t>(heap.data())};
  std::memcpy(record + DEBUG_RECORD_ERROR_LEVEL_OFFSET, &level, sizeof(level));
  std::memcpy(record + DEBUG_RECORD_ARGUMENTS_OFFSET, args, sizeof(args));
  // Each %a takes one of the two pointer arguments, in order.
  std::strcpy(reinterpret_cast<char*>(record + DEBUG_RECORD_FORMAT_OFFSET), "%a %a");

  const std::size_t before = platform().StatusCodes().Entries().size();
  EXPECT_EQ(protocol->ReportStatusCode(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER, level, &gEfiStandardCallerIdGuid,
                                       reinterpret_cast<EFI_STATUS_CODE_DATA*>(record)),
            EFI_SUCCESS);
  ASSERT_EQ(platform().StatusCodes().Entries().size(), before + 1);
  const StatusCodeEntry& entry = platform().StatusCodes().Entries().back();
  EXPECT_FALSE(entry.malformed) << entry.problem;
  // The pool pointer is followed and printed, and the heap pointer is replaced by a marker. The
  // record is still not marked malformed.
  EXPECT_EQ(entry.text, "pool <bad pointer>");
}

TEST_F(PlatformServicesTest, HobListIsInTheConfigurationTable) {
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(platform().Hobs().AddGuidHob(kTestGuid, data));
  ASSERT_TRUE(platform().Hobs().AddGuidPointerHob(gEfiStatusCodeRuntimeProtocolGuid, &kTestGuid));
  // Data larger than kMaxGuidHobData is refused and not added.
  EXPECT_FALSE(platform().Hobs().AddGuidHob(kTestGuid, std::vector<std::uint8_t>(HobList::kMaxGuidHobData + 1)));
  // Publish returns the built list. Installing it under the HOB list GUID puts it in the system
  // table's configuration table.
  void* list = platform().Hobs().Publish();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(platform().InstallConfigurationTable(gEfiHobListGuid, list), EFI_SUCCESS);

  const EFI_SYSTEM_TABLE* st = platform().SystemTable();
  const void* table = nullptr;
  // Finds the list by vendor GUID, the way a driver looks it up.
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (st->ConfigurationTable[i].VendorGuid == gEfiHobListGuid) {
      table = st->ConfigurationTable[i].VendorTable;
    }
  }
  ASSERT_EQ(table, list);
  EXPECT_EQ(platform().Memory().Lookup(table)->region, MemoryRegion::BootPool);

  // Walk it the way a driver does: by HobLength, to the end HOB.
  std::vector<std::pair<UINT16, UINT16>> hobs;
  const std::uint8_t* found = nullptr;
  const void* pointer = nullptr;
  const auto* hob = static_cast<const std::uint8_t*>(table);
  // The guard caps the walk at 16 HOBs, so a bad length cannot loop forever.
  for (int guard = 0; guard < 16; ++guard) {
    EFI_HOB_GENERIC_HEADER header;
    // Copying the header out avoids reading it through a possibly misaligned pointer.
    std::memcpy(&header, hob, sizeof(header));
    hobs.emplace_back(header.HobType, header.HobLength);
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    ASSERT_EQ(header.HobLength % 8, 0);
    // A GUID HOB has the 8-byte generic header followed by the 16-byte name, so its data starts at
    // byte 24.
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(hob + 8, &kTestGuid, 16) == 0) {
      found = hob + 24;
    }
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(hob + 8, &gEfiStatusCodeRuntimeProtocolGuid, 16) == 0) {
      // The pointer HOB's data is the address itself, copied out byte for byte.
      std::memcpy(&pointer, hob + 24, sizeof(pointer));
    }
    hob += header.HobLength;
  }
  // 24 bytes plus 5 data bytes, rounded up to a multiple of 8, gives 32. 24 bytes plus an 8-byte
  // pointer also gives 32. The handoff HOB comes first and the 8-byte end HOB last.
  EXPECT_EQ(hobs, (std::vector<std::pair<UINT16, UINT16>>{{EFI_HOB_TYPE_HANDOFF, 56},
                                                          {EFI_HOB_TYPE_GUID_EXTENSION, 32},
                                                          {EFI_HOB_TYPE_GUID_EXTENSION, 32},
                                                          {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}}));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::memcmp(found, data, sizeof(data)), 0);
  EXPECT_EQ(pointer, &kTestGuid);
}

TEST_F(PlatformServicesTest, DebugMaskIsFoundOnItsImageHandle) {
  EFI_HANDLE image = nullptr;
  int marker = 0;
  // The debug mask needs an existing image handle, made here by installing any protocol.
  ASSERT_EQ(platform().BootDatabase().Install(&image, kTestGuid, &marker), EFI_SUCCESS);
  DebugMask mask(0x80000044);
  ASSERT_EQ(mask.InstallOn(platform().BootDatabase(), image), EFI_SUCCESS);

  void* interface = nullptr;
  // Drivers reach the mask through HandleProtocol on their image handle.
  ASSERT_EQ(platform().BootServices()->HandleProtocol(image, &gEfiDebugMaskProtocolGuid, &interface), EFI_SUCCESS);
  auto* protocol = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(interface);
  UINT64 value = 0;
  EXPECT_EQ(protocol->GetDebugMask(protocol, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x80000044u);
  EXPECT_EQ(protocol->GetDebugMask(protocol, nullptr), EFI_INVALID_PARAMETER);
  EFI_DEBUG_MASK_PROTOCOL foreign = *protocol;
  // A copy with the same function pointers is refused, so GetDebugMask only answers for the
  // instance that was installed.
  EXPECT_EQ(foreign.GetDebugMask(&foreign, &value), EFI_INVALID_PARAMETER);
  // A null image handle is refused.
  EXPECT_EQ(mask.InstallOn(platform().BootDatabase(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformServicesTest, PlatformIdentityHoldsBoardValuesAndDriverNames) {
  PlatformIdentityProducer identity(0x1028, 0x04A3);
  ASSERT_EQ(identity.Install(platform()), EFI_SUCCESS);
  // A second Install on the same platform reports the protocol as already started.
  EXPECT_EQ(identity.Install(platform()), EFI_ALREADY_STARTED);

  void* interface = nullptr;
  ASSERT_EQ(platform().BootServices()->LocateProtocol(&gPlatformIdentityProtocolGuid, nullptr, &interface),
            EFI_SUCCESS);
  auto* protocol = static_cast<PLATFORM_IDENTITY_PROTOCOL*>(interface);
  ASSERT_EQ(protocol, identity.Protocol());
  // The protocol structure lies in boot pool memory.
  EXPECT_EQ(platform().Memory().RegionOf(reinterpret_cast<std::uint64_t>(protocol), sizeof(*protocol)),
            MemoryRegion::BootPool);

  // What a driver sees: identifier values at byte 8, empty name buffers of the stated capacity.
  const auto* vendor = reinterpret_cast<const std::uint8_t*>(protocol->Vendor);
  // The vendor identifier is read little-endian at byte 8.
  EXPECT_EQ(vendor[8] | (vendor[9] << 8), 0x1028);
  EXPECT_EQ(protocol->Product->Identifier, 0x04A3);
  EXPECT_EQ(protocol->Vendor->NameCapacity, PlatformIdentityProducer::kNameCapacity);
  EXPECT_EQ(protocol->Vendor->Name[0], 0);
  EXPECT_EQ(identity.VendorName(), u"");

  // Names are written into the buffers as a driver would, and the producer reads them back as
  // UTF-16 or converts them to UTF-8.
  std::memcpy(protocol->Vendor->Name, u"Orvo", sizeof(u"Orvo"));
  std::memcpy(protocol->Product->Name, u"Caf\u00e9 15", sizeof(u"Caf\u00e9 15"));
  EXPECT_EQ(identity.VendorName(), u"Orvo");
  EXPECT_EQ(identity.ProductNameUtf8(), "Caf\xc3\xa9 15");

  // A writer that leaves no terminator is read only up to the capacity.
  for (std::size_t i = 0; i < PlatformIdentityProducer::kNameCapacity; ++i) {
    protocol->Product->Name[i] = u'x';
  }
  // The result is exactly kNameCapacity units; nothing past the buffer is read.
  EXPECT_EQ(identity.ProductName(), std::u16string(PlatformIdentityProducer::kNameCapacity, u'x'));
}

}  // namespace
}  // namespace sim
