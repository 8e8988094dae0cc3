// Crash-safe replacement of a whole file: the one way the simulator writes persistent state. Also the
// one way it reads a state file back (never through a symbolic link) and tidies what an interrupted
// write left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Writes a temporary file beside <file> (".tmp-<pid>-<n>-<file name>", unique, so concurrent writers never
// share one), flushes it to disk, renames it over <file> and flushes the directory: a crash leaves either
// the old or the new content, never a mix. Throws std::system_error on failure, after removing the
// temporary file. `beforeRename` runs between the flush and the rename; tests use it to stand in for a
// power cut there.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const std::function<void()>& beforeRename = {});

struct FileContent {
  std::string name;  // a plain file name, no directory
  std::string content;
};

// Creates <directory>, which must not exist, holding exactly `files`, as one step: the files are written
// into a temporary directory beside it and flushed, then that directory is renamed into place and the
// parent flushed. A crash leaves no <directory> or the whole one. Cheaper than one WriteFileAtomically per
// file (one directory flush instead of one per file). Throws std::system_error (EEXIST when <directory>
// exists); the temporary directory is removed then.
void CreateDirectoryAtomically(const std::filesystem::path& directory, const std::vector<FileContent>& files);

// Removes the file and flushes its directory; a file that is already gone is no error.
void RemoveFileDurably(const std::filesystem::path& file);

// Renames <from> to <to> without replacing anything at <to> (EEXIST) and flushes both directories.
// Symbolic links are moved, not followed.
void MoveDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// The target of a temporary name that WriteFileAtomically or CreateDirectoryAtomically made, or nullopt
// for any other name (a user's ".tmp-notes.txt" among them).
std::optional<std::string> TemporaryFileTarget(std::string_view name);

// Removes the temporary files (and directories) in `directory` that our writers made for a target that
// `isTarget` accepts and whose writer process is gone. Everything else stays. Returns how many went.
std::size_t RemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                      const std::function<bool(std::string_view target)>& isTarget);

enum class ReadStatus {
  Read,
  Missing,     // nothing by that name
  NotRegular,  // a symbolic link, directory, FIFO, device...: not read
  TooLarge,    // more than the limit: not read
  Failed,      // an I/O error
};
struct FileRead {
  ReadStatus status = ReadStatus::Missing;
  std::string content;  // when Read
};

// Reads a regular file of at most `maxBytes`, without following a symbolic link or blocking on a FIFO.
FileRead ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes);

}  // namespace sim
