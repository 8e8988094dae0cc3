// The drive-password console's part of the boot report: the screens it showed (optionally written out as
// text and SVG files), the drive requests (never a password), the phase messages, the shutdown, the drives'
// state and the TPM events with PCR 7.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "Report.h"

namespace sim {
class Platform;
}

namespace boardsim {

// Writes screen-NNN.txt and screen-NNN.svg for every distinct screen into `screensDir` when given.
json ConsoleSummary(sim::Platform& platform, const std::optional<std::filesystem::path>& screensDir,
                    const std::filesystem::path& eventLog);
void PrintConsole(std::ostream& out, const json& console);

}  // namespace boardsim
