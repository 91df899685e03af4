/*
 * Builds the event list for one shortcut: the key's press and release carry the added modifiers as
 * flags, without separate modifier presses, and modifier releases follow for what the chord added.
 */
#include "kit/protocol/key_chord.h"

#include <array>
#include <utility>

namespace tamberlyn {

std::vector<InputEvent> KeyChord::events(std::uint16_t keyCode, KeyModifiers adding,
                                         KeyModifiers restoring) {
  // Release order and the virtual key code of each modifier key.
  static constexpr std::array<std::pair<KeyModifiers, std::uint16_t>, 4> modifierKeys{{
      {KeyModifiers::command, 55},
      {KeyModifiers::option, 58},
      {KeyModifiers::control, 59},
      {KeyModifiers::shift, 56},
  }};
  const KeyModifiers chord = adding & KeyModifiers{KeyModifiers::command, KeyModifiers::option,
                                                   KeyModifiers::control, KeyModifiers::shift};
  const KeyModifiers held = restoring | chord;

  std::vector<InputEvent> out;
  out.emplace_back(InputEvent::Key{keyCode, true, held});
  out.emplace_back(InputEvent::Key{keyCode, false, held});
  for (const auto& [modifier, code] : modifierKeys) {
    // A modifier that was already held gets no release: adding command and shift while restoring
    // shift gives three events, key down, key up and code 55 up with only shift held.
    if (chord.contains(modifier) && !restoring.contains(modifier)) {
      out.emplace_back(InputEvent::Key{code, false, restoring});
    }
  }
  return out;
}

} // namespace tamberlyn
