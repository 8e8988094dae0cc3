// boardsim: boots a board on the simulated notebook and acts on its persistent state.
#include <CLI/CLI.hpp>
#include <iostream>

#include "Board/Board.h"
#include "Commands.h"
#include "SettingStore.h"

int main(int argc, char** argv) {
  CLI::App app{"boardsim - the simulated notebook"};
  app.require_subcommand(1);
  int exitCode = 0;
  boardsim::AddBootCommand(app, exitCode);
  boardsim::AddSettingsCommand(app, exitCode);
  boardsim::AddEventCommand(app, exitCode);
  boardsim::AddBootListCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a parse "error" that exits 0; every real one is bad input.
    return app.exit(error) == 0 ? 0 : boardsim::kExitBadInput;
  } catch (const sim::board::BoardError& error) {
    std::cerr << "boardsim: board error: " << error.what() << "\n";
    return boardsim::kExitBadInput;
  } catch (const boardsim::UsageError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return boardsim::kExitBadInput;
  } catch (const sim::SettingStoreError& error) {
    std::cerr << "boardsim: setting store: " << error.what() << "\n";
    return boardsim::kExitBadInput;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: error: " << error.what() << "\n";
    return boardsim::kExitBadInput;
  }
  return exitCode;
}
