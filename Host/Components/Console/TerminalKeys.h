// TerminalKeys: the real keyboard of an interactive session, read from a terminal in raw mode and turned
// into key data. Ctrl+Enter arrives as the terminal sends it: Ctrl+J (line feed) or the modified-Enter
// sequence ESC [27;5;13~.
//
//   sim::TerminalKeys keys(STDIN_FILENO);     // raw mode until destroyed
//   keys.Poll(20ms, out);                     // appends whatever was typed within the time
#pragma once

#include <Protocol/SimpleTextInEx.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct termios;

namespace sim {

class TerminalKeys {
 public:
  explicit TerminalKeys(int fd);
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  // Waits up to `timeout` for input; appends the keys decoded. False when the terminal is gone.
  bool Poll(std::chrono::milliseconds timeout, std::vector<EFI_KEY_DATA>& keys);

  // Decodes terminal bytes into keys; a lone ESC at the end is Esc. Exposed for tests.
  static void Decode(const std::string& bytes, std::vector<EFI_KEY_DATA>& keys);

 private:
  int fd_;
  bool restored_ = true;
  std::vector<unsigned char> saved_;  // the terminal's settings before raw mode
};

}  // namespace sim
