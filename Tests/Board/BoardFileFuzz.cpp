// Fuzz target for board files: whatever the text, the parser either returns a board or refuses the file
// with a BoardError (no other exception, no crash, nothing read past the text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Board/Board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)sim::board::ParseBoard(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
  } catch (const sim::board::BoardError&) {
  }
  return 0;
}
