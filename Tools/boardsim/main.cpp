// boardsim: boots a board on the simulated notebook and acts on its persistent state.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string_view>

#include "Board/Board.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "SettingStore.h"

namespace {

// Messages carry the user's text (arguments, file names, board content): escaped and bounded, so that
// neither a control character nor a 10 KB argument reaches the terminal as it is.
int Refuse(std::string_view prefix, const std::exception& error) {
  constexpr std::size_t kMessageLimit = 500;
  std::cerr << "boardsim: " << prefix << sim::board::Escaped(error.what(), kMessageLimit) << "\n";
  return boardsim::kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"boardsim - the simulated notebook"};
  app.require_subcommand(1);
  app.footer(
      "Numbers are decimal (10) or hex with 0x (0xA); nothing else: no sign, no spaces, and a leading 0 is not "
      "octal. Option numbers are hex with or without 0x, as in Boot0003.");
  int exitCode = 0;
  boardsim::AddBootCommand(app, exitCode);
  boardsim::AddSettingsCommand(app, exitCode);
  boardsim::AddEventCommand(app, exitCode);
  boardsim::AddBootListCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help is a parse "error" that exits 0; every real one is bad input.
    if (error.get_exit_code() == 0) {
      return app.exit(error);
    }
    Refuse("", error);
    std::cerr << "Run with --help for more information.\n";
    return boardsim::kExitBadInput;
  } catch (const sim::board::BoardError& error) {
    return Refuse("board error: ", error);
  } catch (const boardsim::UsageError& error) {
    return Refuse("", error);
  } catch (const sim::SettingStoreError& error) {
    return Refuse("setting store: ", error);
  } catch (const std::exception& error) {
    return Refuse("error: ", error);
  }
  return exitCode;
}
