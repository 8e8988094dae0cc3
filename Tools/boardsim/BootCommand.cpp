// boardsim boot: the whole boot flow of a board, with a report after each step. The drive-password
// console draws in the terminal and reads its keyboard when both ends are terminals; --keys feeds a key
// script instead, and --screens keeps every distinct screen as text and SVG. --trace-io writes every
// port and device-memory access of the boot to a file.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "Commands.h"
#include "ConsoleReport.h"
#include "Core/AtomicFile.h"
#include "Core/Platform.h"
#include "KeyScript.h"
#include "ScreenFormats.h"
#include "TextConsole.h"

namespace boardsim {
namespace {

struct BootOptions {
  std::optional<std::string> keys;
  std::string screens;
  bool batch = false;
  std::string traceIo;
  std::string swtpm;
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

// One line per access: virtual time in ns, direction, port or address, width in bytes, value, responder.
std::string TraceText(const sim::IoBus& bus) {
  std::string text = "# time_ns dir port width value device\n";
  char line[96];
  for (const sim::IoAccess& access : bus.Trace()) {
    std::snprintf(line, sizeof line, "%llu %s %s0x%04llx %u 0x%0*x ", static_cast<unsigned long long>(access.timeNs),
                  access.write ? "out" : "in", access.mmio ? "mem:" : "",
                  static_cast<unsigned long long>(access.address), unsigned{access.width}, 2 * access.width,
                  access.value);
    text += line;
    text += access.device;
    text += "\n";
  }
  if (bus.TraceDropped() != 0) {
    text += "# " + std::to_string(bus.TraceDropped()) + " later accesses not traced (limit " +
            std::to_string(bus.TraceLimit()) + ")\n";
  }
  return text;
}

// Checked before the boot, so a bad path costs nothing and writes nothing.
std::filesystem::path TraceFile(const std::string& name) {
  if (name.empty()) {
    return {};
  }
  const std::filesystem::path file = name;
  std::error_code error;
  const std::filesystem::path directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  if (std::filesystem::is_directory(file, error) || !std::filesystem::is_directory(directory, error)) {
    throw UsageError("--trace-io: expected a file in an existing directory");
  }
  return file;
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
  command->add_option("--trace-io", boot->traceIo, "write the boot's port and device-memory accesses to FILE");
  command->add_option("--swtpm", boot->swtpm,
                      "keep the PCRs in a software TPM 1.2 on 127.0.0.1: commands on PORT, its control channel "
                      "on PORT+1 (reset at power on)");
  command->callback([options, boot, &exitCode] {
    if (boot->keys) {
      try {
        (void)sim::ParseKeyScript(*boot->keys);
      } catch (const sim::KeyScriptError& error) {
        throw UsageError(std::string("--keys: ") + error.what());
      }
    }
    const std::filesystem::path traceFile = TraceFile(boot->traceIo);
    const std::optional<std::filesystem::path> screens = ScreensDir(boot->screens);
    ConsoleOptions console{.keys = boot->keys, .interactive = false, .softwareTpmPort = std::nullopt};
    if (!boot->swtpm.empty()) {
      const std::uint64_t port = NumberArgument(boot->swtpm, 0xFFFE, "--swtpm");
      if (port == 0) {
        throw UsageError("--swtpm: port 0 is not a port");
      }
      console.softwareTpmPort = static_cast<std::uint16_t>(port);
    }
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
    if (!traceFile.empty()) {
      const sim::IoBus& bus = booted.machine->Platform().Io();
      sim::WriteFileAtomically(traceFile, TraceText(bus));
      booted.report["ioTrace"] = {
          {"file", traceFile.string()}, {"accesses", bus.Trace().size()}, {"dropped", bus.TraceDropped()}};
    }
    Emit(*options, booted.report);
    exitCode = booted.imagesFailed ? kExitRefused : 0;
  });
}

}  // namespace boardsim
