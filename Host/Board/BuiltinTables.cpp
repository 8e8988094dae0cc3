/*
 * Maps a table name to the bytes of a table linked into the program, and lists the known names, by
 * walking the same fixed kTables array. Each entry holds the address of its size rather than the
 * size, since an extern const size defined elsewhere cannot be read in a constexpr initializer.
 */
#include "Board/BuiltinTables.h"

#include <cstddef>

extern const std::uint8_t gNvdTablAml[];
extern const std::size_t gNvdTablAml_size;
extern const std::uint8_t gAmdTablAml[];
extern const std::size_t gAmdTablAml_size;

namespace sim::board {
namespace {

struct Builtin {
  std::string_view name;
  const std::uint8_t* bytes;
  const std::size_t* size;
};

constexpr Builtin kTables[] = {{"NvdTabl", gNvdTablAml, &gNvdTablAml_size},
                               {"AmdTabl", gAmdTablAml, &gAmdTablAml_size}};

}  // namespace

std::optional<std::span<const std::uint8_t>> BuiltinAcpiTable(std::string_view name) {
  for (const Builtin& table : kTables) {
    if (table.name == name) {
      // Matching is exact and case-sensitive, and the first entry with the name wins.
      return std::span<const std::uint8_t>(table.bytes, *table.size);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> BuiltinAcpiTableNames() {
  std::vector<std::string_view> names;
  for (const Builtin& table : kTables) {
    names.push_back(table.name);
  }
  return names;
}

}  // namespace sim::board
