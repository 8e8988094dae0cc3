/*
 * Creates private scratch directories named <temp>/<prefix>-<pid>-<six characters> and removes
 * those left behind by processes that no longer exist. OwnerOf reads the process id back out of an
 * entry's name. RemoveStaleScratchDirectories deletes only this user's real directories whose
 * process is gone. MakeScratchDirectory runs that cleanup once per prefix per process, guarded by
 * a static mutex and set, and then calls mkdtemp.
 */
#include "Core/ScratchDirectory.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace sim {
namespace {

// The owner's process id from "<prefix>-<pid>-XXXXXX".
std::optional<pid_t> OwnerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') {
    return std::nullopt;
  }
  name.remove_prefix(prefix.size() + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  const std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  // The rest must be a dash plus exactly six characters: "sim-1234-a1B2c3" gives pid 1234 with
  // rest "-a1B2c3", while "sim-1234-a1B2c3x" or "sim--5-a1B2c3" give nothing.
  if (error != std::errc() || pid <= 0 || rest.size() != 7 || rest[0] != '-') {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::size_t RemoveStaleScratchDirectories(std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const auto owner = OwnerOf(entry.path().filename().string(), prefix);
    struct stat info {};
    // lstat does not follow links, so a symlink named like a scratch directory is skipped rather
    // than followed into its target.
    if (!owner || *owner == ::getpid() || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (::kill(*owner, 0) == 0 || errno != ESRCH) {
      continue;  // its process still runs (or belongs to someone we cannot see)
    }
    if (std::filesystem::remove_all(entry.path(), ec) > 0) {
      ++removed;
    }
  }
  return removed;
}

std::filesystem::path MakeScratchDirectory(std::string_view prefix) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> tidied;
  {
    const std::lock_guard guard(mutex);
    // insert's second is true only the first time a prefix is seen, so each prefix is tidied at
    // most once per process.
    if (tidied.insert(std::string(prefix)).second) {
      RemoveStaleScratchDirectories(prefix);
    }
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a scratch directory " + pattern);
  }
  return pattern;
}

}  // namespace sim
