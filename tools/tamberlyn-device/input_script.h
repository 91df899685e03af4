#pragma once
// A short script of remote input for the device simulator's `connect --input`, commands separated
// by semicolons:
//   move X Y            the pointer to X, Y (fractions of the screen, 0 … 1)
//   click [left|right|middle] [COUNT]   press and release at the pointer's place
//   scroll DX DY        pixels (positive DY scrolls up)
//   key CODE [command|option|control|shift]...   press and release a device key code
//   down CODE / up CODE press or release a key code alone
//   type TEXT           the rest of the command, as typed text
//   release             release everything held
#include "kit/protocol/input_event.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlyn {

// The events of the script in order, or the text of the first mistake.
std::variant<std::vector<InputEvent>, std::string> parseInputScript(std::string_view script);

} // namespace tamberlyn
