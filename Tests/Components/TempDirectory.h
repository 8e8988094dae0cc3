// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace sim::testing {

class TempDirectory {
 public:
  TempDirectory() {
    // mkdtemp overwrites the trailing XXXXXX of the buffer it is given with a unique suffix, so
    // the pattern must be a writable string. path_ is set only after the call succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / "components-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  // The error_code overload of remove_all keeps the destructor from throwing. A directory that is
  // already gone, or cannot be removed, is skipped silently.
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are deleted so that only one object ever removes the directory.
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns the whole file byte for byte, with no newline translation.
inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::filesystem::path& file, const std::string& content) {
  // trunc replaces any earlier content rather than appending to it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace sim::testing
