/*
 * Tests the firmware volume a platform publishes, through the firmware volume protocol a driver
 * would find in the boot-services database. The fixture adds two files to one volume, locates the
 * single handle carrying that protocol, and keeps the interface pointer. Each test then calls
 * ReadSection, ReadFile, GetNextFile or GetVolumeAttributes on it. The checks cover where returned
 * buffers are allocated, how caller buffers and bad arguments are handled, the byte layout of file
 * images and device paths, and how a volume's GUID follows from its name.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Core/FirmwareVolume.h"
#include "CoreServicesFixture.h"

namespace sim {
namespace {

constexpr EFI_GUID kIdentityFile = {0xBABF50A2, 0xB479, 0x4838, {0xAA, 0x16, 0x5D, 0xAD, 0xAB, 0xE3, 0x7F, 0xAB}};
constexpr EFI_GUID kOtherFile = {0x2119A642, 0xA030, 0x4E3E, {0x86, 0x6C, 0x83, 0x78, 0x78, 0x0F, 0x3E, 0x72}};
constexpr EFI_GUID kMissingFile = {0x96DEF066, 0xBA54, 0x424A, {0x9D, 0x46, 0x93, 0x20, 0x3F, 0xD6, 0xDF, 0x85}};

class FirmwareVolumeTest : public testing::PlatformTest {
 protected:
  FirmwareVolumeTest() : volume_(platform().AddFirmwareVolume("main")) {
    // The identity file holds a freeform-subtype section and then two raw sections, so raw
    // instances 0 and 1 are distinct. The other file has no freeform section, which gives a
    // section-type miss.
    volume_.AddFile(kIdentityFile, EFI_FV_FILETYPE_FREEFORM,
                    {{EFI_SECTION_FREEFORM_SUBTYPE_GUID, {9, 9, 9}},
                     {EFI_SECTION_RAW, {1, 2, 3, 4, 5}},
                     {EFI_SECTION_RAW, {6, 7}}});
    volume_.AddFile(kOtherFile, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {0xAB}}});
    // Drivers find the volume through the boot-services database, as they would on the notebook.
    const auto handles = platform().BootDatabase().LocateHandles(gEfiFirmwareVolume2ProtocolGuid);
    EXPECT_EQ(handles.size(), 1u);
    // If Find finds nothing, value_or leaves fv_ null.
    fv_ = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
        platform().BootDatabase().Find(handles.at(0), gEfiFirmwareVolume2ProtocolGuid).value_or(nullptr));
  }

  EFI_STATUS Read(const EFI_GUID& file, EFI_SECTION_TYPE type, UINTN instance, void** buffer, UINTN* size) {
    // Seeded with all bits set, so the check below proves that ReadSection wrote the
    // authentication status rather than leaving it untouched.
    UINT32 authentication = 0xFFFFFFFF;
    const EFI_STATUS status = fv_->ReadSection(fv_, &file, type, instance, buffer, size, &authentication);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(authentication, 0u);
    }
    return status;
  }

  FirmwareVolume& volume_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv_ = nullptr;
};

TEST_F(FirmwareVolumeTest, ReadSectionAllocatesFromThePlatformPool) {
  ASSERT_NE(fv_, nullptr);
  void* buffer = nullptr;
  UINTN size = 0;
  // With a null buffer, ReadSection allocates one and sets size to the section's data length, here
  // 5.
  ASSERT_EQ(Read(kIdentityFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  const auto block = platform().Memory().Lookup(buffer);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->region, MemoryRegion::BootPool);
  EXPECT_TRUE(platform().Memory().Free(buffer));  // the caller's to free

  buffer = nullptr;
  // Instance 1 selects the second raw section, whose data is {6, 7}.
  ASSERT_EQ(Read(kIdentityFile, EFI_SECTION_RAW, 1, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(static_cast<std::uint8_t*>(buffer)[1], 7);
}

TEST_F(FirmwareVolumeTest, MissingFileOrSectionIsNotFoundAndAllocatesNothing) {
  // The pool allocation count taken here shows afterwards that no failed lookup allocated memory.
  const std::uint64_t before = platform().Memory().Usage(MemoryRegion::BootPool).allocations;
  struct Case {
    const char* what;
    EFI_GUID file;
    EFI_SECTION_TYPE type;
    UINTN instance;
  };
  // Each case misses at a different level: a file that does not exist, a file without that section
  // type, and a third raw section where only two exist.
  const Case cases[] = {
      {"missing file", kMissingFile, EFI_SECTION_RAW, 0},
      {"missing section type", kOtherFile, EFI_SECTION_FREEFORM_SUBTYPE_GUID, 0},
      {"missing instance", kIdentityFile, EFI_SECTION_RAW, 2},
  };
  for (const Case& c : cases) {
    void* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Read(c.file, c.type, c.instance, &buffer, &size), EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(buffer, nullptr) << c.what;
  }
  EXPECT_EQ(platform().Memory().Usage(MemoryRegion::BootPool).allocations, before);
}

TEST_F(FirmwareVolumeTest, CallerBufferTooSmallIsFilledAndWarned) {
  std::uint8_t small[3] = {};
  void* buffer = small;
  UINTN size = sizeof(small);
  // When the caller's buffer is smaller than the section, ReadSection fills it with the first
  // bytes, reports the full length in size, and returns a warning that EFI_ERROR does not count as
  // a failure.
  EXPECT_EQ(Read(kIdentityFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer, static_cast<void*>(small));
  EXPECT_EQ(small[2], 3);

  std::uint8_t exact[5] = {};
  buffer = exact;
  size = sizeof(exact);
  // A buffer of exactly the section's length succeeds with no warning.
  EXPECT_EQ(Read(kIdentityFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(exact[4], 5);
}

TEST_F(FirmwareVolumeTest, BadArgumentsAndForeignInterfacesAreRefused) {
  void* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // A null file name, a null buffer slot and a null size are each refused.
  EXPECT_EQ(fv_->ReadSection(fv_, nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &authentication), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv_->ReadSection(fv_, &kOtherFile, EFI_SECTION_RAW, 0, nullptr, &size, &authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv_->ReadSection(fv_, &kOtherFile, EFI_SECTION_RAW, 0, &buffer, nullptr, &authentication),
            EFI_INVALID_PARAMETER);
  EFI_FIRMWARE_VOLUME2_PROTOCOL copy = *fv_;  // same functions, not our instance
  // The copy has the same function pointers but a different address, so ReadSection refuses it as
  // an instance it did not publish and leaves buffer untouched.
  EXPECT_EQ(copy.ReadSection(&copy, &kOtherFile, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FirmwareVolumeTest, HandleCarriesAFirmwareVolumeDevicePath) {
  // The volume's handle also carries a device path made of one firmware-volume media node and an
  // end node.
  const auto path = platform().BootDatabase().Find(volume_.Handle(), gEfiDevicePathProtocolGuid);
  ASSERT_TRUE(path.has_value());
  const auto* bytes = static_cast<const std::uint8_t*>(*path);
  EXPECT_EQ(bytes[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(bytes[1], MEDIA_PIWG_FW_VOL_DP);
  // The node length is little-endian in bytes 2 and 3. Four header bytes plus the 16-byte volume
  // GUID make 20, so the end node begins at byte 20.
  EXPECT_EQ(bytes[2] | (bytes[3] << 8), 20);
  EXPECT_EQ(std::memcmp(bytes + 4, &volume_.VolumeGuid(), sizeof(EFI_GUID)), 0);
  EXPECT_EQ(bytes[20], END_DEVICE_PATH_TYPE);
  EXPECT_EQ(bytes[21], END_ENTIRE_DEVICE_PATH_SUBTYPE);

  // Volumes get distinct, name-derived GUIDs.
  FirmwareVolume& second = platform().AddFirmwareVolume("recovery");
  EXPECT_NE(std::memcmp(&second.VolumeGuid(), &volume_.VolumeGuid(), sizeof(EFI_GUID)), 0);
  // A standalone volume with the same name derives the same GUID, so the GUID depends only on the
  // name.
  EXPECT_EQ(std::memcmp(&FirmwareVolume("main").VolumeGuid(), &volume_.VolumeGuid(), sizeof(EFI_GUID)), 0);
}

TEST_F(FirmwareVolumeTest, ReadFileAndGetNextFile) {
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0;
  UINTN size = 0;
  // With a null buffer, ReadFile reports only the file's type and the size of its image.
  ASSERT_EQ(fv_->ReadFile(fv_, &kIdentityFile, nullptr, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_FREEFORM);
  // Three sections with 4-byte headers, each starting 4-byte aligned: 4+3 (+1 pad) + 4+5 (+3 pad) + 4+2.
  EXPECT_EQ(size, 26u);

  void* buffer = nullptr;
  ASSERT_EQ(fv_->ReadFile(fv_, &kIdentityFile, &buffer, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  const auto* image = static_cast<const std::uint8_t*>(buffer);
  // Each section header is a 3-byte little-endian size that includes the header, followed by a
  // type byte. Here 7 covers 4 header bytes plus the three 9s, and one padding byte moves the next
  // section to offset 8.
  EXPECT_EQ(std::vector<std::uint8_t>(image, image + 8), (std::vector<std::uint8_t>{7, 0, 0, 0x18, 9, 9, 9, 0}));
  // The second section's size of 9 covers its 4-byte header plus five data bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(image + 8, image + 13), (std::vector<std::uint8_t>{9, 0, 0, 0x19, 1}));
  EXPECT_EQ(fv_->ReadFile(fv_, &kMissingFile, nullptr, &size, &type, &attributes, &authentication), EFI_NOT_FOUND);

  std::vector<std::pair<std::string, EFI_FV_FILETYPE>> found;
  // A zero key starts the enumeration and GetNextFile advances it; the key is 8 bytes, as KeySize
  // reports.
  UINTN key = 0;
  static_assert(sizeof(key) == 8);
  ASSERT_EQ(fv_->KeySize, sizeof(key));
  for (;;) {
    // Reset on each pass, because GetNextFile overwrites it with the found file's type.
    EFI_FV_FILETYPE wanted = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    if (fv_->GetNextFile(fv_, &key, &wanted, &name, &attributes, &size) != EFI_SUCCESS) {
      break;
    }
    found.emplace_back(FormatGuid(name), wanted);
    // Stops the loop if the enumeration does not end after the two files.
    ASSERT_LE(found.size(), 2u);
  }
  EXPECT_EQ(found,
            (std::vector<std::pair<std::string, EFI_FV_FILETYPE>>{{FormatGuid(kIdentityFile), EFI_FV_FILETYPE_FREEFORM},
                                                                  {FormatGuid(kOtherFile), EFI_FV_FILETYPE_RAW}}));

  key = 0;
  // Asking only for raw files skips the freeform file, so kOtherFile comes back and the next call
  // reports NOT_FOUND.
  EFI_FV_FILETYPE wanted = EFI_FV_FILETYPE_RAW;
  EFI_GUID name{};
  ASSERT_EQ(fv_->GetNextFile(fv_, &key, &wanted, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_EQ(FormatGuid(name), FormatGuid(kOtherFile));
  EXPECT_EQ(fv_->GetNextFile(fv_, &key, &wanted, &name, &attributes, &size), EFI_NOT_FOUND);

  EFI_FV_ATTRIBUTES volumeAttributes = 0;
  EXPECT_EQ(fv_->GetVolumeAttributes(fv_, &volumeAttributes), EFI_SUCCESS);
  // The volume attributes come back as the fixed kVolumeAttributes value.
  EXPECT_EQ(volumeAttributes, kVolumeAttributes);
}

}  // namespace
}  // namespace sim
