// One command at a time owns a state directory: an advisory lock on the directory itself, held for the
// life of the object and dropped by the kernel when the process ends, however it ends.
//
//   sim::StateLock lock(stateDir, sim::StateLock::Mode::Exclusive, [] { std::cerr << "waiting...\n"; });
//
// Shared holders (commands that only read) run together; an exclusive holder runs alone. The lock is on
// the directory's open file description (flock), so it also keeps two owners in one process apart.
#pragma once

#include <filesystem>
#include <functional>

namespace sim {

class StateLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Blocks while another holder's lock conflicts, after calling `onWait` once. Throws std::system_error
  // when the directory cannot be opened or locked.
  StateLock(const std::filesystem::path& directory, Mode mode, const std::function<void()>& onWait = {});
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace sim
