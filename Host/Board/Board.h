// Board: one simulated notebook as a board file describes it — identity, flash contents, the images in
// dispatch order, the platform events of its boot flow, preset settings and variables, the BBS table.
//
//   sim::board::Board board = sim::board::LoadBoardFile("my-board.json");   // throws BoardError
//   sim::board::Board board = sim::board::DefaultBoard();                    // the embedded one
//
// Everything here is already decoded: hex strings and structured values (identity records, load options,
// boot orders, legacy device orders) have become the bytes the firmware sees.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Machine/Pci/PciFunction.h"

namespace sim::board {

using Bytes = std::vector<std::uint8_t>;

// A malformed board. what() reads "FILE: FIELD: expected WHAT" (FIELD is a JSON path like images[2].name).
class BoardError : public std::runtime_error {
 public:
  BoardError(std::string file, std::string field, std::string expected);
  [[nodiscard]] const std::string& File() const { return file_; }
  [[nodiscard]] const std::string& Field() const { return field_; }
  [[nodiscard]] const std::string& Expected() const { return expected_; }

 private:
  std::string file_;
  std::string field_;
  std::string expected_;
};

struct Identity {
  std::string vendorName;
  std::string productName;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

struct Section {
  std::uint8_t type = 0x19;  // EFI_SECTION_RAW
  Bytes data;
};

struct File {
  EFI_GUID name{};
  std::uint8_t type = 0x02;  // freeform
  std::vector<Section> sections;
};

struct Volume {
  std::string name;
  std::vector<File> files;
};

// What an image turned out to be at its start: an SMM image registers its SMRAM copy. Boards do not say
// it; the image does.
enum class ImageKind { BootTime, Smm };

struct Image {
  std::string name;
};

enum class EventKind {
  Group,  // a boot-time event group, signalled
  Smm,    // a platform event, raised through the SMM notification services
};

struct Event {
  std::string name;
  EventKind kind = EventKind::Group;
  EFI_GUID guid{};
};

struct SettingPreset {
  EFI_GUID ns{};
  std::uint32_t id = 0;
  Bytes value;
};

struct VariablePreset {
  std::u16string name;
  EFI_GUID guid{};
  std::uint32_t attributes = 7;
  Bytes data;
};

struct BbsEntry {
  std::uint16_t deviceType = 0xFF;
  std::optional<std::string> description;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  std::uint16_t status = 0;
};

// What the platform's module data protocols hold: the switch byte and the module table's entries.
struct ModuleTableEntry {
  std::uint8_t kind = 0;
  std::uint8_t value = 0;
};
struct ModuleData {
  std::optional<std::uint8_t> switchValue;  // ModuleSwitch installed with this first byte
  bool hasTable = false;                    // ModuleTable installed
  std::uint8_t valid = 1;
  std::vector<ModuleTableEntry> entries;
};

struct Board {
  std::string source;  // file name, or "<default board>"
  std::string name;
  Identity identity;
  std::vector<Volume> volumes;
  std::vector<Image> images;
  std::vector<Event> events;
  std::vector<SettingPreset> settings;
  std::vector<VariablePreset> variables;
  std::vector<BbsEntry> bbsTable;
  // PCI functions from the `pci` section (and its dump file), already checked as a topology.
  std::vector<sim::PciFunctionSpec> pci;
  ModuleData moduleData;
  std::uint64_t debugMask = 0x80000004;
  std::uint8_t platformState = 0;

  // The event with this name (exact), or with this GUID when `text` is one; nullptr otherwise.
  [[nodiscard]] const Event* FindEvent(std::string_view text) const;
};

// Parses a board from JSON text; `source` names it in errors. A `pci.dump` file is read relative to
// `fileDirectory`; without one (a board that is not a file) a dump file is refused.
Board ParseBoard(std::string_view json, const std::string& source,
                 const std::optional<std::filesystem::path>& fileDirectory = std::nullopt);
// Reads and parses a board file (an unreadable file is a BoardError too).
Board LoadBoardFile(const std::filesystem::path& file);
// The board built into the program.
Board DefaultBoard();
std::string_view DefaultBoardJson();

// The identity record the platform data publisher reads: a 36-byte header (Length at 0x0C, vendor string
// number at 0x19, product string number at 0x1A) and the two names as NUL-ended ASCII strings.
Bytes BuildIdentityRecord(std::string_view vendor, std::string_view product);

}  // namespace sim::board
