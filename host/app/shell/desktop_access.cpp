/*
 * Records what the current desktop offers and words it for the user. The access value built here
 * feeds the other functions: its two availability flags pick the explanation, and its settings
 * command decides whether a grants page can be opened and how an allowed permission is labelled.
 */
#include "host/app/shell/desktop_access.h"

#include "host/app/shell/desktop_launcher.h"

namespace tamberlyn {

DesktopAccess desktopAccess(DesktopKind kind, bool screenAvailable, bool controlAvailable,
                            std::vector<std::string> settingsCommand) {
  DesktopAccess access;
  access.settingsCommand = std::move(settingsCommand);
  access.screenAvailable = screenAvailable;
  access.controlAvailable = controlAvailable;
  // Leaves out the session in use, so the advice names only sessions to switch to.
  for (const auto& desktop : supportedDesktops)
    if (desktop.kind != kind)
      access.otherSessions.emplace_back(desktop.sessionName);
  return access;
}

std::string sessionList(const std::vector<std::string>& sessions) {
  std::string text;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // The last name is joined with "or" and the earlier ones with commas: three names read "A, B
    // or C", two read "A or B".
    if (i > 0)
      text += i + 1 == sessions.size() ? " or " : ", ";
    text += sessions[i];
  }
  return text;
}

CannotShareText cannotShareText(const DesktopAccess& access) {
  if (access.canShare())
    return {};
  const auto others = sessionList(access.otherSessions);
  // The screen is tested first, so a desktop lacking both gets the text that covers both.
  if (!access.screenAvailable)
    return {"This desktop can't be shared",
            "Tamberlyn Host can't show this session's screen or take input here. It works in " +
                others +
                ": log out, choose one of them at the login screen, and log in again. Your "
                "devices can still pair meanwhile."};
  return {"This desktop can't take remote input",
          "Your devices can see the screen, but this display server doesn't offer remote pointer "
          "and keyboard input (XTest). For control, log out, choose " +
              others + " at the login screen, and log in again."};
}

void openGrantsPage(const DesktopAccess& access) {
  if (access.keepsGrants())
    launchOnDesktop(access.settingsCommand);
}

std::string_view permissionStateLabel(const DesktopAccess& access, bool available, bool allowed) {
  // Availability outranks the grant: an unavailable permission reads so even if `allowed` is true.
  if (!available)
    return "Not available here";
  if (!allowed)
    return "Not allowed yet";
  return access.keepsGrants() ? "Allowed" : "Allowed by this desktop";
}

} // namespace tamberlyn
