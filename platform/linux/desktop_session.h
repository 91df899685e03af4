#pragma once
// Which desktop the host runs on, chosen once at start: an X11 session gets the X11 backends,
// GNOME's Wayland session the compositor's remote-desktop and screen-cast services, and any other
// Wayland desktop nothing at all. An X11 backend there would read the XWayland root (black, or
// X clients only) and post input that only X clients see, so such a desktop answers that screen
// capture and control are unavailable instead.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace tamberlyn {

enum class DesktopKind { x11, gnomeWayland, otherWayland, none };

// The sessions whose screen the host can share, named as a person finds them at the login screen.
// Every text that tells the user which session to pick reads this list, so a desktop the backends
// learn to serve is named there by adding it here.
struct SupportedDesktop {
  DesktopKind kind;
  std::string_view sessionName;
};
inline constexpr std::array<SupportedDesktop, 2> supportedDesktops{{
    {DesktopKind::gnomeWayland, "GNOME"},
    {DesktopKind::x11, "a desktop on Xorg (X11)"},
}};

// What the choice rests on: the session's own word, the displays it names and the services on its
// bus. A host started without a session type (a bare user unit, some terminals) still learns it
// runs on Wayland from a $WAYLAND_DISPLAY whose socket answers.
struct DesktopFacts {
  std::string sessionType; // $XDG_SESSION_TYPE
  bool xDisplay = false;   // $DISPLAY is set
  bool mutterScreenCast = false;
  bool mutterRemoteDesktop = false;
  bool waylandDisplay = false; // $WAYLAND_DISPLAY names a socket that accepts a connection
};

// Whether the facts say Wayland: the session type, or, where the type is not X11, a Wayland
// socket that answers.
bool onWayland(const DesktopFacts& facts);

DesktopKind chooseDesktop(const DesktopFacts& facts);

// The one line the host prints and logs, e.g. "Desktop: GNOME on Wayland".
std::string desktopLine(DesktopKind kind, const DesktopFacts& facts);

// Reads the environment and asks the user's session bus which of GNOME's services it carries;
// each question bounded by `deadline`. Only the session bus of this user is asked.
DesktopFacts readDesktopFacts(std::chrono::milliseconds deadline = std::chrono::seconds(2));

namespace mutter {
inline constexpr char screenCastService[] = "org.gnome.Mutter.ScreenCast";
inline constexpr char remoteDesktopService[] = "org.gnome.Mutter.RemoteDesktop";
inline constexpr char displayConfigService[] = "org.gnome.Mutter.DisplayConfig";
} // namespace mutter

} // namespace tamberlyn
