// Key scripts: what a person would type, written down for batch runs and tests.
//
//   text                 each character is one key ("secret" is six keys)
//   <Enter> <Ctrl+Enter> <Esc> <Up> <Down> <Left> <Right> <Backspace> <Tab> <Space>
//   <lt>                 a literal '<'
//   <wait 30s>           the next key comes 30 seconds (virtual) after the previous one was read;
//                        units ms, s, m; also <wait 1500ms>, <wait 10m>. A wait after the last key is
//                        kept as an entry that types nothing: the script lasts that much longer.
//
//   std::vector<sim::ScriptedKey> keys = sim::ParseKeyScript("abc<Enter><wait 5s><Esc>");  // throws
#pragma once

#include <Protocol/SimpleTextInEx.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ScriptedKey {
  EFI_KEY_DATA key{};
  std::uint64_t delayNs = 0;  // after the previous key was read
  bool typed = true;          // false for a wait at the end of the script, with no key after it
};

class KeyScriptError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::vector<ScriptedKey> ParseKeyScript(std::string_view script);

// The key a name stands for ("Enter", "Ctrl+Enter", ...); false for an unknown name.
bool NamedKey(std::string_view name, EFI_KEY_DATA& key);

}  // namespace sim
