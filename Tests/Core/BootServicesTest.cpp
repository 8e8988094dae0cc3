/*
 * Tests the simulated boot services table through the PlatformTest fixture, calling bs() the way
 * firmware code would. It covers table headers and CRCs, pool and page allocation, overlapping
 * memory copies, protocol database calls and handle lookups, protocol-notify registrations,
 * multi-protocol installs, configuration tables and the one-platform rule. Results are checked
 * against the platform's own views: Memory(), BootDatabase() and SystemTable(). The exact handle
 * counts assume that no kAlpha handles are left over from other tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/BootServices.h"
#include "PlatformFixture.h"

namespace {

// Arbitrary GUIDs that only need to differ from each other. kBeta usually serves as a protocol
// that must not be found.
constexpr EFI_GUID kAlpha = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kBeta = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

using BootServicesTest = PlatformTest;

// This is a global because a notify function receives only the event and its context. Tests that
// count calls reset it first, because its value carries over between tests.
int gNotifyCount = 0;
void EFIAPI CountNotify(EFI_EVENT, void*) { ++gNotifyCount; }

TEST_F(BootServicesTest, TablesAreWellFormed) {
  EFI_SYSTEM_TABLE* st = platform().SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices, bs());
  // The system table has to sit below 4 GiB (1 << 32).
  EXPECT_LT(reinterpret_cast<std::uint64_t>(st), 1ull << 32);
  // For each header, recomputing the CRC in place must give back the stored value, which shows the
  // table was sealed after its last change. The nonzero check rules out a field that was never
  // set.
  for (EFI_TABLE_HEADER* header : {&st->Hdr, &bs()->Hdr}) {
    const UINT32 stored = header->CRC32;
    sim::UpdateTableCrc(*header);
    EXPECT_EQ(header->CRC32, stored);
    EXPECT_NE(stored, 0u);
  }
  UINT32 crc = 0;
  // The nine bytes "123456789", without the terminator, are the standard CRC-32 check input, and
  // 0xCBF43926 is their CRC-32.
  char text[] = "123456789";
  ASSERT_EQ(bs()->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
}

TEST_F(BootServicesTest, PoolComesFromSimulatedMemory) {
  void* data = nullptr;
  void* nvs = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 300, &data), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePool(EfiACPIMemoryNVS, 300, &nvs), EFI_SUCCESS);
  auto& memory = platform().Memory();
  // Each memory type gets its own region: boot-services data lands in BootPool and ACPI NVS lands
  // in AcpiNvs.
  EXPECT_TRUE(memory.InRegion(sim::MemoryRegion::BootPool, reinterpret_cast<std::uint64_t>(data), 300));
  EXPECT_TRUE(memory.InRegion(sim::MemoryRegion::AcpiNvs, reinterpret_cast<std::uint64_t>(nvs), 300));
  EXPECT_EQ(bs()->FreePool(data), EFI_SUCCESS);
  // FreePool accepts only a live pointer that the pool handed out. A second free, a stack address
  // and null are all refused.
  EXPECT_EQ(bs()->FreePool(data), EFI_INVALID_PARAMETER);  // twice
  int local = 0;
  EXPECT_EQ(bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  // Conventional memory is not a type that pool memory can be allocated as.
  EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &data), EFI_INVALID_PARAMETER);
  // 1 << 40 bytes (1 TiB) cannot be allocated. The failed call must also clear data, which still
  // held the freed pointer from earlier.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 1ull << 40, &data), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(data, nullptr);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 3, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  // Passing 2 pages for a 3-page block fails and leaves the block allocated, which is why the free
  // of all 3 pages then succeeds.
  EXPECT_EQ(bs()->FreePages(pages, 2), EFI_NOT_FOUND);  // not the size it was given
  EXPECT_EQ(bs()->FreePages(pages, 3), EFI_SUCCESS);
}

TEST_F(BootServicesTest, CopyMemHandlesOverlapBothWays) {
  char buffer[] = "abcdefgh";
  // Forward overlap: "abcde" is copied from offset 0 to offset 2, so each source byte must be read
  // before it is overwritten. Result: "ab" + "abcde" + "h".
  bs()->CopyMem(buffer + 2, buffer, 5);
  EXPECT_STREQ(buffer, "ababcdeh");
  // Backward overlap: the five bytes at offset 2, "abcde", go to offset 0, and the old "deh" after
  // them is kept.
  bs()->CopyMem(buffer, buffer + 2, 5);
  EXPECT_STREQ(buffer, "abcdedeh");
  bs()->SetMem(buffer, 3, 'z');
  EXPECT_STREQ(buffer, "zzzdedeh");
}

TEST_F(BootServicesTest, ProtocolServicesCheckTheirArguments) {
  int interface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kAlpha, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  // found starts out non-null so that the test can see HandleProtocol clear it when the protocol
  // is missing.
  void* found = &interface;
  int notAHandle = 0;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kBeta, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  // The address of a local is not a handle the database knows, so it is refused rather than
  // reported as not found.
  EXPECT_EQ(bs()->HandleProtocol(&notAHandle, &kAlpha, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->HandleProtocol(handle, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->HandleProtocol(handle, &kAlpha, nullptr), EFI_INVALID_PARAMETER);
  // If there is no registration, a missing protocol gives EFI_NOT_FOUND. A registration that
  // RegisterProtocolNotify never returned gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs()->LocateProtocol(&kBeta, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->LocateProtocol(&kAlpha, &notAHandle, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(nullptr, &kAlpha, EFI_NATIVE_INTERFACE, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, nullptr, &interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->OpenProtocol(handle, &kAlpha, &found, nullptr, nullptr, sim::EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(found, &interface);
  // The TEST_PROTOCOL attribute accepts a null interface pointer. 0x1234 is not an attribute value
  // that OpenProtocol accepts.
  EXPECT_EQ(bs()->OpenProtocol(handle, &kAlpha, nullptr, nullptr, nullptr, sim::EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->OpenProtocol(handle, &kAlpha, &found, nullptr, nullptr, 0x1234), EFI_INVALID_PARAMETER);

  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  // The GUID array comes from pool memory and belongs to the caller, which is why FreePool on it
  // succeeds.
  ASSERT_EQ(bs()->ProtocolsPerHandle(handle, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::memcmp(guids[0], &kAlpha, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(bs()->FreePool(guids), EFI_SUCCESS);
}

TEST_F(BootServicesTest, LocateHandleAndBufferReportSizesAndOrder) {
  int a = 0;
  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  // The two handles are created in this order. The lookups below expect them back in the same
  // order.
  bs()->InstallProtocolInterface(&h1, &kAlpha, EFI_NATIVE_INTERFACE, &a);
  bs()->InstallProtocolInterface(&h2, &kAlpha, EFI_NATIVE_INTERFACE, &a);

  UINTN size = 0;
  // Size 0 with a null buffer asks only for the size. The call sets size to 2 handles ×
  // sizeof(EFI_HANDLE), for example 16 bytes on a 64-bit build, and the next call reuses that
  // size.
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2] = {};
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], h1);
  EXPECT_EQ(found[1], h2);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kBeta, nullptr, &size, found), EFI_NOT_FOUND);
  // ByProtocol needs a protocol GUID, so null is refused.
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, nullptr, nullptr, &size, found), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  // LocateHandleBuffer allocates the array in simulated pool memory, where Lookup finds it, and
  // the caller frees it.
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kAlpha, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[1], h2);
  EXPECT_TRUE(platform().Memory().Lookup(buffer).has_value());
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  // When nothing is found, count is reset to 0 and buffer is set to null.
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kBeta, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(BootServicesTest, ProtocolNotifyHandsOutEachNewInstanceOnce) {
  gNotifyCount = 0;
  int early = 0;
  int first = 0;
  int second = 0;
  EFI_HANDLE h0 = nullptr;
  // h0 exists before the registration, so it is never queued for it.
  bs()->InstallProtocolInterface(&h0, &kAlpha, EFI_NATIVE_INTERFACE, &early);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &event), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kAlpha, event, &registration), EFI_SUCCESS);
  void* interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kAlpha, registration, &interface), EFI_NOT_FOUND);  // only later ones count

  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  // Each install signals the event once, and the count rises right after each call.
  bs()->InstallProtocolInterface(&h1, &kAlpha, EFI_NATIVE_INTERFACE, &first);
  EXPECT_EQ(gNotifyCount, 1);
  bs()->InstallProtocolInterface(&h2, &kAlpha, EFI_NATIVE_INTERFACE, &second);
  EXPECT_EQ(gNotifyCount, 2);

  // With a registration, LocateProtocol hands out the oldest queued instance, here first, and
  // removes it from the queue. That leaves only h2 queued.
  ASSERT_EQ(bs()->LocateProtocol(&kAlpha, registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &first);
  EFI_HANDLE next = nullptr;
  UINTN size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof next);  // and the queued handle is still there:
  ASSERT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &next), EFI_SUCCESS);
  EXPECT_EQ(next, h2);
  // The queue is now empty.
  EXPECT_EQ(bs()->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &next), EFI_NOT_FOUND);

  // Closing the event ends the registration.
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  // The closed event's registration is no longer valid, and later installs do not notify it.
  EXPECT_EQ(bs()->LocateProtocol(&kAlpha, registration, &interface), EFI_INVALID_PARAMETER);
  EFI_HANDLE h3 = nullptr;
  bs()->InstallProtocolInterface(&h3, &kAlpha, EFI_NATIVE_INTERFACE, &first);
  EXPECT_EQ(gNotifyCount, 2);
}

TEST_F(BootServicesTest, InstallMultipleIsAllOrNothing) {
  int a = 0;
  int b = 0;
  EFI_HANDLE handle = nullptr;
  // The variadic list holds GUID/interface pairs and ends with nullptr. A null handle makes the
  // call create a new handle that carries both protocols.
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kAlpha, &a, &kBeta, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(platform().BootDatabase().ProtocolsOn(handle).size(), 2u);

  EFI_HANDLE fresh = nullptr;
  constexpr EFI_GUID kGamma = {0x55555555, 0x5555, 0x5555, {5, 5, 5, 5, 5, 5, 5, 5}};
  // The same GUID twice in one call is refused as a whole: fresh stays null and no handle carries
  // kGamma.
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&fresh, &kGamma, &a, &kGamma, &b, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_TRUE(platform().BootDatabase().LocateHandles(kGamma).empty());

  // Second pair does not match: the first comes back.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kAlpha, &a, &kBeta, &a, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform().BootDatabase().ProtocolsOn(handle).size(), 2u);
  // Removing the last protocols on a handle also removes the handle itself.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kAlpha, &a, &kBeta, &b, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(platform().BootDatabase().IsHandle(handle));
}

TEST_F(BootServicesTest, ConfigurationTableAddsReplacesAndRemoves) {
  EFI_SYSTEM_TABLE* st = platform().SystemTable();
  const UINTN before = st->NumberOfTableEntries;  // the HOB list is there from power-on
  int one = 0;
  int two = 0;
  ASSERT_EQ(bs()->InstallConfigurationTable(&kAlpha, &one), EFI_SUCCESS);
  // Installing the same GUID a second time replaces its table pointer instead of adding an entry:
  // the count is before + 1 and the last entry points to two.
  ASSERT_EQ(bs()->InstallConfigurationTable(&kAlpha, &two), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, before + 1);
  EXPECT_EQ(st->ConfigurationTable[before].VendorTable, &two);
  // A null table removes an entry. For a GUID that has no entry this gives EFI_NOT_FOUND.
  EXPECT_EQ(bs()->InstallConfigurationTable(&kBeta, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kAlpha, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, before);
  EXPECT_EQ(bs()->InstallConfigurationTable(nullptr, &one), EFI_INVALID_PARAMETER);
}

TEST_F(BootServicesTest, OnlyOnePlatformAtATime) {
  EXPECT_EQ(&sim::Platform::Current(), &platform());
  // Constructing a second Platform while one exists throws and leaves Current() pointing at the
  // fixture's platform.
  EXPECT_THROW(sim::Platform second(sim::PlatformConfig{}), std::logic_error);
  EXPECT_EQ(&sim::Platform::Current(), &platform());
}

}  // namespace
