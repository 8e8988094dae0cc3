// ACPI tables built into the simulator: the repository's ASL sources compiled by iasl at build time, for
// boards that name them in a firmware-file section ({ "acpiTable": "NvdTabl" }).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sim::board {

// The compiled table of that name, or nullopt.
std::optional<std::span<const std::uint8_t>> BuiltinAcpiTable(std::string_view name);
std::vector<std::string_view> BuiltinAcpiTableNames();

}  // namespace sim::board
