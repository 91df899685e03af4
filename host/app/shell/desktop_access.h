#pragma once
// What this desktop lets the permission buttons do. X11 and GNOME's compositor keep no per-app
// grant: the two permissions are read from what the desktop offers, nothing could be granted or
// managed, and no settings page governs them, so "Allow", "Manage", "Open Settings…" and the
// repair would each do nothing there. A desktop whose settings keep a grant for the app (a
// portal that remembers) names the command that opens that page; only then are they offered.
// A desktop that cannot share the screen, or take remote input, says so and which sessions can.
#include "platform/linux/desktop_session.h"

#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn {

struct DesktopAccess {
  // The command that opens the page governing this app's grants; empty where none does.
  std::vector<std::string> settingsCommand;
  bool screenAvailable = true;
  bool controlAvailable = true;
  // The other sessions that can share, as the login screen names them; for the explanation.
  std::vector<std::string> otherSessions;

  bool keepsGrants() const { return !settingsCommand.empty(); }
  bool canShare() const { return screenAvailable && controlAvailable; }
  friend bool operator==(const DesktopAccess&, const DesktopAccess&) = default;
};

// The desktop the host chose at start, with what its permissions offer.
DesktopAccess desktopAccess(DesktopKind kind, bool screenAvailable, bool controlAvailable,
                            std::vector<std::string> settingsCommand = {});

// "GNOME or a desktop on Xorg (X11)": the names joined as a sentence reads them.
std::string sessionList(const std::vector<std::string>& sessions);

struct CannotShareText {
  std::string title;
  std::string detail;
};
// What a desktop that cannot share (or cannot take input) tells the user to do; for a desktop
// that can share, empty texts.
CannotShareText cannotShareText(const DesktopAccess& access);

// Opens the page that governs this app's grants, detached; nothing where no page does.
void openGrantsPage(const DesktopAccess& access);

// A permission's state line: "Allowed by this desktop" where nothing is granted per app.
std::string_view permissionStateLabel(const DesktopAccess& access, bool available, bool allowed);

} // namespace tamberlyn
