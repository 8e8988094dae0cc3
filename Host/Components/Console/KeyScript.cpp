/*
 * Turns a key script into a list of keys, each carrying the delay before it. The text is converted
 * to UTF-16 first. Each plain character becomes one key, <name> tokens are looked up by NamedKey,
 * and <wait ...> tokens add to a pending delay that is attached to the next key and then reset.
 */
#include "KeyScript.h"

#include <charconv>

#include "Core/Unicode.h"

namespace sim {
namespace {

EFI_KEY_DATA CharKey(char16_t c, std::uint32_t shift = 0) {
  EFI_KEY_DATA key{};
  key.Key.UnicodeChar = c;
  key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | shift;
  return key;
}

EFI_KEY_DATA ScanKey(std::uint16_t scan) {
  EFI_KEY_DATA key{};
  key.Key.ScanCode = scan;
  key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;
  return key;
}

// Expects a number followed directly by its unit, with no space; whole is used only in the error
// text. For "30s": value 30, unit "s", scale 1,000,000,000, giving 30,000,000,000 ns. The limit is
// checked by division so value * scale cannot overflow; for minutes, value may be at most 1440.
std::uint64_t ParseWait(std::string_view text, std::string_view whole) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t scale = 0;
  if (unit == "ms") {
    scale = 1'000'000;
  } else if (unit == "s") {
    scale = 1'000'000'000;
  } else if (unit == "m") {
    scale = 60'000'000'000;
  }
  // At most a virtual day between two keys.
  if (error != std::errc() || end == text.data() || scale == 0 || value > 86'400'000'000'000 / scale) {
    throw KeyScriptError("key script: <" + std::string(whole) +
                         ">: expected a wait such as <wait 500ms>, <wait 30s> or <wait 10m> (at most a day)");
  }
  return value * scale;
}

}  // namespace

bool NamedKey(std::string_view name, EFI_KEY_DATA& key) {
  struct Named {
    std::string_view name;
    EFI_KEY_DATA key;
  };
  // Character keys carry a Unicode character and navigation keys a scan code. Every entry has the
  // shift-state-valid bit; Ctrl+Enter also sets left control.
  const Named table[] = {
      {"Enter", CharKey(u'\r')},      {"Ctrl+Enter", CharKey(u'\r', EFI_LEFT_CONTROL_PRESSED)},
      {"Esc", ScanKey(SCAN_ESC)},     {"Up", ScanKey(SCAN_UP)},
      {"Down", ScanKey(SCAN_DOWN)},   {"Left", ScanKey(SCAN_LEFT)},
      {"Right", ScanKey(SCAN_RIGHT)}, {"Backspace", CharKey(u'\b')},
      {"Tab", CharKey(u'\t')},        {"Space", CharKey(u' ')},
      {"lt", CharKey(u'<')},
  };
  for (const Named& entry : table) {
    if (entry.name == name) {
      key = entry.key;
      return true;
    }
  }
  return false;
}

std::vector<ScriptedKey> ParseKeyScript(std::string_view script) {
  std::u16string text;
  try {
    text = Utf8ToUtf16(script);
  } catch (const std::invalid_argument&) {
    throw KeyScriptError("key script: not UTF-8 text");
  }
  std::vector<ScriptedKey> keys;
  std::uint64_t pendingDelay = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'<') {
      keys.push_back({CharKey(text[i]), pendingDelay});
      pendingDelay = 0;
      continue;
    }
    // The search starts at the '<' itself and tokens do not nest, so the first '>' after it ends
    // the token.
    const std::size_t close = text.find(u'>', i);
    if (close == std::u16string::npos) {
      throw KeyScriptError("key script: '<' at character " + std::to_string(i) + " is never closed (<lt> is a '<')");
    }
    const std::string name = Utf16ToUtf8(std::u16string_view(text).substr(i + 1, close - i - 1));
    i = close;
    // Waits in a row add up: <wait 1s><wait 500ms> gives the next key a delay of 1,500,000,000 ns.
    if (name.starts_with("wait ")) {
      pendingDelay += ParseWait(std::string_view(name).substr(5), name);
      continue;
    }
    EFI_KEY_DATA key{};
    if (!NamedKey(name, key)) {
      // Only the first 40 bytes of a long name are shown in the message.
      const std::string shown = name.size() > 40 ? name.substr(0, 40) + "..." : name;
      throw KeyScriptError("key script: <" + shown +
                           ">: expected a key name (Enter, Ctrl+Enter, Esc, Up, Down, Left, Right, Backspace, Tab, "
                           "Space, lt) or <wait TIME>");
    }
    keys.push_back({key, pendingDelay});
    pendingDelay = 0;
  }
  // Keyboard::Poll skips typing an entry whose typed is false but still waits out its delay.
  if (pendingDelay != 0) {
    keys.push_back({EFI_KEY_DATA{}, pendingDelay, false});
  }
  return keys;
}

}  // namespace sim
