// What a screen looks like outside the simulator:
//   - ScreenText: the characters row by row, then the attributes of each row as runs ("0F*19 77*60"),
//     a small text file that a test compares with a golden copy and a person reads;
//   - ScreenSvg: a picture of the screen in its colours;
//   - ScreenAnsi: the screen drawn on a terminal with colours, home-positioned.
#pragma once

#include <string>

#include "TextScreen.h"

namespace sim {

std::string ScreenText(const ScreenShot& shot);
std::string ScreenSvg(const ScreenShot& shot);
std::string ScreenAnsi(const ScreenShot& shot);

}  // namespace sim
