// Keyboard: the notebook's keyboard as a platform component. It produces
// EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL (and nothing else) on the console-in handle of the system table.
//
// Keys come from one source:
//   - a key script (batch runs, tests): a key is typed when the console polls for one and its wait since
//     the previous key has passed; while the console waits, the virtual clock jumps to the next key or
//     the console's own time-out, so scripted sessions replay exactly and cost no real time;
//   - a terminal (interactive): polled while the console waits, the clock following real time;
//   - none: no key ever comes; waits end by their time-outs.
// Every poll lets the text console settle its screen (the screen a person would be looking at).
//
// Once a script is used up (its keys typed, a wait after the last one passed), no key ever comes: the
// person walked away. A script end handler is called whenever the console polls for a key from then on, and
// may leave the wait by PowerSwitch::PowerOff (the person switched the machine off); if it returns, time
// goes on as without it.
//
//   auto& keyboard = sim::Keyboard::Install(platform);
//   keyboard.SetScript(sim::ParseKeyScript("secret<Enter>"));
//   keyboard.SetScriptEnd([&power] { power.PowerOff("the key script ended"); });
#pragma once

#include <Protocol/SimpleTextInEx.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "KeyScript.h"

namespace sim {

class Platform;
class TerminalKeys;

class Keyboard {
 public:
  explicit Keyboard(Platform& platform);
  ~Keyboard();
  static Keyboard& Install(Platform& platform);
  static Keyboard* Current();

  void SetScript(std::vector<ScriptedKey> keys);
  void SetScriptEnd(std::function<void()> atEnd);
  void SetTerminal(std::unique_ptr<TerminalKeys> terminal);

  [[nodiscard]] EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* Protocol() const { return protocol_; }
  [[nodiscard]] std::size_t KeysRead() const { return keysRead_; }
  [[nodiscard]] std::size_t ScriptLeft() const { return script_.size() - next_; }
  [[nodiscard]] std::size_t Resets() const { return resets_; }

  EFI_STATUS Read(EFI_KEY_DATA* key);
  void Reset();

 private:
  friend class FieldSnapshot;
  // The terminal is where keys come from, not state of the keyboard: it stays.
  auto SnapshotFields() {
    return std::tie(protocol_, typed_, script_, next_, lastReadNs_, atScriptEnd_, keysRead_, resets_);
  }

  static void EFIAPI WaitNotify(EFI_EVENT event, void* context);
  void Poll();
  void Type(const EFI_KEY_DATA& key);

  Platform& platform_;
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* protocol_ = nullptr;
  std::deque<EFI_KEY_DATA> typed_;
  std::vector<ScriptedKey> script_;
  std::size_t next_ = 0;
  std::uint64_t lastReadNs_ = 0;
  std::function<void()> atScriptEnd_;
  std::unique_ptr<TerminalKeys> terminal_;
  std::size_t keysRead_ = 0;
  std::size_t resets_ = 0;
};

}  // namespace sim
