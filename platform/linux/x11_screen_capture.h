#pragma once
// Screen capture from an X server: the monitor is grabbed through MIT-SHM as soon as XDamage
// reports a change inside it (no sooner after the last grab than the stream's frame rate allows),
// and a timer at that rate looks for changes of the cursor too; it draws the cursor in when
// asked, and converts BGRX to I420 (BT.709, limited range) with libswscale in bands on several
// threads, scaling to the stream's size, into frames the encoder is done with. A capture's first
// picture is read through the connection in bands instead, so it need not wait for the shared
// segment's new memory. The grab and conversion run on a grab queue with an X
// connection of their own; frames reach the handlers on the video queue, so the next frame is
// grabbed while the last one is encoded. One finished frame waits at most: the grab pauses until
// the video queue takes it. A monitor that goes away, or a lost server, ends the capture through
// `stopped`; never the process. A stopped capture may be started again: between runs it keeps
// its connection and what reads a first picture (two band images and a thread), and nothing else.
#include "kit/runtime/executor.h"
#include "platform/screen_capture_source.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

class X11ScreenCapture final : public ScreenCaptureSource,
                               public std::enable_shared_from_this<X11ScreenCapture> {
public:
  // Nothing when the server is not there or lacks MIT-SHM, XDamage or RandR 1.5. Without a grab
  // queue, grabbing runs on the video queue (still through its own connection).
  static std::shared_ptr<X11ScreenCapture> open(std::shared_ptr<Executor> videoQueue,
                                                const std::optional<std::string>& displayName = {},
                                                std::shared_ptr<Executor> grabQueue = nullptr);
  ~X11ScreenCapture() override;

  std::optional<Target> findDisplay(std::optional<std::uint32_t> display) override;
  std::optional<std::string> start(const Configuration& configuration, Handlers handlers) override;
  void update(std::int64_t width, std::int64_t height) override;
  void stop() override;

  // Whether the capture's connection is whole and nothing came on it since its last run: only
  // then is it fit to be started again. Callable from any thread.
  bool quiet() const;

  struct State;

private:
  X11ScreenCapture(std::shared_ptr<Executor> videoQueue, std::shared_ptr<Executor> grabQueue,
                   std::optional<std::string> displayName, std::shared_ptr<State> state);
  void ended(std::uint64_t run, const std::string& reason);

  std::shared_ptr<Executor> queue_;
  std::shared_ptr<Executor> grabQueue_;
  std::optional<std::string> displayName_;
  // Used on the grab queue only, and let go there.
  std::shared_ptr<State> state_;
  Handlers handlers_;
  bool running_ = false;
  // Tells frames of an earlier start from this one's.
  std::uint64_t run_ = 0;
};

// One capture of a display kept from one stream to the next. A new capture costs the next
// stream's first picture a connection to the server with its extensions looked up, and the
// first picture's band images made and faulted in and its converting thread started; a kept one
// has them. A capture goes to one stream at a time; the one a stream lets go is kept, unless its
// run ended by itself (a lost server, a monitor gone) or it was never stopped, and is used again
// only while `quiet`; otherwise a new one is opened.
class X11CaptureKeeper final : public std::enable_shared_from_this<X11CaptureKeeper> {
public:
  static std::shared_ptr<X11CaptureKeeper> create(std::shared_ptr<Executor> videoQueue,
                                                  std::optional<std::string> displayName,
                                                  std::shared_ptr<Executor> grabQueue);
  X11CaptureKeeper(const X11CaptureKeeper&) = delete;
  X11CaptureKeeper& operator=(const X11CaptureKeeper&) = delete;

  // A capture for one stream, back here when the stream lets it go; nothing when the server is
  // not there.
  std::shared_ptr<ScreenCaptureSource> take();
  // Whether a capture is kept now (tests).
  bool holdsOne() const;

private:
  class Lent;
  X11CaptureKeeper(std::shared_ptr<Executor> videoQueue, std::optional<std::string> displayName,
                   std::shared_ptr<Executor> grabQueue);
  void giveBack(std::shared_ptr<X11ScreenCapture> capture);

  const std::shared_ptr<Executor> videoQueue_;
  const std::optional<std::string> displayName_;
  const std::shared_ptr<Executor> grabQueue_;
  mutable std::mutex mutex_;
  std::shared_ptr<X11ScreenCapture> kept_;
};

} // namespace tamberlyn
