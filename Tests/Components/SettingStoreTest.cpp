/*
 * Exercises the persistent setting store and the two protocol instances built over it. A setting
 * is keyed by a namespace GUID plus a 32-bit id and holds a byte string; the store keeps all
 * settings in settings.json inside its directory and writes that file again on every change. Tests
 * reopen the directory with a new SettingStore to prove what reached disk, call the SMM and boot
 * interfaces to check their statuses, inject a write failure through a test hook, and feed damaged
 * or unusual files to check that opening refuses them with a clear message while keeping a copy.
 * Namespaces can be named ("platform", "factory") or given as GUID text.
 */
#include <Platform/SettingStore.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "SettingStore.h"
#include "SettingStoreProtocol.h"
#include "TempDirectory.h"

namespace sim {
namespace {

using testing::ReadFile;
using testing::TempDirectory;
using testing::WriteFile;
using Bytes = std::vector<std::uint8_t>;

// Compares every byte of the two GUIDs, since EFI_GUID has no comparison operator here.
bool SameGuidForTest(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A namespace with no name, so it is stored and listed only by its GUID text.
constexpr EFI_GUID kOtherNamespace = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Writes happen in an inner scope so the first store is destroyed before a second instance reads
// the same directory.
TEST(SettingStore, ValuesSurviveANewInstanceOnTheSameDirectory) {
  TempDirectory dir;
  {
    SettingStore store(dir.Path());
    store.Set(gPlatformSettingsGuid, 1163, Bytes{1});
    store.Set(gFactorySettingsGuid, 1163, Bytes{0xAA, 0xBB});  // same id, other namespace
    // The largest 32-bit id together with an empty value: both the edge id and a zero-length value
    // must round-trip.
    store.Set(kOtherNamespace, 0xFFFFFFFF, Bytes{});
    store.Set(gPlatformSettingsGuid, 1170, Bytes(30, 0x11));
    // The second Set replaces a 30-byte value with a 3-byte one, so a stored size must not linger
    // after replacement.
    store.Set(gPlatformSettingsGuid, 1170, Bytes{7, 8, 9});  // replaced with another size
  }
  SettingStore reopened(dir.Path());
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 1163), Bytes{1});
  EXPECT_EQ(reopened.Get(gFactorySettingsGuid, 1163), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(reopened.Get(kOtherNamespace, 0xFFFFFFFF), Bytes{});
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 1170), (Bytes{7, 8, 9}));
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 64), std::nullopt);

  // Sorting goes by the namespace's GUID text, then id: 01234567... comes before 417ACEE0...
  // (platform, as the duplicate case in the corrupt-file test shows) and that before 9746C6F7...
  // (factory), so factory is last even though its name sorts first.
  const auto list = reopened.List();
  ASSERT_EQ(list.size(), 4u);
  // Ordered by namespace text, then id.
  EXPECT_EQ(SettingNamespaceName(list[0].Namespace), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(SettingNamespaceName(list[1].Namespace), "platform");
  EXPECT_EQ(list[1].Id, 1163u);
  EXPECT_EQ(list[2].Id, 1170u);
  EXPECT_EQ(SettingNamespaceName(list[3].Namespace), "factory");
}

// Preset returns true only when it stores the value, which happens only for a key that has never
// been set.
TEST(SettingStore, PresetAppliesOnlyToSettingsNeverStored) {
  TempDirectory dir;
  {
    SettingStore store(dir.Path());
    store.Set(gPlatformSettingsGuid, 1163, Bytes{0});
    EXPECT_FALSE(store.Preset(gPlatformSettingsGuid, 1163, Bytes{1}));
    EXPECT_TRUE(store.Preset(gPlatformSettingsGuid, 64, Bytes{5}));
    // Once a preset has stored a value, that value counts as stored, so a later preset for the
    // same key does nothing.
    EXPECT_FALSE(store.Preset(gPlatformSettingsGuid, 64, Bytes{6}));
  }
  SettingStore reopened(dir.Path());
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 1163), Bytes{0});
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 64), Bytes{5});
}

// Names are matched exactly and case-sensitively, while GUID text is accepted in upper case and
// printed back in lower case.
TEST(SettingStore, NamespacesByNameOrGuid) {
  EXPECT_TRUE(SameGuidForTest(*ParseSettingNamespace("platform"), gPlatformSettingsGuid));
  EXPECT_TRUE(SameGuidForTest(*ParseSettingNamespace("factory"), gFactorySettingsGuid));
  EXPECT_TRUE(SameGuidForTest(*ParseSettingNamespace("9746C6F7-68D6-49E7-B101-D0284F2DC8B5"), gFactorySettingsGuid));
  EXPECT_EQ(SettingNamespaceName(*ParseSettingNamespace("01234567-89AB-CDEF-0123-456789ABCDEF")),
            "01234567-89ab-cdef-0123-456789abcdef");
  // Rejected: empty text, a wrong-case name, GUID text one digit short, a wrong separator, and a
  // non-hex digit.
  for (const char* bad : {"", "Platform", "9746C6F7-68D6-49E7-B101-D0284F2DC8B", "9746C6F7x68D6-49E7-B101-D0284F2DC8B5",
                          "9746C6F7-68D6-49E7-B101-D0284F2DC8BG"}) {
    EXPECT_FALSE(ParseSettingNamespace(bad).has_value()) << bad;
  }
}

// Member order matters: the directory is created first, then the store on it, then the protocols
// that keep a reference to the store.
class SettingStoreInterface : public ::testing::Test {
 protected:
  TempDirectory dir_;
  SettingStore store_{dir_.Path()};
  SettingStoreProtocols protocols_{store_};
};

TEST_F(SettingStoreInterface, BothInstancesShareOneStore) {
  auto* smm = protocols_.SmmInterface();
  auto* boot = protocols_.BootInterface();
  // The two interfaces are distinct objects, but a write through one must be visible through the
  // other.
  ASSERT_NE(smm, boot);
  const std::uint8_t mode = 1;
  ASSERT_EQ(smm->SetSetting(smm, 1163, &gPlatformSettingsGuid, 1, &mode), EFI_SUCCESS);

  std::uint8_t read = 0;
  UINTN size = 1;
  EXPECT_EQ(boot->GetSetting(boot, 1163, &gPlatformSettingsGuid, &size, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(size, 1u);
  // And on disk, for the next boot.
  EXPECT_EQ(SettingStore(dir_.Path()).Get(gPlatformSettingsGuid, 1163), Bytes{1});
}

TEST_F(SettingStoreInterface, GetSettingStatuses) {
  store_.Set(gPlatformSettingsGuid, 1170, Bytes{1, 2, 3, 4});
  auto* p = protocols_.BootInterface();
  struct Case {
    const char* name;
    UINTN size;
    bool buffer;
    UINT32 id;
    EFI_STATUS status;
    UINTN sizeAfter;
  };
  // Each case sets the size in and the buffer presence and gives the status and size expected
  // back; only an exact size succeeds, and every failure here reports the stored size of 4 apart
  // from the refused arguments and missing key, which leave the caller's 4 unchanged.
  const Case cases[] = {
      {"exact size", 4, true, 1170, EFI_SUCCESS, 4},
      {"buffer too small", 3, true, 1170, EFI_BUFFER_TOO_SMALL, 4},
      {"size query", 0, false, 1170, EFI_BUFFER_TOO_SMALL, 4},
      {"buffer larger than the value", 8, true, 1170, EFI_BAD_BUFFER_SIZE, 4},
      {"never stored", 4, true, 1171, EFI_NOT_FOUND, 4},
      {"no buffer for a non-zero size", 4, false, 1170, EFI_INVALID_PARAMETER, 4},
  };
  for (const auto& c : cases) {
    // Filled with 0xEE before every case so any byte written by a failed call, or past the value
    // on success, shows up.
    std::uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    UINTN size = c.size;
    EXPECT_EQ(p->GetSetting(p, c.id, &gPlatformSettingsGuid, &size, c.buffer ? buffer : nullptr), c.status) << c.name;
    EXPECT_EQ(size, c.sizeAfter) << c.name;
    const Bytes expected = c.status == EFI_SUCCESS ? Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE} : Bytes(8, 0xEE);
    EXPECT_EQ(Bytes(buffer, buffer + 8), expected) << c.name << ": only a successful read fills the buffer";
  }
}

// The interface checks This by identity, then the GUID, size and buffer pointers, and refuses each
// bad argument with EFI_INVALID_PARAMETER.
TEST_F(SettingStoreInterface, BadArgumentsAreRefused) {
  auto* p = protocols_.SmmInterface();
  std::uint8_t byte = 0;
  UINTN size = 1;
  SETTING_STORE_PROTOCOL stranger = *p;  // a copy of the table is not an instance of the store
  EXPECT_EQ(p->GetSetting(nullptr, 1, &gPlatformSettingsGuid, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetSetting(&stranger, 1, &gPlatformSettingsGuid, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetSetting(p, 1, nullptr, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetSetting(p, 1, &gPlatformSettingsGuid, nullptr, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetSetting(nullptr, 1, &gPlatformSettingsGuid, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetSetting(&stranger, 1, &gPlatformSettingsGuid, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetSetting(p, 1, nullptr, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetSetting(p, 1, &gPlatformSettingsGuid, 1, nullptr), EFI_INVALID_PARAMETER);
  // A size no setting can have is refused before anything is read from the buffer.
  EXPECT_EQ(p->SetSetting(p, 1, &gPlatformSettingsGuid, UINTN{1} << 40, &byte), EFI_BAD_BUFFER_SIZE);
  // None of the refused calls may have stored anything, even partly.
  EXPECT_TRUE(store_.List().empty());
}

TEST(SettingStoreWrites, AStaleTemporaryFileLeavesTheStoredValueIntact) {
  TempDirectory dir;
  SettingStore(dir.Path()).Set(gPlatformSettingsGuid, 1163, Bytes{1});
  // A write cut off before its rename leaves only the temporary file behind.
  const auto file = dir.Path() / "settings.json";
  // The temporary-file name follows the writer's own pattern for settings.json, so it counts as
  // one of the store's leftovers.
  const auto stale = dir.Path() / ".tmp-2147483647-0-settings.json";  // its writer is long gone
  // Only the first 20 bytes of the real file, as if a write had stopped partway through.
  WriteFile(stale, ReadFile(file).substr(0, 20));

  SettingStore reopened(dir.Path());
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 1163), Bytes{1});
  reopened.Set(gPlatformSettingsGuid, 1163, Bytes{2});
  EXPECT_EQ(SettingStore(dir.Path()).Get(gPlatformSettingsGuid, 1163), Bytes{2});
  // The next successful write removes the leftover; temporary names not of this pattern survive,
  // as the regular-files test shows.
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(SettingStoreWrites, AFailedWriteChangesNothing) {
  TempDirectory dir;
  SettingStore store(dir.Path());
  SettingStoreProtocols protocols(store);
  store.Set(gPlatformSettingsGuid, 1163, Bytes{1});
  const auto before = ReadFile(dir.Path() / "settings.json");
  // The hook runs just before the temporary file would replace settings.json, so the failure hits
  // after the new content is written but before it takes effect.
  store.SetBeforeRenameHookForTesting([] { throw std::system_error(EIO, std::generic_category(), "disk error"); });

  auto* p = protocols.BootInterface();
  const std::uint8_t value = 2;
  // The protocol turns the thrown system_error into EFI_DEVICE_ERROR, for a replacement here and
  // for a new id on the next line.
  EXPECT_EQ(p->SetSetting(p, 1163, &gPlatformSettingsGuid, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(p->SetSetting(p, 64, &gPlatformSettingsGuid, 1, &value), EFI_DEVICE_ERROR);
  // The in-memory value is unchanged too, so memory and disk do not drift apart after a failed
  // write.
  EXPECT_EQ(store.Get(gPlatformSettingsGuid, 1163), Bytes{1});
  EXPECT_EQ(store.Get(gPlatformSettingsGuid, 64), std::nullopt);
  EXPECT_EQ(ReadFile(dir.Path() / "settings.json"), before);
}

TEST(SettingStoreFile, CorruptFilesGiveAClearErrorAndAreKept) {
  // A valid one-setting file; the cases below damage one part at a time.
  const std::string good = R"({"version":1,"settings":[{"namespace":"platform","id":1163,"size":1,"value":"01"}]})";
  struct Case {
    std::string content;
    std::string mentions;
  };
  // Each case gives a damaged file and text the error must contain, naming the part at fault such
  // as settings[0].id.
  const Case cases[] = {
      {good.substr(0, good.size() - 7), "not valid JSON"},
      {"", "not valid JSON"},
      {"[]", "expected an object"},
      {R"({"version":2,"settings":[]})", "version"},
      {R"({"version":1})", "settings: expected an array"},
      {R"({"version":1,"settings":[{"namespace":"nowhere","id":1,"size":0,"value":""}]})", "settings[0].namespace"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":-1,"size":0,"value":""}]})", "settings[0].id"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":4294967296,"size":0,"value":""}]})", "settings[0].id"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":1,"size":1,"value":"0"}]})", "settings[0].value"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":1,"size":1,"value":"zz"}]})", "settings[0].value"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":1,"size":2,"value":"01"}]})", "settings[0].size"},
      {R"({"version":1,"settings":[{"namespace":"platform","id":1,"size":1,"value":"01"},)"
       R"({"namespace":"417ACEE0-6FA9-4A82-99D7-F9B1DD271E48","id":1,"size":1,"value":"02"}]})",
       "settings[1]: the same namespace and id appear twice"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no corrupt copy from one case is mistaken for another's.
    TempDirectory dir;
    const auto file = dir.Path() / "settings.json";
    WriteFile(file, c.content);
    try {
      SettingStore store(dir.Path());
      ADD_FAILURE() << c.content << ": opened";
    } catch (const SettingStoreError& e) {
      const std::string message = e.what();
      // The message must name the file, the problem and where the copy was kept.
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
      EXPECT_NE(message.find("settings.json.corrupt"), std::string::npos) << message;
    }
    // Opening must neither repair nor remove the damaged file.
    EXPECT_EQ(ReadFile(file), c.content) << "the store file is left alone";
    EXPECT_EQ(ReadFile(dir.Path() / "settings.json.corrupt"), c.content);
  }
}

TEST(SettingStoreFile, StartingOverKeepsEveryCorruptCopy) {
  TempDirectory dir;
  const auto file = dir.Path() / "settings.json";
  WriteFile(file, "{\"version\":1,\"sett");
  EXPECT_THROW(SettingStore{dir.Path()}, SettingStoreError);
  // Opening again with the same damage reuses the existing copy instead of adding a numbered one.
  EXPECT_THROW(SettingStore{dir.Path()}, SettingStoreError);  // same damage: the same copy serves

  {
    // StartEmpty opens with no settings instead of throwing, and CorruptCopy tells where the
    // damaged content was kept.
    SettingStore store(dir.Path(), CorruptStorePolicy::StartEmpty);
    EXPECT_EQ(store.CorruptCopy(), dir.Path() / "settings.json.corrupt");
    EXPECT_TRUE(store.List().empty());
    store.Set(gFactorySettingsGuid, 1281, Bytes{1, 0, 0, 0});
  }
  // The first write after starting empty replaced the damaged file, so a default open now
  // succeeds.
  EXPECT_EQ(SettingStore(dir.Path()).Get(gFactorySettingsGuid, 1281), (Bytes{1, 0, 0, 0}));

  // New damage whose content differs from the existing copy gets the next free name, .corrupt.1.
  WriteFile(file, "garbage");  // different damage: a second copy, the first one stays
  SettingStore again(dir.Path(), CorruptStorePolicy::StartEmpty);
  EXPECT_EQ(again.CorruptCopy(), dir.Path() / "settings.json.corrupt.1");
  EXPECT_EQ(ReadFile(dir.Path() / "settings.json.corrupt"), "{\"version\":1,\"sett");
  EXPECT_EQ(ReadFile(dir.Path() / "settings.json.corrupt.1"), "garbage");
}

// All file tests here run in a subdirectory, so the outside file can serve as a link target that
// must never be read, copied or changed.
TEST(SettingStoreFile, OnlyRegularFilesOfOursAreReadOrRemoved) {
  TempDirectory dir;
  const auto outside = dir.Path() / "outside.json";
  const std::string elsewhere = R"({"version":1,"settings":[]})";
  WriteFile(outside, elsewhere);
  const auto state = dir.Path() / "state";
  std::filesystem::create_directories(state);
  const auto file = state / "settings.json";

  // A link is refused unread, and nothing is copied out of where it points.
  std::filesystem::create_symlink(outside, file);
  // Refused as a symlink; no corrupt copy is made, so nothing from the link target is copied out.
  EXPECT_THROW(SettingStore{state}, SettingStoreError);
  EXPECT_FALSE(std::filesystem::exists(state / "settings.json.corrupt"));
  std::filesystem::remove(file);

  // A file too large to be a store is refused unread.
  WriteFile(file, "{");
  // resize_file grows the file to one byte past MaxFileSize, so the size check must refuse it
  // before the content is parsed.
  std::filesystem::resize_file(file, SettingStore::MaxFileSize + 1);
  try {
    SettingStore store(state);
    ADD_FAILURE() << "opened";
  } catch (const SettingStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(state / "settings.json.corrupt"));

  // A corrupt file's copy passes over a name taken by a link, without reading or replacing it.
  WriteFile(file, "garbage");
  // The first copy name is taken by a link, so the copy must go to .corrupt.1 and leave the link
  // and its target alone.
  std::filesystem::create_symlink(outside, state / "settings.json.corrupt");
  // Temporary-looking names that our writer did not make stay.
  WriteFile(state / ".tmp-notes.txt", "mine");
  // Same .tmp- prefix and number layout as the writer's leftovers, but for another base name, so
  // it is not one of the store's files.
  WriteFile(state / ".tmp-2147483647-0-notes.txt", "mine too");
  {
    SettingStore store(state, CorruptStorePolicy::StartEmpty);
    EXPECT_EQ(store.CorruptCopy(), state / "settings.json.corrupt.1");
  }
  EXPECT_EQ(ReadFile(state / "settings.json.corrupt.1"), "garbage");
  EXPECT_TRUE(std::filesystem::is_symlink(state / "settings.json.corrupt"));
  EXPECT_EQ(ReadFile(outside), elsewhere);
  EXPECT_EQ(ReadFile(state / ".tmp-notes.txt"), "mine");
  EXPECT_EQ(ReadFile(state / ".tmp-2147483647-0-notes.txt"), "mine too");
}

TEST(SettingStoreFile, PresetsAreWrittenTogetherAndNeverOverStoredValues) {
  TempDirectory dir;
  SettingStore store(dir.Path());
  store.Set(gPlatformSettingsGuid, 1163, Bytes{0});
  const std::vector<Setting> presets = {{gPlatformSettingsGuid, 1163, Bytes{1}},
                                        {gPlatformSettingsGuid, 64, Bytes{5}},
                                        {gFactorySettingsGuid, 1281, Bytes{1, 0, 0, 0}}};
  // Three presets, one of them for a key already set, so 2 are stored; the second call finds all
  // three keys set and stores none.
  EXPECT_EQ(store.Preset(presets), 2u);
  EXPECT_EQ(store.Preset(presets), 0u);
  SettingStore reopened(dir.Path());
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 1163), Bytes{0});
  EXPECT_EQ(reopened.Get(gPlatformSettingsGuid, 64), Bytes{5});
  EXPECT_EQ(reopened.Get(gFactorySettingsGuid, 1281), (Bytes{1, 0, 0, 0}));
}

}  // namespace
}  // namespace sim
