#pragma once
// Asks the system to activate or deactivate the camera extension and turns every answer into one
// result for its owner: a sentence to show, or an error whose description is one. Remembers
// whether the last request changed the active camera at once, so the owner can tell meeting apps
// now see a changed camera. Main queue only; the system answers there.
#include "platform/system_extension_requests.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace tamberlyn {

class CameraExtensionActivator final
    : public std::enable_shared_from_this<CameraExtensionActivator> {
public:
  // A text to show (possibly empty: show nothing) or the request's error.
  using Result = std::variant<std::string, SystemExtensionError>;

  static constexpr std::string_view approvalText =
      "Allow Tamberlyn Camera where this desktop asks, then it appears in meeting apps.";
  static constexpr std::string_view removedText = "Tamberlyn Camera was removed.";
  static constexpr std::string_view removalRestartText =
      "Restart this computer to finish removing Tamberlyn Camera.";
  static constexpr std::string_view installedText = "Tamberlyn Camera is installed.";
  static constexpr std::string_view installRestartText =
      "Restart this computer to finish installing Tamberlyn Camera.";
  static constexpr std::string_view moveToApplicationsText =
      "Move the Tamberlyn Host folder into ~/Applications or /opt, open it from there, and try "
      "again.";
  static constexpr std::string_view refusedPrefix = "The system refused Tamberlyn Camera (";
  static constexpr std::string_view needsTeamText =
      "Tamberlyn Camera needs a signed build of Tamberlyn Host. Sign the bundle and install it "
      "again.";
  // The system's error codes the activator tells apart.
  static constexpr std::int64_t missingEntitlementCode = 2;
  static constexpr std::int64_t unsupportedParentBundleLocationCode = 3;
  static constexpr std::int64_t codeSignatureInvalidCode = 8;
  static constexpr std::int64_t validationFailedCode = 9;
  static constexpr std::int64_t requestCanceledCode = 11;

  struct Setup {
    std::shared_ptr<SystemExtensionRequests> system;
    // Opens the system's page where the user switches the extension on; absent where there is
    // none.
    std::function<void()> openExtensionSettings;
    // Whether the running app's signature names a signing team.
    std::function<bool()> hasTeamIdentifier;
  };

  static std::shared_ptr<CameraExtensionActivator> create(Setup setup);

  // Called once per report; replaceable at any time. Reports without one are dropped.
  std::function<void(Result)> completion;

  bool removing() const { return removing_; }
  bool changedCamera() const { return changedCamera_; }
  bool replacing() const { return replacing_; }
  bool installing() const { return installing_; }

  // `installing`: started by the user (install or repair) rather than by the launch check.
  void activate(bool installing);
  void deactivate();
  bool hasTeamIdentifier() const;

private:
  explicit CameraExtensionActivator(Setup setup) : setup_(std::move(setup)) {}
  SystemExtensionRequests::Delegate delegate();
  SystemExtensionRequests::ReplacementAction
  actionForReplacing(const SystemExtensionVersions& active,
                     const SystemExtensionVersions& replacement);
  void needsUserApproval();
  void finished(SystemExtensionRequests::Result result);
  void failed(const SystemExtensionError& error);
  void report(Result result);

  Setup setup_;
  bool removing_ = false;
  bool changedCamera_ = false;
  bool replacing_ = false;
  bool installing_ = false;
};

} // namespace tamberlyn
