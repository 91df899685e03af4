/*
 * Changes visibility only when focus moves to another field or is lost, which preserves a manual
 * choice in between.
 */
#include "kit/protocol/software_keyboard_state.h"

namespace tamberlyn {

void SoftwareKeyboardState::focusChanged(const std::optional<std::string>& identifier,
                                         bool hardwareKeyboard) {
  if (identifier) {
    if (identifier == focusedID_) {
      return;
    }
    focusedID_ = identifier;
    isVisible_ = !hardwareKeyboard;
  } else if (focusedID_) {
    focusedID_.reset();
    isVisible_ = false;
  }
}

void SoftwareKeyboardState::hardwareKeyboardChanged(bool connected) {
  // Disconnecting shows the keyboard for a focused field, even after a manual hide.
  isVisible_ = !connected && focusedID_.has_value();
}

} // namespace tamberlyn
