// boardsim restore-presets: the board's preset variables and settings written again, without booting.
#include <iostream>

#include "Commands.h"

namespace boardsim {

// Registers restore-presets. Its callback loads the board, makes sure the state directory exists,
// takes an exclusive lock on it, rewrites the presets and reports how many variables and settings
// were written.
void AddRestorePresetsCommand(CLI::App& app) {
  auto options = std::make_shared<CommonOptions>();
  CLI::App* command =
      app.add_subcommand("restore-presets",
                         "write the board's preset variables and settings again, replacing those stored under "
                         "their names; everything else stays");
  AddCommonOptions(*command, *options);
  command->callback([options] {
    const sim::board::Board board = LoadBoard(*options);
    const std::filesystem::path state = StateDir(*options);
    std::error_code error;
    std::filesystem::create_directories(state, error);
    // The error_code overloads do not throw. Either a failed create or a path that exists but is
    // not a directory ends as a usage error.
    if (error || !std::filesystem::is_directory(state, error)) {
      throw UsageError("cannot create state directory " + state.string());
    }
    // Kept alive for the rest of the callback, so RestorePresets runs and the report prints under
    // the exclusive lock.
    const auto lock = LockState(state, sim::StateLock::Mode::Exclusive);
    const sim::board::PresetsApplied restored = sim::board::RestorePresets(board, state);
    // Built once for both output forms; the plain text reuses its "board" entry.
    const json report = {{"board", board.name + " (" + board.source + ")"},
                         {"state", state.string()},
                         {"variables", restored.variables},
                         {"settings", restored.settings}};
    if (options->json) {
      std::cout << Dump(report) << "\n";
    } else {
      std::cout << "restored " << restored.variables << " variable(s) and " << restored.settings << " setting(s) of "
                << report["board"].get<std::string>() << " in " << state.string() << "\n";
    }
  });
}

}  // namespace boardsim
