/*
 * Checks that the SMM variable protocol and the runtime services share one variable store, which
 * also keeps each non-volatile variable as a file in an efivars directory under the state
 * directory. The fixture installs the service on a Platform, finds its interface in the SMM
 * database and takes the runtime services table, so each test can write through one side and read
 * through the other or from the file. Tests cover reads and writes both ways, name enumeration,
 * deletion by writing no data, and refused arguments, which must leave the stored file unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "Core/Platform.h"
#include "Core/VariableStore.h"
#include "SmmVariableService.h"
#include "TempDirectory.h"

namespace sim {
namespace {

// Non-volatile, boot-service and runtime access together, the attribute set every variable in
// these tests uses.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class SmmVariableServiceTest : public ::testing::Test {
 protected:
  testing::TempDirectory dir_;
  Platform platform_{{.stateDir = dir_.Path(), .imageDir = {}}};
  // Installed before smm_ is looked up; member initialisation follows declaration order, so smm_
  // must come after service_.
  SmmVariableService& service_ = SmmVariableService::Install(platform_);
  SMM_VARIABLE_SERVICE_PROTOCOL* smm_ = static_cast<SMM_VARIABLE_SERVICE_PROTOCOL*>(
      platform_.SmmDatabase().LocateProtocol(gSmmVariableServiceProtocolGuid).value_or(nullptr));
  EFI_RUNTIME_SERVICES* rt_ = platform_.RuntimeServices();
  // The file name is the variable name, a dash, then its vendor GUID in lower-case text.
  std::filesystem::path file_ = dir_.Path() / "efivars" / "BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c";
};

TEST_F(SmmVariableServiceTest, SmmAndRuntimeServicesShareEveryVariable) {
  ASSERT_NE(smm_, nullptr);
  EXPECT_EQ(smm_, service_.Interface());

  const UINT16 next = 0x0003;
  ASSERT_EQ(smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, sizeof next, &next), EFI_SUCCESS);

  // Boot-time code reads what SMM wrote, and so does anything that reads the efivarfs directory.
  UINT16 read = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof read;
  EXPECT_EQ(rt_->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, &attributes, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(attributes, kNvBsRt);
  // The file holds the 4-byte attribute word, 7 for kNvBsRt, followed by the value's two
  // little-endian bytes, as Linux efivarfs stores it.
  EXPECT_EQ(testing::ReadFile(file_), std::string("\x07\x00\x00\x00\x03\x00", 6));

  // And the other way round.
  const UINT16 order[] = {2, 1};
  ASSERT_EQ(rt_->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, sizeof order, order), EFI_SUCCESS);
  UINT16 smmOrder[2] = {};
  // A null attributes pointer is allowed; with a one-byte size the call returns
  // EFI_BUFFER_TOO_SMALL and sets size to the 4 bytes needed, which the retry then uses.
  size = 1;  // too small: the size needed comes back, as from the runtime service
  EXPECT_EQ(smm_->GetVariable(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &size, smmOrder), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof order);
  EXPECT_EQ(smm_->GetVariable(u"BootOrder", &gEfiGlobalVariableGuid, nullptr, &size, smmOrder), EFI_SUCCESS);
  EXPECT_EQ(smmOrder[0], 2);
  EXPECT_EQ(smmOrder[1], 1);

  // Names enumerate the same store.
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  int found = 0;
  for (;;) {
    // Reset every time because each call replaces nameSize with the length it returned.
    UINTN nameSize = sizeof name;
    // Any non-success status ends the loop, including the one that marks the end of the list.
    if (smm_->GetNextVariableName(&nameSize, name, &guid) != EFI_SUCCESS) {
      break;
    }
    const std::u16string_view text(name);
    found += text == u"BootNext" || text == u"BootOrder";
  }
  EXPECT_EQ(found, 2);
}

TEST_F(SmmVariableServiceTest, WritingNoDataDeletesTheVariable) {
  const UINT16 next = 1;
  ASSERT_EQ(rt_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, sizeof next, &next), EFI_SUCCESS);
  ASSERT_TRUE(std::filesystem::exists(file_));

  // Size 0 with null data deletes the variable, and its file goes with it.
  EXPECT_EQ(smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  UINTN size = sizeof next;
  UINT16 read = 0;
  EXPECT_EQ(rt_->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, &size, &read), EFI_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(SmmVariableServiceTest, BadCallerArgumentsAreRefusedAndChangeNothing) {
  const UINT16 next = 1;
  ASSERT_EQ(smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, sizeof next, &next), EFI_SUCCESS);
  const std::string before = testing::ReadFile(file_);
  UINT16 buffer = 0;
  UINTN size = sizeof buffer;
  // Each status is taken while the array is built, in listed order, so all calls run before the
  // file is compared.
  const struct {
    const char* name;
    EFI_STATUS status;
    EFI_STATUS expected;
  } cases[] = {
      {"set, null name", smm_->SetVariable(nullptr, &gEfiGlobalVariableGuid, kNvBsRt, 2, &next), EFI_INVALID_PARAMETER},
      {"set, null GUID", smm_->SetVariable(u"BootNext", nullptr, kNvBsRt, 2, &next), EFI_INVALID_PARAMETER},
      {"set, size without data", smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, 2, nullptr),
       EFI_INVALID_PARAMETER},
      // Sizes whose sum with the name's would wrap around: never read that far from the caller's buffer.
      {"set, size near the top", smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, ~UINTN{0} - 1, &next),
       EFI_OUT_OF_RESOURCES},
      {"set, larger than a variable",
       smm_->SetVariable(u"BootNext", &gEfiGlobalVariableGuid, kNvBsRt, VariableStore::kMaxVariableSize + 1, &next),
       EFI_OUT_OF_RESOURCES},
      {"get, null size", smm_->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, nullptr, &buffer),
       EFI_INVALID_PARAMETER},
      {"get, null name", smm_->GetVariable(nullptr, &gEfiGlobalVariableGuid, nullptr, &size, &buffer),
       EFI_INVALID_PARAMETER},
      {"get, data null", smm_->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, &size, nullptr),
       EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status, c.expected) << c.name;
  }
  // None of the refused calls may have rewritten the stored variable.
  EXPECT_EQ(testing::ReadFile(file_), before);
}

}  // namespace
}  // namespace sim
