// BoardMachine: a board brought to life on the simulated notebook, step by step, as `boardsim` runs it.
//
//   sim::board::BoardMachine machine(board, {.stateDir = dir, .imageDir = images});  // power on
//   machine.DispatchImages();                 // load and start every image in board order, then lock SMRAM
//   for (const auto& event : board.events) machine.RaiseEvent(event);
//   machine.ExitBootServices();               // boot: what stays is on disk already
//
// Power on attaches, in this order: the SMM with its SMI controller (APM ports), the setting store (the
// board's settings preset where none is stored), the SMM notification services (with the board's platform
// state byte), the SMM variable service, the SMI request dispatcher, the unit limits and the condition
// query (when the board has them), the SMM protocol proxy, the factory platform data and switches, the
// board's variables (non-volatile ones only into a new machine's NVRAM, in one step), the Legacy BIOS with
// the board's BBS table, the platform identity producer, the console (text console, keyboard, console
// services, message channel with the power switch and the drive-password service, TCG), the module data
// protocols, the PCI configuration space, the embedded
// controller with its hook registry and request sender (when the board has one), and the firmware volumes with their files; then every device is
// reset. So the images find every component they may look for at their start, and what the state directory
// holds wins over the board.
//
// Only one machine lives at a time in a process (the platform is process-wide).
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Board/Board.h"
#include "Core/ImageLoader.h"
#include "KeyScript.h"

namespace sim {
class Platform;
class PlatformIdentityProducer;
class DebugMask;
class PciConfigSpace;
}  // namespace sim

namespace sim::board {

struct MachineOptions {
  std::filesystem::path stateDir;  // empty: a private directory removed at the end
  std::filesystem::path imageDir;  // host images (*.so)
  // The console's keys: a key script (wins), else the terminal on stdin when `interactive` (the clock then
  // follows real time), else the board's typed-ahead keys, else none.
  std::optional<std::string> keys;
  bool interactive = false;
  // The TPM's PCRs in a software TPM 1.2 on the loopback address (commands on this port, its control
  // channel on the next) instead of in the simulator; reset at power on.
  std::optional<std::uint16_t> softwareTpmPort;
  sim::ImageFormat imageFormat = sim::ImageFormat::Host;  // which build in imageDir runs
};

struct ImageStart {
  std::string image;
  std::optional<ImageKind> kind;  // as the image showed at its start; none when it was not started
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = EFI_SUCCESS;  // load error, or the entry point's status
  std::string error;                // readable reason for a load failure
};

struct EventRaise {
  std::string name;
  EventKind kind = EventKind::Group;
  EFI_GUID guid{};
  std::size_t handlers = 0;  // SMM handlers run (platform events only)
  // Management events: the controller's exchange entries [exchangeBegin, exchangeEnd) belong to it.
  std::size_t exchangeBegin = 0;
  std::size_t exchangeEnd = 0;
};

struct PresetsApplied {
  std::size_t settings = 0;
  std::size_t variables = 0;
};

// Writes every preset of the board into the state directory without booting, replacing what is stored
// under those names (a variable whose attributes differ is deleted first); other variables and settings
// stay. Volatile variables are skipped: every power-on sets them. Throws SettingStoreError,
// VariableStoreError or std::runtime_error.
PresetsApplied RestorePresets(const Board& board, const std::filesystem::path& stateDir);

class BoardMachine {
 public:
  // Throws BoardError when the board cannot be served (a BBS table the Legacy BIOS refuses, a file too
  // large for a volume), SettingStoreError for an unreadable settings file, std::runtime_error otherwise.
  BoardMachine(Board board, MachineOptions options);
  ~BoardMachine();
  BoardMachine(const BoardMachine&) = delete;
  BoardMachine& operator=(const BoardMachine&) = delete;

  [[nodiscard]] const Board& GetBoard() const { return board_; }
  sim::Platform& Platform() { return *platform_; }
  sim::PlatformIdentityProducer& Identity() { return *identity_; }
  [[nodiscard]] const PresetsApplied& Presets() const { return presets_; }
  // PCI functions attached and reset at power on.
  [[nodiscard]] std::size_t PciFunctionCount() const { return pciFunctions_; }

  std::vector<ImageStart> DispatchImages();
  // Each event runs guarded by the power switch: a driver may turn the machine off inside it (the
  // console's shutdown request), and then no later event is raised and boot services never end.
  EventRaise RaiseEvent(const Event& event);
  std::vector<EventRaise> RaiseBoardEvents();
  EFI_STATUS ExitBootServices();
  [[nodiscard]] bool PoweredOff() const;
  [[nodiscard]] std::string PowerOffReason() const;
  // Writes the exports other tools read (the TCG event log) to the state directory; done after the boot
  // and at a power-off.
  void WriteExports();
  [[nodiscard]] std::filesystem::path EventLogFile() const;

 private:
  void InstallConsole(std::vector<sim::ScriptedKey> keys, bool fromTerminal,
                      std::optional<std::uint16_t> softwareTpmPort);
  void InstallGraphics(sim::PciConfigSpace& pci);

  Board board_;
  // Declared before the platform so that they outlive it: drivers keep the interface pointers.
  std::vector<std::unique_ptr<sim::DebugMask>> debugMasks_;
  std::unique_ptr<sim::Platform> platform_;
  sim::PlatformIdentityProducer* identity_ = nullptr;
  PresetsApplied presets_;
  std::size_t pciFunctions_ = 0;
};

}  // namespace sim::board
