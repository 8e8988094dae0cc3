// boardsim boot: the whole boot flow of a board, with a report after each step. The drive-password
// console draws in the terminal and reads its keyboard when both ends are terminals; --keys feeds a key
// script instead, and --screens keeps every distinct screen as text and SVG.
#include <unistd.h>

#include <iostream>

#include "Commands.h"
#include "ConsoleReport.h"
#include "KeyScript.h"
#include "ScreenFormats.h"
#include "TextConsole.h"

namespace boardsim {
namespace {

struct BootOptions {
  std::optional<std::string> keys;
  std::string screens;
  bool batch = false;
};

std::optional<std::filesystem::path> ScreensDir(const std::string& dir) {
  if (dir.empty()) {
    return std::nullopt;
  }
  const std::filesystem::path path(dir);
  std::error_code error;
  if (std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error)) {
    throw UsageError("--screens: " + dir + " is not a directory");
  }
  std::filesystem::create_directories(path, error);
  if (error) {
    throw UsageError("--screens: cannot create " + dir + ": " + error.message());
  }
  return path;
}

}  // namespace

void AddBootCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<CommonOptions>();
  auto boot = std::make_shared<BootOptions>();
  CLI::App* command = app.add_subcommand("boot", "power on, dispatch the images, raise the board's events, boot");
  AddCommonOptions(*command, *options);
  command->add_option("--keys", boot->keys,
                      "key script for the drive-password console: text, <Enter>, <Ctrl+Enter>, <Esc>, <Up>, "
                      "<Down>, <Left>, <Right>, <Backspace>, <lt>, <wait 30s>");
  command->add_option("--screens", boot->screens, "write every distinct console screen here (.txt and .svg)");
  command->add_flag("--batch", boot->batch, "never use the terminal as the console, even when there is one");
  command->callback([options, boot, &exitCode] {
    if (boot->keys) {
      try {
        (void)sim::ParseKeyScript(*boot->keys);
      } catch (const sim::KeyScriptError& error) {
        throw UsageError(std::string("--keys: ") + error.what());
      }
    }
    const std::optional<std::filesystem::path> screens = ScreensDir(boot->screens);
    ConsoleOptions console{.keys = boot->keys, .interactive = false};
    console.interactive =
        !boot->keys && !boot->batch && !options->json && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
    BootedBoard booted;
    {
      // The console draws live while the board boots; the report follows on a clean screen.
      struct TerminalScreen {
        bool live;
        ~TerminalScreen() {
          if (live) {
            std::cout << "\x1b[0m\x1b[2J\x1b[H\x1b[?25h" << std::flush;
          }
        }
      } terminal{console.interactive};
      booted = BootBoard(*options, true, {}, console, [&](const sim::ScreenShot& shot) {
        if (console.interactive) {
          std::cout << sim::ScreenAnsi(shot) << std::flush;
        }
      });
    }
    FinishBoot(booted);
    booted.report["console"] = ConsoleSummary(booted.machine->Platform(), screens, booted.machine->EventLogFile());
    Emit(*options, booted.report);
    exitCode = booted.imagesFailed ? kExitRefused : 0;
  });
}

}  // namespace boardsim
