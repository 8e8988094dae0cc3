// Fuzz target for a board's `pci` section: whatever the text, the board parser refuses it with a
// BoardError or accepts a section that builds into a machine.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Board/Board.h"
#include "Machine/Pci/PciTopology.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The section inside a minimal board; no dump file is read from a board that is not a file.
  std::string board = R"({"name": "f", "identity": {"vendor": "V", "product": "P"}, "images": [], "pci": )";
  board.append(reinterpret_cast<const char*>(data), size).append("}");
  try {
    sim::CheckPciTopology(sim::board::ParseBoard(board, "fuzz").pci);
  } catch (const sim::board::BoardError&) {
  }
  return 0;
}
