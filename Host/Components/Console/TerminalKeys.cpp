/*
 * Puts a terminal into raw mode for as long as a TerminalKeys lives and turns what is typed into
 * key data. The constructor saves the old settings for the destructor to put back. Poll waits,
 * reads one chunk and passes it to Decode, which tries the listed escape sequences at each
 * position before mapping single bytes.
 */
#include "TerminalKeys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "KeyScript.h"

namespace sim {
namespace {

EFI_KEY_DATA Named(const char* name) {
  EFI_KEY_DATA key{};
  NamedKey(name, key);
  return key;
}

}  // namespace

TerminalKeys::TerminalKeys(int fd) : fd_(fd) {
  termios settings{};
  // When the settings cannot be read, as for a descriptor that is not a terminal, restored_ stays
  // true and the destructor leaves the descriptor alone.
  if (::tcgetattr(fd_, &settings) != 0) {
    return;
  }
  saved_.resize(sizeof(settings));
  std::memcpy(saved_.data(), &settings, sizeof(settings));
  ::cfmakeraw(&settings);
  settings.c_oflag |= OPOST | ONLCR;  // the report after the console still prints line by line
  settings.c_lflag |= ISIG;           // Ctrl+C still stops the simulator
  // restored_ turns false only when raw mode took effect; a failed set leaves nothing to undo.
  if (::tcsetattr(fd_, TCSANOW, &settings) == 0) {
    restored_ = false;
  }
}

TerminalKeys::~TerminalKeys() {
  if (!restored_) {
    termios settings{};
    std::memcpy(&settings, saved_.data(), sizeof(settings));
    ::tcsetattr(fd_, TCSANOW, &settings);
  }
}

bool TerminalKeys::Poll(std::chrono::milliseconds timeout, std::vector<EFI_KEY_DATA>& keys) {
  pollfd entry{fd_, POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  // A timeout is a success with no keys; a poll error reports the terminal as gone.
  if (ready <= 0) {
    return ready == 0;
  }
  char buffer[64];
  const ssize_t count = ::read(fd_, buffer, sizeof(buffer));
  // Zero bytes means end of input, so the terminal counts as gone.
  if (count <= 0) {
    return false;
  }
  std::string bytes(buffer, static_cast<std::size_t>(count));
  Decode(bytes, keys);
  std::memset(buffer, 0, sizeof(buffer));  // typed passwords do not linger here
  std::fill(bytes.begin(), bytes.end(), '\0');
  return true;
}

void TerminalKeys::Decode(const std::string& bytes, std::vector<EFI_KEY_DATA>& keys) {
  struct Sequence {
    const char* bytes;
    const char* key;
  };
  static constexpr Sequence kSequences[] = {
      {"\x1b[27;5;13~", "Ctrl+Enter"},
      {"\x1b[13;5u", "Ctrl+Enter"},
      {"\x1b[A", "Up"},
      {"\x1b[B", "Down"},
      {"\x1b[C", "Right"},
      {"\x1bOA", "Up"},
      {"\x1bOB", "Down"},
      {"\x1bOC", "Right"},
      {"\x1b[D", "Left"},
      {"\x1bOD", "Left"},
  };
  // compare sees only the bytes that are left, so a sequence cut off at the end of the chunk
  // matches nothing in the table.
  for (std::size_t i = 0; i < bytes.size();) {
    bool matched = false;
    for (const Sequence& sequence : kSequences) {
      const std::size_t length = std::strlen(sequence.bytes);
      if (bytes.compare(i, length, sequence.bytes) == 0) {
        keys.push_back(Named(sequence.key));
        i += length;
        matched = true;
        break;
      }
    }
    if (matched) {
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (c == 0x1b) {
      // An unknown sequence is dropped whole; a lone ESC is the Esc key.
      if (i < bytes.size() && (bytes[i] == '[' || bytes[i] == 'O')) {
        ++i;
        // Skips to the final byte, the first in 0x40–0x7E, and the increment below drops it too:
        // ESC [ 5 ~ goes as one unit.
        while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7E)) {
          ++i;
        }
        ++i;
        continue;
      }
      keys.push_back(Named("Esc"));
    } else if (c == '\r') {
      keys.push_back(Named("Enter"));
    } else if (c == '\n') {
      keys.push_back(Named("Ctrl+Enter"));
    } else if (c == 0x7F || c == 0x08) {
      keys.push_back(Named("Backspace"));
    } else if (c >= 0x20 && c < 0x7F) {
      // Printable ASCII becomes a plain character; any other byte, such as tab or 0x80 and above,
      // gives no key.
      EFI_KEY_DATA key{};
      key.Key.UnicodeChar = c;
      key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
      keys.push_back(key);
    }
  }
}

}  // namespace sim
