// The Legacy BIOS protocol as far as the platform needs it: GetBbsInfo serves a BBS table built from a
// board's list of legacy boot devices. The table lives in boot pool memory; each device description is an
// ASCII string in low memory at its real-mode address (DescStringSegment * 16 + DescStringOffset).
//
//   auto& bios = sim::LegacyBios::Install(platform, {{.deviceType = BBS_HARDDISK, ..., .description = "SATA0"}});
//   bios.Table()          // the entries as served
#pragma once

#include <Protocol/LegacyBios.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class PhysicalMemory;

struct BbsDevice {
  std::uint16_t deviceType = BBS_UNKNOWN;
  std::uint16_t statusFlags = 0;
  std::uint16_t bootPriority = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  std::uint8_t classCode = 0;
  std::uint8_t subClass = 0;
  std::optional<std::string> description = std::nullopt;  // none: the entry's string address is 0
};

class LegacyBios {
 public:
  // The strings go to 9000:0100 onwards (physical 0x90100), conventional memory below the EBDA that
  // nothing else of the simulated machine uses.
  static constexpr std::uint16_t kStringSegment = 0x9000;
  static constexpr std::uint16_t kFirstStringOffset = 0x0100;
  static constexpr std::uint16_t kStringAreaEnd = 0x2000;  // offset one past the area
  static constexpr std::size_t kMaxEntries = 256;          // the drivers select entries by one index byte

  // Throws std::invalid_argument when the description cannot be served (too many entries, a description
  // with a NUL or non-ASCII byte, strings beyond the area), std::runtime_error when memory is missing.
  LegacyBios(PhysicalMemory& memory, const std::vector<BbsDevice>& devices);
  ~LegacyBios();
  LegacyBios(const LegacyBios&) = delete;
  LegacyBios& operator=(const LegacyBios&) = delete;

  // Attaches the component to the platform and installs the protocol in the boot-services database.
  static LegacyBios& Install(Platform& platform, const std::vector<BbsDevice>& devices);

  EFI_LEGACY_BIOS_PROTOCOL* Interface() { return &interface_; }
  [[nodiscard]] std::span<const BBS_TABLE> Table() const { return {table_, count_}; }

  static LegacyBios* FromInterface(const EFI_LEGACY_BIOS_PROTOCOL* protocol);

 private:
  friend class FieldSnapshot;
  // For platform snapshots (the BBS table itself is simulated memory, restored with it).
  auto SnapshotFields() { return std::tie(interface_, table_, count_); }

  PhysicalMemory& memory_;
  EFI_LEGACY_BIOS_PROTOCOL interface_;
  BBS_TABLE* table_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace sim
