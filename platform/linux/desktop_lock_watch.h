#pragma once
// Whether the user's screen is locked, as the desktop says it: the shell's screen saver on the
// session bus (org.gnome.ScreenSaver's Active) or the session manager's LockedHint of this
// login session on the system bus; either one saying locked counts. GNOME's shell ends every
// screen-cast and remote-desktop session at its lock screen and refuses new ones until unlock, so
// the backends ask here instead of trying. A thread of its own follows both buses' change
// signals; observers run on that thread at each change.
#include "kit/runtime/observable.h"
#include "platform/linux/logind_bus.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

class DesktopLockWatch : public std::enable_shared_from_this<DesktopLockWatch> {
public:
  static constexpr std::string_view lockedReason = "The computer is locked";

  struct Options {
    // Absent: the standard buses of this user.
    std::optional<std::string> sessionBus;
    std::optional<std::string> systemBus;
    // The login session's object path at the session manager; absent: this process's own.
    std::optional<std::string> sessionPath;
  };

  // Follows whichever of the two buses answer; with neither, the screen never reads as locked.
  static std::shared_ptr<DesktopLockWatch> start(Options options);
  ~DesktopLockWatch();

  bool locked() const { return screenSaver_ || lockedHint_; }
  // `changed` runs at each change of `locked()`, with its new value, on the watch's thread, until
  // the subscription goes.
  [[nodiscard]] Subscription observe(std::function<void(bool locked)> changed);
  // Plays the desktop saying locked or unlocked (tests without a shell).
  void setLockedForTesting(bool locked) { set(screenSaver_, locked); }

private:
  struct Handlers;
  DesktopLockWatch() = default;
  void set(std::atomic<bool>& which, bool value);
  void run(int stopFd);

  Options options_;
  SdBus session_;
  SdBus system_;
  std::string sessionPath_;
  std::atomic<bool> screenSaver_{false};
  std::atomic<bool> lockedHint_{false};
  std::mutex lock_;
  int nextObserver_ = 0;
  std::map<int, std::shared_ptr<std::function<void(bool)>>> observers_;
  BusWatchThread thread_;
};

} // namespace tamberlyn
