// Fuzz target for the values boardsim reads from people on its command line and in board files:
// device-path text, load options and hex text. One input is tried as each; the checks beyond "no crash"
// are the round trips the tool relies on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Board/DevicePathText.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// The bytes a path's text stands for: its nodes up to the end node, then one plain end node. Empty when
// the nodes do not walk cleanly (the text then says <malformed>).
Bytes ShownPath(std::span<const std::uint8_t> path) {
  std::size_t offset = 0;
  while (offset + 4 <= path.size()) {
    const std::size_t length = path[offset + 2] | path[offset + 3] << 8;
    if (path[offset] == 0x7F && path[offset + 1] == 0xFF && length >= 4 && length <= path.size() - offset) {
      break;
    }
    if (length < 4 || length > path.size() - offset) {
      return {};
    }
    offset += length;
  }
  if (offset != path.size() && offset + 4 > path.size()) {
    return {};
  }
  Bytes shown(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(offset));
  shown.insert(shown.end(), {0x7F, 0xFF, 0x04, 0x00});
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Text to bytes and back: the canonical text gives the same bytes again.
  try {
    const Bytes path = sim::board::ParseDevicePath(text);
    Check(sim::board::ParseDevicePath(sim::board::FormatDevicePath(path)) == path);
  } catch (const std::invalid_argument&) {
  }

  // Bytes to text and back: whatever is shown, unless malformed, parses to the bytes it was made from.
  const std::string shown = sim::board::FormatDevicePath(bytes);
  const Bytes expected = ShownPath(bytes);
  if (!expected.empty() && expected.size() > 4) {
    Check(shown.find("<malformed>") == std::string::npos);
    Check(sim::board::ParseDevicePath(shown) == expected);
  }

  if (const auto option = sim::board::DecodeLoadOption(bytes)) {
    Check(sim::board::EncodeLoadOption(*option) == Bytes(bytes.begin(), bytes.end()));
    (void)sim::board::FormatDevicePath(option->devicePath);
  }

  try {
    (void)sim::board::ParseHex(text);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
