#pragma once
// What the settings pages read of the host beyond the dashboard's view (paired devices, the
// session, the trust store) and the first run's (permissions, opening at login), and the
// operations they call. Main thread only.
#include "host/core/services/screen_media.h"
#include "kit/runtime/observable.h"
#include "kit/stores/trusted_device.h"

#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class SettingsHost {
public:
  virtual ~SettingsHost() = default;

  // --- General: each setter publishes the value and stores it ---
  virtual Observable<bool>& keepMacAwake() = 0;
  virtual void setKeepMacAwake(bool keep) = 0;
  virtual Observable<bool>& shareClipboard() = 0;
  virtual void setShareClipboard(bool share) = 0;

  // --- Screen ---
  virtual Observable<SessionDisplayMode>& displayMode() = 0;
  virtual void setDisplayMode(SessionDisplayMode mode) = 0;
  // The chosen monitor's id; "" is the main display, whichever it is at connection time.
  virtual Observable<std::string>& monitor() = 0;
  virtual void setMonitor(std::string monitorID) = 0;
  // The physical monitors, the main display first.
  virtual Observable<std::vector<DisplayManager::Monitor>>& monitors() = 0;
  // Whether this computer can make a separate screen for a device.
  virtual bool virtualDisplaySupported() const = 0;

  // --- Devices ---
  // The installed login-window access's version; nothing when it is not set up.
  virtual Observable<std::optional<std::string>>& loginAccessBuild() = 0;
  // Forgets every paired device with `device`'s id, ends the sessions that relied on it and
  // saves the list; the store may answer later (the dashboard's `trustStoreBusy` meanwhile), and
  // a save that failed shows as the trust problem.
  virtual void forget(const TrustedDevice& device) = 0;

  // --- About ---
  // The bundle's build channel as written; nothing when it has none.
  virtual std::optional<std::string> buildChannel() const = 0;
};

} // namespace tamberlyn
