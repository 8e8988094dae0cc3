// Crash-safe replacement of a whole file: the one way the simulator writes persistent state.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace sim {

// Writes a temporary file beside <file> (a unique ".tmp-" name, so concurrent writers never share one),
// flushes it to disk, renames it over <file> and flushes the directory: a crash leaves either the old or
// the new content, never a mix. Throws std::system_error on failure, after removing the temporary file.
// `beforeRename` runs between the flush and the rename; tests use it to stand in for a power cut there.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const std::function<void()>& beforeRename = {});

// Removes the file and flushes its directory; a file that is already gone is no error.
void RemoveFileDurably(const std::filesystem::path& file);

// True for the temporary files WriteFileAtomically makes. No stored variable or setting has such a name.
bool IsTemporaryFileName(std::string_view name);

// Removes temporary files in `directory` left by writes that never reached their rename (their writer
// process is gone). Returns how many were removed.
std::size_t RemoveStaleTemporaryFiles(const std::filesystem::path& directory);

}  // namespace sim
