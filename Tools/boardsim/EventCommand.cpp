// boardsim event NAME|GUID: boot from the persistent state, then raise one platform event.
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/ProtocolDatabase.h"

namespace boardsim {

void AddEventCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<CommonOptions>();
  auto event = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("event", "boot, then raise a platform event through SmmNotifyServices");
  command->add_option("event", *event, "a board event name or a platform-event GUID")->required();
  AddCommonOptions(*command, *options);
  command->callback([options, event, &exitCode] {
    // Resolve before booting, so a typo costs nothing.
    const sim::board::Board board = LoadBoard(*options);
    sim::board::Event target;
    if (const sim::board::Event* known = board.FindEvent(*event)) {
      target = *known;
    } else if (auto guid = sim::ParseGuid(*event)) {
      target = {.name = *event, .kind = sim::board::EventKind::Smm, .guid = *guid};
    } else {
      std::string names;
      for (const auto& e : board.events) {
        names += (names.empty() ? "" : ", ") + sim::board::Escaped(e.name);
      }
      throw UsageError("unknown event " + sim::board::Quoted(*event) +
                       ": expected a GUID or one of the board's events (" + names + ")");
    }
    BootedBoard booted = BootBoard(*options);
    const auto raise = booted.machine->RaiseEvent(target);
    json step = booted.recorder->Step("event");
    step["event"] = raise.name;
    step["guid"] = sim::FormatGuid(raise.guid);
    step["title"] = raise.kind == sim::board::EventKind::Group
                        ? "requested event " + raise.name + ": boot-time group " + GuidName(raise.guid) + " signalled"
                        : "requested event " + raise.name + ": platform event " + GuidName(raise.guid) + " raised, " +
                              std::to_string(raise.handlers) + " handler(s) ran";
    step["handlers"] = raise.handlers;
    booted.AddStep(std::move(step));
    Emit(*options, booted.report);
    exitCode = booted.imagesFailed ? kExitRefused : 0;
  });
}

}  // namespace boardsim
