#include "platform/linux/mutter_screen_capture.h"

#include "kit/runtime/log.h"
#include "platform/captured_frame_pool.h"
#include "platform/linux/cursor_drawing.h"
#include "platform/linux/kept_picture.h"
#include "platform/linux/mutter_remote_session.h"
#include "platform/linux/pipewire_video_stream.h"
#include "platform/linux/rgbx_to_i420.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("capture");
  return instance;
}

constexpr std::int64_t maximumSide = 8192;

} // namespace

struct MutterScreenCapture::Run : std::enable_shared_from_this<Run> {
  std::shared_ptr<Executor> queue;
  Handlers handlers;
  // The pointer is drawn into the pictures from the stream's cursor metadata.
  bool drawsCursor = true;
  // Where the streamed monitor lies in the layout, and who hears where the pointer is.
  ScreenRect frame;
  std::shared_ptr<MutterPointer> pointer;
  std::uint64_t streamNumber = MutterPointer::newStream();
  std::atomic<bool> running{true};
  // A frame handed to the video queue that it has not taken yet.
  std::atomic<bool> waiting{false};
  std::atomic<std::int64_t> width{0};
  std::atomic<std::int64_t> height{0};
  std::chrono::steady_clock::duration period{};
  std::unique_ptr<MutterRemoteSession> session;
  std::unique_ptr<PipeWireVideoStream> stream;
  std::once_flag endedOnce;

  // What a session of the compositor's is opened with, at start and again after unlock.
  std::string connector;
  std::optional<std::string> busAddress;
  std::uint32_t rate = 30;
  // The shell ends the session at its lock screen: the run then waits, showing its last
  // picture, and opens a new session after unlock. Video queue only, beside `lockWatch`.
  std::shared_ptr<DesktopLockWatch> lockWatch;
  Subscription unlocked;
  bool paused = false;
  int reopenAttempts = 0;
  TimerHandle later;
  // Counts the sessions opened: a closing that belongs to an earlier one is ignored.
  std::atomic<std::uint64_t> generation{0};

  // Used on PipeWire's thread and, for a picture held back by pacing, on the video queue.
  std::mutex lock;
  std::chrono::steady_clock::time_point last{};
  SwsContext* scaler = nullptr;
  // The converted pictures, each used again once the encoder has let it go: with the host's
  // allocator settings a fresh one would be mapped and cleared for every frame.
  std::shared_ptr<CapturedFramePool> frames = CapturedFramePool::create();
  // The newest picture, kept: the pointer moves over it without a new one.
  KeptPicture picture;
  // When the compositor's buffer of the kept picture arrived.
  std::chrono::steady_clock::time_point keptArrived{};
  // Something changed since the last frame: the picture, or the pointer drawn over it.
  bool pending = false;
  std::atomic<std::int64_t> pictures{0};
  TimerHandle trailing;
  PipeWireCursor cursor;
  std::vector<std::uint32_t> under;

  ~Run() {
    later.cancel();
    unlocked.reset();
    // The stream first: its thread is the one that uses the scaler.
    stream.reset();
    session.reset();
    sws_freeContext(scaler);
  }

  // A session with the monitor's stream, read through PipeWire; the problem, or nothing.
  std::optional<std::string> open() {
    std::string problem;
    const auto number = ++generation;
    auto made = MutterRemoteSession::open(problem, busAddress);
    if (!made)
      return "The compositor refused screen capture: " + problem;
    // The pointer comes as metadata either way: drawn in here when asked, and told to the
    // locator.
    const auto index = made->recordMonitor(connector, MutterRemoteSession::CursorMode::metadata);
    if (!index || !made->start(problem))
      return "The compositor refused screen capture: " + problem;
    made->onClosed([weak = weak_from_this(), number] {
      if (auto self = weak.lock())
        self->closedThere(number);
    });
    PipeWireVideoStream::Handlers pictures;
    pictures.picture = [raw = this](const PipeWirePicture& picture) { raw->received(picture); };
    pictures.ended = [weak = weak_from_this(), number](const std::string&) {
      if (auto self = weak.lock())
        self->closedThere(number);
    };
    auto reading = PipeWireVideoStream::open(*made->node(*index), std::nullopt, rate,
                                             std::move(pictures), problem);
    if (!reading)
      return "The screen stream could not be read: " + problem;
    session = std::move(made);
    stream = std::move(reading);
    return std::nullopt;
  }

  // The compositor ended session `number` (on its bus thread or PipeWire's). A lock screen ends
  // it too, and the screen saver's word may come a moment later: the run looks again shortly
  // before it ends.
  void closedThere(std::uint64_t number) {
    if (number != generation.load() || !running.load())
      return;
    if (!lockWatch) {
      end(std::string(compositorGone));
      return;
    }
    const auto decide = [weak = weak_from_this(), number] {
      auto self = weak.lock();
      if (!self || number != self->generation.load() || !self->running.load() || self->paused)
        return;
      if (self->lockWatch->locked())
        self->pause();
      else
        self->end(std::string(compositorGone));
    };
    queue->post([weak = weak_from_this(), decide] {
      auto self = weak.lock();
      if (!self)
        return;
      if (self->lockWatch->locked())
        decide();
      else
        self->later = self->queue->after(std::chrono::milliseconds(500), decide);
    });
  }

  // On the video queue: the session is gone; the last picture stays until unlock.
  void pause() {
    log().notice("screen capture waits: the computer is locked");
    paused = true;
    ++generation;
    stream.reset();
    session.reset();
    unlocked = lockWatch->observe([weak = weak_from_this()](bool locked) {
      if (locked)
        return;
      if (auto self = weak.lock())
        self->queue->post([weak] {
          if (auto again = weak.lock())
            again->resume();
        });
    });
    // Unlocked while this waited on the queue.
    if (!lockWatch->locked())
      resume();
  }

  // On the video queue, after unlock: a new session for the same monitor. The shell may take a
  // moment to allow it again: a few tries, then the run ends.
  void resume() {
    if (!paused || !running.load() || lockWatch->locked())
      return;
    if (const auto problem = open()) {
      if (++reopenAttempts < 8) {
        later = queue->after(std::chrono::milliseconds(125), [weak = weak_from_this()] {
          if (auto self = weak.lock())
            self->resume();
        });
        return;
      }
      end(*problem);
      return;
    }
    log().notice("screen capture goes on after unlock");
    paused = false;
    reopenAttempts = 0;
    unlocked.reset();
  }

  void end(const std::string& reason) {
    // A run stopped from here ends its stream quietly.
    if (!running.load())
      return;
    std::call_once(endedOnce, [&] {
      log().notice("screen capture ended: {}", logPublic(reason));
      queue->post([weak = weak_from_this(), reason] {
        auto self = weak.lock();
        if (self && self->running.exchange(false) && self->handlers.stopped)
          self->handlers.stopped(reason);
      });
    });
  }

  // On PipeWire's thread.
  void received(const PipeWirePicture& update) {
    if (!running.load())
      return;
    const auto arrived = std::chrono::steady_clock::now();
    std::lock_guard guard(lock);
    if (update.pixels && !(update.damage && update.damage->empty()) && sendsAtOnce()) {
      // With no pointer to draw over it, a picture due now is converted straight from the
      // compositor's buffer: a copy kept here is needed only for one held back.
      if (send(convert(viewOf(update), arrived), false)) {
        picture.stale = true;
        ++pictures;
      }
    } else if (update.pixels && picture.take(update)) {
      keptArrived = arrived;
      pending = true;
      ++pictures;
    }
    if (update.cursor) {
      if (pointer)
        pointer->streamed(streamNumber, *update.cursor, frame, update.width, update.height);
      if (drawsCursor && moved(*update.cursor))
        pending = true;
      cursor.inside = update.cursor->inside;
      cursor.x = update.cursor->x;
      cursor.y = update.cursor->y;
      if (update.cursor->newPicture || (update.cursor->hasPicture && !cursor.hasPicture)) {
        cursor.hasPicture = true;
        cursor.width = update.cursor->width;
        cursor.height = update.cursor->height;
        cursor.hotX = update.cursor->hotX;
        cursor.hotY = update.cursor->hotY;
        cursor.argb = update.cursor->argb;
      }
    }
    convertIfDue();
  }

  // Whether the pointer as drawn changes with `now`.
  bool moved(const PipeWireCursor& now) const {
    if (now.inside != cursor.inside)
      return true;
    return now.inside && (now.x != cursor.x || now.y != cursor.y || now.newPicture ||
                          now.hasPicture != cursor.hasPicture);
  }

  // Converts the kept picture when something changed, the video queue has taken the frame before
  // and the frame interval has passed; else a timer comes back for it. Under `lock`.
  void convertIfDue() {
    if (!pending || picture.empty() || waiting.load() || !running.load())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < period) {
      if (!trailing.isArmed())
        trailing = queue->after(std::chrono::duration_cast<Duration>(period - (now - last)),
                                [weak = weak_from_this()] {
                                  if (auto self = weak.lock()) {
                                    std::lock_guard guard(self->lock);
                                    self->trailing.cancel();
                                    self->convertIfDue();
                                  }
                                });
      return;
    }
    send(convert(viewOf(picture), keptArrived), true);
  }

  // Whether a new picture would go out at once, converted as it arrives. Under `lock`.
  bool sendsAtOnce() const {
    return !drawsCursor && !pending && !waiting.load() && running.load() &&
           std::chrono::steady_clock::now() - last >= period;
  }

  // Hands `frame` to the video queue; false when there is none. `fromKept`: it came from the kept
  // picture, not straight from the compositor's buffer. Under `lock`.
  bool send(std::shared_ptr<CapturedFrame> frame, bool fromKept) {
    if (!frame)
      return false;
    if (fromKept)
      pending = false;
    last = std::chrono::steady_clock::now();
    waiting.store(true);
    queue->post([weak = weak_from_this(),
                 frame = std::shared_ptr<const CapturedFrame>(std::move(frame))]() mutable {
      auto self = weak.lock();
      if (!self)
        return;
      self->waiting.store(false);
      if (self->running.load() && self->handlers.frame)
        self->handlers.frame(std::move(frame));
      // What changed while this frame waited goes out now.
      std::lock_guard guard(self->lock);
      self->convertIfDue();
    });
    return true;
  }

  // Pixels to convert: the kept picture's, or the compositor's buffer's while it is lent.
  struct Source {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool rgb = false;
    bool kept = false;
  };
  static Source viewOf(const KeptPicture& kept) {
    return {kept.pixels.data(),
            kept.width,
            kept.height,
            kept.stride(),
            kept.order == PipeWirePicture::Order::rgbx,
            true};
  }
  static Source viewOf(const PipeWirePicture& update) {
    return {update.pixels,
            update.width,
            update.height,
            update.stride,
            update.order == PipeWirePicture::Order::rgbx,
            false};
  }

  // The frame's times: the grab began when the compositor's buffer of `arrived` came, and ended
  // when its conversion began (a kept picture's wait for the frame interval lies between).
  std::shared_ptr<CapturedFrame> convert(const Source& source,
                                         std::chrono::steady_clock::time_point arrived) {
    const auto began = std::chrono::steady_clock::now();
    const int toWidth = static_cast<int>(width.load()) & ~1;
    const int toHeight = static_cast<int>(height.load()) & ~1;
    // At the monitor's own size the capture's own conversion does it; scaled, libswscale.
    const bool ownConversion = convertsItself(source.width, source.height, toWidth, toHeight);
    if (!ownConversion) {
      scaler = sws_getCachedContext(
          scaler, source.width, source.height, source.rgb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0,
          toWidth, toHeight, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!scaler)
        return nullptr;
      // RGB in full range to BT.709 in limited (video) range, as the encoder and device expect.
      sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }
    // The pointer is drawn into the kept picture only: the compositor's buffer is never written.
    const bool drawn = source.kept && drawsCursor && cursor.inside && !cursor.argb.empty();
    const CursorOverlay overlay{cursor.x - cursor.hotX, cursor.y - cursor.hotY, cursor.width,
                                cursor.height, cursor.argb.data()};
    const PixelPlane plane{picture.pixels.data(), picture.width, picture.height, picture.stride(),
                           picture.order == PipeWirePicture::Order::rgbx};
    if (drawn)
      drawCursorOver(plane, overlay, &under);
    auto frame = frames->take(toWidth, toHeight);
    bool scaled = true;
    if (ownConversion) {
      convertRgbxToI420({source.pixels, source.stride, source.width, source.height, 0, source.rgb},
                        {frame->planes, frame->strides});
    } else {
      const std::uint8_t* rows[1] = {source.pixels};
      const int rowStride[1] = {source.stride};
      scaled = sws_scale(scaler, rows, rowStride, 0, source.height, frame->planes.data(),
                         frame->strides.data()) == toHeight;
    }
    // The kept picture stays as the compositor left it, for the pointer's next place.
    if (drawn)
      restoreUnderCursor(plane, overlay, under);
    frame->times = {arrived, began, std::chrono::steady_clock::now()};
    return scaled ? frame : nullptr;
  }
};

std::shared_ptr<MutterScreenCapture> MutterScreenCapture::open(
    std::shared_ptr<Executor> videoQueue, const std::optional<std::string>& busAddress,
    std::shared_ptr<MutterDisplayConfig> displays, std::shared_ptr<DesktopLockWatch> lock) {
  if (!displays)
    displays = MutterDisplayConfig::open(busAddress);
  if (!displays)
    return nullptr;
  return std::shared_ptr<MutterScreenCapture>(new MutterScreenCapture(
      std::move(videoQueue), std::move(displays), busAddress, std::move(lock)));
}

MutterScreenCapture::~MutterScreenCapture() {
  stop();
}

std::optional<ScreenCaptureSource::Target>
MutterScreenCapture::findDisplay(std::optional<std::uint32_t> display) {
  const auto id = display ? display : displays_->mainDisplay();
  if (!id)
    return std::nullopt;
  auto monitor = displays_->monitor(*id);
  if (!monitor)
    return std::nullopt;
  return Target{*id, monitor->modeWidth, monitor->modeHeight};
}

std::optional<std::string> MutterScreenCapture::start(const Configuration& configuration,
                                                      Handlers handlers) {
  stop();
  if (configuration.width < 2 || configuration.height < 2 || configuration.width > maximumSide ||
      configuration.height > maximumSide || configuration.maxFrameRate <= 0)
    return std::string("The capture size is not supported.");
  auto monitor = displays_->monitor(configuration.displayID);
  if (!monitor)
    return std::string(displayGone);
  auto run = std::make_shared<Run>();
  run->queue = queue_;
  run->handlers = std::move(handlers);
  run->width = configuration.width;
  run->height = configuration.height;
  run->period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(0.9 / static_cast<double>(configuration.maxFrameRate)));
  run->drawsCursor = configuration.showsCursor;
  run->frame =
      ScreenRect{static_cast<double>(monitor->x), static_cast<double>(monitor->y),
                 static_cast<double>(monitor->width), static_cast<double>(monitor->height)};
  run->pointer = displays_->pointer();
  if (displays_->isOwnVirtualDisplay(configuration.displayID)) {
    // The host's own display is read already: its pictures are taken from there.
    // The display may still hand on a picture while this run goes: the display being let go on
    // the main queue as the capture stops on the video queue finds the run gone, not freed.
    const std::weak_ptr<Run> weak = run;
    const bool subscribed = displays_->subscribe(
        configuration.displayID,
        [weak](const PipeWirePicture& picture) {
          if (auto alive = weak.lock())
            alive->received(picture);
        },
        [weak](const std::string&) {
          if (auto alive = weak.lock())
            alive->end(std::string(compositorGone));
        },
        // Made again after unlock, the monitor may lie elsewhere.
        [weak](const ScreenRect& frame) {
          if (auto alive = weak.lock()) {
            std::lock_guard guard(alive->lock);
            alive->frame = frame;
          }
        });
    if (!subscribed)
      return std::string(displayGone);
    subscribed_ = configuration.displayID;
    run_ = std::move(run);
    return std::nullopt;
  }
  run->connector = monitor->connector;
  run->busAddress = busAddress_;
  run->rate = static_cast<std::uint32_t>(configuration.maxFrameRate);
  run->lockWatch = lock_;
  // The shell refuses screen sharing at its lock screen: a run started there asks the
  // compositor nothing and reads the screen by itself once it is unlocked, so a device that
  // connects to a locked computer needs no second try.
  if (lock_ && lock_->locked()) {
    run->pause();
    run_ = std::move(run);
    return std::nullopt;
  }
  if (auto problem = run->open())
    return problem;
  run_ = std::move(run);
  return std::nullopt;
}

void MutterScreenCapture::update(std::int64_t width, std::int64_t height) {
  if (!run_ || width < 2 || height < 2 || width > maximumSide || height > maximumSide)
    return;
  run_->width = width;
  run_->height = height;
}

std::int64_t MutterScreenCapture::picturesTaken() const {
  return run_ ? run_->pictures.load() : 0;
}

void MutterScreenCapture::stop() {
  // Unsubscribed first: the feed then no longer reaches the run about to go.
  if (subscribed_)
    displays_->unsubscribe(*std::exchange(subscribed_, std::nullopt));
  if (!run_)
    return;
  run_->running = false;
  run_.reset();
}

} // namespace tamberlyn
