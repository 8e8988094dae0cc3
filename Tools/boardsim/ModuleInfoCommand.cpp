// boardsim moduleinfo query|identity|distinct SEED: boots the board through its dispatch, then calls
// ModuleInfoProtocol's members as a boot-time caller would and prints what came back.
#include <Protocol/ModuleInfo.h>

#include "Commands.h"
#include "Core/Platform.h"

namespace boardsim {
namespace {

// Zero-pads to `digits` after "0x", e.g. Hex(5, 8) gives "0x00000005". 24 chars holds the widest
// 64-bit form, which is 18 chars plus the terminator.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The full 64-bit range is accepted as a seed.
std::uint64_t Seed(const std::string& text) { return NumberArgument(text, ~std::uint64_t{0}, "seed"); }

// Returns null when LocateProtocol fails or yields a null interface, which the caller reports as
// not installed.
MODULE_INFO_PROTOCOL* Locate(sim::Platform& platform) {
  void* interface = nullptr;
  const EFI_STATUS status = platform.BootServices()->LocateProtocol(&gModuleInfoProtocolGuid, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) {
    return nullptr;
  }
  return static_cast<MODULE_INFO_PROTOCOL*>(interface);
}

}  // namespace

// Registers moduleinfo with query, identity and distinct. The shared_ptr options outlive this
// function for the callbacks, which run after parsing.
void AddModuleInfoCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<CommonOptions>();
  auto seed = std::make_shared<std::string>();
  auto calls = std::make_shared<unsigned>(4);
  CLI::App* command =
      app.add_subcommand("moduleinfo", "boot through the dispatch, then call ModuleInfoProtocol as a boot-time caller");
  command->require_subcommand(1);
  AddCommonOptions(*command, *options);

  const auto run = [options, &exitCode](const std::string& member,
                                        const std::function<json(MODULE_INFO_PROTOCOL&)>& call) {
    BootedBoard booted = BootBoard(*options, false);
    MODULE_INFO_PROTOCOL* protocol = Locate(booted.machine->Platform());
    json step = booted.recorder->Step("moduleinfo");
    step["title"] = "ModuleInfoProtocol." + member;
    // A missing protocol still emits the boot report, with one explanatory detail line, and exits
    // refused.
    if (protocol == nullptr) {
      step["details"] = {"ModuleInfoProtocol is not installed (is ModuleInfoDxe among the board's images?)"};
      booted.AddStep(std::move(step));
      Emit(*options, booted.report);
      exitCode = kExitRefused;
      return;
    }
    json result = call(*protocol);
    step["result"] = result;
    step["details"] = result["lines"];
    booted.AddStep(std::move(step));
    Emit(*options, booted.report);
    // Each `call` action must set "failed" and "lines", since they are read without checks.
    exitCode = result["failed"].get<bool>() || booted.imagesFailed ? kExitRefused : 0;
  };

  // The common options may follow the operation too.
  command->add_subcommand("query", "QueryModuleValue: the module's value, when present")
      ->fallthrough()
      ->callback([run] {
        run("QueryModuleValue", [](MODULE_INFO_PROTOCOL& protocol) {
          UINT8 value = 0;
          UINT8 present = 0;
          // Both outputs start at zero, so a member that leaves them untouched reports value 0x00
          // and present 0.
          const EFI_STATUS status = protocol.QueryModuleValue(&value, &present);
          return json{{"status", StatusName(status)},
                      {"value", Hex(value, 2)},
                      {"present", present},
                      {"failed", EFI_ERROR(status)},
                      {"lines",
                       {"QueryModuleValue: " + StatusName(status) + ", value " + Hex(value, 2) + ", present " +
                        std::to_string(present)}}};
        });
      });
  command->add_subcommand("identity", "GetModuleIdentity: the two identity words")->fallthrough()->callback([run] {
    run("GetModuleIdentity", [](MODULE_INFO_PROTOCOL& protocol) {
      UINT32 first = 0;
      UINT32 second = 0;
      const EFI_STATUS status = protocol.GetModuleIdentity(&first, &second);
      return json{
          {"status", StatusName(status)},
          {"first", Hex(first, 8)},
          {"second", Hex(second, 8)},
          {"failed", EFI_ERROR(status)},
          {"lines", {"GetModuleIdentity: " + StatusName(status) + ", " + Hex(first, 8) + " " + Hex(second, 8)}}};
    });
  });
  CLI::App* distinct =
      command->add_subcommand("distinct", "AllocateDistinctValue: called --calls times, each with SEED");
  distinct->fallthrough();
  distinct->add_option("seed", *seed, "the caller's value (decimal or 0x-hex)")->required();
  distinct->add_option("--calls", *calls, "how many calls (1 to 16, default 4)")->check(CLI::Range(1u, 16u));
  distinct->callback([run, seed, calls] {
    // The seed is parsed before `run` boots, so an invalid seed fails without a boot.
    const std::uint64_t start = Seed(*seed);  // checked before the boot
    run("AllocateDistinctValue", [start, calls](MODULE_INFO_PROTOCOL& protocol) {
      json values = json::array();
      json lines = json::array();
      bool failed = false;
      for (unsigned i = 0; i < *calls; ++i) {
        // Each call starts again from the same seed, because `value` is both input and output.
        UINT64 value = start;
        const EFI_STATUS status = protocol.AllocateDistinctValue(&value);
        // One failing call marks the whole run failed, but every call is still made and listed.
        failed = failed || EFI_ERROR(status);
        values.push_back(Hex(value, 16));
        lines.push_back("call " + std::to_string(i + 1) + ": " + StatusName(status) + ", " + Hex(value, 16));
      }
      return json{{"values", values}, {"failed", failed}, {"lines", lines}};
    });
  });
}

}  // namespace boardsim
