#pragma once
// The decisions behind the host controller's user actions that do not need the controller's
// state: which chosen files can be sent, opening at login, and the permission repair. The
// controller calls them on the main thread (the resets excepted) and publishes the outcome.
#include "platform/login_item.h"
#include "platform/privacy_permissions.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::UserActions {

// The file note when a selection holds nothing sendable (shown as a problem).
inline constexpr std::string_view nothingSendableNote =
    "Folders can't be sent yet; choose the files inside.";

// Keeps, in order, the paths that are regular files once links are followed. Folders, missing
// paths, and FIFOs, sockets or devices (whose reading could block the network queue or never
// end) are dropped silently.
std::vector<std::filesystem::path> sendableFiles(const std::vector<std::filesystem::path>& urls);

struct OpenAtLoginOutcome {
  bool openAtLogin = false;                 // the system's state, read afresh
  std::optional<std::string> deviceMessage; // to show, when set
  bool openLoginItemsSettings = false;      // the user must approve the item there
  friend bool operator==(const OpenAtLoginOutcome&, const OpenAtLoginOutcome&) = default;
};

inline constexpr std::string_view openAtLoginFailurePrefix = "Couldn't change Open at login: ";
inline constexpr std::string_view approveLoginItemMessage =
    "Approve Tamberlyn Host in this desktop's startup applications.";

// Registers or unregisters the login item; the switch then shows the system's real state, also
// after a failure.
OpenAtLoginOutcome setOpenAtLogin(LoginItem& item, bool enabled);

inline constexpr std::string_view accessFixFailedMessage =
    "This desktop didn't let Tamberlyn clear its old entry. In the settings page that just "
    "opened, remove Tamberlyn Host, then add it again.";
inline constexpr std::string_view accessibilityAnchor = "Privacy_Accessibility";
inline constexpr std::string_view screenCaptureAnchor = "Privacy_ScreenCapture";

// The permissions to repair: screen recording first, then accessibility, each when missing.
std::vector<PrivacyPermissions::Service> accessFixServices(bool screenRecordingAllowed,
                                                           bool accessibilityAllowed);

// Resets each service's stored entry, strictly one after another. Blocking: run it on a worker,
// never on the main thread. Answers one failure text per failed reset (never shown to the user).
std::vector<std::string> resetPermissions(PrivacyPermissions& permissions,
                                          const std::vector<PrivacyPermissions::Service>& services);

struct AccessFixOutcome {
  bool failed = false;
  // On failure, the privacy page to open: by the first service.
  std::optional<std::string_view> settingsAnchor;
  friend bool operator==(const AccessFixOutcome&, const AccessFixOutcome&) = default;
};

// Back on the main thread after `resetPermissions`: a failure names the page to open; without
// one, the system is asked again for every reset service. The controller then publishes
// `failed` (with accessFixFailedMessage) or `askedAgain` and re-reads the permissions.
AccessFixOutcome finishAccessFix(PrivacyPermissions& permissions,
                                 const std::vector<PrivacyPermissions::Service>& services,
                                 const std::vector<std::string>& failures);

} // namespace tamberlyn::UserActions
