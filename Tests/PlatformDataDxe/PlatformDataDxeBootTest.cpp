// The PlatformDataDxe host image booted through the platform's image loader.
#include <Guid/PlatformDataFiles.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Components/PlatformIdentity/PlatformIdentityProducer.h"
#include "Core/FirmwareVolume.h"
#include "Core/Platform.h"
#include "DriverLibFixture.h"
#include "IdentityFixture.h"

namespace platform_data_test {
namespace {

using driver_lib_test::TempDirectory;

// Global, because the event callback gets no useful context; the fixture constructor resets it for
// each test.
int readySignals = 0;
void EFIAPI CountReady(EFI_EVENT /*Event*/, void* /*Context*/) { ++readySignals; }

class PlatformDataBoot : public ::testing::Test {
 protected:
  // Members are constructed in declaration order, so state_ already exists when its path is taken
  // here, and files_ is filled before the constructor body reads it.
  PlatformDataBoot() : platform_(sim::PlatformConfig{.stateDir = state_.Path(), .imageDir = SIM_IMAGE_DIR}) {
    readySignals = 0;
    sim::FirmwareVolume& volume = platform_.AddFirmwareVolume("main");
    // Each data file becomes the single raw section of a freeform file under its own GUID; file 0
    // is the identity record.
    for (std::size_t index = 0; index < PLATFORM_DATA_FILE_COUNT; ++index) {
      EXPECT_TRUE(volume.AddFile(gPlatformDataFileGuids[index], sim::EFI_FV_FILETYPE_FREEFORM,
                                 {{EFI_SECTION_RAW, files_[index]}}));
    }
    EXPECT_EQ(identity_.Install(platform_), EFI_SUCCESS);
    EFI_EVENT event = nullptr;
    // CountReady runs each time the identity-ready group is signalled.
    EXPECT_EQ(platform_.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReady, nullptr,
                                                      &gIdentityReadyGroupGuid, &event),
              EFI_SUCCESS);
  }

  // The length 18 covers the two embedded NULs plus the literal's own terminator, so the strings
  // end in two NULs. String numbers 1 and 2 pick the vendor and the product.
  const std::vector<Bytes> files_ = {IdentityRecord(1, 2, std::string("Orvo\0Book 14 Pro\0", 18)),
                                     DataFile("first data file"), DataFile("second"), DataFile("third data")};
  TempDirectory state_;
  sim::Platform platform_;
  sim::PlatformIdentityProducer identity_{0x1028, 0x04A3};
};

TEST_F(PlatformDataBoot, PublishesTheFourFilesAndTheIdentityNames) {
  auto results = platform_.Dispatch({"PlatformDataDxe"});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].status, EFI_SUCCESS) << results[0].error;

  auto interface = platform_.BootDatabase().Find(results[0].handle, gPlatformDataFilesProtocolGuid);
  ASSERT_TRUE(interface && *interface != nullptr);
  const auto* table = static_cast<const PLATFORM_DATA_FILES_PROTOCOL*>(*interface);
  for (std::size_t index = 0; index < PLATFORM_DATA_FILE_COUNT; ++index) {
    ASSERT_NE(table->Files[index], nullptr) << "file " << index;
    // Only the first size bytes of each published buffer are compared, because the table gives no
    // lengths.
    EXPECT_EQ(SectionAt(table->Files[index], files_[index].size()), files_[index]) << "file " << index;
  }
  // The names come from strings 1 and 2 of file 0 and are read back through the producer.
  EXPECT_EQ(identity_.VendorNameUtf8(), "Orvo");
  EXPECT_EQ(identity_.ProductNameUtf8(), "Book 14 Pro");
  // The group is signalled once per dispatched copy.
  EXPECT_EQ(readySignals, 1);
}

TEST_F(PlatformDataBoot, TwoLoadedCopiesKeepTheirOwnTables) {
  auto results = platform_.Dispatch({"PlatformDataDxe", "PlatformDataDxe"});
  ASSERT_EQ(results.size(), 2u);
  std::vector<const PLATFORM_DATA_FILES_PROTOCOL*> tables;
  for (const auto& result : results) {
    ASSERT_EQ(result.status, EFI_SUCCESS) << result.error;
    auto interface = platform_.BootDatabase().Find(result.handle, gPlatformDataFilesProtocolGuid);
    ASSERT_TRUE(interface);
    tables.push_back(static_cast<const PLATFORM_DATA_FILES_PROTOCOL*>(*interface));
  }
  // Each copy has its own driver globals, so its own table and its own section buffers.
  EXPECT_NE(tables[0], tables[1]);
  // Distinct buffers for file 0 show that each copy read its own section.
  EXPECT_NE(tables[0]->Files[0], tables[1]->Files[0]);
  EXPECT_EQ(SectionAt(tables[0]->Files[3], files_[3].size()), SectionAt(tables[1]->Files[3], files_[3].size()));
  // Two copies, two signals.
  EXPECT_EQ(readySignals, 2);
}

}  // namespace
}  // namespace platform_data_test
