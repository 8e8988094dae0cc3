// Crash-safe replacement of a whole file.
#pragma once

#include <filesystem>
#include <string_view>

namespace sim {

// Writes <file>.tmp, flushes it to disk, renames it over <file> and flushes the directory, so a crash
// leaves either the old or the new content, never a mix. Throws std::system_error on failure, after
// removing the temporary file.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content);

std::filesystem::path TemporaryPathFor(const std::filesystem::path& file);

}  // namespace sim
