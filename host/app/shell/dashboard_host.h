#pragma once
// What the dashboard, the pairing panel, the device tiles, the session card and the tray panel
// read of the host and the operations they call. Main thread only unless said otherwise.
#include "host/core/host_controller.h"
#include "kit/security/pairing_invitation.h"
#include "kit/stores/trusted_device.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class DashboardHost {
public:
  virtual ~DashboardHost() = default;

  // Paired devices and their store.
  virtual Observable<TrustedDeviceList>& trustedDevices() = 0;
  virtual Observable<std::optional<std::string>>& trustProblem() = 0;
  virtual bool pendingTrustSave() const = 0;
  virtual bool loadTrustedDevices() = 0;
  virtual bool saveTrustedDevices() = 0;
  virtual void refreshListener() = 0;
  // "Try Again" on a trust problem, on the dashboard and the Devices page alike: the owed save,
  // else a load; on success the listener takes the list again. Here at once; a host whose store
  // may be slow asks it off the main thread and shows `trustStoreBusy` meanwhile.
  virtual void retryTrustStore() {
    const bool done = pendingTrustSave() ? saveTrustedDevices() : loadTrustedDevices();
    if (done)
      refreshListener();
  }
  virtual Observable<bool>& trustStoreBusy() { return notBusy_; }

  // The open invitation; `startPairing` is the facade's.
  virtual Observable<std::optional<PairingInvitation>>& invitation() = 0;
  virtual Observable<std::optional<WallTime>>& invitationExpiresAt() = 0;
  virtual Observable<std::optional<std::string>>& lastPairedDeviceName() = 0;
  virtual void endPairing() = 0;

  // Permissions as last read, and whether they were asked for on an earlier launch.
  virtual Observable<bool>& screenRecordingAllowed() = 0;
  virtual Observable<bool>& accessibilityAllowed() = 0;
  virtual bool askedOnEarlierLaunch() const = 0;

  // The active session.
  virtual Observable<std::optional<ActiveSessionSummary>>& activeSession() = 0;
  virtual Observable<std::optional<StreamQuality>>& quality() = 0;
  virtual Observable<std::optional<HostController::FileNote>>& fileNote() = 0;
  virtual Observable<std::optional<std::string>>& lastClipboardEvent() = 0;
  virtual Observable<SessionDisplayMode>& displayMode() = 0;
  // Why the session's screen is not the separate one asked for; nothing otherwise.
  virtual Observable<std::optional<std::string>>& displayNote() = 0;
  virtual Observable<bool>& monitorMicrophone() = 0;
  virtual void setMonitorMicrophone(bool monitor) = 0;
  // Why the last switching on did not start playback; nothing while it plays or is off.
  virtual Observable<std::optional<std::string>>& monitorMicrophoneProblem() = 0;
  // While playback is being started or stopped; by default it never waits.
  virtual Observable<bool>& monitorMicrophoneBusy() { return notBusy_; }
  // Whether the session runs on a virtual screen this host made, and whether the computer has a
  // screen of its own.
  virtual bool holdsVirtualDisplay() const = 0;
  virtual bool hasPhysicalDisplay() const = 0;
  // When the device's last microphone packet came, on `clock()`'s monotonic time; safe from the
  // main thread while the session's queue stamps it.
  virtual std::optional<Duration> lastMicrophonePacket() const = 0;
  // The clock of the media stamps, the countdown and the copy feedback.
  virtual const Clock& clock() const = 0;

  virtual void disconnect() = 0;
  // Queues the regular files among `files` on the active session.
  virtual void sendFiles(std::vector<std::filesystem::path> files) = 0;
  // Puts `text` on the desktop's clipboard through the host's own clipboard, whose watcher
  // answers for it; nothing without a desktop.
  virtual void copyText(const std::string& text) = 0;

private:
  Observable<bool> notBusy_{false};
};

} // namespace tamberlyn
