/*
 * Exercises VariableStore, which keeps each non-volatile variable as one file in an efivars-style
 * directory. The file name is the variable name, a dash and the lower-case vendor GUID, and the
 * content is four little-endian attribute bytes followed by the data. Volatile variables stay in
 * the store object only. Tests reopen stores on one directory to see what persists, and plant
 * stray, damaged or half-written files to see what a new store reads, ignores, removes, or moves
 * into the sibling efivars.corrupt. They also call the runtime-service entry points with the
 * argument checks UEFI gives them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "Core/VariableStore.h"
#include "CoreServicesFixture.h"

namespace sim {
namespace {

using testing::DirectoryNames;
using testing::ReadBytes;
using testing::TempDirectory;
using testing::WriteBytes;

// Non-volatile, boot-service and runtime access. Its value 7 is the 07 00 00 00 that leads every
// variable file in these tests.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Boot-service access alone, so variables with it are volatile and never reach the directory.
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Its file-name form, 12345678-9abc-def0-0123-456789abcdef, gives the fields in order, with the
// last eight bytes split two and six.
constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// Lower-case text of gEfiGlobalVariableGuid as it appears in file names.
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Narrows each int to a byte, so character literals such as 'e' can sit beside numbers.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

class VariableStoreTest : public ::testing::Test {
 protected:
  // Only names the path. Tests either let the store create it or create it themselves.
  std::filesystem::path Dir() const { return temp_.Path() / "efivars"; }
  TempDirectory temp_;
};

TEST_F(VariableStoreTest, NonVolatileVariableIsOneEfivarfsFile) {
  VariableStore store(Dir());
  ASSERT_EQ(store.Set(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Bytes({0x01, 0x02, 0xFF})), EFI_SUCCESS);
  ASSERT_EQ(store.Set(u"Scratch", gEfiGlobalVariableGuid, kBs, Bytes({0x55})), EFI_SUCCESS);

  EXPECT_EQ(DirectoryNames(Dir()), std::vector<std::string>{"Boot0001-" + kGlobal});
  // The attributes 07 00 00 00 come first, then the three data bytes. Scratch is volatile, so no
  // file appears for it.
  EXPECT_EQ(ReadBytes(Dir() / ("Boot0001-" + kGlobal)), Bytes({0x07, 0x00, 0x00, 0x00, 0x01, 0x02, 0xFF}));

  // A file an outside tool wrote (attributes little-endian, then data) reads as a variable.
  WriteBytes(Dir() / "Lang-12345678-9abc-def0-0123-456789abcdef", Bytes({0x07, 0, 0, 0, 'e', 'n', 'g'}));
  // A fresh store sees the file written from outside after the first store was made.
  VariableStore reopened(Dir());
  const std::optional<Variable> lang = reopened.Get(u"Lang", kVendor);
  ASSERT_TRUE(lang.has_value());
  EXPECT_EQ(lang->attributes, kNvBsRt);
  EXPECT_EQ(lang->data, Bytes({'e', 'n', 'g'}));
}

TEST_F(VariableStoreTest, OnlyNonVolatileVariablesSurviveANewStore) {
  {
    VariableStore store(Dir());
    ASSERT_EQ(store.Set(u"Kept", kVendor, kNvBsRt, Bytes({1, 2})), EFI_SUCCESS);
    ASSERT_EQ(store.Set(u"Gone", kVendor, kBs, Bytes({3})), EFI_SUCCESS);
    ASSERT_EQ(store.Set(u"Deleted", kVendor, kNvBsRt, Bytes({4})), EFI_SUCCESS);
    ASSERT_EQ(store.Delete(u"Deleted", kVendor), EFI_SUCCESS);
    ASSERT_EQ(store.Set(u"Kept", kVendor, kNvBsRt, Bytes({9, 9, 9})), EFI_SUCCESS);
  }
  // This store is rebuilt from the directory alone. Kept shows its last value, Gone was volatile,
  // and Deleted's file was removed.
  VariableStore store(Dir());
  ASSERT_EQ(store.List().size(), 1u);
  EXPECT_EQ(store.Get(u"Kept", kVendor)->data, Bytes({9, 9, 9}));
  EXPECT_FALSE(store.Get(u"Gone", kVendor));
  EXPECT_FALSE(store.Get(u"Deleted", kVendor));
}

TEST_F(VariableStoreTest, GetVariableFollowsTheRuntimeService) {
  VariableStore store(Dir());
  ASSERT_EQ(store.Set(u"Data", kVendor, kNvBsRt, Bytes({1, 2, 3, 4})), EFI_SUCCESS);

  UINT32 attributes = 0;
  UINTN size = 2;
  std::uint8_t buffer[8] = {};
  // Size 2 is under the 4 data bytes, so the call writes the needed size back and copies nothing.
  // The next call reuses that size of 4.
  EXPECT_EQ(store.GetVariable(u"Data", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer[0], 0);  // nothing copied

  EXPECT_EQ(store.GetVariable(u"Data", &kVendor, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + size), Bytes({1, 2, 3, 4}));

  size = sizeof(buffer);
  // The name matches but the vendor does not, so the pair is not found.
  EXPECT_EQ(store.GetVariable(u"Data", &gEfiGlobalVariableGuid, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(store.GetVariable(u"Missing", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);

  // A null name, null vendor or null size, an empty name, and a null buffer with a non-zero size
  // are each refused.
  EXPECT_EQ(store.GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Data", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Data", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"", &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Data", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, SetVariableRules) {
  VariableStore store(Dir());
  const std::uint8_t one = 1;
  ASSERT_EQ(store.SetVariable(u"V", &kVendor, kNvBsRt, 1, &one), EFI_SUCCESS);

  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    UINT32 attributes;
    UINTN size;
    const void* data;
    EFI_STATUS expected;
  };
  // Data of exactly kMaxVariableSize bytes is expected to fail with EFI_OUT_OF_RESOURCES.
  const std::vector<std::uint8_t> huge(VariableStore::kMaxVariableSize, 0xAA);
  // V already exists with kNvBsRt, so other non-zero attributes for it are refused. Size 0 on a
  // name with no variable gives EFI_NOT_FOUND.
  const Case cases[] = {
      {"null name", nullptr, &kVendor, kNvBsRt, 1, &one, EFI_INVALID_PARAMETER},
      {"null guid", u"V", nullptr, kNvBsRt, 1, &one, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, kNvBsRt, 1, &one, EFI_INVALID_PARAMETER},
      {"data null with a size", u"W", &kVendor, kNvBsRt, 1, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot access", u"W", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, &one, EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"W", &kVendor, kNvBsRt | 0x100, 1, &one, EFI_INVALID_PARAMETER},
      {"attributes changed", u"V", &kVendor, kBs, 1, &one, EFI_INVALID_PARAMETER},
      {"too large", u"W", &kVendor, kNvBsRt, huge.size(), huge.data(), EFI_OUT_OF_RESOURCES},
      {"delete a missing one", u"W", &kVendor, kNvBsRt, 0, nullptr, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.expected) << c.what;
  }
  // None of the failing calls added or removed anything: V alone is listed, with its one file.
  EXPECT_EQ(store.List().size(), 1u);
  EXPECT_EQ(DirectoryNames(Dir()).size(), 1u);

  // Size 0 deletes, and so do attributes 0.
  ASSERT_EQ(store.SetVariable(u"V", &kVendor, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(DirectoryNames(Dir()).empty());
  ASSERT_EQ(store.SetVariable(u"V", &kVendor, kNvBsRt, 1, &one), EFI_SUCCESS);
  // Attributes 0 delete too, whatever size and data come with them.
  ASSERT_EQ(store.SetVariable(u"V", &kVendor, 0, 1, &one), EFI_SUCCESS);
  EXPECT_FALSE(store.Get(u"V", kVendor));
  EXPECT_TRUE(DirectoryNames(Dir()).empty());
}

TEST_F(VariableStoreTest, NamesThatCouldEscapeTheDirectoryAreRefused) {
  VariableStore store(Dir());
  const std::u16string tooLong(300, u'x');
  std::u16string withNul = u"Boot";
  withNul += u'\0';
  withNul += u'1';
  // A lone high surrogate is not valid UTF-16, so it has no UTF-8 file name.
  const std::u16string surrogate = {u'A', static_cast<char16_t>(0xD800)};
  // Path separators, dot names, a leading dot, control characters, an embedded NUL, a surrogate
  // and excess length are each refused.
  const std::u16string names[] = {u"../escape", u"a/b",     u"/abs", u".",      u"..",  u".hidden",
                                  u"tab\there", u"del\x7f", withNul, surrogate, tooLong};
  const std::uint8_t byte = 1;
  for (const std::u16string& name : names) {
    EXPECT_EQ(store.Set(name, kVendor, kNvBsRt, std::span(&byte, 1)), EFI_INVALID_PARAMETER)
        << std::string(name.begin(), name.end());
    // FileName is the name-to-file mapping the store uses. An empty optional means this name has
    // no file name.
    EXPECT_FALSE(VariableStore::FileName(name, kVendor).has_value());
  }
  // The C entry stops at the first NUL, so only whole C strings reach the check.
  EXPECT_EQ(store.SetVariable(u"../escape", &kVendor, kNvBsRt, 1, &byte), EFI_INVALID_PARAMETER);
  // Volatile attributes do not skip the check, so a refused name stays refused even for a variable
  // that never touches the disk.
  EXPECT_EQ(store.SetVariable(u"a/b", &kVendor, kBs, 1, &byte), EFI_INVALID_PARAMETER);

  // temp_ itself is checked, so the refused calls must not even have created the efivars
  // directory.
  EXPECT_TRUE(DirectoryNames(temp_.Path()).empty()) << "nothing written anywhere";
  EXPECT_TRUE(store.List().empty());

  // Names that merely look unusual are fine.
  EXPECT_EQ(store.Set(u"Caf\u00e9 a.b-c", kVendor, kNvBsRt, std::span(&byte, 1)), EFI_SUCCESS);
  // é becomes its UTF-8 bytes, the name's own dots and dash are kept, and one more dash precedes
  // the vendor GUID.
  EXPECT_EQ(DirectoryNames(Dir()), std::vector<std::string>{"Caf\xc3\xa9 a.b-c-12345678-9abc-def0-0123-456789abcdef"});
}

TEST_F(VariableStoreTest, GetNextVariableNameWalksEveryVariableOnce) {
  VariableStore store(Dir());
  const std::uint8_t byte = 1;
  ASSERT_EQ(store.Set(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, std::span(&byte, 1)), EFI_SUCCESS);
  ASSERT_EQ(store.Set(u"BootOrder", kVendor, kNvBsRt, std::span(&byte, 1)), EFI_SUCCESS);
  ASSERT_EQ(store.Set(u"Volatile", kVendor, kBs, std::span(&byte, 1)), EFI_SUCCESS);

  CHAR16 name[64] = {};
  EFI_GUID guid{};
  std::vector<std::pair<std::u16string, std::string>> seen;
  // The walk starts from the empty name in the zeroed buffer, and each call passes back the name
  // and GUID it returned. EFI_NOT_FOUND ends the walk. Volatile variables are included, so two
  // BootOrder vendors plus Volatile make three.
  for (;;) {
    // Reset each round, because every call overwrites size with the returned name's byte length.
    UINTN size = sizeof(name);
    const EFI_STATUS status = store.GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    // The size counts the terminator: BootOrder is 9 units plus 1, which is 20 bytes.
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    seen.emplace_back(name, FormatGuid(guid, GuidCase::Lower));
    // Stops a walk that loops instead of ending.
    ASSERT_LE(seen.size(), 3u);
  }
  EXPECT_EQ(seen.size(), 3u);

  // Too small a buffer tells the size needed and leaves the caller's name alone.
  CHAR16 small[4] = {};
  UINTN size = sizeof(small);
  // small is empty, so this asks for the first name again. BootOrder needs 20 bytes but small
  // holds only 8.
  EXPECT_EQ(store.GetNextVariableName(&size, small, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"BootOrder"));
  EXPECT_EQ(small[0], 0);

  // A current name that is not a variable, or not terminated within the buffer size, is refused.
  CHAR16 unknown[] = u"Nope";
  size = sizeof(unknown);
  // A name that is no variable cannot be a starting point.
  EXPECT_EQ(store.GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  CHAR16 unterminated[] = {u'B', u'o', u'o', u't'};
  size = sizeof(unterminated);
  // Four units in 8 bytes leave no terminator within the stated size, so the name is refused
  // instead of read past.
  EXPECT_EQ(store.GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, QueryVariableInfoCountsNameAndData) {
  VariableStore store(Dir());
  UINT64 maximum = 0;
  UINT64 before = 0;
  UINT64 after = 0;
  UINT64 largest = 0;
  ASSERT_EQ(store.QueryVariableInfo(kNvBsRt, &maximum, &before, &largest), EFI_SUCCESS);
  EXPECT_EQ(before, maximum);
  // In an empty store the remaining space equals the maximum, and the largest single variable is
  // reported as kMaxVariableSize.
  EXPECT_EQ(largest, VariableStore::kMaxVariableSize);
  const std::vector<std::uint8_t> data(10, 0);
  ASSERT_EQ(store.Set(u"Abc", kVendor, kNvBsRt, data), EFI_SUCCESS);
  ASSERT_EQ(store.Set(u"Vol", kVendor, kBs, data), EFI_SUCCESS);  // counts against volatile storage only
  ASSERT_EQ(store.QueryVariableInfo(kNvBsRt, &maximum, &after, &largest), EFI_SUCCESS);
  // Only Abc counts: its 8-byte name with terminator plus 10 data bytes makes 18. The file's
  // attribute bytes are not counted.
  EXPECT_EQ(before - after, sizeof(u"Abc") + data.size());

  // Attributes 0, runtime access without boot access, and a null maximum pointer are each refused.
  EXPECT_EQ(store.QueryVariableInfo(0, &maximum, &after, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &maximum, &after, &largest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(kNvBsRt, nullptr, &after, &largest), EFI_INVALID_PARAMETER);
}

TEST_F(VariableStoreTest, FilesThatAreNotVariablesAreLeftAloneAndListed) {
  std::filesystem::create_directories(Dir());
  // Not variable names, and temporary-looking names our writer never makes (or makes for no variable).
  const std::vector<std::string> strays = {"NoGuid-here", ".tmp-notes.txt", ".tmp-2147483647-0-notes.txt",
                                           ".tmp-007-0-BootOrder-" + kGlobal};
  for (const std::string& stray : strays) {
    WriteBytes(Dir() / stray, Bytes({7, 0, 0, 0, 1}));
  }

  VariableStore store(Dir());
  EXPECT_TRUE(store.List().empty());
  // Each stray gives one problem, none is set aside, and all stay where they were.
  EXPECT_EQ(store.Problems().size(), strays.size());
  EXPECT_TRUE(store.SetAside().empty());
  for (const std::string& stray : strays) {
    EXPECT_TRUE(std::filesystem::exists(Dir() / stray)) << stray;
  }
}

TEST_F(VariableStoreTest, DamagedVariableFilesAreSetAsideUnchanged) {
  const std::filesystem::path outside = temp_.Path() / "outside";
  WriteBytes(outside, Bytes({7, 0, 0, 0, 'o', 'k'}));
  std::vector<std::uint8_t> huge = Bytes({7, 0, 0, 0});
  // Four attribute bytes plus kMaxVariableSize + 1 data bytes.
  huge.resize(4 + VariableStore::kMaxVariableSize + 1, 0xAA);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> content;  // empty with `link`: a symbolic link to `outside`
    bool link = false;
  };
  // Attributes 6 lack the non-volatile bit and 5 lack boot access. The other cases are too short,
  // too long, or a link leading out of the directory.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the attributes", Bytes({7, 0, 0})},
      {"attributes only", Bytes({7, 0, 0, 0})},
      {"volatile", Bytes({6, 0, 0, 0, 1})},
      {"unknown attribute bits", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1})},
      {"runtime without boot access", Bytes({5, 0, 0, 0, 1})},
      {"larger than a variable", huge},
      {"a link out of the directory", {}, true},
  };
  for (const Case& c : cases) {
    // Clears copies kept by earlier cases so each case's copy lands under the plain file name.
    std::filesystem::remove_all(temp_.Path() / "efivars.corrupt");
    {
      // A real store writes Lang first so the directory exists. The file is then replaced behind
      // the store's back.
      VariableStore store(Dir());
      ASSERT_EQ(store.Set(u"Lang", kVendor, kNvBsRt, Bytes({'e', 'n'})), EFI_SUCCESS);
    }
    const auto file = Dir() / "Lang-12345678-9abc-def0-0123-456789abcdef";
    std::filesystem::remove(file);
    if (c.link) {
      std::filesystem::create_symlink(outside, file);
    } else {
      WriteBytes(file, c.content);
    }

    VariableStore store(Dir());
    EXPECT_FALSE(store.Get(u"Lang", kVendor)) << c.what;
    ASSERT_EQ(store.SetAside().size(), 1u) << c.what;
    const auto kept = temp_.Path() / "efivars.corrupt" / file.filename();
    EXPECT_EQ(store.SetAside()[0].keptAt, kept);
    // symlink_status does not follow links, so this checks that not even a link is left under the
    // variable's name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.what;
    if (c.link) {
      // The link itself is moved, not its target, and outside keeps its bytes, as checked after
      // the loop.
      EXPECT_TRUE(std::filesystem::is_symlink(kept));
    } else {
      EXPECT_EQ(ReadBytes(kept), c.content) << c.what;
    }
    // The variable is writable again, and the kept copy stays as it was.
    EXPECT_EQ(store.Set(u"Lang", kVendor, kNvBsRt, Bytes({'d', 'e'})), EFI_SUCCESS) << c.what;
    EXPECT_EQ(ReadBytes(file), Bytes({7, 0, 0, 0, 'd', 'e'}));
  }
  EXPECT_EQ(ReadBytes(outside), Bytes({7, 0, 0, 0, 'o', 'k'}));

  // A second damaged copy of the same file does not replace the first one kept.
  WriteBytes(Dir() / "Lang-12345678-9abc-def0-0123-456789abcdef", Bytes({1}));
  VariableStore again(Dir());
  ASSERT_EQ(again.SetAside().size(), 1u);
  EXPECT_EQ(again.SetAside()[0].keptAt.filename(), "Lang-12345678-9abc-def0-0123-456789abcdef.1");
  EXPECT_TRUE(
      std::filesystem::is_symlink(temp_.Path() / "efivars.corrupt" / "Lang-12345678-9abc-def0-0123-456789abcdef"));
}

TEST_F(VariableStoreTest, TheLowerCaseGuidFileIsTheVariable) {
  std::filesystem::create_directories(Dir());
  const std::string upper = "BootOrder-8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
  // Two files name the same variable, one with an upper-case GUID. The lower-case one gives the
  // value and the other is set aside.
  WriteBytes(Dir() / upper, Bytes({7, 0, 0, 0, 9, 0}));
  WriteBytes(Dir() / ("BootOrder-" + kGlobal), Bytes({7, 0, 0, 0, 1, 0}));
  {
    VariableStore store(Dir());
    EXPECT_EQ(store.Get(u"BootOrder", gEfiGlobalVariableGuid)->data, Bytes({1, 0}));
    ASSERT_EQ(store.SetAside().size(), 1u);
    EXPECT_EQ(store.SetAside()[0].file, upper);
    // The write goes to the lower-case name, the only form the next run reads.
    ASSERT_EQ(store.Set(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes({2, 0})), EFI_SUCCESS);
  }
  // What was written is what the next run reads.
  VariableStore store(Dir());
  EXPECT_EQ(store.Get(u"BootOrder", gEfiGlobalVariableGuid)->data, Bytes({2, 0}));
  EXPECT_EQ(DirectoryNames(Dir()), std::vector<std::string>{"BootOrder-" + kGlobal});
  // The set-aside copy keeps its upper-case name and its bytes.
  EXPECT_EQ(ReadBytes(temp_.Path() / "efivars.corrupt" / upper), Bytes({7, 0, 0, 0, 9, 0}));
}

TEST_F(VariableStoreTest, ANewStoreIsFilledInOneStep) {
  const std::filesystem::path state = temp_.Path();
  {
    VariableStore store(Dir());
    EXPECT_TRUE(store.IsNew());
    EXPECT_FALSE(std::filesystem::exists(Dir())) << "opening creates nothing";
    // A fill cut off before its rename: the next opening sees a new store and removes the leftover.
    std::filesystem::create_directories(state / ".tmp-2147483647-0-efivars");
    WriteBytes(state / ".tmp-2147483647-0-efivars" / ("BootOrder-" + kGlobal), Bytes({7, 0, 0, 0, 1, 0}));
  }
  VariableStore store(Dir());
  EXPECT_TRUE(store.IsNew());
  // Opening again still finds a new store and has removed the leftover.
  EXPECT_EQ(DirectoryNames(state), std::vector<std::string>{});

  // One name and vendor appear twice, so the whole fill is refused and nothing is created.
  const std::vector<Variable> refused = {{u"A", kVendor, kNvBsRt, Bytes({1})}, {u"A", kVendor, kNvBsRt, Bytes({2})}};
  EXPECT_EQ(store.Fill(refused), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(store.IsNew());
  EXPECT_FALSE(std::filesystem::exists(Dir()));

  const std::vector<Variable> presets = {{u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes({1, 0})},
                                         {u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, Bytes({9})},
                                         {u"Scratch", kVendor, kBs, Bytes({5})}};
  // Only the two non-volatile presets become files, and Scratch stays in memory. Afterwards the
  // state directory holds just efivars.
  ASSERT_EQ(store.Fill(presets), EFI_SUCCESS);
  EXPECT_FALSE(store.IsNew());
  EXPECT_EQ(store.List().size(), 3u);
  EXPECT_EQ(DirectoryNames(Dir()), (std::vector<std::string>{"Boot0001-" + kGlobal, "BootOrder-" + kGlobal}));
  EXPECT_EQ(DirectoryNames(state), std::vector<std::string>{"efivars"});
  // A store that is no longer new refuses a second fill.
  EXPECT_EQ(store.Fill(presets), EFI_WRITE_PROTECTED);
  // A separate store opened on the directory reads the filled value.
  EXPECT_EQ(VariableStore(Dir()).Get(u"BootOrder", gEfiGlobalVariableGuid)->data, Bytes({1, 0}));
}

TEST_F(VariableStoreTest, AVariableDirectoryThatIsALinkIsRefused) {
  std::filesystem::create_directories(temp_.Path() / "elsewhere");
  std::filesystem::create_symlink(temp_.Path() / "elsewhere", Dir());
  // A variable directory that is a symbolic link makes the constructor throw instead of opening.
  EXPECT_THROW(VariableStore{Dir()}, VariableStoreError);
}

TEST_F(VariableStoreTest, LeftoverTemporaryFileNeverReplacesTheOldValue) {
  {
    VariableStore store(Dir());
    ASSERT_EQ(store.Set(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes({1, 0})), EFI_SUCCESS);
  }
  // What a write that lost power before its rename leaves behind (its writer, a process id no system
  // hands out, is gone).
  WriteBytes(Dir() / (".tmp-2147483647-0-BootOrder-" + kGlobal), Bytes({7, 0, 0, 0, 2, 0}));

  // The store reads the committed file and ignores the orphan's newer value. It removes the orphan
  // without reporting a problem, so one file remains.
  VariableStore store(Dir());
  EXPECT_EQ(store.Get(u"BootOrder", gEfiGlobalVariableGuid)->data, Bytes({1, 0}));
  EXPECT_EQ(store.List().size(), 1u);
  EXPECT_TRUE(store.Problems().empty());
  EXPECT_EQ(DirectoryNames(Dir()), std::vector<std::string>{"BootOrder-" + kGlobal});
}

TEST_F(VariableStoreTest, TemporaryFileOfAWriterStillRunningIsLeftAlone) {
  // Another process on the same state directory may be between its write and its rename.
  const std::string busy = ".tmp-" + std::to_string(::getppid()) + "-0-BootOrder-" + kGlobal;
  // The parent process is alive during the test, so the store must neither read nor delete the
  // file written under its id.
  std::filesystem::create_directories(Dir());
  WriteBytes(Dir() / busy, Bytes({7, 0, 0, 0, 2, 0}));
  VariableStore store(Dir());
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(std::filesystem::exists(Dir() / busy));
}

TEST_F(VariableStoreTest, CrashBetweenWriteAndRenameKeepsTheOldValue) {
  {
    VariableStore store(Dir());
    ASSERT_EQ(store.Set(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes({1, 0})), EFI_SUCCESS);
  }
  // The child opens its own store. The hook exits from inside Set after the temporary file is
  // written and before the rename, leaving what a crash at that point would.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    VariableStore store(Dir());
    store.SetBeforeRenameHookForTesting([] { ::_exit(0); });
    store.Set(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, Bytes({2, 0, 3, 0}));
    ::_exit(1);  // the hook did not run
  }
  int status = 0;
  // Exit status 0 shows the hook ran. Status 1 would mean Set returned without reaching it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(DirectoryNames(Dir()).size(), 2u);  // the old file and the orphaned temporary file

  // The child has been reaped, so its temporary file is an orphan. A new store keeps the old value
  // and removes the orphan.
  VariableStore store(Dir());
  EXPECT_EQ(store.Get(u"BootOrder", gEfiGlobalVariableGuid)->data, Bytes({1, 0}));
  EXPECT_EQ(ReadBytes(Dir() / ("BootOrder-" + kGlobal)), Bytes({7, 0, 0, 0, 1, 0}));
  EXPECT_EQ(DirectoryNames(Dir()), std::vector<std::string>{"BootOrder-" + kGlobal});
}

}  // namespace
}  // namespace sim
