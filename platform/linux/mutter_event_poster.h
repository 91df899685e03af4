#pragma once
// Posts system events on GNOME's Wayland session through a remote-desktop session of the
// compositor's: absolute pointer motion on a screen-cast stream of the monitor under the point
// (the compositor maps input to a stream's area), buttons by their kernel codes, wheel clicks as
// discrete axis steps, keys and typed text as keysyms. The pen moves the pointer with its button.
// The translation is the X11 poster's, so both desktops treat a device's input alike. Used from
// one queue only (the session's input queue); every call is bounded by the session's deadline.
#include "platform/display_bounds.h"
#include "platform/event_poster.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_remote_session.h"
#include "platform/linux/xtest_translation.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class MutterEventPoster final : public EventPoster {
public:
  // Nothing when the compositor does not answer. `busAddress` absent: the user's session bus.
  // Display ids are those of `displays` (absent: a configuration of its own, without the host's
  // virtual displays). While `lock` says the screen is locked no session is asked for (the shell
  // refuses it) and events are dropped; the first event after unlock opens one again.
  static std::unique_ptr<MutterEventPoster>
  create(const std::optional<std::string>& busAddress = std::nullopt,
         std::shared_ptr<MutterDisplayConfig> displays = nullptr,
         std::shared_ptr<DesktopLockWatch> lock = nullptr);
  ~MutterEventPoster() override;

  void post(const PostedEvent& event) override;

  // Bounds of a monitor in the compositor's layout; display 0 is the primary monitor.
  std::optional<ScreenRect> bounds(std::uint32_t displayID);
  // The monitors are read again, and the input session made anew, before the next event.
  void forgetBounds();

private:
  struct Target {
    MutterMonitor monitor;
    std::size_t stream = 0;
  };

  MutterEventPoster(std::shared_ptr<MutterDisplayConfig> displays,
                    std::optional<std::string> busAddress, std::shared_ptr<DesktopLockWatch> lock)
      : displays_(std::move(displays)), busAddress_(std::move(busAddress)), lock_(std::move(lock)) {
  }
  // A started session with a stream for every monitor; false when the compositor refused.
  bool ensureSession();
  void perform(const XInputAction& action);

  std::shared_ptr<MutterDisplayConfig> displays_;
  std::optional<std::string> busAddress_;
  std::shared_ptr<DesktopLockWatch> lock_;
  std::unique_ptr<MutterRemoteSession> session_;
  // After a refused session: no new attempt before this, and one log line until one succeeds.
  std::chrono::steady_clock::time_point nextAttempt_{};
  bool refused_ = false;
  // The display configuration's own changes when the session was made.
  std::uint64_t ownChanges_ = 0;
  std::vector<Target> targets_;
  XTestTranslation translation_;
};

} // namespace tamberlyn
