// boardsim: boots a board on the simulated notebook and acts on its persistent state.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "Board/Board.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/VariableStore.h"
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
  boardsim::AddRestorePresetsCommand(app);
  boardsim::AddRequestCommand(app, exitCode);
  boardsim::AddFactoryCommand(app, exitCode);
  boardsim::AddPciCommand(app, exitCode);
  boardsim::AddModuleInfoCommand(app, exitCode);
  boardsim::AddMgmtCommand(app, exitCode);
  boardsim::AddEcCommand(app, exitCode);
  boardsim::AddGfxCommands(app, exitCode);
  // "--description=" gives an empty value; the argument library would take the next argument as the value
  // instead, so the empty value is passed as an argument of its own.
  std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i].starts_with("--") && args[i].size() > 3 && args[i].back() == '=' &&
        args[i].find('=') == args[i].size() - 1) {
      args[i].pop_back();
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(++i), "");
    }
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) {
    pointers.push_back(arg.data());
  }
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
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
  } catch (const sim::VariableStoreError& error) {
    return Refuse("variable store: ", error);
  } catch (const sim::SettingStoreError& error) {
    return Refuse("setting store: ", error);
  } catch (const std::exception& error) {
    return Refuse("error: ", error);
  }
  return exitCode;
}
