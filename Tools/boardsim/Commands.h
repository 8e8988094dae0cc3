// What the subcommands share: the common options, where the state and the images are, and a boot of the
// board that records a report step after each stage.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/StateLock.h"
#include "Report.h"
#include "TextScreen.h"

namespace boardsim {

// Exit statuses: 0 done, 1 the firmware refused (an EFI error), 2 bad input (arguments, board, state).
inline constexpr int kExitRefused = 1;
inline constexpr int kExitBadInput = 2;

// A problem with the user's input; main prints "boardsim: <message>" and exits with kExitBadInput.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommonOptions {
  std::string board;   // empty: the embedded default board
  std::string state;   // empty: $BOARDSIM_STATE, else ./state
  std::string images;  // "efi", "host", or empty: the board's choice, else the PE images when built
  std::string gdb;     // write a gdb script of the placed PE images here
  bool json = false;
};

void AddCommonOptions(CLI::App& command, CommonOptions& options, bool withBoard = true);
// A number argument (decimal or 0x-hex, up to `max`); else a UsageError naming `what`.
std::uint64_t NumberArgument(const std::string& text, std::uint64_t max, const std::string& what);
std::filesystem::path StateDir(const CommonOptions& options);
std::filesystem::path ImageDir();
sim::board::Board LoadBoard(const CommonOptions& options);
// Which driver build a boot of this board runs: --images, else the board's imageBuild, else the PE
// images when the image directory has them, else the host images.
sim::ImageFormat ImageFormatFor(const CommonOptions& options, const sim::board::Board& board);

// Takes the state directory's lock for the rest of the command, saying on stderr when it has to wait
// for another process.
std::unique_ptr<sim::StateLock> LockState(const std::filesystem::path& state, sim::StateLock::Mode mode);

// What power on will find in NVRAM, read before anything is opened for writing: the stored variables,
// or on a new machine the board's presets.
class NvramPreview {
 public:
  NvramPreview(const sim::board::Board& board, std::filesystem::path efivars)
      : board_(board), efivars_(std::move(efivars)) {}
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> Get(std::u16string_view name, const EFI_GUID& guid) const;

 private:
  const sim::board::Board& board_;
  std::filesystem::path efivars_;
};
// Checks arguments against the NVRAM before the boot; throws UsageError.
using NvramCheck = std::function<void(const NvramPreview&)>;

// A board booted in this process: power on, dispatch and the board's platform events, each a report step.
struct BootedBoardParts {
  std::unique_ptr<sim::StateLock> lock;  // first: released after everything else is closed
  std::unique_ptr<sim::board::BoardMachine> machine;
  std::unique_ptr<Recorder> recorder;
  json report;  // {"board", "state", "steps": [...]}
  bool imagesFailed = false;
  bool jsonReport = false;  // --json: how a stop on an SMRAM violation prints the report
};
// The one a board that stops on an SMRAM violation ends: the stop prints its steps so far, as the other
// ends of a boot do. The stop finds it wherever the command has moved it.
struct BootedBoard : BootedBoardParts {
  BootedBoard() = default;
  BootedBoard(BootedBoard&& other) noexcept { *this = std::move(other); }
  BootedBoard& operator=(BootedBoard&& other) noexcept;
  ~BootedBoard();
  // Makes this the boot a stop reports.
  void ReportOnStop();

  void AddStep(json step) { report["steps"].push_back(std::move(step)); }
};
// How the console is driven in this boot (see MachineOptions): a key script, or the terminal.
struct ConsoleOptions {
  std::optional<std::string> keys;
  bool interactive = false;                      // the terminal draws the console live and is its keyboard
  std::optional<std::uint16_t> softwareTpmPort;  // the PCRs in a software TPM on the loopback address
};

// `events` false stops after the dispatch. `check` runs before the state directory is created, locked or
// opened, and again under the lock. The events stop early when the machine is powered off in one (the
// console's shutdown); a "power-off" step says why. `viewer` sees every distinct console screen as it settles.
BootedBoard BootBoard(const CommonOptions& options, bool events = true, const NvramCheck& check = {},
                      const ConsoleOptions& console = {},
                      const std::function<void(const sim::ScreenShot&)>& viewer = {});
// Ends boot services and records the "boot" step with what persists (nothing to end after a power-off).
void FinishBoot(BootedBoard& booted);

// JSON text of a report; text that is not UTF-8 (a state path, a driver's message) shows as U+FFFD
// instead of failing the dump.
std::string Dump(const json& value);

// Prints the report (text or JSON) to stdout.
void Emit(const CommonOptions& options, const json& report);

void AddBootCommand(CLI::App& app, int& exitCode);
void AddSettingsCommand(CLI::App& app, int& exitCode);
void AddEventCommand(CLI::App& app, int& exitCode);
void AddBootListCommand(CLI::App& app, int& exitCode);
void AddRestorePresetsCommand(CLI::App& app);
void AddRequestCommand(CLI::App& app, int& exitCode);
void AddFactoryCommand(CLI::App& app, int& exitCode);
void AddPciCommand(CLI::App& app, int& exitCode);
void AddModuleInfoCommand(CLI::App& app, int& exitCode);
void AddEcCommand(CLI::App& app, int& exitCode);
void AddMgmtCommand(CLI::App& app, int& exitCode);

// The management controller's exchange entries [begin, end): each frame decoded with its deviations, the
// lines a readable report prints, and the two deviation counts.
json MgmtExchange(const sim::MgmtController& controller, std::size_t begin, std::size_t end);
// smi, gfx, acpi, s3
void AddGfxCommands(CLI::App& app, int& exitCode);
// The boot step's lines on the installed ACPI tables and DgpuInfoProtocol (nothing without ACPI support).
void AddGraphicsSummary(sim::Platform& platform, json& step);

}  // namespace boardsim
