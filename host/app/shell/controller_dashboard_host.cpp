/*
 * Answers the dashboard from a live HostController by forwarding its calls, and keeps no copy of
 * what it reports. Observables come back by reference, so a dashboard that observes one watches
 * the same object the controller holds. Trust and pairing calls go through the controller's
 * paired() part, most others to the controller itself, and the time of the last microphone packet
 * comes from the separate monitor.
 */
#include "host/app/shell/controller_dashboard_host.h"

#include "host/audio/microphone_monitor.h"

namespace tamberlyn {

// The controller must not be null, because the methods use it without a test. The monitor may be:
// lastMicrophonePacket checks for it.
ControllerDashboardHost::ControllerDashboardHost(
    std::shared_ptr<HostController> controller,
    std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor)
    : controller_(std::move(controller)), microphoneMonitor_(std::move(microphoneMonitor)) {}

Observable<TrustedDeviceList>& ControllerDashboardHost::trustedDevices() {
  return controller_->paired().trustedDevices;
}
Observable<std::optional<std::string>>& ControllerDashboardHost::trustProblem() {
  return controller_->paired().trustProblem;
}
bool ControllerDashboardHost::pendingTrustSave() const {
  return controller_->paired().pendingTrustSave();
}
bool ControllerDashboardHost::loadTrustedDevices() {
  return controller_->paired().loadTrustedDevices();
}
bool ControllerDashboardHost::saveTrustedDevices() {
  return controller_->paired().saveTrustedDevices();
}
void ControllerDashboardHost::retryTrustStore() {
  controller_->paired().retryTrustStore();
}
Observable<bool>& ControllerDashboardHost::trustStoreBusy() {
  return controller_->paired().storeBusy;
}
void ControllerDashboardHost::refreshListener() {
  controller_->paired().refreshListener();
}
Observable<std::optional<PairingInvitation>>& ControllerDashboardHost::invitation() {
  return controller_->paired().invitation;
}
Observable<std::optional<WallTime>>& ControllerDashboardHost::invitationExpiresAt() {
  return controller_->paired().invitationExpiresAt;
}
Observable<std::optional<std::string>>& ControllerDashboardHost::lastPairedDeviceName() {
  return controller_->paired().lastPairedDeviceName;
}
void ControllerDashboardHost::endPairing() {
  controller_->paired().endPairing();
}
Observable<bool>& ControllerDashboardHost::screenRecordingAllowed() {
  return controller_->screenRecordingAllowed;
}
Observable<bool>& ControllerDashboardHost::accessibilityAllowed() {
  return controller_->accessibilityAllowed;
}
bool ControllerDashboardHost::askedOnEarlierLaunch() const {
  return controller_->askedOnEarlierLaunch();
}
Observable<std::optional<ActiveSessionSummary>>& ControllerDashboardHost::activeSession() {
  return controller_->activeSession;
}
Observable<std::optional<StreamQuality>>& ControllerDashboardHost::quality() {
  return controller_->quality;
}
Observable<std::optional<HostController::FileNote>>& ControllerDashboardHost::fileNote() {
  return controller_->fileNote;
}
Observable<std::optional<std::string>>& ControllerDashboardHost::lastClipboardEvent() {
  return controller_->lastClipboardEvent;
}
Observable<SessionDisplayMode>& ControllerDashboardHost::displayMode() {
  return controller_->displayMode;
}
Observable<std::optional<std::string>>& ControllerDashboardHost::displayNote() {
  return controller_->displayNote;
}
Observable<bool>& ControllerDashboardHost::monitorMicrophone() {
  return controller_->monitorMicrophone;
}
// Changes go through the controller's setter. Writing to the observable from monitorMicrophone()
// instead would change the shown flag without running that method.
void ControllerDashboardHost::setMonitorMicrophone(bool monitor) {
  controller_->setMonitorMicrophone(monitor);
}
Observable<std::optional<std::string>>& ControllerDashboardHost::monitorMicrophoneProblem() {
  return controller_->monitorMicrophoneProblem;
}
Observable<bool>& ControllerDashboardHost::monitorMicrophoneBusy() {
  return controller_->monitorMicrophoneBusy;
}
bool ControllerDashboardHost::holdsVirtualDisplay() const {
  // The display manager can be absent, which counts as holding no virtual display; the pointer is
  // tested before it is used.
  const auto& displays = controller_->displayManager();
  return displays && displays->hasVirtualDisplay();
}
bool ControllerDashboardHost::hasPhysicalDisplay() const {
  // Looks only at the list the controller holds now and asks the system nothing, so it is cheap to
  // call from a window. An empty list gives false.
  return !controller_->monitors.get().empty();
}
std::optional<Duration> ControllerDashboardHost::lastMicrophonePacket() const {
  // Without a monitor the answer is empty, the same as from a monitor whose lastPacket() is empty.
  // A caller can't tell the two apart and should treat both as having no packet to time.
  return microphoneMonitor_ ? microphoneMonitor_->lastPacket() : std::nullopt;
}
void ControllerDashboardHost::disconnect() {
  controller_->disconnect();
}
void ControllerDashboardHost::sendFiles(std::vector<std::filesystem::path> files) {
  // The list is taken by value and moved on, so a caller that moves its own list in has no path
  // copied on the way through this class.
  controller_->sendFiles(std::move(files));
}
void ControllerDashboardHost::copyText(const std::string& text) {
  controller_->copyText(text);
}

} // namespace tamberlyn
