// TextConsole: the notebook's text console as a platform component. It produces
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL on the console-out handle of the system table over a TextScreen, and
// keeps the distinct screens the console showed whenever its user stopped to wait (a key wait, a delay, a
// power-off): that is the record a session is replayed against and what `--screens` writes out.
//
//   auto& console = sim::TextConsole::Install(platform);          // modes: DefaultTextModes()
//   console.SetViewer([](const sim::ScreenShot& s) { draw(s); }); // live terminal drawing
//   console.Settle();                                             // record the screen as it stands
//   console.Screens();                                            // every distinct settled screen
#pragma once

#include <Protocol/SimpleTextOut.h>

#include <cstddef>
#include <functional>
#include <tuple>
#include <vector>

#include "TextScreen.h"

namespace sim {

class Platform;

class TextConsole {
 public:
  static constexpr std::size_t kScreenLimit = 2000;

  TextConsole(Platform& platform, std::vector<TextMode> modes);
  static TextConsole& Install(Platform& platform, std::vector<TextMode> modes = DefaultTextModes());
  static TextConsole* Current();

  TextScreen& Screen() { return screen_; }
  [[nodiscard]] EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol() const { return protocol_; }

  // Called where the console's user waits: records the screen when it differs from the last one recorded
  // and shows it to the viewer.
  void Settle();
  [[nodiscard]] const std::vector<ScreenShot>& Screens() const { return screens_; }
  // How many distinct screens are kept (kScreenLimit unless set): a fuzz target that only watches the
  // screens through the viewer keeps none.
  void SetScreenLimit(std::size_t limit) { screenLimit_ = limit; }
  // Distinct screens past the limit, counted but not kept.
  [[nodiscard]] std::size_t ScreensDropped() const { return dropped_; }
  void SetViewer(std::function<void(const ScreenShot&)> viewer) { viewer_ = std::move(viewer); }
  // The cells in which the screen last shown differs from the one shown before it (every cell for the first
  // one and after a change of size; none when only the cursor moved): a viewer need look no further.
  [[nodiscard]] CellSpan LastChange() const { return lastChange_; }

  // Keeps the protocol's Mode record in step with the screen.
  void SyncMode();

 private:
  friend class FieldSnapshot;
  // The viewer watches the console; it is not part of its state.
  auto SnapshotFields() {
    return std::tie(screen_, protocol_, mode_, screens_, screenLimit_, last_, haveLast_, lastChange_, dropped_,
                    settledVersion_);
  }

  Platform& platform_;
  TextScreen screen_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* protocol_ = nullptr;
  SIMPLE_TEXT_OUTPUT_MODE* mode_ = nullptr;
  std::vector<ScreenShot> screens_;
  std::size_t screenLimit_ = kScreenLimit;
  ScreenShot last_;
  bool haveLast_ = false;
  CellSpan lastChange_;
  std::size_t dropped_ = 0;
  std::uint64_t settledVersion_ = ~0ull;
  std::function<void(const ScreenShot&)> viewer_;
};

}  // namespace sim
