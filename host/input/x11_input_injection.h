#pragma once
// The input injector of one session on an X11 desktop: XTest on a connection of its own (and a
// uinput pen tablet where /dev/uinput may be written), with display bounds read from RandR.
// Made on any thread, then used on the session's input queue only.
#include "host/input/event_input_injector.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

// Nothing when no X server answers or it lacks XTest or RandR 1.5. `setStage` is set in the
// login-window role only.
std::shared_ptr<InputInjector>
makeX11InputInjector(const std::optional<std::string>& displayName,
                     std::function<void(std::string_view)> setStage = {});

} // namespace tamberlyn
