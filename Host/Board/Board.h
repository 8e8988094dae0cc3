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

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ConditionQuery.h"
#include "Machine/EmbeddedController/EmbeddedController.h"
#include "Machine/Pci/PciFunction.h"
#include "Machine/SuperIo/MgmtController.h"
#include "Machine/SuperIo/SuperIoChip.h"
#include "UnitLimitsProducer.h"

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
  Mgmt,   // the management controller runs its boot script (superIo.atBoot)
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

// The manufacturing-mode platform data and switches (see Host/Components/FactoryPlatform).
enum class FactoryAccess { Granted, Denied, Absent };

struct FactorySwitches {
  std::vector<std::uint32_t> supportedFlags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
  bool mirror = true;
  bool platformEvent = true;
  FactoryAccess access = FactoryAccess::Granted;
  std::vector<std::array<std::uint32_t, 16>> groups;  // at most 22, each at most 15 ids and a 0
};

// A drive the drive-password service knows. Passwords are the board's test passwords in clear text; the
// service hashes them at power-on and nothing the simulator writes or reports carries them.
struct Drive {
  std::string name;  // key in the state directory's drives.json
  EFI_GUID classGuid{};
  std::uint64_t position = 0;
  std::string description;
  std::uint64_t attemptLimit = 3;
  std::uint32_t driveAttemptLimit = 5;
  std::optional<std::string> userPassword;
  std::optional<std::string> recoveryPassword;
  std::optional<std::string> pendingPassword;
  bool recoveryErases = false;
  std::uint64_t eraseSeconds = 120;
  std::optional<std::uint64_t> eraseEstimate;
  bool jumperRemoved = false;
  bool shutdownOnFailure = false;
};

struct ConsoleMode {
  std::uint32_t columns = 80;
  std::uint32_t rows = 25;
};

// The text console, keyboard and the console's platform services.
struct Console {
  std::vector<ConsoleMode> modes;  // empty: 80x25, 80x50, 100x31
  bool keyboard = true;
  bool keyWaitFlag = true;
  bool delayService = true;
  bool consolePrepare = true;
  bool tcg = true;
  // Keys typed ahead in batch runs when the command line gives none (key-script syntax).
  std::optional<std::string> keys;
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

// The super-I/O chip, its management controller, and what the controller does in a "mgmt" event.
struct SuperIo {
  sim::SuperIoConfig chip;
  sim::MgmtEndpointConfig endpoints;
  bool discovery = true;       // run the discovery
  std::vector<Bytes> packets;  // then send these MCTP packets (wrapped in SMBus frames)
};

// The switchable-graphics platform (see Host/Components/Graphics): where the GPU's power switch is, the
// boot display's video BIOS image at 0xC0000 and whether its SMM service answers.
struct Graphics {
  std::optional<std::uint16_t> powerPort = 0x0538;  // none: the protocol says 0xFFFF
  std::uint32_t powerMask = 0x00400000;
  bool poweredAtReset = true;
  Bytes videoRom;  // empty: nothing at 0xC0000
  bool videoService = true;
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
  std::vector<Drive> drives;
  Console console;
  // PCI functions from the `pci` section (and its dump file), already checked as a topology.
  std::vector<sim::PciFunctionSpec> pci;
  ModuleData moduleData;
  std::uint64_t debugMask = 0x80000004;
  std::uint8_t platformState = 0;
  std::optional<sim::UnitLimitsConfig> units;     // absent: no UnitLimits protocol
  std::optional<sim::ConditionConfig> condition;  // absent: no condition query
  FactorySwitches factory;
  // Which build of the drivers runs ("efi" or "host"); empty: the command's choice.
  std::string imageBuild;
  // After an access to locked SMRAM from outside SMM: go on as the closed chipset answers, or stop.
  bool stopOnSmramViolation = false;
  std::optional<SuperIo> superIo;                   // absent: no chip, no controller, no transport
  std::optional<sim::EmbeddedControllerConfig> ec;  // absent: no embedded controller
  std::optional<Graphics> graphics;                 // absent: no graphics platform, no ACPI support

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
