#pragma once
// Device side: whether the on-screen keyboard should show, from the Mac's reports of the focused
// text field. A field reported again does not reopen a keyboard the user closed by hand.
#include <optional>
#include <string>

namespace tamberlyn {

class SoftwareKeyboardState {
public:
  bool isVisible() const { return isVisible_; }

  // `identifier` of the newly focused field (nothing when no text field has focus);
  // `hardwareKeyboard`: a hardware keyboard is connected to the device.
  void focusChanged(const std::optional<std::string>& identifier, bool hardwareKeyboard);
  // The user showed or hid the keyboard by hand.
  void setManualVisibility(bool visible) { isVisible_ = visible; }
  void hardwareKeyboardChanged(bool connected);

private:
  bool isVisible_ = false;
  std::optional<std::string> focusedID_;
};

} // namespace tamberlyn
