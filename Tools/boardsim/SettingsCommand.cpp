// boardsim settings get|set|list: the persistent setting store, without booting.
#include <Platform/SettingStore.h>

#include <iostream>

#include "Board/DevicePathText.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/ProtocolDatabase.h"
#include "SettingStore.h"

namespace boardsim {
namespace {

// One instance is shared by get, set and list through a shared_ptr. Only the chosen subcommand
// fills its fields.
struct SettingsOptions {
  CommonOptions common;
  std::string ns;
  std::string id;
  std::string value;
};

constexpr const char* kIdHelp = "setting id: decimal, or hex with 0x (0 to 0xFFFFFFFF)";

// ParseNumber is bounded at 0xFFFFFFFF, so the cast cannot truncate. "0x10" gives 16, and text it
// rejects becomes a usage error.
std::uint32_t Id(const std::string& text) {
  const auto id = sim::board::ParseNumber(text, 0xFFFFFFFF);
  if (!id) {
    throw UsageError("setting id " + sim::board::Quoted(text) +
                     ": expected decimal digits or 0x and hex digits, up to 0xFFFFFFFF");
  }
  return static_cast<std::uint32_t>(*id);
}

// An unrecognised name or malformed GUID comes back empty and ends as a usage error.
EFI_GUID Namespace(const std::string& text) {
  auto guid = sim::ParseSettingNamespace(text);
  if (!guid) {
    throw UsageError("unknown setting namespace " + sim::board::Quoted(text) +
                     ": expected platform, factory or a GUID");
  }
  return *guid;
}

// The store is opened in place under the state directory's lock; a missing directory means nothing
// stored yet, and only a write creates it.
struct OpenedStore {
  // Null when a read finds no directory. It is declared before store, so the store is destroyed
  // before the lock is released.
  std::unique_ptr<sim::StateLock> lock;
  std::optional<sim::SettingStore> store;
};
// A write creates the directory and takes an exclusive lock. A read takes a shared lock only if
// the directory already exists and never creates it. Either way the store is constructed on the
// path.
OpenedStore OpenStore(const CommonOptions& options, bool forWriting) {
  const auto dir = StateDir(options);
  OpenedStore opened;
  std::error_code error;
  if (forWriting) {
    // An already existing directory is not an error here.
    std::filesystem::create_directories(dir, error);
    if (error) {
      throw UsageError("cannot create state directory " + dir.string() + ": " + error.message());
    }
  }
  if (std::filesystem::is_directory(dir, error)) {
    opened.lock = LockState(dir, forWriting ? sim::StateLock::Mode::Exclusive : sim::StateLock::Mode::Shared);
  }
  opened.store.emplace(dir);
  return opened;
}

// Every subcommand builds this same JSON shape, and the plain output is printed from it.
json SettingJson(const EFI_GUID& ns, std::uint32_t id, const std::vector<std::uint8_t>& value) {
  return {{"namespace", sim::SettingNamespaceName(ns)}, {"id", id}, {"value", sim::board::FormatHex(value)}};
}

// Reads the fields back from the JSON, so plain and JSON output show the same text, with the id in
// decimal.
void PrintSetting(const json& setting) {
  std::cout << setting["namespace"].get<std::string>() << " " << setting["id"].get<std::uint32_t>() << " = "
            << setting["value"].get<std::string>() << "\n";
}

}  // namespace

void AddSettingsCommand(CLI::App& app, int& exitCode) {
  auto options = std::make_shared<SettingsOptions>();
  CLI::App* command = app.add_subcommand("settings", "read and change the persistent setting store");
  // Exactly one of get, set or list must be given.
  command->require_subcommand(1);

  CLI::App* get = command->add_subcommand("get", "print one setting");
  get->add_option("namespace", options->ns, "platform, factory or a GUID")->required();
  get->add_option("id", options->id, kIdHelp)->required();
  AddCommonOptions(*get, options->common, false);
  // exitCode is captured by reference; main returns it after a successful parse.
  get->callback([options, &exitCode] {
    const EFI_GUID ns = Namespace(options->ns);
    const std::uint32_t id = Id(options->id);
    const auto opened = OpenStore(options->common, false);
    const auto value = opened.store->Get(ns, id);
    // An absent setting is not thrown. It prints to stderr and sets kExitRefused instead of the
    // bad-input code main uses for exceptions.
    if (!value) {
      std::cerr << "boardsim: setting " << sim::SettingNamespaceName(ns) << " " << id
                << ": EFI_NOT_FOUND (never stored)\n";
      exitCode = kExitRefused;
      return;
    }
    const json setting = SettingJson(ns, id, *value);
    // void() makes both branches of the conditional the same type.
    options->common.json ? void(std::cout << Dump(setting) << "\n") : PrintSetting(setting);
  });

  CLI::App* set = command->add_subcommand("set", "store one setting");
  set->add_option("namespace", options->ns, "platform, factory or a GUID")->required();
  set->add_option("id", options->id, kIdHelp)->required();
  set->add_option("value", options->value, "value as hex bytes, e.g. 01 or 0A0B")->required();
  AddCommonOptions(*set, options->common, false);
  set->callback([options] {
    const EFI_GUID ns = Namespace(options->ns);
    const std::uint32_t id = Id(options->id);
    std::vector<std::uint8_t> value;
    // Bad hex text is rethrown as a UsageError quoting the value, so main reports it as bad input.
    try {
      value = sim::board::ParseHex(options->value);
    } catch (const std::invalid_argument& error) {
      throw UsageError("value " + sim::board::Quoted(options->value) + ": expected hex bytes (" + error.what() + ")");
    }
    // Checked before the store is opened, so a rejected value never creates the state directory.
    if (value.empty() || value.size() > sim::SettingStore::MaxValueSize) {
      throw UsageError("value: expected 1 to " + std::to_string(sim::SettingStore::MaxValueSize) + " bytes");
    }
    // The exclusive lock is held through Set and the output.
    auto opened = OpenStore(options->common, true);
    opened.store->Set(ns, id, value);
    const json setting = SettingJson(ns, id, value);
    options->common.json ? void(std::cout << Dump(setting) << "\n") : PrintSetting(setting);
  });

  CLI::App* list = command->add_subcommand("list", "print every stored setting");
  AddCommonOptions(*list, options->common, false);
  list->callback([options] {
    const auto opened = OpenStore(options->common, false);
    const sim::SettingStore& store = *opened.store;
    json settings = json::array();
    for (const sim::Setting& setting : store.List()) {
      settings.push_back(SettingJson(setting.Namespace, setting.Id, setting.Value));
    }
    // With JSON, an empty store prints an empty array and no note.
    if (options->common.json) {
      std::cout << Dump(settings) << "\n";
      return;
    }
    // No return is needed: the loop below does nothing on an empty list.
    if (settings.empty()) {
      std::cout << "no settings stored in " << store.File().string() << "\n";
    }
    for (const auto& setting : settings) {
      PrintSetting(setting);
    }
  });
}

}  // namespace boardsim
