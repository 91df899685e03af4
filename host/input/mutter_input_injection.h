#pragma once
// The input injector of one session on GNOME's Wayland session: the compositor's remote-desktop
// input on a session of its own, with display bounds from its display configuration. Made on any
// thread, then used on the session's input queue only.
#include "host/input/event_input_injector.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

// Nothing when the compositor does not answer. `busAddress` absent: the user's session bus.
// `displays` is the display manager's, so that the host's own virtual display is known by its id.
// While `lock` says the screen is locked, input is dropped without asking the compositor.
std::shared_ptr<InputInjector>
makeMutterInputInjector(std::shared_ptr<MutterDisplayConfig> displays,
                        const std::optional<std::string>& busAddress = std::nullopt,
                        std::shared_ptr<DesktopLockWatch> lock = nullptr);

} // namespace tamberlyn
