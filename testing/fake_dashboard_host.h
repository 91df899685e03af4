#pragma once
// The scripted side of the dashboard: paired devices, an invitation that expires on a clock the
// test moves, a session with its media stamps, and a record of what the views asked for.
#include "host/app/shell/dashboard_host.h"

#include <string_view>

namespace tamberlyn {

class FakeDashboardHost final : public DashboardHost {
public:
  // The fake invitation's token: the same code and link on every run, so a picture of the
  // panel decodes to a known link.
  static const PairingInvitation& sampleInvitation();

  explicit FakeDashboardHost(const Clock& clock) : clock_(clock) {}
  // "first-run", "paired", "connected", "session", "session-mic-failed" (the mic switch went
  // back off), "session-screen-fallback" (no separate screen could be made), "pairing-another",
  // "expired", "trust-problem", "trust-problem-working" (its "Try Again" out), "devices-saving"
  // (a forgotten device's list being saved); other names leave everything empty.
  void applyScenario(std::string_view scenario);

  Observable<TrustedDeviceList>& trustedDevices() override { return devices_; }
  Observable<std::optional<std::string>>& trustProblem() override { return trustProblem_; }
  bool pendingTrustSave() const override { return pendingSave; }
  bool loadTrustedDevices() override;
  bool saveTrustedDevices() override;
  void refreshListener() override { ++listenerRefreshes; }
  Observable<bool>& trustStoreBusy() override { return storeBusy_; }
  Observable<std::optional<PairingInvitation>>& invitation() override { return invitation_; }
  Observable<std::optional<WallTime>>& invitationExpiresAt() override { return expiresAt_; }
  Observable<std::optional<std::string>>& lastPairedDeviceName() override { return lastPaired_; }
  void endPairing() override;
  Observable<bool>& screenRecordingAllowed() override { return screen_; }
  Observable<bool>& accessibilityAllowed() override { return accessibility_; }
  bool askedOnEarlierLaunch() const override { return askedBefore; }
  Observable<std::optional<ActiveSessionSummary>>& activeSession() override { return session_; }
  Observable<std::optional<StreamQuality>>& quality() override { return quality_; }
  Observable<std::optional<HostController::FileNote>>& fileNote() override { return fileNote_; }
  Observable<std::optional<std::string>>& lastClipboardEvent() override { return clipboard_; }
  Observable<SessionDisplayMode>& displayMode() override { return displayMode_; }
  Observable<std::optional<std::string>>& displayNote() override { return displayNote_; }
  Observable<bool>& monitorMicrophone() override { return monitor_; }
  // Playback that cannot start goes back off and says why, as the controller does.
  void setMonitorMicrophone(bool monitor) override;
  Observable<std::optional<std::string>>& monitorMicrophoneProblem() override {
    return monitorProblem_;
  }
  bool holdsVirtualDisplay() const override { return virtualDisplay; }
  bool hasPhysicalDisplay() const override { return physicalDisplay; }
  std::optional<Duration> lastMicrophonePacket() const override { return lastPacket; }
  const Clock& clock() const override { return clock_; }
  void disconnect() override;
  void sendFiles(std::vector<std::filesystem::path> files) override;
  void copyText(const std::string& text) override { copied.push_back(text); }

  // The host's side of pairing: an invitation for ten minutes on the clock.
  void openInvitation();
  // Time ran out: the host ends the pairing itself.
  void expireInvitation() { endPairing(); }
  // A device paired through the invitation.
  void pair(TrustedDevice device);

  bool pendingSave = false;
  bool askedBefore = false;
  bool saveSucceeds = true;
  bool loadSucceeds = true;
  bool virtualDisplay = false;
  bool physicalDisplay = true;
  bool monitorFails = false;
  std::optional<Duration> lastPacket;
  int listenerRefreshes = 0;
  int loads = 0;
  int saves = 0;
  int disconnects = 0;
  int invitationsOpened = 0;
  std::vector<std::vector<std::filesystem::path>> sentFiles;
  std::vector<std::string> copied;

private:
  const Clock& clock_;
  Observable<TrustedDeviceList> devices_;
  Observable<std::optional<std::string>> trustProblem_;
  Observable<bool> storeBusy_{false};
  Observable<std::optional<PairingInvitation>> invitation_;
  Observable<std::optional<WallTime>> expiresAt_;
  Observable<std::optional<std::string>> lastPaired_;
  Observable<bool> screen_{true};
  Observable<bool> accessibility_{true};
  Observable<std::optional<ActiveSessionSummary>> session_;
  Observable<std::optional<StreamQuality>> quality_;
  Observable<std::optional<HostController::FileNote>> fileNote_;
  Observable<std::optional<std::string>> clipboard_;
  Observable<SessionDisplayMode> displayMode_{SessionDisplayMode::main};
  Observable<std::optional<std::string>> displayNote_;
  Observable<bool> monitor_{false};
  Observable<std::optional<std::string>> monitorProblem_;
  int tokenSerial_ = 0;
};

// A paired device for scripts: paired on the clock's calendar day.
TrustedDevice fakeTrustedDevice(std::string id, std::string name, std::string model,
                                WallTime pairedAt);

} // namespace tamberlyn
