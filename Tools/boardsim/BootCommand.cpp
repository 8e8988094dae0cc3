// boardsim boot: the whole boot flow of a board, with a report after each step.
#include "Commands.h"

namespace boardsim {

void AddBootCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<CommonOptions>();
  CLI::App* command = app.add_subcommand("boot", "power on, dispatch the images, raise the board's events, boot");
  AddCommonOptions(*command, *options);
  command->callback([options, &exitCode] {
    BootedBoard booted = BootBoard(*options);
    FinishBoot(booted);
    Emit(*options, booted.report);
    exitCode = booted.imagesFailed ? kExitRefused : 0;
  });
}

}  // namespace boardsim
