#pragma once
// The desktop backends of the host, chosen once at start from the desktop the host runs on (see
// `platform/linux/desktop_session.h`): the cursor, pointer, monitor frames and clipboard, the
// permission probes, each session's input injector and the screen services. The headless host
// and the app role both start from here.
#include "host/core/screen_services.h"
#include "host/input/event_input_injector.h"
#include "kit/runtime/executor.h"
#include "platform/display_bounds.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/x11_desktop.h"

#include <functional>
#include <memory>
#include <string>

namespace tamberlyn {

struct DesktopBackends {
  DesktopKind kind = DesktopKind::none;
  // "Desktop: GNOME on Wayland" and the like, as printed and logged at start.
  std::string line;
  // Members absent where the desktop has no such service; `permissions` always present.
  DesktopServices desktop;
  // Makes each session's input injector; absent where the desktop takes no input from here.
  std::function<std::shared_ptr<InputInjector>()> makeInputInjector;
  // The monitors' frames for the focused text field's position; absent without a desktop.
  std::shared_ptr<DisplayBounds> textBounds;
  ScreenServices screen;
};

// Reads the desktop facts, chooses and opens its backends; logs the choice. `clipboardReadLimit`
// bounds a clipboard value read from the desktop.
DesktopBackends openDesktopBackends(std::shared_ptr<Executor> mainQueue,
                                    std::size_t clipboardReadLimit);

// The same for a choice already made (tests, or a caller that read the facts itself).
DesktopBackends openDesktopBackends(std::shared_ptr<Executor> mainQueue, DesktopKind kind,
                                    std::size_t clipboardReadLimit);

} // namespace tamberlyn
