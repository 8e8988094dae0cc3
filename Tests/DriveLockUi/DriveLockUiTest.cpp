// The drive-password console against the simulated platform: key scripts for each path through the
// prompt, screens checked against golden snapshots (characters and attributes), and the password buffer
// and memory checked after every run.
#include <gtest/gtest.h>

#include <algorithm>

#include "ConsoleFixture.h"
#include "Core/Unicode.h"

namespace drivelock_test {
namespace {

// The platform clock and the power switch count in nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000;

class DriveLockUiTest : public ::testing::Test {
 protected:
  // Replaces any earlier machine. All machines made this way share state_, the test's own state
  // directory.
  ConsoleMachine& Machine(MachineSetup setup) {
    machine_.emplace(setup, state_.Path());
    return *machine_;
  }
  // A run must never leave a typed password behind, whichever way it ended.
  void TearDown() override {
    // This checks the global buffer, so it also covers machines a test builds locally; memory,
    // below, is searched only for machine_.
    EXPECT_TRUE(PasswordBufferWiped());
    if (machine_) {
      // These are the passwords the tests configure or type.
      for (const char* secret : {"letmein", "wrong-one", "recover-me"}) {
        EXPECT_FALSE(machine_->MemoryHolds(secret)) << secret;
      }
    }
  }

  // machine_ is declared after state_, so it is destroyed first, while its state directory still
  // exists.
  TempDirectory state_;
  std::optional<ConsoleMachine> machine_;
};

TEST_F(DriveLockUiTest, RightPasswordUnlocksAndMeasures) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}});
  ASSERT_TRUE(m.Run("letmein<Enter>"));

  EXPECT_FALSE(m.Drives().Status(0).locked);
  EXPECT_EQ(m.Phases(), (std::vector<std::string>{"console-start", "prompt", "console-end"}));
  ExpectScreen(m.ScreenWith("Orvo Security Manager"), "unlock-dialog");
  const sim::ScreenShot* typed = m.ScreenWith("*******");
  ASSERT_NE(typed, nullptr);
  // The field starts at column 33 and "letmein" shows as seven asterisks, so the cursor stands
  // right after the last one, at column 40.
  EXPECT_EQ(typed->cursorColumn, 33u + 7u);
  // The console ends on a cleared screen in the mode it found.
  EXPECT_EQ(m.Console().Screen().Mode(), 0u);

  // Configuration (setting bytes 6..28) and the class-A unlock, both in PCR 7, which replays.
  const auto& events = m.Tcg().Events();
  ASSERT_EQ(events.size(), 2u);
  // Bytes 6..28 of the preset configuration are 23 bytes, from 0xA0 + 6 = 0xA6 to 0xBC.
  std::vector<std::uint8_t> configuration(23);
  for (std::size_t i = 0; i < configuration.size(); ++i) {
    configuration[i] = static_cast<std::uint8_t>(0xA0 + 6 + i);
  }
  EXPECT_EQ(events[0].digest, sim::Sha1(configuration.data(), configuration.size()));
  EXPECT_EQ(std::string(events[0].data.begin(), events[0].data.end()), "Orvo Configuration Information 2");
  EXPECT_EQ(std::string(events[1].data.begin(), events[1].data.end()), "Orvo Configuration Information 3");
  // 32 is the length of the event text without a terminator: "Orvo" 4, "Configuration" 13,
  // "Information" 11, "3" 1, plus three spaces.
  EXPECT_EQ(events[1].digest, sim::Sha1("Orvo Configuration Information 3", 32));
  for (const auto& event : events) {
    EXPECT_EQ(event.pcrIndex, 7u);
    EXPECT_EQ(event.eventType, 12u);
  }
  // Replaying the recorded events into PCR 7 must give the PCR the service holds.
  EXPECT_EQ(m.Tcg().Pcr(7), sim::TcgService::Replay(events, 7));

  // A second signal of the trigger does nothing.
  ASSERT_TRUE(m.Run(""));
  // The second run added no phases, so the console started only once.
  EXPECT_EQ(m.CountPhase("console-start"), 1u);
}

TEST_F(DriveLockUiTest, WrongPasswordsToTheLimitEndInShutdown) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  drive.shutdownOnFailure = true;
  auto& m = Machine({.drives = {drive}});
  // Three wrong passwords meet the drive's attemptLimit of 3, and shutdownOnFailure turns that
  // into a power-off, so Run returns false.
  EXPECT_FALSE(m.Run("wrong-one<Enter>wrong-one<Enter>wrong-one<Enter>"));

  EXPECT_EQ(m.CountPhase("prompt"), 3u);
  EXPECT_EQ(m.CountPhase("failure"), 1u);
  // Each of the three prompts sent exactly one unlock request.
  EXPECT_EQ(m.Requests(DrivePasswordUnlockDrive).size(), 3u);
  // Only the first two failures show the retry notice; the third shows the retry-exceeded screen
  // instead.
  EXPECT_EQ(m.ScreensWith("Invalid password. Try again"), 2u);
  ExpectScreen(m.ScreenWith("Exceeded maximum retry attempt."), "retry-exceeded");
  EXPECT_NE(m.ScreenWith("Shutting down ..."), nullptr);
  // A class-A drive; the class-B test below expects 0x34 here.
  EXPECT_EQ(m.Channel().Shutdown(), std::optional<std::uint8_t>(0x33));
  EXPECT_TRUE(m.Drives().Status(0).locked);
  EXPECT_EQ(m.Drives().Status(0).failedAttempts, 3u);
  EXPECT_TRUE(m.Power().IsOff());
  // The countdown is 3, 2, 1 at column 49, one second each, with no digit left over.
  std::vector<std::string> counts;
  for (const auto& shot : m.Console().Screens()) {
    if (shot.Contains("Reboot and try again")) {
      counts.push_back(sim::Utf16ToUtf8(shot.Row(17).substr(49, 6)));
    }
  }
  // Each count occupies six cells from column 49. A trailing space must follow each digit, so
  // nothing is left over from a wider number.
  EXPECT_EQ(counts, (std::vector<std::string>{"    3 ", "    2 ", "    1 "}));
}

TEST_F(DriveLockUiTest, CountdownFromTenLeavesNoStrayDigit) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}});
  // Ten idle minutes bring up the inactivity notice; a key after three seconds of its countdown resumes.
  ASSERT_TRUE(m.Run("<wait 10m><wait 3s>x<wait 1s>letmein<Enter>"));
  std::vector<std::string> numbers;
  for (const auto& shot : m.Console().Screens()) {
    if (shot.Contains("Attention required.")) {
      // 24 + 21 + 5 = column 50. "    10" and then "    9 " shows that the second digit of 10 was
      // blanked when the count went to one digit.
      numbers.push_back(sim::Utf16ToUtf8(shot.Row(17).substr(24 + 21 + 5, 6)));
    }
  }
  ASSERT_GE(numbers.size(), 2u);
  EXPECT_EQ(numbers[0], "    10");
  EXPECT_EQ(numbers[1], "    9 ");
  EXPECT_FALSE(m.Drives().Status(0).locked);
}

TEST_F(DriveLockUiTest, InactivityWithoutAKeyShutsDown) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}});
  EXPECT_FALSE(m.Run(""));
  ExpectScreen(m.ScreenWith("Attention required."), "inactivity");
  EXPECT_EQ(m.Channel().Shutdown(), std::optional<std::uint8_t>(0x33));
  // 0.2 s stall, ten minutes, ten seconds of countdown, one second of "Shutting down".
  const std::uint64_t off = m.Power().OffTimeNs();
  // 0.2 + 600 + 10 + 1 = 611.2 seconds, which is why the bounds are 611 and 612.
  EXPECT_GE(off, 611 * kSecond);
  EXPECT_LT(off, 612 * kSecond);
}

TEST_F(DriveLockUiTest, EscEndsThePromptForThatDrive) {
  auto& m = Machine({.drives = {LockedDrive("first", "letmein"), LockedDrive("second", "other", 1)}});
  // Esc skips the first drive; the five-second wait separates it from the second drive's password.
  ASSERT_TRUE(m.Run("<Esc><wait 5s>other<Enter>"));
  EXPECT_NE(m.ScreenWith("Esc is pressed."), nullptr);
  EXPECT_TRUE(m.Drives().Status(0).locked);
  EXPECT_FALSE(m.Drives().Status(1).locked);
}

TEST_F(DriveLockUiTest, KeptPasswordAndCompanionUnlockSkipPrompts) {
  struct Case {
    const char* name;
    std::uint8_t companionSetting;
    std::uint64_t secondPosition;
  };
  // Both cases end with both drives unlocked from one prompt. In one, companion unlock is off and
  // the second drive is at position 2; in the other, companion unlock is on and the second drive
  // is at position 1.
  for (const Case& c : {Case{"kept password", 0, 2}, Case{"companion", 1, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state directory and machine, so no drive state file carries over
    // between cases.
    TempDirectory state;
    ConsoleMachine m({.drives = {LockedDrive("first", "letmein"), LockedDrive("second", "letmein", c.secondPosition)},
                      .settings = {{SETTING_COMPANION_UNLOCK, c.companionSetting}}},
                     state.Path());
    ASSERT_TRUE(m.Run("letmein<Enter>"));
    EXPECT_FALSE(m.Drives().Status(0).locked);
    EXPECT_FALSE(m.Drives().Status(1).locked);
    EXPECT_EQ(m.CountPhase("prompt"), 1u);
    // TearDown searches only machine_, so this locally built machine is searched here.
    EXPECT_FALSE(m.MemoryHolds("letmein"));
  }
}

TEST_F(DriveLockUiTest, FailedCompanionUnlockIsRecorded) {
  auto& m = Machine({.drives = {LockedDrive("first", "letmein"), LockedDrive("second", "other", 1)},
                     .settings = {{SETTING_COMPANION_UNLOCK, 1}}});
  // The companion attempt with "letmein" fails on the second drive, whose password is "other", so
  // that drive is prompted for and unlocked separately.
  ASSERT_TRUE(m.Run("letmein<Enter><wait 1s>other<Enter>"));
  auto* store = m.Platform().Find<sim::SettingStoreComponent>();
  ASSERT_NE(store, nullptr);
  // The failure is stored as the single byte 1.
  EXPECT_EQ(store->Store().Get(gPlatformSettingsGuid, SETTING_COMPANION_FAILED),
            std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(m.Drives().Status(1).locked);
}

TEST_F(DriveLockUiTest, PasswordFieldEditing) {
  struct Case {
    const char* keys;
    const char* password;  // what the drive takes
  };
  // The last case types 40 characters, but the drive takes only the first 32 ("0123456789" plus a
  // to v), so the field keeps 32.
  const Case cases[] = {
      {"abc<Left><Left>X<Enter>", "aXbc"},
      {"abc<Left><Left>X<Backspace><Enter>", "abc"},
      {"<Right>q<Enter>", "q"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCD<Enter>", "0123456789abcdefghijklmnopqrstuv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TempDirectory state;
    // The drive's password is what the field should hold, so an unlock proves the editing produced
    // exactly that text.
    ConsoleMachine m({.drives = {LockedDrive("internal", c.password)}}, state.Path());
    ASSERT_TRUE(m.Run(c.keys));
    EXPECT_FALSE(m.Drives().Status(0).locked);
    EXPECT_EQ(m.CountPhase("prompt"), 1u);
  }
}

TEST_F(DriveLockUiTest, EmptyEnterUsesAnAttemptWithoutARequest) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}});
  ASSERT_TRUE(m.Run("<Enter>letmein<Enter>"));
  EXPECT_EQ(m.CountPhase("prompt"), 2u);
  // Two prompts were shown, but the empty Enter sent no unlock request.
  EXPECT_EQ(m.Requests(DrivePasswordUnlockDrive).size(), 1u);
  EXPECT_FALSE(m.Drives().Status(0).locked);
}

TEST_F(DriveLockUiTest, CtrlEnterWithoutEraseSendsRecoveryUnlock) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}});
  ASSERT_TRUE(m.Run("recover-me<Ctrl+Enter>"));
  EXPECT_EQ(m.Requests(DrivePasswordRecoveryUnlock).size(), 1u);
  // Without recoveryErases, no erase warning appears before the recovery unlock.
  EXPECT_EQ(m.ScreensWith("Do you want to continue"), 0u);
  EXPECT_FALSE(m.Drives().Status(0).locked);
  EXPECT_FALSE(m.Drives().Status(0).erased);
}

TEST_F(DriveLockUiTest, RecoveryEraseRunsToCompletionAndShutsDown) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  drive.recoveryErases = true;
  drive.eraseSeconds = 150;  // estimate 2: "9 minutes" first
  auto& m = Machine({.drives = {drive}});
  // At each of the two questions, <Left> moves away from the preselected answer and <Enter>
  // confirms. An erase ends in shutdown, so Run returns false.
  EXPECT_FALSE(m.Run("recover-me<Ctrl+Enter><wait 1s><Left><Enter><wait 1s><Left><Enter>"));

  ExpectScreen(m.ScreenWith("Do you want to continue"), "erase-warning");
  EXPECT_NE(m.ScreenWith("Are you sure you want to continue"), nullptr);
  ExpectScreen(m.ScreenWith("Estimated time left:"), "erase-progress");
  // The estimate is shown counting down, with both 9 and 8 appearing.
  EXPECT_NE(m.ScreenWith("Estimated time left:9"), nullptr);
  EXPECT_NE(m.ScreenWith("Estimated time left:8"), nullptr);
  EXPECT_NE(m.ScreenWith("Secure erase successfully completed."), nullptr);
  EXPECT_EQ(m.Channel().Shutdown(), std::optional<std::uint8_t>(0x33));
  const sim::DriveStatus status = m.Drives().Status(0);
  EXPECT_TRUE(status.erased);
  EXPECT_FALSE(status.locked);
  EXPECT_FALSE(status.hasUserPassword);
}

TEST_F(DriveLockUiTest, CancelledEraseSendsNothingAndLeavesTheDriveLocked) {
  // The erase is cancelled at the first question by Enter alone, or at the second after Left Enter
  // at the first.
  for (const char* keys : {"recover-me<Ctrl+Enter><wait 1s><Enter>", "recover-me<Ctrl+Enter><Left><Enter><Enter>"}) {
    SCOPED_TRACE(keys);
    TempDirectory state;
    sim::DriveConfig drive = LockedDrive("internal", "letmein");
    drive.recoveryErases = true;
    ConsoleMachine m({.drives = {drive}}, state.Path());
    ASSERT_TRUE(m.Run(keys));
    EXPECT_NE(m.ScreenWith("Can't unlock"), nullptr);
    EXPECT_TRUE(m.Requests(DrivePasswordRecoveryUnlock).empty());
    EXPECT_TRUE(m.Drives().Status(0).locked);
    // No second prompt follows the cancel.
    EXPECT_EQ(m.CountPhase("prompt"), 1u);
  }
}

TEST_F(DriveLockUiTest, JumperNoticeShowsForSevenSecondsBeforeThePrompt) {
  sim::DriveConfig drive = LockedDrive("internal", "letmein");
  drive.jumperRemoved = true;
  auto& m = Machine({.drives = {drive}});
  ASSERT_TRUE(m.Run("letmein<Enter>"));
  ExpectScreen(m.ScreenWith("hardware jumper"), "jumper-notice");
  // The whole seven seconds passed through the console services' delay.
  EXPECT_EQ(m.Services().DelayedNs(), 7 * kSecond);
  EXPECT_FALSE(m.Drives().Status(0).locked);
}

TEST_F(DriveLockUiTest, PendingChangeIsAppliedOrDropped) {
  struct Case {
    const char* keys;
    std::uint64_t decision;
  };
  // Enter takes the preselected answer, which keeps the current state and drops the change; Left
  // then Enter applies it.
  for (const Case& c : {Case{"<Enter>", CHANGE_DECISION_KEEP}, Case{"<Left><Enter>", CHANGE_DECISION_APPLY}}) {
    SCOPED_TRACE(c.keys);
    TempDirectory state;
    // With the null password and the reset, the drive has no user password, only the pending one.
    sim::DriveConfig drive = LockedDrive("internal", nullptr);
    drive.userPassword.reset();
    drive.pendingPassword = "new-password";
    ConsoleMachine m({.drives = {drive}}, state.Path());
    ASSERT_TRUE(m.Run(c.keys));
    ExpectScreen(m.ScreenWith("configured to have a"), "pending-change");
    const auto decisions = m.Requests(DrivePasswordSetChangeDecision);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].detail, c.decision == CHANGE_DECISION_APPLY ? "applied: password changed" : "dropped");
    EXPECT_EQ(m.Drives().Status(0).hasUserPassword, c.decision == CHANGE_DECISION_APPLY);
    EXPECT_FALSE(m.Drives().Status(0).changePending);
  }
}

TEST_F(DriveLockUiTest, PromptSuppressionBySettings) {
  struct Case {
    std::uint8_t enable;
    std::uint8_t policy;
    bool prompted;
  };
  // With suppression enabled (1) and policy 0, no prompt appears and the drive stays locked; the
  // other two combinations prompt.
  for (const Case& c : {Case{1, 0, false}, Case{1, 1, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.enable) + "/" + std::to_string(c.policy));
    TempDirectory state;
    ConsoleMachine m({.drives = {LockedDrive("internal", "letmein")},
                      .settings = {{SETTING_SUPPRESS_ENABLE, c.enable}, {SETTING_PROMPT_POLICY, c.policy}}},
                     state.Path());
    ASSERT_TRUE(m.Run("letmein<Enter>"));
    EXPECT_EQ(m.CountPhase("prompt"), c.prompted ? 1u : 0u);
    EXPECT_EQ(m.Drives().Status(0).locked, !c.prompted);
  }
}

TEST_F(DriveLockUiTest, ClassBDriveUsesTheBrownBarAndItsShutdownReason) {
  sim::DriveConfig drive = LockedDrive("dock", "letmein", 0, gDriveClassBGuid);
  drive.shutdownOnFailure = true;
  // One attempt only, so a single wrong password shuts down.
  drive.attemptLimit = 1;
  auto& m = Machine({.drives = {drive}});
  EXPECT_FALSE(m.Run("wrong-one<Enter>"));
  const sim::ScreenShot* dialog = m.ScreenWith("Orvo Security Manager");
  ASSERT_NE(dialog, nullptr);
  // Attributes are row-major: row 19, column 19 is index 19 * columns + 19.
  EXPECT_EQ(dialog->attrs[19 * dialog->columns + 19], 0x6F);
  EXPECT_EQ(m.Channel().Shutdown(), std::optional<std::uint8_t>(0x34));
  // Only the configuration measurement is recorded; class B adds no unlock event.
  EXPECT_TRUE(m.Tcg().Events().size() == 1u);  // no unlock measurement for class B
}

TEST_F(DriveLockUiTest, NarrowConsoleDrawsTheSmallLayoutAndClearsItsOwnNotice) {
  auto& m = Machine({.drives = {LockedDrive("internal", "letmein")}, .modes = {{80, 25}}});
  // After the failed attempt, "x" starts the retry, and Esc after a second ends the prompt, so Run
  // finishes.
  ASSERT_TRUE(m.Run("wrong-one<Enter>x<wait 1s><Esc>"));
  ExpectScreen(m.ScreenWith("Invalid password. Try again"), "small-layout-invalid");
  // After the first key of the retry the notice is gone and the identity bar is whole.
  const sim::ScreenShot* retyped = nullptr;
  for (const auto& shot : m.Console().Screens()) {
    // Row 14 holding exactly one asterisk is the screen right after "x". The loop keeps the last
    // such screen.
    if (shot.Row(14).find(u"*") != std::u16string::npos && shot.Row(14).find(u"**") == std::u16string::npos) {
      retyped = &shot;
    }
  }
  ASSERT_NE(retyped, nullptr);
  EXPECT_FALSE(retyped->Contains("Invalid password"));
  EXPECT_TRUE(retyped->Contains("Orvo Book 14"));
  // Row 16, column 9 in the 80-column layout.
  EXPECT_EQ(retyped->attrs[16 * 80 + 9], 0x1F);
}

TEST_F(DriveLockUiTest, NoKeyboardHaltsWithTheNoticeAndNoPassword) {
  auto& m =
      Machine({.drives = {LockedDrive("first", "letmein"), LockedDrive("second", "other", 1)}, .keyboard = false});
  // Eight bytes, terminator included. This is written after the constructor cleared the buffer,
  // and TearDown still expects it empty after the run.
  std::memcpy(Password, "letmein", 8);  // a password kept from an earlier run unlocks the first drive
  EXPECT_FALSE(m.Run());
  EXPECT_NE(m.ScreenWith("Please connect keyboard and reboot"), nullptr);
  // With no keyboard the run ends by watchdog, not by shutdown request.
  EXPECT_NE(m.Power().OffReason().find("watchdog"), std::string::npos);
}

TEST_F(DriveLockUiTest, UnansweredPendingChangeDoesNotHoldUpTheBoot) {
  sim::DriveConfig drive = LockedDrive("internal", nullptr);
  drive.userPassword.reset();
  drive.pendingPassword = "new-password";
  // The drive config is shared; only the keyboard differs between the cases.
  for (bool keyboard : {false, true}) {
    SCOPED_TRACE(keyboard ? "keyboard, no key" : "no keyboard");
    TempDirectory state;
    ConsoleMachine m({.drives = {drive}, .keyboard = keyboard}, state.Path());
    ASSERT_TRUE(m.Run());
    ASSERT_EQ(m.Requests(DrivePasswordSetChangeDecision).size(), 1u);
    EXPECT_EQ(m.Requests(DrivePasswordSetChangeDecision)[0].detail, "dropped");
  }
}

// With a script end handler, the machine goes off when the console next asks for a key after the script;
// a wait after the last key holds that back, so time-outs shorter than the wait still run first.
TEST_F(DriveLockUiTest, ScriptEndHandlerSwitchesOffAtTheNextKeyWait) {
  sim::DriveConfig drive = LockedDrive("internal", nullptr);
  drive.userPassword.reset();
  drive.pendingPassword = "new-password";
  struct Case {
    const char* keys;
    std::optional<std::uint64_t> offAfterNs;  // none: the run finished
  };
  // The off time equals the trailing wait: 0 for an empty script, 300 s for five minutes. Eleven
  // minutes outlast the question's ten-minute time-out.
  for (const Case& c : {Case{"", 0}, Case{"<wait 5m>", 300 * kSecond}, Case{"<Right><wait 11m>", std::nullopt}}) {
    SCOPED_TRACE(c.keys);
    TempDirectory state;
    ConsoleMachine m({.drives = {drive}}, state.Path());
    // The handler holds m by reference; m outlives the run.
    m.Keys().SetScriptEnd([&m] { m.Power().PowerOff("the key script ended"); });
    // Off times are measured from here, because the clock need not start at zero.
    const std::uint64_t start = m.Platform().Clock().Now();
    ASSERT_EQ(m.Run(c.keys), !c.offAfterNs.has_value());
    if (c.offAfterNs.has_value()) {
      EXPECT_EQ(m.Power().OffReason(), "the key script ended");
      EXPECT_EQ(m.Power().OffTimeNs() - start, *c.offAfterNs);
      EXPECT_TRUE(m.Requests(DrivePasswordSetChangeDecision).empty());
    } else {  // the question ran into its ten-minute time-out first: the preselected answer stood
      ASSERT_EQ(m.Requests(DrivePasswordSetChangeDecision).size(), 1u);
      EXPECT_EQ(m.Requests(DrivePasswordSetChangeDecision)[0].detail, "dropped");
    }
  }
  // A handler that returns leaves the person walking away: the question still times out.
  TempDirectory state;
  // A local machine, so TearDown does not search its memory.
  ConsoleMachine m({.drives = {drive}}, state.Path());
  std::size_t calls = 0;
  // This handler only counts and returns, so the console goes on asking for keys.
  m.Keys().SetScriptEnd([&calls] { ++calls; });
  ASSERT_TRUE(m.Run());
  EXPECT_GT(calls, 0u);
  ASSERT_EQ(m.Requests(DrivePasswordSetChangeDecision).size(), 1u);
}

TEST_F(DriveLockUiTest, NoDrivesMeansNoPrompt) {
  auto& m = Machine({});
  ASSERT_TRUE(m.Run());
  EXPECT_EQ(m.Phases(), (std::vector<std::string>{"console-start", "console-end"}));
  // Only the configuration measurement; no drive was unlocked.
  EXPECT_EQ(m.Tcg().Events().size(), 1u);
  EXPECT_EQ(m.Services().PrepareCalls(), 1u);
}

// The memory check behind every run above and the fuzz target: a secret is found wherever it was
// written, across a page boundary too, and secrets that begin alike are told apart.
TEST(MachineMemoryTest, SecretsAreFoundWhereverTheyWereWritten) {
  struct Case {
    const char* name;
    std::string written;
    std::uint64_t pageOffset;  // where in a pool page the text starts
    bool found;
  };
  const Case cases[] = {
      {"first secret", "fuzz-user-secret", 100, true},
      {"second secret across a page boundary", "fuzz-recovery-secret", 4096 - 7, true},
      {"the shared beginning only", "fuzz-user-secre", 100, false},
      {"the shared beginning, then the other", "fuzz-fuzz-user-secret", 4096 - 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State is kept in memory, so no temp directory is needed.
    sim::Platform platform(sim::PlatformConfig{.stateInMemory = true});
    // Three pages ensure that a whole page-aligned page, plus room past its end, lies inside the
    // block.
    auto* block = static_cast<std::uint8_t*>(
        platform.Memory().Allocate(sim::MemoryRegion::BootPool, 3 * 4096, EfiBootServicesData));
    ASSERT_NE(block, nullptr);
    // Rounds up to the next page boundary; an already aligned block moves a full 4096 bytes, still
    // inside the three pages. At 4096 - 7, the 20-byte recovery secret runs 13 bytes into the next
    // page.
    std::uint8_t* page = block + (4096 - reinterpret_cast<std::uintptr_t>(block) % 4096);
    std::copy(c.written.begin(), c.written.end(), page + c.pageOffset);
    // The two secrets share only "fuzz-". "fuzz-user-secre" contains that prefix but neither full
    // secret, so it is not found. In "fuzz-fuzz-user-secret", the match at "fuzz-" offset 0 fails
    // and the search resumes one byte on, finding the user secret at offset 5.
    EXPECT_EQ(MachineMemoryHolds(platform, {"fuzz-user-secret", "fuzz-recovery-secret"}), c.found);
    // A single secret is its own shared beginning, so each written string must be found as itself.
    EXPECT_TRUE(MachineMemoryHolds(platform, {std::string_view(c.written)}));
  }
}

// The screen check searches UTF-16 text as bytes: a password counts only where whole characters spell it.
TEST(MachineMemoryTest, TextIsFoundOnlyAtWholeCharacters) {
  const std::u16string_view secret = u"fuzz-user-secret";
  // The UTF-16 text seen as bytes, two per character.
  const std::string_view secretBytes(reinterpret_cast<const char*>(secret.data()), secret.size() * 2);
  for (std::size_t offset : {0u, 1u, 2u, 7u, 8u}) {
    SCOPED_TRACE(offset);
    std::vector<std::uint8_t> bytes(64, 0);
    std::copy(secretBytes.begin(), secretBytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    // With unit 2, offsets 1 and 7 start the text mid-character and are rejected. With unit 1,
    // every offset counts.
    EXPECT_EQ(SecretSearch({secretBytes}, 2).In(bytes.data(), bytes.size()), offset % 2 == 0);
    EXPECT_TRUE(SecretSearch({secretBytes}).In(bytes.data(), bytes.size()));
  }
}

}  // namespace
}  // namespace drivelock_test
