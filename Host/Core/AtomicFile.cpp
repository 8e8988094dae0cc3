/*
 * Makes durable, all-or-nothing file writes on POSIX. Content goes into a uniquely named temporary
 * beside its target and is written in full and fsynced. It is then renamed into place, and the
 * parent directory is fsynced so the rename itself survives a crash. Temporary names carry the
 * writer's process id and a per-process counter, and ParseTemporaryName reads them back so
 * RemoveStaleTemporaryFiles can delete what a dead writer left while sparing a live one's.
 * ReadRegularFile is the read side: it refuses links and non-regular files and bounds how much it
 * reads, even if the file grows.
 */
#include "Core/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "Core/FileDescriptor.h"

namespace sim {
namespace {

// errno is read at the throw, so no other system call may run between the failure and this call.
[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void WriteAll(int fd, std::string_view content, const std::filesystem::path& path) {
  // write may accept fewer bytes than asked, so the loop advances past what was written until
  // nothing is left; a call cut short by a signal (EINTR) is retried rather than failing.
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      ThrowErrno("cannot write " + path.string());
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

void WriteAndSync(const std::filesystem::path& temporary, std::string_view content) {
  // O_EXCL makes creation fail if the name already exists, so another writer's temporary is never
  // written into.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    ThrowErrno("cannot create " + temporary.string());
  }
  WriteAll(fd.Get(), content, temporary);
  // fsync comes before close and before any rename; otherwise a crash could publish the new name
  // with empty or partial data.
  if (::fsync(fd.Get()) != 0) {
    ThrowErrno("cannot flush " + temporary.string());
  }
  if (fd.Close() != 0) {
    ThrowErrno("cannot close " + temporary.string());
  }
}

void SyncDirectory(const std::filesystem::path& directory) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const auto path = directory.empty() ? std::filesystem::path(".") : directory;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has happened; a directory that cannot be flushed only weakens durability.
  if (fd.Get() >= 0) {
    ::fsync(fd.Get());
  }
}

constexpr std::string_view kTemporaryPrefix = ".tmp-";

// Example: process 1234 writing state.json for the eighth time gives .tmp-1234-7-state.json. The
// pid separates processes, and the atomic counter separates threads and successive calls within
// one.
std::filesystem::path TemporaryPathFor(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  return file.parent_path() / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + "-" + file.filename().string());
}

// A decimal number as std::to_string writes it (no sign, no leading zero), taken off the front of `text`.
std::optional<unsigned long> TakeNumber(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  // Rejecting a leading zero ("07") accepts only the spellings TemporaryPathFor produces.
  // from_chars fails on a value too large for unsigned long, and such a name is rejected too.
  if (digits == 0 || (digits > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  unsigned long value = 0;
  if (std::from_chars(text.data(), text.data() + digits, value).ec != std::errc()) {
    return std::nullopt;
  }
  text.remove_prefix(digits);
  return value;
}

struct TemporaryName {
  pid_t writer;
  std::string target;
};

std::optional<TemporaryName> ParseTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kTemporaryPrefix.size());
  const auto pid = TakeNumber(name);
  // A pid of zero or beyond pid_t's range cannot come from getpid, so such a name is not one of
  // ours.
  if (!pid || *pid == 0 || *pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max()) ||
      !name.starts_with('-')) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  // Only the counter's form matters, not its value. size() < 2 rejects a name ending at that '-',
  // so the target is never empty: ".tmp-1234-7-a" gives writer 1234 and target "a", while
  // ".tmp-1234-7-" gives nullopt.
  if (!TakeNumber(name) || !name.starts_with('-') || name.size() < 2) {
    return std::nullopt;
  }
  name.remove_prefix(1);
  return TemporaryName{static_cast<pid_t>(*pid), std::string(name)};
}

void RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting `to`; the check and the rename are
  // one kernel step, so nothing can appear at `to` in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    ThrowErrno("cannot rename " + from.string() + " to " + to.string());
  }
}

}  // namespace

std::optional<std::string> TemporaryFileTarget(std::string_view name) {
  auto parsed = ParseTemporaryName(name);
  return parsed ? std::optional<std::string>(std::move(parsed->target)) : std::nullopt;
}

std::size_t RemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                      const std::function<bool(std::string_view target)>& isTarget) {
  std::size_t removed = 0;
  std::error_code ec;
  // With ec, a directory that cannot be listed does not throw; the loop runs zero times and 0 is
  // returned.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const auto parsed = ParseTemporaryName(entry.path().filename().string());
    if (!parsed || !isTarget(parsed->target)) {
      continue;
    }
    // Only what our writers make: a plain file, or the directory CreateDirectoryAtomically fills.
    const auto type = entry.symlink_status(ec).type();
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) {
      continue;
    }
    // Signal 0 only tests existence, and EPERM means the process exists but belongs to another
    // user. A temporary bearing this process's own id skips the test and is removed.
    if (parsed->writer != ::getpid() && (::kill(parsed->writer, 0) == 0 || errno == EPERM)) {
      continue;  // another process is still writing it
    }
    // A directory with its files counts as one removal here.
    if (std::filesystem::remove_all(entry.path(), ec) > 0) {
      ++removed;
    }
  }
  return removed;
}

void RemoveFileDurably(const std::filesystem::path& file) {
  // A file that is already gone still gets the directory flush.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    ThrowErrno("cannot remove " + file.string());
  }
  SyncDirectory(file.parent_path());
}

void MoveDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The target directory is flushed first so the new name is durable; the source directory is
  // flushed as well only when it is a different one.
  RenameWithoutReplacing(from, to);
  SyncDirectory(to.parent_path());
  if (from.parent_path() != to.parent_path()) {
    SyncDirectory(from.parent_path());
  }
}

void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const std::function<void()>& beforeRename) {
  const auto temporary = TemporaryPathFor(file);
  // Any failure, including an exception from beforeRename, removes the temporary and rethrows.
  try {
    WriteAndSync(temporary, content);
    if (beforeRename) {
      beforeRename();
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      ThrowErrno("cannot rename " + temporary.string() + " to " + file.string());
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
  // This is outside the try because, once renamed, there is no temporary left to remove.
  SyncDirectory(file.parent_path());
}

void CreateDirectoryAtomically(const std::filesystem::path& directory, const std::vector<FileContent>& files) {
  const auto temporary = TemporaryPathFor(directory);
  // The directory is made before the try, so a failed mkdir leaves nothing to clean up.
  if (::mkdir(temporary.c_str(), 0755) != 0) {
    ThrowErrno("cannot create " + temporary.string());
  }
  try {
    // Each file's data must be on disk before the rename that publishes it; the names need only the
    // one directory flush.
    for (const FileContent& file : files) {
      WriteAndSync(temporary / file.name, file.content);
    }
    SyncDirectory(temporary);
    RenameWithoutReplacing(temporary, directory);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
    throw;
  }
  SyncDirectory(directory.parent_path());
}

FileRead ReadRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
  FileRead result;
  // O_NOFOLLOW turns a symbolic link into ELOOP, reported as NotRegular; O_NONBLOCK keeps opening
  // a FIFO from waiting for a writer.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    result.status = errno == ENOENT  ? ReadStatus::Missing
                    : errno == ELOOP ? ReadStatus::NotRegular
                                     : ReadStatus::Failed;
    return result;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    result.status = ReadStatus::Failed;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.status = ReadStatus::NotRegular;
    return result;
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    result.status = ReadStatus::TooLarge;
    return result;
  }
  // The file may grow while it is read: one byte past the limit is enough to tell.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // Example with maxBytes 10 and a 4-byte file that grows to 12: the buffer starts at 5 and
    // fills, grows to min(10, 11) = 10 and fills, grows to 11 and fills, and 11 > 10 gives
    // TooLarge. A steady 10-byte file gets an 11-byte buffer, reading stops at 10, and the result
    // is Read.
    if (filled == content.size()) {
      if (content.size() > maxBytes) {
        result.status = ReadStatus::TooLarge;
        return result;
      }
      content.resize(std::min<std::size_t>(content.size() * 2, maxBytes + 1));
    }
    const ssize_t got = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      result.status = ReadStatus::Failed;
      return result;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  result.status = ReadStatus::Read;
  result.content = std::move(content);
  return result;
}

}  // namespace sim
