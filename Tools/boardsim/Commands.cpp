/*
 * Resolves the shared command-line options, the state and image directories, and boots a board
 * machine while recording a report step after each stage. BootBoard locks the state directory,
 * builds the machine, dispatches its images and raises the board's events. FinishBoot then ends
 * boot services, and Emit prints the report. A file-scope pointer names the boot that an
 * SMRAM-violation stop should report. The move assignment and destructor of BootedBoard keep that
 * pointer on the live object, so the stop handler can print the steps so far and end the process.
 */
#include "Commands.h"

#include <cstdlib>
#include <iostream>

#include "Board/UserText.h"
#include "Core/Guid.h"
#include "Core/NativeTraps.h"
#include "Core/Platform.h"
#include "Core/VariableStore.h"
#include "GdbScript.h"
#include "KeyScript.h"
#include "ManagementTransport.h"
#include "SettingStore.h"
#include "TextConsole.h"

namespace boardsim {

// With withBoard false only --state and --json are registered, so the board, image and gdb fields
// stay empty.
void AddCommonOptions(CLI::App& command, CommonOptions& options, bool withBoard) {
  if (withBoard) {
    command.add_option("--board", options.board, "board file (JSON); the embedded default board when omitted");
    // CLI11's IsMember check rejects any value but "efi" or "host" before the command runs.
    command
        .add_option("--images", options.images,
                    "driver build to run: efi (the shipped PE32+ images) or host (the host images for "
                    "sanitizers and host debuggers); default: the board's imageBuild, else efi when built")
        ->check(CLI::IsMember({"efi", "host"}));
    command.add_option("--gdb", options.gdb,
                       "write a gdb script that loads each placed PE image's symbols at its address");
  }
  command.add_option("--state", options.state, "state directory (default: $BOARDSIM_STATE, else ./state)");
  command.add_flag("--json", options.json, "print the report as JSON");
}

// ParseNumber gives an empty optional for text that is not a number or exceeds max. With max 255
// the error then reads "… expected a number from 0 to 255 (decimal or 0x-hex)", prefixed by `what`
// and the quoted text.
std::uint64_t NumberArgument(const std::string& text, std::uint64_t max, const std::string& what) {
  if (const auto number = sim::board::ParseNumber(text, max)) {
    return *number;
  }
  throw UsageError(what + " " + sim::board::Quoted(text) + ": expected a number from 0 to " + std::to_string(max) +
                   " (decimal or 0x-hex)");
}

// Precedence is --state, then a non-empty $BOARDSIM_STATE, then "state" relative to the working
// directory; an empty variable counts as unset.
std::filesystem::path StateDir(const CommonOptions& options) {
  if (!options.state.empty()) {
    return options.state;
  }
  if (const char* env = std::getenv("BOARDSIM_STATE"); env != nullptr && *env != '\0') {
    return env;
  }
  return "state";
}

// An empty $BOARDSIM_IMAGES is ignored like an unset one, falling back to the build-time
// BOARDSIM_IMAGE_DIR.
std::filesystem::path ImageDir() {
  if (const char* env = std::getenv("BOARDSIM_IMAGES"); env != nullptr && *env != '\0') {
    return env;
  }
  return BOARDSIM_IMAGE_DIR;
}

sim::board::Board LoadBoard(const CommonOptions& options) {
  return options.board.empty() ? sim::board::DefaultBoard() : sim::board::LoadBoardFile(options.board);
}

// The --images value wins over the board's imageBuild, and any chosen value other than "efi"
// yields Host. With neither set, one ".efi" file in the image directory picks Efi. An unreadable
// or missing directory leaves the error-code iterator empty, so the result is Host.
sim::ImageFormat ImageFormatFor(const CommonOptions& options, const sim::board::Board& board) {
  const std::string& choice = !options.images.empty() ? options.images : board.imageBuild;
  if (!choice.empty()) {
    return choice == "efi" ? sim::ImageFormat::Efi : sim::ImageFormat::Host;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ImageDir(), error)) {
    if (entry.path().extension() == ".efi") {
      return sim::ImageFormat::Efi;
    }
  }
  return sim::ImageFormat::Host;
}

namespace {

// Set by ReportOnStop, moved along by BootedBoard's move assignment and cleared by its destructor.
// A null value means the stop prints no report, only the stderr lines.
BootedBoard* gStoppable = nullptr;  // the boot a stop on an SMRAM violation reports

// A board that stops on an SMRAM violation ends the process here, in ordinary context but deep inside
// the code that made the access: the report of the steps so far, ending with this one, then what happened,
// and leave (every store write is complete already).
void StopOnSmramViolation() {
  // A stop step is appended and the report emitted only when a boot with a recorder is registered.
  // Violations are collected before the step is built.
  if (gStoppable != nullptr && gStoppable->recorder != nullptr) {
    gStoppable->machine->Platform().CollectSmramViolations();
    json step = gStoppable->recorder->Step("stop");
    const char* during = sim::HostActivity::Current();
    step["title"] = std::string("stop on an SMRAM violation") + (during != nullptr ? " during " : "") +
                    (during != nullptr ? during : "");
    step["details"] = {"the board's smramViolation is \"stop\"", "the boot stops here; boot services never end"};
    gStoppable->AddStep(std::move(step));
    // A fresh options object carries only the --json choice, which is all Emit reads.
    CommonOptions options;
    options.json = gStoppable->jsonReport;
    Emit(options, gStoppable->report);
  }
  // Flushed by hand because std::_Exit runs no destructors or atexit handlers and need not flush
  // stdout.
  std::cout.flush();
  // This runs even with no registered boot: each "smram-violation" log entry goes to stderr, with
  // an empty image name shown as "host".
  if (sim::Platform* platform = sim::Platform::CurrentOrNull()) {
    platform->CollectSmramViolations();
    for (const sim::LogEntry& entry : platform->Log().Entries()) {
      if (entry.kind == "smram-violation") {
        std::cerr << "boardsim: SMRAM access violation: " << (entry.image.empty() ? "host" : entry.image) << ": "
                  << entry.detail << "\n";
      }
    }
  }
  std::cerr << "boardsim: stopped (the board's smramViolation is \"stop\")\n";
  std::_Exit(kExitRefused);
}

// An empty kind means the image never started.
const char* KindName(std::optional<sim::board::ImageKind> kind) {
  if (!kind) {
    return "not started";
  }
  return *kind == sim::board::ImageKind::Smm ? "SMM" : "boot-time";
}

}  // namespace

// Only the base parts are moved. If the stop pointer named the source, it is retargeted, so the
// boot that BootBoard returns by value is still the one a stop reports. The move constructor
// delegates here.
BootedBoard& BootedBoard::operator=(BootedBoard&& other) noexcept {
  static_cast<BootedBoardParts&>(*this) = std::move(other);
  if (gStoppable == &other) {
    gStoppable = this;
  }
  return *this;
}

// Cleared only when this object is the registered one; a moved-from source no longer is.
BootedBoard::~BootedBoard() {
  if (gStoppable == this) {
    gStoppable = nullptr;
  }
}

void BootedBoard::ReportOnStop() { gStoppable = this; }

// The callback prints the waiting message; it captures `state` by reference.
std::unique_ptr<sim::StateLock> LockState(const std::filesystem::path& state, sim::StateLock::Mode mode) {
  return std::make_unique<sim::StateLock>(state, mode, [&state] {
    std::cerr << "boardsim: state directory " << sim::board::Escaped(state.string(), sim::board::kUnlimited)
              << " is in use by another boardsim command; waiting for it to finish\n";
  });
}

// A path absent per symlink_status marks a new machine, where every matching board preset wins. On
// an existing machine only presets without EFI_VARIABLE_NON_VOLATILE win, and anything else is
// read from the stored files. Example: a non-volatile preset with efivars present is skipped, so
// the stored value or nullopt is returned.
std::optional<std::vector<std::uint8_t>> NvramPreview::Get(std::u16string_view name, const EFI_GUID& guid) const {
  std::error_code error;
  const bool isNew = std::filesystem::symlink_status(efivars_, error).type() == std::filesystem::file_type::not_found;
  for (const auto& preset : board_.variables) {
    const bool volatileOnly = (preset.attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
    if ((isNew || volatileOnly) && preset.name == name && sim::operator==(preset.guid, guid)) {
      return preset.data;
    }
  }
  if (auto stored = sim::VariableStore::Peek(efivars_, name, guid)) {
    return std::move(stored->data);
  }
  return std::nullopt;
}

BootedBoard BootBoard(const CommonOptions& options, bool events, const NvramCheck& check, const ConsoleOptions& console,
                      const std::function<void(const sim::ScreenShot&)>& viewer) {
  sim::board::Board board = LoadBoard(options);
  const std::filesystem::path state = StateDir(options);
  std::error_code error;
  const std::filesystem::path imageDir = ImageDir();
  // The image directory is checked first, and the message names $BOARDSIM_IMAGES when that
  // variable supplied the path.
  if (!std::filesystem::is_directory(imageDir, error)) {
    const char* env = std::getenv("BOARDSIM_IMAGES");
    throw UsageError("no image directory " + sim::board::Quoted(imageDir.string()) +
                     (env != nullptr && *env != '\0' ? " (from $BOARDSIM_IMAGES)" : "") +
                     ": the driver images (*.efi, *.so) are looked for there");
  }
  const bool existed = std::filesystem::exists(state, error);
  if (existed && !std::filesystem::is_directory(state, error)) {
    throw UsageError("state directory " + state.string() + " is not a directory");
  }
  // For a new machine the check runs before create_directories, so a refused command leaves no
  // state directory behind.
  if (check && !existed) {
    check(NvramPreview(board, state / "efivars"));  // a new machine: refused before anything is created
  }
  // create_directories reports no error when the directory already exists.
  std::filesystem::create_directories(state, error);
  if (error) {
    throw UsageError("cannot create state directory " + state.string() + ": " + error.message());
  }

  BootedBoard booted;
  booted.lock = LockState(state, sim::StateLock::Mode::Exclusive);
  // Checked again under the exclusive lock, since another command may have written the NVRAM
  // between the first check and the lock.
  if (check) {
    check(NvramPreview(board, state / "efivars"));
  }
  booted.report = {
      {"board", board.name + " (" + board.source + ")"}, {"state", state.string()}, {"steps", json::array()}};
  const sim::ImageFormat format = ImageFormatFor(options, board);
  booted.report["images"] = format == sim::ImageFormat::Efi ? "efi" : "host";
  booted.jsonReport = options.json;
  // A key-script problem becomes a UsageError, so it exits with kExitBadInput rather than as a
  // firmware failure.
  try {
    booted.machine = std::make_unique<sim::board::BoardMachine>(
        std::move(board), sim::board::MachineOptions{.stateDir = state,
                                                     .imageDir = imageDir,
                                                     .keys = console.keys,
                                                     .interactive = console.interactive,
                                                     .softwareTpmPort = console.softwareTpmPort,
                                                     .imageFormat = format});
  } catch (const sim::KeyScriptError& error) {
    throw UsageError(error.what());
  }
  sim::Platform& platform = booted.machine->Platform();
  // The policy and its handler are installed before dispatch, so a violation during any image
  // start already follows the board's smramViolation.
  sim::NativeTraps::SetSmramPolicy(booted.machine->GetBoard().stopOnSmramViolation
                                       ? sim::SmramViolationPolicy::Stop
                                       : sim::SmramViolationPolicy::Continue,
                                   StopOnSmramViolation);
  if (viewer) {
    platform.Get<sim::TextConsole>().SetViewer(viewer);
  }
  booted.recorder = std::make_unique<Recorder>(platform);
  // Registered only after the recorder exists; before this a stop prints no report.
  booted.ReportOnStop();

  json powerOn = booted.recorder->Step("power-on");
  powerOn["title"] = "power on";
  const auto& presets = booted.machine->Presets();
  powerOn["details"] = {"state directory " + state.string() + " opened",
                        "devices reset: " + std::to_string(booted.machine->PciFunctionCount()) + " PCI function(s)",
                        std::to_string(platform.Variables().List().size()) + " variable(s) in NVRAM, " +
                            std::to_string(presets.variables) + " preset from the board",
                        std::to_string(presets.settings) + " setting(s) preset from the board"};
  for (const std::string& problem : platform.Variables().Problems()) {
    powerOn["details"].push_back("ignored in efivars: " + problem);
  }
  // Each damaged variable file is reported both in the step and as a stderr warning.
  for (const auto& damaged : platform.Variables().SetAside()) {
    const std::string line = "damaged variable file " + damaged.file + " (" + damaged.why + ") moved to " +
                             damaged.keptAt.string() + "; the variable is absent";
    powerOn["details"].push_back(line);
    std::cerr << "boardsim: warning: " << sim::board::Escaped(line, sim::board::kUnlimited) << "\n";
  }
  booted.AddStep(std::move(powerOn));

  const auto starts = booted.machine->DispatchImages();
  json images = json::array();
  for (const auto& start : starts) {
    json item = {{"image", start.image}, {"kind", KindName(start.kind)}, {"status", StatusName(start.status)}};
    if (!start.error.empty()) {
      item["error"] = start.error;
    }
    // Sticky: one failed start marks the whole boot.
    booted.imagesFailed = booted.imagesFailed || EFI_ERROR(start.status);
    images.push_back(std::move(item));
  }
  json dispatch = booted.recorder->Step("dispatch");
  dispatch["images"] = std::move(images);
  dispatch["details"] = {"SMRAM locked: reachable only in SMM from now on"};
  // Written after dispatch, when the PE images have their load addresses.
  if (!options.gdb.empty()) {
    WriteGdbScript(platform, options.gdb);
    dispatch["details"].push_back("gdb script written to " + options.gdb);
  }
  booted.AddStep(std::move(dispatch));

  if (events) {
    for (const auto& event : booted.machine->GetBoard().events) {
      // Checked before each event as well, so no event is raised once the machine is off.
      if (booted.machine->PoweredOff()) {
        break;
      }
      const auto raise = booted.machine->RaiseEvent(event);
      json step = booted.recorder->Step("event");
      step["event"] = raise.name;
      step["guid"] = sim::FormatGuid(raise.guid);
      if (raise.kind == sim::board::EventKind::Group) {
        step["title"] = "event " + raise.name + ": boot-time group " + GuidName(raise.guid) + " signalled";
      } else if (raise.kind == sim::board::EventKind::Mgmt) {
        // Management events carry no GUID, so the field set by the shared code is removed.
        step.erase("guid");
        step["title"] = "event " + raise.name + ": the management controller's boot script";
        const json exchange =
            MgmtExchange(platform.Get<sim::ManagementTransport>().Controller(), raise.exchangeBegin, raise.exchangeEnd);
        step["details"] = exchange["lines"];
        step["frames"] = exchange["frames"];
        step["knownDeviations"] = exchange["knownDeviations"];
        step["otherDeviations"] = exchange["otherDeviations"];
      } else {
        step["title"] = "event " + raise.name + ": platform event " + GuidName(raise.guid) + " raised, " +
                        std::to_string(raise.handlers) + " handler(s) ran";
        step["handlers"] = raise.handlers;
      }
      booted.AddStep(std::move(step));
      // The event that powered the machine off gets its own step, and the loop then ends at its
      // next check.
      if (booted.machine->PoweredOff()) {
        json off = booted.recorder->Step("power-off");
        off["title"] = "power off in event " + raise.name;
        off["details"] = {booted.machine->PowerOffReason(), "the boot stops here; boot services never end"};
        booted.AddStep(std::move(off));
      }
    }
  }
  return booted;
}

void FinishBoot(BootedBoard& booted) {
  sim::Platform& platform = booted.machine->Platform();
  // After a power-off, boot services are not ended, and only the identity is added, with no "boot"
  // step or dataFiles.
  if (booted.machine->PoweredOff()) {
    booted.report["identity"] = IdentitySummary(platform);
    return;
  }
  const EFI_STATUS status = booted.machine->ExitBootServices();
  json step = booted.recorder->Step("boot");
  step["title"] = "boot";
  std::size_t nonVolatile = 0;
  for (const auto& variable : platform.Variables().List()) {
    nonVolatile += (variable.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? 1 : 0;
  }
  step["details"] = {"ExitBootServices: " + StatusName(status),
                     std::to_string(nonVolatile) + " non-volatile variable(s) persisted in " +
                         platform.Variables().Directory().string(),
                     "settings persisted in " + (platform.Config().stateDir / sim::SettingStore::FileName).string()};
  AddGraphicsSummary(platform, step);
  booted.AddStep(std::move(step));
  booted.report["identity"] = IdentitySummary(platform);
  booted.report["dataFiles"] = DataFilesSummary(platform);
}

// Indented by two spaces, and invalid UTF-8 is replaced rather than making dump throw.
std::string Dump(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

// Used both for normal reports and by the SMRAM stop handler.
void Emit(const CommonOptions& options, const json& report) {
  if (options.json) {
    std::cout << Dump(report) << "\n";
  } else {
    PrintText(std::cout, report);
  }
}

}  // namespace boardsim
