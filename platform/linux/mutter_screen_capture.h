#pragma once
// Screen capture on GNOME's Wayland session: each run opens a remote-desktop session of its own
// with a screen-cast stream of the captured monitor (the pointer drawn in by the compositor when
// asked), reads it through PipeWire and converts BGRX to I420 (BT.709, limited range) with
// libswscale at the stream's size. Conversion runs on PipeWire's thread and skips pictures while
// the video queue still holds the last frame; frames reach the handlers on the video queue. A
// picture due at once with no pointer to draw is converted straight from PipeWire's buffer; the
// others are kept (what changed copied) until they are due. The
// compositor or PipeWire going away ends the run through `stopped`, never the process. The
// shell's lock screen ends the compositor's session too: while the lock watch says locked a run
// keeps its last picture and waits, and after unlock it reads a new session on its own; a run
// started while locked waits the same way, with no picture yet. A run on the host's own display
// waits on that display, which is made again after unlock (MutterDisplayConfig).
#include "kit/runtime/executor.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/screen_capture_source.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class MutterScreenCapture final : public ScreenCaptureSource,
                                  public std::enable_shared_from_this<MutterScreenCapture> {
public:
  static constexpr std::string_view compositorGone = "The compositor ended the screen stream.";
  static constexpr std::string_view displayGone = "The captured display is no longer there.";

  // Nothing without the compositor's display configuration. `busAddress` absent: the user's
  // session bus. The host's own virtual displays are those of `displays` (absent: none).
  static std::shared_ptr<MutterScreenCapture>
  open(std::shared_ptr<Executor> videoQueue,
       const std::optional<std::string>& busAddress = std::nullopt,
       std::shared_ptr<MutterDisplayConfig> displays = nullptr,
       std::shared_ptr<DesktopLockWatch> lock = nullptr);
  ~MutterScreenCapture() override;

  std::optional<Target> findDisplay(std::optional<std::uint32_t> display) override;
  std::optional<std::string> start(const Configuration& configuration, Handlers handlers) override;
  void update(std::int64_t width, std::int64_t height) override;
  void stop() override;

  // The compositor's pictures that changed the screen, since the run started; they may be fewer
  // than the frames handed on (the pointer moves too) or more (pictures that came while the
  // video queue was busy go out together as one frame). On the video queue.
  std::int64_t picturesTaken() const;

  struct Run;

private:
  MutterScreenCapture(std::shared_ptr<Executor> videoQueue,
                      std::shared_ptr<MutterDisplayConfig> displays,
                      std::optional<std::string> busAddress, std::shared_ptr<DesktopLockWatch> lock)
      : queue_(std::move(videoQueue)), displays_(std::move(displays)),
        busAddress_(std::move(busAddress)), lock_(std::move(lock)) {}

  std::shared_ptr<Executor> queue_;
  std::shared_ptr<MutterDisplayConfig> displays_;
  std::optional<std::string> busAddress_;
  std::shared_ptr<DesktopLockWatch> lock_;
  std::shared_ptr<Run> run_;
  // The own virtual display the current run reads, if any.
  std::optional<DisplayID> subscribed_;
};

} // namespace tamberlyn
