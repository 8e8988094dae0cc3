// Scratch files for tests: a fresh directory under the system's temporary directory, removed with
// everything in it, and whole-file reads and writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <cstdint>
#include <iterator>

namespace sim::testing {

// Memory-backed scratch space where the system has it (fuzz targets write the store for every input).
inline std::filesystem::path MemoryBackedTempPath() {
  // Only checks that /dev/shm exists; otherwise falls back to the system's temporary directory.
  return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
}

class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "boardsim-test",
                         const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    // mkdtemp overwrites the six trailing X's in place and creates the directory, so the pattern
    // ends up holding the real path.
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      // Nothing has been created at this point, and no destructor runs for an object whose
      // constructor threw.
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    // Uses the error_code overload so the destructor never throws, even if the directory is
    // already gone.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened gives an empty string.
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the file is complete when the call
  // returns.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // istreambuf_iterator reads raw bytes and keeps whitespace.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sim::testing
