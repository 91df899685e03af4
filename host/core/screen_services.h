#pragma once
// The screen services of an X11 desktop, made in one place for the host's entry points: the
// display manager (RandR monitors and the host's own virtual monitor, on the main queue) and the
// streamer of each streaming run (capture on a connection of its own, on the process's video
// queue, encoded with the kit's encoder, one opened ahead). Without an X server both are absent:
// the device then gets no picture, and the session's status says screen capture is not available.
#include "host/core/services/screen_media.h"
#include "kit/runtime/executor.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class EncoderPool;

struct ScreenServices {
  std::shared_ptr<DisplayManager> displayManager;
  ScreenStreamerFactory makeStreamer;
  // The process's encoders opened ahead, which the streams take theirs from; closed at shutdown.
  std::shared_ptr<EncoderPool> encoders;
};

// `displayName` absent means $DISPLAY. In the login-window role no sound is captured.
ScreenServices openX11ScreenServices(std::shared_ptr<Executor> mainQueue, bool loginWindow,
                                     const std::optional<std::string>& displayName = {});

// The same on GNOME's Wayland session: the compositor's monitors (`system`, which also makes the
// host's virtual display) and screen-cast streams, on `busAddress` or the user's session bus. Both
// absent without `system`. A picture running when `lock` says the screen locked waits, and goes on
// after unlock.
ScreenServices openMutterScreenServices(std::shared_ptr<Executor> mainQueue,
                                        std::shared_ptr<MutterDisplayConfig> system,
                                        const std::optional<std::string>& busAddress = {},
                                        std::shared_ptr<DesktopLockWatch> lock = nullptr);

} // namespace tamberlyn
