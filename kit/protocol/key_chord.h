#pragma once
// Device side: the key events that send a keyboard shortcut.
#include "kit/protocol/input_event.h"

#include <cstdint>
#include <vector>

namespace tamberlyn {

namespace KeyChord {

// Presses and releases `keyCode` with `restoring` plus the command, option, control and shift
// members of `adding` (caps lock is dropped), then releases each of those modifiers that
// `restoring` does not hold, so the Mac ends with exactly `restoring` held. 2 to 6 events.
std::vector<InputEvent> events(std::uint16_t keyCode, KeyModifiers adding, KeyModifiers restoring);

} // namespace KeyChord

} // namespace tamberlyn
