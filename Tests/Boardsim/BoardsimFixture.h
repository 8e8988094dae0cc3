// boardsim run as a user runs it: a separate process per command, on a temporary state directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TempDirectory.h"

namespace boardsim_test {

using json = nlohmann::json;
using sim::testing::ReadFile;
using sim::testing::TempDirectory;
using sim::testing::WriteFile;

struct Outcome {
  bool exited = false;  // false: killed by a signal (a crash)
  int code = -1;
  std::string out;
  std::string err;
};

// Makes one POSIX shell word: the text is wrapped in single quotes, and each embedded quote
// becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

class Boardsim : public ::testing::Test {
 protected:
  // Runs one boardsim process through std::system. The environment text goes first and unquoted,
  // so it may hold assignments or a whole command ending in ';'. Output goes to two fixed files
  // that each call overwrites.
  Outcome Command(const std::vector<std::string>& args, const std::string& environment = "") {
    std::string command = environment + " " + Quote(BOARDSIM_EXE);
    for (const auto& arg : args) {
      command += " " + Quote(arg);
    }
    const auto out = dir_.Path() / "stdout";
    const auto err = dir_.Path() / "stderr";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    const int status = std::system(command.c_str());
    Outcome run;
    run.exited = WIFEXITED(status);
    run.code = run.exited ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }
  // Adds --state with the fixture's state directory, so every call through In shares one machine.
  Outcome In(std::vector<std::string> args) {
    args.push_back("--state");
    args.push_back(State());
    return Command(args);
  }
  // The fixture never creates this path; tests check for its absence to prove a command wrote
  // nothing.
  [[nodiscard]] std::string State() const { return (dir_.Path() / "state").string(); }
  std::string Efivar(const std::string& name) {
    return ReadFile(dir_.Path() / "state" / "efivars" / (name + "-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  }

  TempDirectory dir_;
};

}  // namespace boardsim_test
