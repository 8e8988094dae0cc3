/*
 * Implements the simple text input protocol from a queue of typed keys that Poll fills. Poll takes
 * keys from a terminal when one is set; otherwise it takes them from the key script, paced against
 * the virtual clock. Read drains the queue and calls Poll when the queue is empty; the wait
 * event's notify calls Poll and signals the event once a key is queued. The protocol functions
 * find the keyboard through the current platform and reject any other protocol pointer. Keys are
 * wiped as they leave the queue or the script.
 */
#include "Keyboard.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "Core/BootServices.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "TerminalKeys.h"
#include "TextConsole.h"

namespace sim {
namespace {

constexpr std::uint64_t kIdleStepNs = 10'000'000;  // nothing pending at all: time still passes

Keyboard* KeyboardOf(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This) {
  Keyboard* keyboard = Keyboard::Current();
  // Any pointer but the installed protocol yields null, and the callers then answer
  // EFI_INVALID_PARAMETER.
  return keyboard != nullptr && This == keyboard->Protocol() ? keyboard : nullptr;
}

EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN /*ExtendedVerification*/) {
  Keyboard* keyboard = KeyboardOf(This);
  if (keyboard == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  keyboard->Reset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData) {
  Keyboard* keyboard = KeyboardOf(This);
  if (keyboard == nullptr || KeyData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return keyboard->Read(KeyData);
}

EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, UINT8* KeyToggleState) {
  // Toggle states are accepted and ignored.
  return KeyboardOf(This) != nullptr && KeyToggleState != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, EFI_KEY_DATA*, EFI_KEY_NOTIFY_FUNCTION,
                                    void**) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*, void*) { return EFI_UNSUPPORTED; }

// A key read or dropped leaves no copy behind.
void Wipe(EFI_KEY_DATA& key) { key = EFI_KEY_DATA{}; }

}  // namespace

Keyboard::Keyboard(Platform& platform) : platform_(platform) {
  protocol_ = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*>(platform.Memory().Allocate(
      MemoryRegion::BootPool, sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL), EfiBootServicesData));
  if (protocol_ == nullptr) {
    throw std::runtime_error("no pool for the keyboard");
  }
  EFI_EVENT wait = nullptr;
  // The event passes this object as context to WaitNotify.
  if (EFI_ERROR(platform.Events().Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitNotify, this, &wait))) {
    throw std::runtime_error("cannot create the keyboard's wait event");
  }
  *protocol_ = {ResetEx, ReadKeyStrokeEx, wait, SetState, RegisterKeyNotify, UnregisterKeyNotify};
}

Keyboard::~Keyboard() {
  for (EFI_KEY_DATA& key : typed_) {
    Wipe(key);
  }
  for (ScriptedKey& key : script_) {
    Wipe(key.key);
  }
}

Keyboard& Keyboard::Install(Platform& platform) {
  Keyboard& keyboard = platform.Emplace<Keyboard>(platform);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootDatabase().Install(&handle, gEfiSimpleTextInputExProtocolGuid, keyboard.protocol_,
                                                "platform"))) {
    throw std::runtime_error("cannot install the keyboard");
  }
  // The system table changed, so its header CRC is recomputed.
  EFI_SYSTEM_TABLE* table = platform.SystemTable();
  table->ConsoleInHandle = handle;
  UpdateTableCrc(table->Hdr);
  return keyboard;
}

Keyboard* Keyboard::Current() {
  Platform* platform = Platform::CurrentOrNull();
  return platform != nullptr ? platform->Find<Keyboard>() : nullptr;
}

void Keyboard::SetScript(std::vector<ScriptedKey> keys) {
  for (ScriptedKey& key : script_) {
    Wipe(key.key);
  }
  script_ = std::move(keys);
  next_ = 0;
  // The new script's first delay counts from the moment it is set.
  lastReadNs_ = platform_.Clock().Now();
}

void Keyboard::SetScriptEnd(std::function<void()> atEnd) { atScriptEnd_ = std::move(atEnd); }

void Keyboard::SetTerminal(std::unique_ptr<TerminalKeys> terminal) { terminal_ = std::move(terminal); }

EFI_STATUS Keyboard::Read(EFI_KEY_DATA* key) {
  // With a terminal or a script key that is due, Poll may queue a key; otherwise the caller gets
  // EFI_NOT_READY.
  if (typed_.empty()) {
    Poll();
  }
  if (typed_.empty()) {
    return EFI_NOT_READY;
  }
  *key = typed_.front();
  Wipe(typed_.front());
  typed_.pop_front();
  ++keysRead_;
  // The next scripted delay counts from this read, not from when the key was typed.
  lastReadNs_ = platform_.Clock().Now();
  return EFI_SUCCESS;
}

void Keyboard::Reset() {
  for (EFI_KEY_DATA& key : typed_) {
    Wipe(key);
  }
  typed_.clear();
  ++resets_;
}

void Keyboard::Type(const EFI_KEY_DATA& key) { typed_.push_back(key); }

void EFIAPI Keyboard::WaitNotify(EFI_EVENT event, void* context) {
  auto* keyboard = static_cast<Keyboard*>(context);
  keyboard->Poll();
  if (!keyboard->typed_.empty()) {
    // The event is signalled only when a key is queued, so a wait on it ends only when Read has a
    // key to give.
    keyboard->platform_.Events().Signal(event);
  }
}

void Keyboard::Poll() {
  // Keys are fetched only once the queue is drained.
  if (!typed_.empty()) {
    return;
  }
  if (TextConsole* console = platform_.Find<TextConsole>()) {
    console->Settle();  // the console is waiting: this is the screen in front of the user
  }
  VirtualClock& clock = platform_.Clock();
  if (terminal_) {
    {
      std::vector<EFI_KEY_DATA> keys;
      // The terminal is polled for up to 20 ms and may give several keys at once; each is copied
      // into the queue and the local copy is wiped.
      terminal_->Poll(std::chrono::milliseconds(20), keys);
      for (EFI_KEY_DATA& key : keys) {
        Type(key);
        Wipe(key);
      }
    }
    clock.CatchUp();  // may power off (watchdog): nothing of this frame owns memory by then
    return;
  }
  if (next_ == script_.size() && atScriptEnd_) {
    atScriptEnd_();  // may power off: nothing of this frame owns memory
  }
  const std::optional<std::uint64_t> deadline = platform_.Events().NextDeadline();
  if (next_ < script_.size()) {
    // Example: a last read at 1,000,000,000 ns and a 500 ms delay make the key due at
    // 1,500,000,000. If an event deadline falls at 1,200,000,000, the clock stops there and no key
    // is typed in this poll.
    const std::uint64_t due = lastReadNs_ + script_[next_].delayNs;
    if (clock.Now() < due) {
      // Nothing to do until the key or the console's own time-out, whichever comes first.
      clock.AdvanceTo(deadline.has_value() ? std::min(*deadline, due) : due);
    }
    // The clock may have stopped at an earlier event deadline, so due is checked again.
    if (clock.Now() >= due && next_ < script_.size()) {
      if (script_[next_].typed) {
        Type(script_[next_].key);
        Wipe(script_[next_].key);
      }
      ++next_;
    }
    return;
  }
  // With the script used up and no terminal, the clock jumps to the next event deadline, stays at
  // the current time if that deadline has passed, or steps 10 ms when no event is pending, so the
  // console's time-outs can still fire.
  clock.AdvanceTo(deadline.has_value() ? std::max(*deadline, clock.Now()) : clock.Now() + kIdleStepNs);
}

}  // namespace sim
