/*
 * Declares the adapter that lets the dashboard work against its DashboardHost interface while a
 * HostController supplies the answers. The adapter holds shared ownership of the controller and of
 * the microphone monitor, and has no other state. Readers get references to observables, while
 * actions such as disconnect or sendFiles return nothing.
 */
#pragma once
// The dashboard's view of the real host controller and its paired devices.
#include "host/app/shell/dashboard_host.h"

#include <memory>

namespace tamberlyn {

// A forward declaration is enough here: shared_ptr can hold and release an incomplete type, since
// its deleter was fixed where the object was made. The source file includes the full type in order
// to call it.
class AudioMicrophoneMonitor;

class ControllerDashboardHost final : public DashboardHost {
public:
  ControllerDashboardHost(std::shared_ptr<HostController> controller,
                          std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor);

  Observable<TrustedDeviceList>& trustedDevices() override;
  Observable<std::optional<std::string>>& trustProblem() override;
  bool pendingTrustSave() const override;
  bool loadTrustedDevices() override;
  bool saveTrustedDevices() override;
  // The store is asked on the controller's action queue.
  void retryTrustStore() override;
  Observable<bool>& trustStoreBusy() override;
  void refreshListener() override;
  Observable<std::optional<PairingInvitation>>& invitation() override;
  Observable<std::optional<WallTime>>& invitationExpiresAt() override;
  Observable<std::optional<std::string>>& lastPairedDeviceName() override;
  void endPairing() override;
  Observable<bool>& screenRecordingAllowed() override;
  Observable<bool>& accessibilityAllowed() override;
  bool askedOnEarlierLaunch() const override;
  Observable<std::optional<ActiveSessionSummary>>& activeSession() override;
  Observable<std::optional<StreamQuality>>& quality() override;
  Observable<std::optional<HostController::FileNote>>& fileNote() override;
  Observable<std::optional<std::string>>& lastClipboardEvent() override;
  Observable<SessionDisplayMode>& displayMode() override;
  Observable<std::optional<std::string>>& displayNote() override;
  Observable<bool>& monitorMicrophone() override;
  void setMonitorMicrophone(bool monitor) override;
  Observable<std::optional<std::string>>& monitorMicrophoneProblem() override;
  Observable<bool>& monitorMicrophoneBusy() override;
  bool holdsVirtualDisplay() const override;
  // From the monitors as last read off the main queue (or at a window's showing).
  bool hasPhysicalDisplay() const override;
  std::optional<Duration> lastMicrophonePacket() const override;
  // Needs neither member, so it can stay inline. Being virtual, it lets another DashboardHost hand
  // out a clock of its own.
  const Clock& clock() const override { return Clock::system(); }
  void disconnect() override;
  void sendFiles(std::vector<std::filesystem::path> files) override;
  void copyText(const std::string& text) override;

private:
  // Keeps the controller's observables alive while this object lives. A reference returned above
  // doesn't extend that life by itself.
  std::shared_ptr<HostController> controller_;
  // May be null, in which case no packet time is reported.
  std::shared_ptr<AudioMicrophoneMonitor> microphoneMonitor_;
};

} // namespace tamberlyn
