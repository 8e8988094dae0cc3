// boardsim event NAME|GUID: boot from the persistent state, then raise one platform event.
// boardsim event platform --code N: the same for the platform event, with its data.
#include <Platform/FactoryPlatform.h>

#include "Board/DevicePathText.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/ProtocolDatabase.h"
#include "FactoryPlatform.h"

namespace boardsim {
namespace {

// boardsim event platform --code N: the platform's event source raises the platform event with its data.
void RaisePlatformEvent(const CommonOptions& options, const std::string& codeText, int& exitCode) {
  // The platform event cannot be raised without --code.
  if (codeText.empty()) {
    throw UsageError("event platform: --code N is required");
  }
  // ParseNumber's limit is 0xFFFFFFFF, so the uint32 casts below keep the whole value.
  const auto parsed = sim::board::ParseNumber(codeText, 0xFFFFFFFF);
  if (!parsed) {
    throw UsageError("--code " + sim::board::Quoted(codeText) + ": expected a number from 0 to 4294967295");
  }
  const std::uint64_t code = *parsed;
  BootedBoard booted = BootBoard(options);
  sim::FactoryPlatform* factory = sim::FactoryPlatform::Current();
  // The event's data is computed from the code alone, before the event is raised.
  const auto data = sim::FactoryPlatform::PlatformEventData(static_cast<std::uint32_t>(code));
  const std::size_t handlers = factory->RaisePlatformEvent(static_cast<std::uint32_t>(code));
  // Only reported: the event is raised whether or not a driver enabled the code.
  const bool enabled = factory->EnabledCodes().count(static_cast<std::uint32_t>(code)) != 0;
  json step = booted.recorder->Step("event");
  step["event"] = "platform";
  step["guid"] = sim::FormatGuid(gPlatformEventGuid);
  step["code"] = code;
  step["data"] = sim::board::FormatHex(data);
  step["enabled"] = enabled;
  step["handlers"] = handlers;
  step["title"] = "platform event, code " + std::to_string(code) + " (data " + sim::board::FormatHex(data) + ", " +
                  (enabled ? "enabled" : "not enabled") + " by a driver): " + std::to_string(handlers) +
                  " handler(s) ran";
  booted.AddStep(std::move(step));
  Emit(options, booted.report);
  // The exit code depends only on whether images failed during the boot, not on how many handlers
  // ran.
  exitCode = booted.imagesFailed ? kExitRefused : 0;
}

}  // namespace

void AddEventCommand(CLI::App& app, int& exitCode) {
  // Held in shared_ptrs so the callback lambda owns them once this function returns.
  auto options = std::make_shared<CommonOptions>();
  auto event = std::make_shared<std::string>();
  auto code = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("event", "boot, then raise a platform event through SmmNotifyServices");
  command->add_option("event", *event, "a board event name, a platform-event GUID, or `platform` with --code")
      ->required();
  command->add_option("--code", *code, "with `platform`: the platform event's code (its data carries it)");
  AddCommonOptions(*command, *options);
  command->callback([options, event, code, &exitCode] {
    if (*event == "platform") {
      RaisePlatformEvent(*options, *code, exitCode);
      return;
    }
    // --code is refused with any event other than `platform`.
    if (!code->empty()) {
      throw UsageError("--code goes with the event `platform` only");
    }
    // Resolve before booting, so a typo costs nothing.
    const sim::board::Board board = LoadBoard(*options);
    sim::board::Event target;
    // The board's named events are checked first, then GUID text. A GUID not on the board is
    // raised as an Smm event whose name is the GUID text.
    if (const sim::board::Event* known = board.FindEvent(*event)) {
      target = *known;
    } else if (auto guid = sim::ParseGuid(*event)) {
      target = {.name = *event, .kind = sim::board::EventKind::Smm, .guid = *guid};
    } else {
      // Lists the board's event names, escaped and comma-separated, for the error message.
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
    // A group event reports only that it was signalled; any other kind reports the platform event
    // raised and its handler count.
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
