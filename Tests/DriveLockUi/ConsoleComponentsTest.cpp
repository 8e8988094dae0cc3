// The platform pieces behind the console: screen semantics, key scripts and terminal keys, the drive
// security model with its state file, and the TCG log.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include "ConsoleFixture.h"
#include "KeyScript.h"
#include "TerminalKeys.h"
#include "TextScreen.h"

namespace drivelock_test {
namespace {

TEST(TextScreenTest, OutputWrapsScrollsAndKeepsAttributes) {
  sim::TextScreen screen({{10, 3}});
  screen.SetAttribute(0x1F);
  screen.SetCursor(8, 2);
  screen.Output(u"abc");  // "ab" fills row 2, the row scrolls up, "c" starts the new bottom row
  EXPECT_EQ(screen.CharAt(8, 1), u'a');
  EXPECT_EQ(screen.CharAt(9, 1), u'b');
  EXPECT_EQ(screen.CharAt(0, 2), u'c');
  EXPECT_EQ(screen.AttrAt(0, 2), 0x1F);
  EXPECT_EQ(screen.CursorColumn(), 1u);
  screen.Output(u"\rX\nY");              // CR to column 0, LF keeps the column
  EXPECT_EQ(screen.CharAt(0, 1), u'X');  // scrolled up by the line feed
  EXPECT_EQ(screen.CharAt(1, 2), u'Y');  // on the new bottom row, same column
  EXPECT_EQ(screen.SetMode(1), EFI_UNSUPPORTED);
  EXPECT_EQ(screen.SetCursor(10, 0), EFI_UNSUPPORTED);
}

// A shot kept in step by Follow is the screen's own shot after every step, and the span it reports runs
// from the first to the last cell that differs from the step before.
TEST(TextScreenTest, FollowedShotStaysTheScreenAndNamesWhatChanged) {
  sim::TextScreen screen({{10, 3}, {12, 4}});
  sim::ScreenShot shot;
  std::uint64_t time = 1;
  auto follow = [&](bool whole = false) {
    const sim::ScreenShot before = shot;
    const std::optional<sim::CellSpan> change = screen.Follow(shot, ++time, whole);
    const sim::ScreenShot full = screen.Shot(shot.timeNs);
    EXPECT_EQ(shot.chars, full.chars);
    EXPECT_EQ(shot.attrs, full.attrs);
    EXPECT_EQ(std::tie(shot.cursorColumn, shot.cursorRow, shot.cursorVisible),
              std::tie(full.cursorColumn, full.cursorRow, full.cursorVisible));
    if (change.has_value() && before.chars.size() == shot.chars.size()) {
      auto differs = [&](std::size_t cell) {
        return before.chars[cell] != shot.chars[cell] || before.attrs[cell] != shot.attrs[cell];
      };
      for (std::size_t cell = 0; cell < shot.chars.size(); ++cell) {
        EXPECT_TRUE(!differs(cell) || (cell >= change->first && cell < change->end)) << "cell " << cell;
      }
      if (change->first < change->end) {  // no wider than it must be
        EXPECT_TRUE(differs(change->first) && differs(change->end - 1));
      }
    }
    return change;
  };
  EXPECT_EQ(follow(true), (sim::CellSpan{0, 30}));  // the first one whole
  EXPECT_EQ(follow(), std::nullopt);                // nothing written
  screen.SetCursor(2, 1);
  screen.Output(u" ");                     // written, but the cell already showed a space in that attribute
  EXPECT_EQ(follow(), (sim::CellSpan{}));  // only the cursor moved
  EXPECT_EQ(shot.timeNs, time);
  screen.SetCursor(1, 0);
  screen.Output(u"a");
  screen.SetCursor(4, 2);
  screen.Output(u"b");
  EXPECT_EQ(follow(), (sim::CellSpan{1, 25}));
  screen.SetCursor(1, 0);
  screen.SetAttribute(0x1F);
  screen.Output(u"a");  // the same character in another attribute
  screen.SetCursor(4, 2);
  EXPECT_EQ(follow(), (sim::CellSpan{1, 2}));
  screen.SetAttribute(0x07);
  screen.Clear();  // every cell written; only the two that held text differ
  EXPECT_EQ(follow(), (sim::CellSpan{1, 25}));
  screen.SetCursor(9, 2);
  screen.Output(u"cd");  // scrolls: "c" moves up a row, "d" starts the new bottom row
  EXPECT_EQ(follow(), (sim::CellSpan{19, 21}));
  ASSERT_EQ(screen.SetMode(1), EFI_SUCCESS);
  EXPECT_EQ(follow(), (sim::CellSpan{0, 48}));  // another size: taken whole
  const std::uint64_t unchanged = shot.timeNs;
  EXPECT_EQ(follow(), std::nullopt);
  EXPECT_EQ(shot.timeNs, unchanged);
}

TEST(KeyScriptTest, KeysWaitsAndErrors) {
  const auto keys = sim::ParseKeyScript("a<Ctrl+Enter><wait 2s><wait 500ms><Esc><lt>");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].key.Key.UnicodeChar, u'a');
  EXPECT_EQ(keys[1].key.Key.UnicodeChar, u'\r');
  EXPECT_NE(keys[1].key.KeyState.KeyShiftState & EFI_LEFT_CONTROL_PRESSED, 0u);
  EXPECT_EQ(keys[2].key.Key.ScanCode, SCAN_ESC);
  EXPECT_EQ(keys[2].delayNs, 2'500'000'000u);
  EXPECT_EQ(keys[3].key.Key.UnicodeChar, u'<');
  EXPECT_TRUE(keys[3].typed);
  const auto idle = sim::ParseKeyScript("x<wait 1m><wait 5s>");
  ASSERT_EQ(idle.size(), 2u);  // the script goes on for a minute and five seconds after its last key
  EXPECT_FALSE(idle[1].typed);
  EXPECT_EQ(idle[1].delayNs, 65'000'000'000u);
  for (const char* bad : {"<Enter", "<F13>", "<wait>", "<wait 5h>", "<wait 99999999m>", "\xff"}) {
    EXPECT_THROW(sim::ParseKeyScript(bad), sim::KeyScriptError) << bad;
  }
}

TEST(TerminalKeysTest, DecodesWhatTerminalsSend) {
  std::vector<EFI_KEY_DATA> keys;
  sim::TerminalKeys::Decode(std::string("a\r\n\x7f\x1b[A\x1b[27;5;13~\x1b[15~\x1b"), keys);
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[0].Key.UnicodeChar, u'a');
  EXPECT_EQ(keys[1].Key.UnicodeChar, u'\r');
  EXPECT_EQ(keys[1].KeyState.KeyShiftState & EFI_LEFT_CONTROL_PRESSED, 0u);
  EXPECT_NE(keys[2].KeyState.KeyShiftState & EFI_LEFT_CONTROL_PRESSED, 0u);  // Ctrl+J
  EXPECT_EQ(keys[3].Key.UnicodeChar, u'\b');
  EXPECT_EQ(keys[4].Key.ScanCode, SCAN_UP);
  EXPECT_NE(keys[5].KeyState.KeyShiftState & EFI_LEFT_CONTROL_PRESSED, 0u);  // modified Enter
  EXPECT_EQ(keys[6].Key.ScanCode, SCAN_ESC);                                 // F5 was dropped whole, the lone ESC stays
}

class DriveServiceTest : public ::testing::Test {
 protected:
  EFI_STATUS Unlock(sim::DrivePasswordService& service, const char* password, bool recovery = false) {
    char buffer[DRIVE_PASSWORD_BUFFER_SIZE] = {};
    std::strncpy(buffer, password, sizeof(buffer) - 1);
    DRIVE_REQUEST request{0, recovery ? DrivePasswordRecoveryUnlock : DrivePasswordUnlockDrive, 0, EFI_NOT_FOUND,
                          buffer};
    return service.Handle(request);
  }
  std::string StateText() {
    std::ifstream in(state_.Path() / "drives.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDirectory state_;
};

TEST_F(DriveServiceTest, RefusesUntilPowerOffAfterTheDriveLimitAndStoresOnlyHashes) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  drive.driveAttemptLimit = 2;
  {
    sim::Platform platform({.stateDir = state_.Path()});
    auto& service = sim::DrivePasswordService::Install(platform, {drive});
    EXPECT_EQ(Unlock(service, "nope"), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Unlock(service, "nope"), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Unlock(service, "letmein"), EFI_ACCESS_DENIED);  // even the right one, until power-off
    EXPECT_TRUE(service.Status(0).expired);
    const std::string text = StateText();
    EXPECT_EQ(text.find("letmein"), std::string::npos);
    EXPECT_EQ(text.find("recover-me"), std::string::npos);
    EXPECT_NE(text.find("sha256:"), std::string::npos);
  }
  // Power on again: the board's clear text is no longer needed, the stored hash unlocks.
  drive.userPassword = "something-else";
  sim::Platform platform({.stateDir = state_.Path()});
  auto& service = sim::DrivePasswordService::Install(platform, {drive});
  EXPECT_TRUE(service.Status(0).locked);
  EXPECT_EQ(service.Status(0).totalFailures, 2u);
  EXPECT_EQ(Unlock(service, "letmein"), EFI_SUCCESS);
  EXPECT_FALSE(service.Status(0).locked);
}

TEST_F(DriveServiceTest, EraseTakesItsTimeAndLeavesTheDriveEmpty) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  drive.recoveryErases = true;
  drive.eraseSeconds = 30;
  sim::Platform platform({.stateDir = state_.Path()});
  auto& service = sim::DrivePasswordService::Install(platform, {drive});
  EXPECT_EQ(Unlock(service, "recover-me", true), EFI_SUCCESS);
  UINT64 running = 0;
  ERASE_QUERY query{ERASE_INFO_RUNNING, &running};
  DRIVE_REQUEST request{0, DrivePasswordGetEraseStatus, 0, EFI_NOT_FOUND, &query};
  EXPECT_EQ(service.Handle(request), EFI_SUCCESS);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(Unlock(service, "letmein"), EFI_NOT_READY);  // busy erasing
  platform.Clock().Advance(30'000'000'000);
  EXPECT_EQ(service.Handle(request), EFI_SUCCESS);
  EXPECT_EQ(running, 0u);
  EXPECT_FALSE(service.Status(0).locked);
  EXPECT_FALSE(service.Status(0).hasUserPassword);
  EXPECT_TRUE(service.Status(0).erased);
}

TEST_F(DriveServiceTest, BadRequestsAndBadStateFiles) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  {
    sim::Platform platform({.stateDir = state_.Path()});
    auto& service = sim::DrivePasswordService::Install(platform, {drive});
    UINT64 value = 0;
    DRIVE_REQUEST outOfRange{5, DrivePasswordGetDriveState, 0, EFI_NOT_FOUND, &value};
    EXPECT_EQ(service.Handle(outOfRange), EFI_INVALID_PARAMETER);
    DRIVE_REQUEST unknown{0, 99, 0, EFI_NOT_FOUND, &value};
    EXPECT_EQ(service.Handle(unknown), EFI_UNSUPPORTED);
    DRIVE_REQUEST noData{0, DrivePasswordGetDriveState, 0, EFI_NOT_FOUND, nullptr};
    EXPECT_EQ(service.Handle(noData), EFI_INVALID_PARAMETER);
    // A description longer than the buffer arrives cut and terminated.
    CHAR16 small[4];
    DRIVE_INFO_STORAGE info;
    PrepareDriveInfo(&info, small, sizeof(small));
    DRIVE_REQUEST describe{0, DrivePasswordGetDriveInfo, 0, EFI_NOT_FOUND, &info.Info};
    EXPECT_EQ(service.Handle(describe), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(small), u"Int");
  }
  for (const char* content : {"not json", R"({"drives": {"internal": {"userPassword": "letmein"}}})",
                              R"({"drives": {"internal": {"erased": 3}}})"}) {
    std::ofstream(state_.Path() / "drives.json") << content;
    sim::Platform platform({.stateDir = state_.Path()});
    EXPECT_THROW(sim::DrivePasswordService::Install(platform, {drive}), sim::DriveStateError) << content;
  }
}

TEST(TcgTest, ExportedLogIsTheRecordsBackToBack) {
  TempDirectory state;
  sim::Platform platform({.stateDir = state.Path()});
  auto& tcg = sim::TcgService::Install(platform);
  std::vector<std::uint8_t> record(32 + 4);
  auto* event = reinterpret_cast<TCG_PCR_EVENT*>(record.data());
  event->PCRIndex = 7;
  event->EventType = 12;
  event->EventSize = 4;
  std::memcpy(event->Event, "abcd", 4);
  UINT32 number = 99;
  EFI_PHYSICAL_ADDRESS last = 0;
  EXPECT_EQ(tcg.Protocol()->HashLogExtendEvent(tcg.Protocol(), reinterpret_cast<EFI_PHYSICAL_ADDRESS>("xyz"), 3,
                                               TCG_ALG_SHA, event, &number, &last),
            EFI_SUCCESS);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(std::memcmp(event->Digest, sim::Sha1("xyz", 3).data(), 20), 0);
  event->EventSize = sim::TcgService::kMaxEventSize + 1;
  EXPECT_EQ(tcg.Protocol()->HashLogExtendEvent(tcg.Protocol(), 0, 0, TCG_ALG_SHA, event, &number, &last),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg.Protocol()->HashLogExtendEvent(tcg.Protocol(), 0, 0, 0x0B, event, &number, &last), EFI_UNSUPPORTED);

  tcg.ExportLog(state.Path() / "log.bin");
  std::ifstream in(state.Path() / "log.bin", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 36u);
  event->EventSize = 4;
  EXPECT_EQ(std::memcmp(bytes.data(), record.data(), 36), 0);
  std::uint8_t joined[40] = {};
  std::memcpy(joined + 20, sim::Sha1("xyz", 3).data(), 20);
  EXPECT_EQ(tcg.Pcr(7), sim::Sha1(joined, 40));
}

}  // namespace
}  // namespace drivelock_test
