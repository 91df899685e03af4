/*
 * Turns each camera extension request into texts or errors for the owner. A request first resets
 * the four flags to describe itself, then hands the system a fresh set of callbacks. The answers
 * come back through these: a replacement question only returns a decision and may set a flag,
 * while approval, finish and failure each end in the completion handler. The flags are the only
 * memory between those steps, so they describe the latest request alone.
 */
#include "host/components/camera_extension_activator.h"

#include "host/components/component_records.h"
#include "kit/runtime/log.h"

namespace tamberlyn {

namespace {

const Log& log() {
  static const Log instance("camera-extension");
  return instance;
}

} // namespace

std::shared_ptr<CameraExtensionActivator> CameraExtensionActivator::create(Setup setup) {
  return std::shared_ptr<CameraExtensionActivator>(new CameraExtensionActivator(std::move(setup)));
}

// The flags are set before the request goes out, so an answer that arrives during the call already
// reads the new state. Without a system object nothing is sent and no report follows.
void CameraExtensionActivator::activate(bool installing) {
  changedCamera_ = false;
  replacing_ = false;
  installing_ = installing;
  removing_ = false;
  if (setup_.system)
    setup_.system->activate(Components::cameraExtensionIdentifier, delegate());
}

void CameraExtensionActivator::deactivate() {
  changedCamera_ = false;
  replacing_ = false;
  installing_ = false;
  removing_ = true;
  if (setup_.system)
    setup_.system->deactivate(Components::cameraExtensionIdentifier, delegate());
}

bool CameraExtensionActivator::hasTeamIdentifier() const {
  return setup_.hasTeamIdentifier && setup_.hasTeamIdentifier();
}

SystemExtensionRequests::Delegate CameraExtensionActivator::delegate() {
  // The system may answer after the activator is gone; then nobody hears it.
  std::weak_ptr<CameraExtensionActivator> weak = weak_from_this();
  SystemExtensionRequests::Delegate d;
  d.actionForReplacing = [weak](const SystemExtensionVersions& active,
                                const SystemExtensionVersions& replacement) {
    if (auto self = weak.lock())
      return self->actionForReplacing(active, replacement);
    // The question needs an answer even when nobody is left to decide, and cancel asks for no
    // change.
    return SystemExtensionRequests::ReplacementAction::cancel;
  };
  d.needsUserApproval = [weak] {
    if (auto self = weak.lock())
      self->needsUserApproval();
  };
  d.finished = [weak](SystemExtensionRequests::Result result) {
    if (auto self = weak.lock())
      self->finished(result);
  };
  d.failed = [weak](const SystemExtensionError& error) {
    if (auto self = weak.lock())
      self->failed(error);
  };
  return d;
}

SystemExtensionRequests::ReplacementAction
CameraExtensionActivator::actionForReplacing(const SystemExtensionVersions& active,
                                             const SystemExtensionVersions& replacement) {
  if (active == replacement)
    return SystemExtensionRequests::ReplacementAction::cancel;
  // Noted here because the finish callback brings only a result and cannot tell a replacement from
  // a repeat activation.
  replacing_ = true;
  log().info("Replacing Tamberlyn Camera {} with {}", logPublic(active.bundleVersion),
             logPublic(replacement.bundleVersion));
  return SystemExtensionRequests::ReplacementAction::replace;
}

// Approval is an interim answer: the flags stay as they are, so a later finish still knows which
// kind of request it ends.
void CameraExtensionActivator::needsUserApproval() {
  if (setup_.openExtensionSettings)
    setup_.openExtensionSettings();
  report(std::string(approvalText));
}

void CameraExtensionActivator::finished(SystemExtensionRequests::Result result) {
  const bool completed = result == SystemExtensionRequests::Result::completed;
  if (removing_) {
    report(std::string(completed ? removedText : removalRestartText));
    return;
  }
  // Set before the report so the completion handler can already read it. A launch check
  // (installing_ false) that completes with no replacement gives false, one that replaced a
  // version gives true, and a finish that waits for a restart gives false, since the camera has
  // not changed yet.
  changedCamera_ = completed && (replacing_ || installing_);
  report(std::string(completed ? installedText : installRestartText));
}

void CameraExtensionActivator::failed(const SystemExtensionError& error) {
  log().error("Activation failed: {} {}", logPublic(error.domain), error.code);
  // Codes have meaning only within their domain: a code 8 from elsewhere is no signature error, so
  // foreign errors pass through untouched.
  if (error.domain != SystemExtensionError::systemExtensionDomain) {
    report(error);
    return;
  }
  if (error.code == requestCanceledCode) {
    // The answer to a replacement that was cancelled because nothing changed: show nothing.
    report(std::string());
    return;
  }
  std::string text;
  switch (error.code) {
  case unsupportedParentBundleLocationCode:
    text = moveToApplicationsText;
    break;
  case missingEntitlementCode:
  case codeSignatureInvalidCode:
  case validationFailedCode:
    // The same three codes get two explanations. With a signing team, code 8 reads as the refusal
    // prefix, the system's description and ", code 8)."; without one, the missing team is given as
    // the cause.
    text = hasTeamIdentifier() ? std::string(refusedPrefix) + error.description + ", code " +
                                     std::to_string(error.code) + ")."
                               : std::string(needsTeamText);
    break;
  default:
    text = error.description;
  }
  // Only the description is reworded; domain and code stay those of the system.
  report(SystemExtensionError{error.domain, error.code, std::move(text)});
}

void CameraExtensionActivator::report(Result result) {
  if (completion)
    completion(std::move(result));
}

} // namespace tamberlyn
