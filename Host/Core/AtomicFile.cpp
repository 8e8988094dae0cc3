#include "Core/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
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
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void WriteAll(int fd, std::string_view content, const std::filesystem::path& path) {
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
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    ThrowErrno("cannot create " + temporary.string());
  }
  WriteAll(fd.Get(), content, temporary);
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

constexpr std::string_view kTemporaryPrefix = ".tmp-";

std::filesystem::path TemporaryPathFor(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  return file.parent_path() / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + "-" + file.filename().string());
}

// The writer's process id from a temporary file name, when it has one.
std::optional<pid_t> WriterOf(std::string_view name) {
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end == name.data() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

bool IsTemporaryFileName(std::string_view name) { return name.starts_with(kTemporaryPrefix); }

std::size_t RemoveStaleTemporaryFiles(const std::filesystem::path& directory) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporaryFileName(name) || !entry.is_regular_file(ec)) {
      continue;
    }
    const auto writer = WriterOf(name);
    if (writer && *writer != ::getpid() && (::kill(*writer, 0) == 0 || errno == EPERM)) {
      continue;  // another process is still writing it
    }
    if (std::filesystem::remove(entry.path(), ec)) {
      ++removed;
    }
  }
  return removed;
}

void RemoveFileDurably(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    ThrowErrno("cannot remove " + file.string());
  }
  SyncDirectory(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
}

void WriteFileAtomically(const std::filesystem::path& file, std::string_view content,
                         const std::function<void()>& beforeRename) {
  const auto temporary = TemporaryPathFor(file);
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
  const auto directory = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  SyncDirectory(directory);
}

}  // namespace sim
