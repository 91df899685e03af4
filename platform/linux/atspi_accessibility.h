#pragma once
// The accessibility tree of the desktop's applications over AT-SPI (libatspi on the
// accessibility bus). Focus comes from "focused" state-change events, dispatched on a main
// context of its own whenever the tree is read, with a search of the active window as a
// fallback. Role names follow the core's: entries and password entries are text fields, editable
// text is a text area, labels are static text, push and toggle buttons are buttons, a button
// with a menu is a menu button and a web document is a web area. A read that times out (the
// application did not answer within the timeout, 100 ms for the text monitor) is "busy". An
// element's identity is its bus name and object path. Confined to one thread: make it, then use it
// only from one queue.
//
// On Wayland a program does not know where its window lies: the screen extents it reports are
// its window's. There an element's place is its window-relative extents plus its window's
// place where the toolkit reports one, and none otherwise (the device then keeps its own).
#include "platform/accessibility.h"

#include <memory>

namespace tamberlyn {

// A field's place on screen from its extents within its window and the window's place as the
// toolkit reports it; nothing when the window's place is not given (reported at the origin, as a
// Wayland client that cannot know it does).
std::optional<ScreenPoint> placeOnScreen(ScreenPoint inWindow,
                                         std::optional<ScreenPoint> windowOnScreen);

class AtspiAccessibility final : public Accessibility {
public:
  // Nothing when libatspi cannot start (no session bus to find the accessibility bus on).
  // `onWayland`: places are read as described above.
  static std::shared_ptr<AtspiAccessibility> create(bool onWayland = false);
  ~AtspiAccessibility() override;

  bool isTrusted() override;
  std::optional<AccessibilityElement> frontmostApplication() override;
  AccessibilityRead<std::vector<AccessibilityElement>> applications() override;
  void setTimeout(const AccessibilityElement& element, Duration timeout) override;
  AccessibilityRead<AccessibilityElement>
  focusedElement(const AccessibilityElement& application) override;
  AccessibilityRead<std::vector<AccessibilityElement>>
  windows(const AccessibilityElement& application) override;
  AccessibilityRead<std::vector<AccessibilityElement>>
  children(const AccessibilityElement& element) override;
  AccessibilityRead<std::vector<AccessibilityElement>>
  windowsUpTo(const AccessibilityElement& application, std::size_t maxCount) override;
  AccessibilityRead<std::vector<AccessibilityElement>>
  childrenUpTo(const AccessibilityElement& element, std::size_t maxCount) override;
  AccessibilityRead<std::string> role(const AccessibilityElement& element) override;
  AccessibilityRead<std::string> name(const AccessibilityElement& element) override;
  AccessibilityRead<std::string> description(const AccessibilityElement& element) override;
  AccessibilityRead<std::string> documentURL(const AccessibilityElement& element) override;
  AccessibilityRead<std::int64_t> processID(const AccessibilityElement& element) override;
  AccessibilityRead<bool> enabled(const AccessibilityElement& element) override;
  AccessibilityRead<bool> editable(const AccessibilityElement& element) override;
  AccessibilityRead<bool> valueSettable(const AccessibilityElement& element) override;
  AccessibilityRead<ScreenPoint> position(const AccessibilityElement& element) override;
  AccessibilityRead<ElementSize> size(const AccessibilityElement& element) override;

  struct State;

private:
  explicit AtspiAccessibility(std::unique_ptr<State> state);
  void pump();
  std::unique_ptr<State> state_;
};

} // namespace tamberlyn
