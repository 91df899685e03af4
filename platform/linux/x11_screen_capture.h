#pragma once
// Screen capture from an X server on a connection of its own, used only on the stream's video
// queue: a timer at the stream's frame rate grabs the monitor through MIT-SHM when XDamage (or
// the cursor) says something changed inside it, draws the cursor in when asked, and converts
// BGRX to I420 (BT.709, limited range) with libswscale, scaling to the stream's size. A monitor
// that goes away, or a lost server, ends the capture through `stopped`; never the process.
#include "kit/runtime/executor.h"
#include "platform/screen_capture_source.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class X11ScreenCapture final : public ScreenCaptureSource,
                               public std::enable_shared_from_this<X11ScreenCapture> {
public:
  // Nothing when the server is not there or lacks MIT-SHM, XDamage or RandR 1.5.
  static std::shared_ptr<X11ScreenCapture> open(std::shared_ptr<Executor> videoQueue,
                                                const std::optional<std::string>& displayName = {});
  ~X11ScreenCapture() override;

  std::optional<Target> findDisplay(std::optional<std::uint32_t> display) override;
  std::optional<std::string> start(const Configuration& configuration, Handlers handlers) override;
  void update(std::int64_t width, std::int64_t height) override;
  void stop() override;

  struct State;

private:
  X11ScreenCapture(std::shared_ptr<Executor> videoQueue, std::unique_ptr<State> state);
  void tick();
  void end(const std::string& reason);

  std::shared_ptr<Executor> queue_;
  std::unique_ptr<State> state_;
  TimerHandle timer_;
};

} // namespace tamberlyn
