// Private scratch directories under the system's temporary directory (image copies, a state directory
// for a platform given none). A killed process cannot remove its own, so the next one tidies them.
#pragma once

#include <filesystem>
#include <string_view>

namespace sim {

// Makes <temp>/<prefix>-<pid>-XXXXXX, readable by this user only. The first call for a prefix in a process
// also removes the stale ones: directories of this user named so whose process is gone. Throws
// std::system_error when the directory cannot be made.
std::filesystem::path MakeScratchDirectory(std::string_view prefix);

// Removes <temp>/<prefix>-<pid>-* directories of this user whose process is gone; returns how many.
std::size_t RemoveStaleScratchDirectories(std::string_view prefix);

}  // namespace sim
