// boardsim boot: the whole boot flow of a board, with a report after each step; --trace-io writes every
// port and device-memory access of the boot to a file.
#include <cstdio>
#include <fstream>

#include "Commands.h"
#include "Core/AtomicFile.h"
#include "Core/Platform.h"

namespace boardsim {
namespace {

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

}  // namespace

void AddBootCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<CommonOptions>();
  auto trace = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("boot", "power on, dispatch the images, raise the board's events, boot");
  AddCommonOptions(*command, *options);
  command->add_option("--trace-io", *trace, "write the boot's port and device-memory accesses to FILE");
  command->callback([options, trace, &exitCode] {
    std::filesystem::path traceFile;
    if (!trace->empty()) {
      // Checked before the boot, so a bad path costs nothing and writes nothing.
      traceFile = *trace;
      std::error_code error;
      const std::filesystem::path directory =
          traceFile.parent_path().empty() ? std::filesystem::path(".") : traceFile.parent_path();
      if (std::filesystem::is_directory(traceFile, error) || !std::filesystem::is_directory(directory, error)) {
        throw UsageError("--trace-io: expected a file in an existing directory");
      }
    }
    BootedBoard booted = BootBoard(*options);
    FinishBoot(booted);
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
