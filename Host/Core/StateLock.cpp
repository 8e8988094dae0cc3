#include "Core/StateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sim {

StateLock::StateLock(const std::filesystem::path& directory, Mode mode, const std::function<void()>& onWait) {
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open state directory " + directory.string());
  }
  const int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
  if (::flock(fd_, operation | LOCK_NB) == 0) {
    return;
  }
  if (errno == EWOULDBLOCK && onWait) {
    onWait();
  }
  while (::flock(fd_, operation) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot lock state directory " + directory.string());
    }
  }
}

StateLock::~StateLock() { ::close(fd_); }

}  // namespace sim
