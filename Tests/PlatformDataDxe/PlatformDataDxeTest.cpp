// PlatformDataDxe linked into the test: file reads, the published table and the identity names.
#include <Guid/PlatformDataFiles.h>
#include <Library/EfiDriverLib.h>
#include <Platform/PlatformIdentity.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/FirmwareVolume.h"
#include "Core/Platform.h"
#include "DriverLibFixture.h"
#include "IdentityFixture.h"
#include "PlatformDataDxe.h"

namespace platform_data_test {
namespace {

using driver_lib_test::PlatformTest;

// Fill value for every unit of both name buffers, so any unit that still holds it was never
// written by the driver; Untouched and GuardsIntact rely on this.
constexpr char16_t kUnwritten = 0xEEEE;
// Units added past the announced capacity: with capacity 64 each buffer has 72 units, and units 64
// to 71 must keep kUnwritten after the driver runs.
constexpr std::size_t kGuardUnits = 8;

// A PlatformIdentity producer whose name buffers have a chosen capacity and guard units behind it.
class TestIdentity {
 public:
  // Each buffer is capacity + kGuardUnits long, but the entries announce only capacity. The
  // entries point into vectors this object owns and never resizes, so the data() pointers stay
  // valid as long as the object lives.
  explicit TestIdentity(std::uint16_t capacity)
      : vendorBuffer_(capacity + kGuardUnits, kUnwritten), productBuffer_(capacity + kGuardUnits, kUnwritten) {
    vendor_ = {vendorBuffer_.data(), 0x1028, capacity, 0};
    product_ = {productBuffer_.data(), 0x04A3, capacity, 0};
    protocol_ = {&vendor_, &product_};
  }

  // Installs the address of the member protocol_ on a new handle. The object must therefore stay
  // at the same address, and stay alive, for as long as the driver may use the protocol.
  EFI_STATUS Install(sim::Platform& platform) {
    EFI_HANDLE handle = nullptr;
    return platform.BootDatabase().Install(&handle, gPlatformIdentityProtocolGuid, &protocol_, "identity");
  }

  [[nodiscard]] std::u16string Vendor() const { return Name(vendorBuffer_); }
  [[nodiscard]] std::u16string Product() const { return Name(productBuffer_); }
  // True only if every unit, guards included, still holds kUnwritten, meaning the driver wrote
  // nothing at all, not even a terminator.
  [[nodiscard]] bool Untouched() const {
    auto unwritten = [](const std::vector<char16_t>& buffer) {
      return std::all_of(buffer.begin(), buffer.end(), [](char16_t unit) { return unit == kUnwritten; });
    };
    return unwritten(vendorBuffer_) && unwritten(productBuffer_);
  }
  // Nothing written past the capacity the entries announce.
  [[nodiscard]] bool GuardsIntact() const {
    // Both buffers are the same length, so the vendor entry's NameCapacity is the right starting
    // index for the product buffer too.
    for (const auto* buffer : {&vendorBuffer_, &productBuffer_}) {
      for (std::size_t i = vendor_.NameCapacity; i < buffer->size(); ++i) {
        if ((*buffer)[i] != kUnwritten) {
          return false;
        }
      }
    }
    return true;
  }

 private:
  // Collects units up to the first NUL or the capacity, whichever comes first. With capacity 4 and
  // "Orv\0" it returns "Orv". A buffer filled with no NUL comes back capacity units long.
  std::u16string Name(const std::vector<char16_t>& buffer) const {
    std::u16string name;
    for (std::size_t i = 0; i < vendor_.NameCapacity && buffer[i] != u'\0'; ++i) {
      name += buffer[i];
    }
    return name;
  }

  std::vector<char16_t> vendorBuffer_;
  std::vector<char16_t> productBuffer_;
  PLATFORM_IDENTITY_ENTRY vendor_{};
  PLATFORM_IDENTITY_ENTRY product_{};
  PLATFORM_IDENTITY_PROTOCOL protocol_{};
};

// Counts IdentityReadyGroup signals and keeps the vendor name as it stood at the first one.
struct ReadyWatch {
  // When null, the callback only counts signals.
  TestIdentity* identity = nullptr;
  int signals = 0;
  // Copied once, on the first signal, so a test can check that the names were already written when
  // the group fired.
  std::u16string vendorAtSignal;
};

void EFIAPI OnIdentityReady(EFI_EVENT /*Event*/, void* Context) {
  auto* watch = static_cast<ReadyWatch*>(Context);
  // The post-increment tests the count before bumping it, so only the first signal copies the
  // vendor name and later ones are only counted.
  if (watch->signals++ == 0 && watch->identity != nullptr) {
    watch->vendorAtSignal = watch->identity->Vendor();
  }
}

// Runs the driver's entry point against the simulated platform and reads back its global table and
// the identity names.
class PlatformData : public PlatformTest {
 protected:
  // RememberedVolume is a driver global shared by every test in this binary. Clearing it on
  // construction and destruction keeps one test's volume from leaking into the next.
  PlatformData() { RememberedVolume = nullptr; }
  ~PlatformData() override { RememberedVolume = nullptr; }

  // The driver's globals live in this binary: a volume remembered from the last notebook is gone.
  void Reboot() {
    PlatformTest::Reboot();
    RememberedVolume = nullptr;
    // The watch is cleared so signal counts and captured names from an earlier case do not carry
    // over.
    watch_ = {};
  }

  // Adds one freeform file per (index, bytes) pair, named by gPlatformDataFileGuids[index], each
  // holding a single raw section with those bytes. The volume is returned so a test can compare
  // its protocol with RememberedVolume.
  sim::FirmwareVolume& Volume(const char* name, const std::vector<std::pair<std::size_t, Bytes>>& files) {
    sim::FirmwareVolume& volume = platform_->AddFirmwareVolume(name);
    for (const auto& [index, bytes] : files) {
      EXPECT_TRUE(
          volume.AddFile(gPlatformDataFileGuids[index], sim::EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, bytes}}));
    }
    return volume;
  }

  // Must be called before RunDriver, or the group signal goes unseen. The event joins
  // gIdentityReadyGroupGuid at TPL_CALLBACK and carries watch_ as its context.
  void WatchReady(TestIdentity* identity) {
    watch_.identity = identity;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(platform_->BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnIdentityReady, &watch_,
                                                       &gIdentityReadyGroupGuid, &event),
              EFI_SUCCESS);
  }

  // The handle is kept in image_ so that Published looks on the same handle the driver was given.
  EFI_STATUS RunDriver() {
    image_ = NewHandle();
    return PlatformDataDxeEntry(image_, platform_->SystemTable());
  }

  // True only when the files protocol sits on the driver's image handle and its interface is the
  // driver's own PlatformDataFiles global, not some other instance.
  [[nodiscard]] bool Published() {
    auto interface = platform_->BootDatabase().Find(image_, gPlatformDataFilesProtocolGuid);
    return interface && *interface == &PlatformDataFiles;
  }

  EFI_HANDLE image_ = nullptr;
  ReadyWatch watch_;
};

// One row of test data: the bytes of file 0, the capacity of the name buffers, and the names
// expected afterwards. A single space stands for the default name.
struct IdentityCase {
  const char* name;
  Bytes record;
  std::uint16_t capacity;
  std::u16string vendor;
  std::u16string product;
};

// In the 300-'x' case the vendor name is cut to 63 units, leaving room for the NUL in 64. The
// product string would begin 301 bytes in, so the default is expected. With capacity 4, "Orv" and
// "Boo" each fill the buffer along with their terminator.
TEST_F(PlatformData, IdentityNamesComeFromTheRecordOrTheDefault) {
  const std::string longName(300, 'x');
  const IdentityCase cases[] = {
      {"vendor then product", IdentityRecord(1, 2, std::string("Orvo\0Book 14\0", 13)), 64, u"Orvo", u"Book 14"},
      {"product number past the strings", IdentityRecord(1, 3, std::string("Orvo\0Book 14\0", 13)), 64, u"Orvo", u" "},
      {"string number 0", IdentityRecord(0, 2, std::string("Orvo\0Book 14\0", 13)), 64, u" ", u"Book 14"},
      {"Length 36 has no strings", IdentityRecord(1, 2, std::string("Orvo\0Book 14\0", 13), 36), 64, u" ", u" "},
      {"blank mark 0xA0", IdentityRecord(1, 2, std::string("\xA0Orvo\0Book 14\0", 14)), 64, u" ", u"Book 14"},
      {"strings start within 256 bytes only", IdentityRecord(1, 2, longName + std::string("\0Late\0", 6)), 64,
       std::u16string(63, u'x'), u" "},
      {"names cut to the buffer", IdentityRecord(1, 2, std::string("Orvo\0Book 14\0", 13)), 4, u"Orv", u"Boo"},
      {"Length past the section", IdentityRecord(1, 2, std::string("Orvo\0Book", 9), 500), 64, u"Orvo", u"Book"},
      {"section shorter than the header", Bytes(20, 0x01), 64, u" ", u" "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case boots a fresh notebook: volumes and producers do not stack up between cases.
    Reboot();
    // Held on the heap so the protocol address stays fixed and alive until the end of the case.
    auto identity = std::make_unique<TestIdentity>(c.capacity);
    ASSERT_EQ(identity->Install(*platform_), EFI_SUCCESS);
    Volume("main", {{0, c.record}});
    WatchReady(identity.get());

    ASSERT_EQ(RunDriver(), EFI_SUCCESS);
    EXPECT_EQ(identity->Vendor(), c.vendor);
    EXPECT_EQ(identity->Product(), c.product);
    // No case may write past the capacity its entries announce, even when the source names are
    // longer.
    EXPECT_TRUE(identity->GuardsIntact());
    // Exactly one signal, and the vendor name was already in place when it fired.
    EXPECT_EQ(watch_.signals, 1);
    EXPECT_EQ(watch_.vendorAtSignal, c.vendor) << "names are in place when the group is signalled";
  }
}

TEST_F(PlatformData, MissingFilesLeaveNullEntriesAndTheTableIsStillPublished) {
  TestIdentity identity(64);
  ASSERT_EQ(identity.Install(*platform_), EFI_SUCCESS);
  const Bytes record = IdentityRecord(1, 2, std::string("Orvo\0Book\0", 10));
  // Only files 0 and 2 exist, so entries 1 and 3 must stay null while the table is still
  // published.
  Volume("main", {{0, record}, {2, DataFile("file two")}});

  ASSERT_EQ(RunDriver(), EFI_SUCCESS);
  ASSERT_NE(PlatformDataFiles.Files[0], nullptr);
  EXPECT_EQ(PlatformDataFiles.Files[1], nullptr);
  ASSERT_NE(PlatformDataFiles.Files[2], nullptr);
  EXPECT_EQ(PlatformDataFiles.Files[3], nullptr);
  // Each published entry points at the raw section's data, so the bytes at that address equal the
  // bytes the volume was given.
  EXPECT_EQ(SectionAt(PlatformDataFiles.Files[0], record.size()), record);
  EXPECT_EQ(SectionAt(PlatformDataFiles.Files[2], 8), DataFile("file two"));
  EXPECT_TRUE(Published());
}

TEST_F(PlatformData, WithoutVolumesOrIdentityNothingIsFilledButTheTableIsPublished) {
  // No volume at all: four nulls, no identity, no signal.
  TestIdentity identity(64);
  ASSERT_EQ(identity.Install(*platform_), EFI_SUCCESS);
  WatchReady(&identity);
  ASSERT_EQ(RunDriver(), EFI_SUCCESS);
  for (void* file : PlatformDataFiles.Files) {
    EXPECT_EQ(file, nullptr);
  }
  EXPECT_TRUE(Published());
  // With no file 0 the driver writes nothing into the names, not even a default.
  EXPECT_TRUE(identity.Untouched());
  EXPECT_EQ(watch_.signals, 0);

  // File 0 present but nobody produces PlatformIdentity: the files are published, nothing is signalled.
  Reboot();
  Volume("main", {{0, IdentityRecord(1, 2, std::string("Orvo\0Book\0", 10))}, {3, DataFile("three")}});
  // There is no identity to read, so the callback would only count. It must not fire at all.
  WatchReady(nullptr);
  ASSERT_EQ(RunDriver(), EFI_SUCCESS);
  EXPECT_NE(PlatformDataFiles.Files[0], nullptr);
  EXPECT_NE(PlatformDataFiles.Files[3], nullptr);
  EXPECT_TRUE(Published());
  EXPECT_EQ(watch_.signals, 0);
}

TEST_F(PlatformData, LaterFilesAreReadFirstFromTheVolumeThatGaveTheLastOne) {
  // File 0 lies in the second of three volumes, file 1 in the first and second: the second one's copy
  // wins because that volume is asked first. File 3 lies only in the third.
  Volume("first", {{1, DataFile("one from first")}});
  Volume("second",
         {{0, IdentityRecord(1, 1, std::string("V\0", 2))}, {1, DataFile("one from second")}, {2, DataFile("two")}});
  sim::FirmwareVolume& third = Volume("third", {{3, DataFile("three")}});

  // Every one of the four files is found somewhere across the three volumes.
  ASSERT_EQ(RunDriver(), EFI_SUCCESS);
  for (void* file : PlatformDataFiles.Files) {
    ASSERT_NE(file, nullptr);
  }
  // 15 is the length of "one from second". Getting this copy back shows that the second volume,
  // which gave file 0, is asked before the first one.
  EXPECT_EQ(SectionAt(PlatformDataFiles.Files[1], 15), DataFile("one from second"));
  EXPECT_EQ(SectionAt(PlatformDataFiles.Files[3], 5), DataFile("three"));
  // File 3 exists only in the third volume, so the remembered volume moves to the one that gave
  // the last file.
  EXPECT_EQ(RememberedVolume, third.Protocol());
}

TEST_F(PlatformData, EmptySectionCountsAsMissing) {
  // File 3 is empty in the volume that gave file 2: that answer stands, the other volume is not asked.
  Volume("main", {{1, Bytes{}}, {2, DataFile("two")}, {3, Bytes{}}});
  Volume("other", {{3, DataFile("three")}});
  ASSERT_EQ(RunDriver(), EFI_SUCCESS);
  EXPECT_EQ(PlatformDataFiles.Files[1], nullptr);
  EXPECT_NE(PlatformDataFiles.Files[2], nullptr);
  // An empty section counts as missing, and because "main" is asked first for file 3, its empty
  // answer ends the search before "other" is reached.
  EXPECT_EQ(PlatformDataFiles.Files[3], nullptr);
}

// A volume that hands out file 0's raw section with other bytes right behind it in memory, as pool
// usually has: a read past the section's end would pick them up.
struct TrailingBytesVolume {
  // Must stay the first member: ReadSectionWithTrailingBytes casts the This pointer back to the
  // whole struct.
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};
  // The record followed by filler bytes. Only the first sectionSize bytes are reported as the
  // section.
  Bytes memory;
  std::size_t sectionSize = 0;
};

// Answers only the raw section of file 0, whatever the instance. It hands out a pointer into
// memory, not a copy, which is why Files[0] equals memory.data() afterwards.
EFI_STATUS EFIAPI ReadSectionWithTrailingBytes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                               EFI_SECTION_TYPE SectionType, UINTN /*SectionInstance*/, void** Buffer,
                                               UINTN* BufferSize, UINT32* AuthenticationStatus) {
  auto* volume = reinterpret_cast<TrailingBytesVolume*>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(This));
  if (std::memcmp(NameGuid, &gPlatformDataFileGuids[0], sizeof(EFI_GUID)) != 0 || SectionType != EFI_SECTION_RAW) {
    return EFI_NOT_FOUND;
  }
  *Buffer = volume->memory.data();
  *BufferSize = volume->sectionSize;
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

// In the first case the record's Length runs past the section and "Book" has no terminator. A read
// past the end would pull in the 'Z' filler and turn it into "BookZZZ...". The second case names
// string 3, which lies beyond the section, so the default is expected.
TEST_F(PlatformData, NamesAreNeverReadPastTheSection) {
  const IdentityCase cases[] = {
      {"last string unterminated at the section end", IdentityRecord(1, 2, std::string("Orvo\0Book", 9), 500), 64,
       u"Orvo", u"Book"},
      {"string number beyond the section", IdentityRecord(1, 3, std::string("Orvo\0Book\0", 10), 500), 64, u"Orvo",
       u" "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    TestIdentity identity(c.capacity);
    ASSERT_EQ(identity.Install(*platform_), EFI_SUCCESS);
    TrailingBytesVolume volume;
    volume.protocol.ReadSection = ReadSectionWithTrailingBytes;
    volume.memory = c.record;
    // The filler is nonzero, so any read past the section changes a name or pushes it up to the
    // capacity.
    volume.memory.insert(volume.memory.end(), 32, 'Z');
    volume.sectionSize = c.record.size();
    EFI_HANDLE handle = nullptr;
    // The volume is a local of this iteration, and it stays alive through RunDriver and the checks
    // that follow.
    ASSERT_EQ(platform_->BootDatabase().Install(&handle, gEfiFirmwareVolume2ProtocolGuid, &volume.protocol, "test"),
              EFI_SUCCESS);

    ASSERT_EQ(RunDriver(), EFI_SUCCESS);
    EXPECT_EQ(PlatformDataFiles.Files[0], volume.memory.data());
    EXPECT_EQ(identity.Vendor(), c.vendor);
    EXPECT_EQ(identity.Product(), c.product);
    EXPECT_TRUE(identity.GuardsIntact());
  }
}

TEST_F(PlatformData, GetRawSectionRefusesNullArguments) {
  // The library is set up first so GetRawSection has boot services to search with.
  ASSERT_EQ(EfiInitializeDriverLib(NewHandle(), platform_->SystemTable()), EFI_SUCCESS);
  void* data = nullptr;
  UINTN size = 0;
  const EFI_GUID* file = &gPlatformDataFileGuids[0];
  EXPECT_EQ(GetRawSection(nullptr, &data, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetRawSection(file, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetRawSection(file, &data, nullptr), EFI_INVALID_PARAMETER);
  // Every argument is valid here, but no volume is installed, so the search finds nothing.
  EXPECT_EQ(GetRawSection(file, &data, &size), EFI_NOT_FOUND) << "no volume at all";
}

TEST_F(PlatformData, FailedInstallationIsTheEntryPointsResult) {
  // image_ is set directly rather than through RunDriver, because RunDriver would replace it with
  // a fresh handle without the blocking interface.
  image_ = NewHandle();
  PLATFORM_DATA_FILES_PROTOCOL other{};
  // A files protocol already on the image handle makes the driver's own installation fail, and the
  // test expects that failure to become the entry point's result.
  ASSERT_EQ(platform_->BootDatabase().Install(&image_, gPlatformDataFilesProtocolGuid, &other), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(PlatformDataDxeEntry(image_, platform_->SystemTable())));
}

}  // namespace
}  // namespace platform_data_test
