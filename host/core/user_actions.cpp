/*
 * Carries out user actions that need only the system interfaces passed in, and turns the answers
 * into values for the caller to publish. The permission repair takes three steps:
 * accessFixServices picks the services, resetPermissions resets them and collects failures, and
 * finishAccessFix gets the same list with those failures and either names a settings page or asks
 * the system again. Nothing is kept between calls.
 */
#include "host/core/user_actions.h"

namespace tamberlyn::UserActions {

std::vector<std::filesystem::path> sendableFiles(const std::vector<std::filesystem::path>& urls) {
  std::vector<std::filesystem::path> files;
  for (const auto& url : urls) {
    // With an error_code, status() reports a missing or unreadable path through its type instead
    // of throwing, so one bad path doesn't lose the rest.
    std::error_code error;
    // status() follows links: a link to a regular file is sent as that file.
    if (std::filesystem::status(url, error).type() == std::filesystem::file_type::regular) {
      files.push_back(url);
    }
  }
  return files;
}

OpenAtLoginOutcome setOpenAtLogin(LoginItem& item, bool enabled) {
  OpenAtLoginOutcome outcome;
  if (const auto failure = item.setEnabled(enabled)) {
    outcome.deviceMessage = std::string(openAtLoginFailurePrefix) + *failure;
  }
  // Read after a failed change too. If approval is pending, its message replaces the failure text
  // set above.
  const auto status = item.status();
  if (status == LoginItem::Status::requiresApproval) {
    outcome.deviceMessage = std::string(approveLoginItemMessage);
    outcome.openLoginItemsSettings = true;
  }
  outcome.openAtLogin = status == LoginItem::Status::enabled;
  return outcome;
}

std::vector<PrivacyPermissions::Service> accessFixServices(bool screenRecordingAllowed,
                                                           bool accessibilityAllowed) {
  std::vector<PrivacyPermissions::Service> services;
  if (!screenRecordingAllowed)
    services.push_back(PrivacyPermissions::Service::screenCapture);
  if (!accessibilityAllowed)
    services.push_back(PrivacyPermissions::Service::accessibility);
  return services;
}

std::vector<std::string>
resetPermissions(PrivacyPermissions& permissions,
                 const std::vector<PrivacyPermissions::Service>& services) {
  std::vector<std::string> failures;
  for (const auto service : services) {
    if (auto failure = permissions.reset(service))
      failures.push_back(std::move(*failure));
  }
  return failures;
}

AccessFixOutcome finishAccessFix(PrivacyPermissions& permissions,
                                 const std::vector<PrivacyPermissions::Service>& services,
                                 const std::vector<std::string>& failures) {
  if (!failures.empty()) {
    // accessFixServices puts screen capture first, so accessibility leads only when it is the sole
    // service; with both missing, the screen capture page is named.
    const bool accessibilityFirst =
        !services.empty() && services.front() == PrivacyPermissions::Service::accessibility;
    return {true, accessibilityFirst ? accessibilityAnchor : screenCaptureAnchor};
  }
  for (const auto service : services)
    permissions.request(service);
  return {};
}

} // namespace tamberlyn::UserActions
