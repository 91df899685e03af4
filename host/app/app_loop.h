#pragma once
// Which loop the app role runs on. With a desktop to draw on (an X display or a Wayland
// compositor that answers) the host runs on Qt's loop, where its windows will live; without one,
// or when asked with "--headless", it keeps the headless main loop and the terminal.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view headlessArgument = "--headless";

enum class AppLoop { qt, mainLoop };

struct AppLoopChoice {
  AppLoop loop = AppLoop::mainLoop;
  // For Qt's loop: the platforms Qt may try, in order ("wayland", "xcb" or "wayland;xcb"), or
  // nothing when the environment already names them (QT_QPA_PLATFORM).
  std::optional<std::string> qtPlatform;
};

// What the choice reads of the system; tests give their own.
struct DisplayProbes {
  std::function<std::optional<std::string>(std::string_view name)> environment;
  // Whether an X server answers at this display name.
  std::function<bool(std::string_view display)> x11Answers;
  // Whether a Wayland compositor listens on this socket name (relative to XDG_RUNTIME_DIR) or path.
  std::function<bool(std::string_view display)> waylandAnswers;
};

AppLoopChoice chooseAppLoop(std::span<const std::string> arguments, const DisplayProbes& probes);

// The probes of this process: its environment, Xlib, and a connect to the compositor's socket.
DisplayProbes systemDisplayProbes();

bool x11DisplayAnswers(std::string_view display);
bool waylandDisplayAnswers(std::string_view display);

} // namespace tamberlyn
