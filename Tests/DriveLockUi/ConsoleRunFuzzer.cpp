// Whole console runs on fuzzed drive states and key scripts: the first bytes describe up to two drives,
// the rest is typed. When the script is used up and the console asks for another key, the person at the
// keyboard switches the machine off; a wait written after the last key lets the console's time-outs run
// first (<wait 11m> outlasts every one of them). A run must end (finished, shut down, halted or switched
// off) within the virtual budget, show no password on any screen and leave none in the machine's memory; a
// run that was not switched off in the middle of a dialog must also leave none in the driver's buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ConsoleRunSupport.h"
#include "ConsoleServices.h"
#include "Core/Platform.h"
#include "DriveLockUi.h"
#include "DrivePasswordService.h"
#include "FuzzPlatform.h"
#include "KeyScript.h"
#include "Keyboard.h"
#include "MessageChannel.h"
#include "PowerSwitch.h"
#include "TextConsole.h"

namespace {

constexpr char kUser[] = "fuzz-user-secret";
constexpr char kRecovery[] = "fuzz-recovery-secret";
constexpr char16_t kUserText[] = u"fuzz-user-secret";
constexpr char16_t kRecoveryText[] = u"fuzz-recovery-secret";
constexpr std::size_t kDriveBytes = 3;
constexpr char kScriptEnded[] = "switched off: the key script ended";

constexpr std::size_t kLongest = sizeof(kRecoveryText) / sizeof(char16_t) - 1;
static_assert(kLongest >= sizeof(kUserText) / sizeof(char16_t) - 1);

std::string_view BytesOf(std::u16string_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

// A password on the screen now that was on none before overlaps a cell that changed, so only the changed
// cells and a password's length either side are searched (every screen shown was checked, the first one
// whole).
bool ShowsPassword(const sim::ScreenShot& shot, sim::CellSpan changed) {
  if (changed.first >= changed.end) {
    return false;
  }
  const std::size_t from = changed.first > kLongest - 1 ? changed.first - (kLongest - 1) : 0;
  const std::size_t to = std::min(changed.end + kLongest - 1, shot.chars.size());
  static const drivelock_test::SecretSearch kPasswords({BytesOf(kUserText), BytesOf(kRecoveryText)}, sizeof(char16_t));
  return kPasswords.In(reinterpret_cast<const std::uint8_t*>(shot.chars.data() + from), (to - from) * sizeof(char16_t));
}

sim::DriveConfig DriveFrom(const std::uint8_t* bytes, std::size_t index) {
  const std::uint8_t flags = bytes[0];
  sim::DriveConfig drive;
  drive.name = "drive" + std::to_string(index);
  drive.classGuid = (flags & 0x01) != 0 ? gDriveClassBGuid : gDriveClassAGuid;
  drive.position = (flags >> 1) & 0x01;
  drive.description = std::string(bytes[1] % 64, 'd');
  drive.attemptLimit = bytes[1] >> 6;
  drive.driveAttemptLimit = 1 + (bytes[2] & 0x07);
  if ((flags & 0x04) != 0) drive.userPassword = kUser;
  if ((flags & 0x08) != 0) drive.recoveryPassword = kRecovery;
  drive.recoveryErases = (flags & 0x10) != 0;
  drive.shutdownOnFailure = (flags & 0x20) != 0;
  drive.jumperRemoved = (flags & 0x40) != 0;
  if ((flags & 0x80) != 0) drive.pendingPassword = "";
  drive.eraseSeconds = (bytes[2] >> 3) * 20;
  return drive;
}

// The platform lives for the whole run; each input's console components are attached after the snapshot,
// so the restore at the start of the next input takes them away again.
struct FuzzPlatform : sim::testing::FuzzPlatform {
  FuzzPlatform() { Seal(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t driveCount = data[0] % 3;
  if (size < 1 + driveCount * kDriveBytes) {
    return 0;
  }
  std::vector<sim::DriveConfig> drives;
  for (std::size_t i = 0; i < driveCount; ++i) {
    drives.push_back(DriveFrom(data + 1 + i * kDriveBytes, i));
  }
  const std::size_t used = 1 + driveCount * kDriveBytes;
  std::vector<sim::ScriptedKey> keys;
  try {
    keys = sim::ParseKeyScript(std::string(reinterpret_cast<const char*>(data + used), size - used));
  } catch (const sim::KeyScriptError&) {
    return 0;
  }

  static FuzzPlatform fuzz;
  const auto restore = fuzz.RestoreAtEnd();
  sim::Platform& platform = *fuzz.platform;
  drivelock_test::ResetConsoleDriverGlobals();
  sim::TextConsole& console = sim::TextConsole::Install(
      platform, (data[0] & 0x80) != 0 ? std::vector<sim::TextMode>{{80, 25}} : sim::DefaultTextModes());
  // Every distinct screen is looked at as it settles rather than kept.
  console.SetScreenLimit(0);
  console.SetViewer([&console](const sim::ScreenShot& shot) {
    if (ShowsPassword(shot, console.LastChange())) {
      __builtin_trap();  // a password on the screen
    }
  });
  if ((data[0] & 0x40) == 0) {
    sim::Keyboard& keyboard = sim::Keyboard::Install(platform);
    keyboard.SetScript(std::move(keys));
    keyboard.SetScriptEnd([&platform] { platform.Get<sim::PowerSwitch>().PowerOff(kScriptEnded); });
  }
  sim::ConsoleServices::Install(platform);
  sim::MessageChannel::Install(platform);
  sim::DrivePasswordService::Install(platform, std::move(drives));
  auto& power = platform.Get<sim::PowerSwitch>();
  power.SetBudget(6ull * 3600 * 1'000'000'000);
  if (DriveLockUiEntry(nullptr, platform.SystemTable()) != EFI_SUCCESS) {
    __builtin_trap();
  }
  power.Run([&] { platform.Events().SignalGroup(gConsoleTriggerGroupGuid); });
  // Switched off while the driver held what was typed so far: the buffer goes with the power.
  if (!power.IsOff() || power.OffReason() != kScriptEnded) {
    for (CHAR8 byte : Password) {
      if (byte != 0) {
        __builtin_trap();  // a password left in the driver's buffer
      }
    }
  }
  static const drivelock_test::SecretSearch kSecrets({kUser, kRecovery});
  if (drivelock_test::MachineMemoryHolds(platform, kSecrets)) {
    __builtin_trap();
  }
  return 0;
}
