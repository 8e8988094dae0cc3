/*
 * Replaces a file so that a crash leaves either its old or its new content. The text goes to a
 * sibling temporary file, which is written in full, flushed and closed. That file is then renamed
 * over the target, and finally the directory is flushed. A small descriptor owner closes the file
 * on every exit path, and any failure up to and including the rename removes the temporary file
 * and rethrows.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int Get() const { return fd_; }
  // Closing can report a deferred write error, so the caller sees its result.
  int Close() {
    const int result = ::close(fd_);
    // Marked closed so the destructor does not close the same number again.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void WriteAll(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    // write may take fewer bytes than asked; the loop drops what was written and retries the rest,
    // repeating a call interrupted by a signal.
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
  // O_TRUNC discards any temporary file left by an earlier attempt.
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    ThrowErrno("cannot create " + temporary.string());
  }
  WriteAll(fd.Get(), content, temporary);
  // The data must reach the disk before the rename makes it visible under the real name.
  if (::fsync(fd.Get()) != 0) {
    ThrowErrno("cannot flush " + temporary.string());
  }
  if (fd.Close() != 0) {
    ThrowErrno("cannot close " + temporary.string());
  }
}

void SyncDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has happened; a directory that cannot be flushed only weakens durability.
  if (fd.Get() >= 0) {
    ::fsync(fd.Get());
  }
}

}  // namespace

std::filesystem::path TemporaryPathFor(const std::filesystem::path& file) {
  auto temporary = file;
  // settings.json becomes settings.json.tmp in the same directory, so the rename never crosses
  // file systems.
  temporary += ".tmp";
  return temporary;
}

void WriteFileAtomically(const std::filesystem::path& file, std::string_view content) {
  const auto temporary = TemporaryPathFor(file);
  try {
    WriteAndSync(temporary, content);
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      ThrowErrno("cannot rename " + temporary.string() + " to " + file.string());
    }
  } catch (...) {
    std::error_code ignored;
    // A directory at the temporary name was not made by this code, so it is left in place.
    if (!std::filesystem::is_directory(temporary, ignored)) {
      std::filesystem::remove(temporary, ignored);
    }
    throw;
  }
  // A bare file name has an empty parent, so the current directory is flushed instead.
  const auto directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  SyncDirectory(directory);
}

}  // namespace sim
