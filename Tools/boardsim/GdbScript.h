// The gdb script `boardsim --gdb FILE` writes: each placed PE image's symbols (DWARF in the .efi) loaded
// at the address the platform placed that copy, boot-time and SMRAM copies alike.
#pragma once

#include <filesystem>
#include <string>

namespace sim {
class Platform;
}

namespace boardsim {

// The script's text for the images the platform has placed so far.
std::string GdbScript(sim::Platform& platform);
// Writes it to `file` (crash-safe); throws std::system_error when the file cannot be written.
void WriteGdbScript(sim::Platform& platform, const std::filesystem::path& file);

}  // namespace boardsim
