// A notebook with everything the drive-password console talks to — text console, keyboard, console
// services, message channel with the drive-password service, TCG, setting store and platform identity —
// and the console driver's code linked straight in, so its globals (the password buffer) can be checked.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Components/PlatformIdentity/PlatformIdentityProducer.h"
#include "ConsoleRunSupport.h"
#include "ConsoleServices.h"
#include "Core/Platform.h"
#include "DriveLockUi.h"
#include "DrivePasswordService.h"
#include "Keyboard.h"
#include "MessageChannel.h"
#include "PowerSwitch.h"
#include "ScreenFormats.h"
#include "SettingStoreComponent.h"
#include "TcgService.h"
#include "TempDirectory.h"
#include "TextConsole.h"

namespace drivelock_test {

using sim::testing::TempDirectory;

// Builds a locked drive whose description is made from the name and which allows three attempts. A
// null password leaves userPassword at its DriveConfig default, so tests that want no user
// password also reset it. Every drive gets "recover-me" as its recovery password, which is one of
// the strings the fixture's teardown searches memory for.
inline sim::DriveConfig LockedDrive(std::string name, const char* password, std::uint64_t position = 0,
                                    const EFI_GUID& classGuid = gDriveClassAGuid) {
  sim::DriveConfig drive;
  drive.name = std::move(name);
  drive.classGuid = classGuid;
  drive.position = position;
  drive.description = "Internal hard disk: " + drive.name;
  drive.attemptLimit = 3;
  if (password != nullptr) {
    drive.userPassword = password;
  }
  drive.recoveryPassword = "recover-me";
  return drive;
}

// Tests fill this with designated initializers. Each entry in settings is preset as a one-byte
// value under gPlatformSettingsGuid, after the measured configuration has been preset.
struct MachineSetup {
  std::vector<sim::DriveConfig> drives;
  std::vector<sim::TextMode> modes = sim::DefaultTextModes();
  bool keyboard = true;
  sim::ConsoleServicesSwitches services;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> settings;  // one-byte platform settings
};

class ConsoleMachine {
 public:
  // The order matters. The driver's globals are cleared first because its code is linked in once
  // and the globals survive from earlier machines. Every service and the identity are installed
  // before DriveLockUiEntry, so the driver can find them all. The console itself only runs later,
  // when Run signals the trigger group.
  explicit ConsoleMachine(const MachineSetup& setup, const std::filesystem::path& state)
      : platform_(sim::PlatformConfig{.stateDir = state}) {
    ResetConsoleDriverGlobals();
    auto& settings = sim::SettingStoreComponent::Install(platform_);
    // Byte i holds 0xA0 + i, so a digest can be traced to its bytes: the unlock test hashes bytes
    // 6..28, which are 0xA6..0xBC.
    std::vector<std::uint8_t> configuration(30);
    for (std::size_t i = 0; i < configuration.size(); ++i) {
      configuration[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    settings.Store().Preset(gPlatformSettingsGuid, SETTING_MEASURED_CONFIGURATION, configuration);
    for (const auto& [id, value] : setup.settings) {
      settings.Store().Preset(gPlatformSettingsGuid, id, std::vector<std::uint8_t>{value});
    }
    console_ = &sim::TextConsole::Install(platform_, setup.modes);
    // Without a keyboard, keyboard_ stays null and Run sets no script.
    if (setup.keyboard) {
      keyboard_ = &sim::Keyboard::Install(platform_);
    }
    services_ = &sim::ConsoleServices::Install(platform_, setup.services);
    channel_ = &sim::MessageChannel::Install(platform_);
    drives_ = &sim::DrivePasswordService::Install(platform_, setup.drives);
    tcg_ = &sim::TcgService::Install(platform_);
    identity_ = &platform_.Emplace<sim::PlatformIdentityProducer>(0x1D0A, 0x0140);
    EXPECT_EQ(identity_->Install(platform_), EFI_SUCCESS);
    CopyName(identity_->Protocol()->Vendor, u"Orvo");
    CopyName(identity_->Protocol()->Product, u"Orvo Book 14");
    // A null image handle is passed; the driver gets the platform only through the system table.
    EXPECT_EQ(DriveLockUiEntry(nullptr, platform_.SystemTable()), EFI_SUCCESS);
  }

  // Signals the console trigger with the keys typed as the script says; false when the machine was
  // powered off during the run.
  bool Run(const std::string& keys = "") {
    // Each Run replaces the whole script, and an empty string gives an empty one.
    if (keyboard_ != nullptr) {
      keyboard_->SetScript(sim::ParseKeyScript(keys));
    }
    // The trigger is signalled inside the power switch's run, so a power-off during the console
    // ends the run. That is how a shutdown or halt makes Run return false.
    const bool on = Power().Run([&] { platform_.Events().SignalGroup(gConsoleTriggerGroupGuid); });
    // Settling puts the final screen into Screens(), so ScreenWith can find it even after a halt.
    console_->Settle();  // the screen the run ended on, halted or not
    return on;
  }

  sim::Platform& Platform() { return platform_; }
  sim::TextConsole& Console() { return *console_; }
  sim::Keyboard& Keys() { return *keyboard_; }
  sim::ConsoleServices& Services() { return *services_; }
  sim::MessageChannel& Channel() { return *channel_; }
  sim::DrivePasswordService& Drives() { return *drives_; }
  sim::TcgService& Tcg() { return *tcg_; }
  // The power switch is looked up on the platform at each call instead of being kept as a pointer.
  sim::PowerSwitch& Power() { return platform_.Get<sim::PowerSwitch>(); }

  // The phase names in the order the message channel recorded them.
  [[nodiscard]] std::vector<std::string> Phases() const {
    std::vector<std::string> names;
    for (const auto& phase : channel_->Phases()) {
      names.push_back(phase.name);
    }
    return names;
  }
  [[nodiscard]] std::size_t CountPhase(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& phase : channel_->Phases()) {
      count += phase.name == name ? 1 : 0;
    }
    return count;
  }
  // Requests of one function, in order.
  [[nodiscard]] std::vector<sim::DriveRequestRecord> Requests(std::uint32_t function) const {
    std::vector<sim::DriveRequestRecord> found;
    for (const auto& request : drives_->Requests()) {
      if (request.function == function) {
        found.push_back(request);
      }
    }
    return found;
  }
  // The first settled screen showing `text`, if any.
  [[nodiscard]] const sim::ScreenShot* ScreenWith(const std::string& text) const {
    // Screens are searched in the order they settled, so the earliest match wins.
    for (const sim::ScreenShot& shot : console_->Screens()) {
      if (shot.Contains(text)) {
        return &shot;
      }
    }
    return nullptr;
  }
  [[nodiscard]] std::size_t ScreensWith(const std::string& text) const {
    std::size_t count = 0;
    for (const sim::ScreenShot& shot : console_->Screens()) {
      count += shot.Contains(text) ? 1 : 0;
    }
    return count;
  }

  // True when `secret` appears anywhere in the simulated machine's memory.
  [[nodiscard]] bool MemoryHolds(const std::string& secret) { return MachineMemoryHolds(platform_, {secret}); }

 private:
  // Copies (size + 1) UTF-16 units so the terminator comes along; u"Orvo" takes 10 bytes.
  static void CopyName(PLATFORM_IDENTITY_ENTRY* entry, const std::u16string& name) {
    std::memcpy(entry->Name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  }

  // Declared first, so it is built before the pointers are filled in and destroyed after them.
  // Every pointer below points into a component this platform holds.
  sim::Platform platform_;
  sim::TextConsole* console_ = nullptr;
  sim::Keyboard* keyboard_ = nullptr;
  sim::ConsoleServices* services_ = nullptr;
  sim::MessageChannel* channel_ = nullptr;
  sim::DrivePasswordService* drives_ = nullptr;
  sim::TcgService* tcg_ = nullptr;
  sim::PlatformIdentityProducer* identity_ = nullptr;
};

// Reads the driver's global Password directly. The constructor zeroes it, so a nonzero byte found
// here was put there after the machine was built.
inline bool PasswordBufferWiped() {
  for (CHAR8 byte : Password) {
    if (byte != 0) {
      return false;
    }
  }
  return true;
}

// Compares a screen with its golden file in screens/; UPDATE_SCREENS=1 writes the file instead.
inline void ExpectScreen(const sim::ScreenShot* shot, const std::string& name) {
  // The ASSERT returns only from this helper; the calling test goes on.
  ASSERT_NE(shot, nullptr) << "no screen for " << name;
  const std::filesystem::path file = std::filesystem::path(DRIVELOCK_SCREEN_DIR) / (name + ".txt");
  const std::string text = sim::ScreenText(*shot);
  // Any value, even "0", switches to writing, because only the variable's presence is tested.
  if (std::getenv("UPDATE_SCREENS") != nullptr) {
    std::ofstream(file) << text;
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << "missing golden screen " << file;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "screen " << name;
}

}  // namespace drivelock_test
