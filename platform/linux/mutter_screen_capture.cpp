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

  // Used on PipeWire's thread and, for a picture held back by pacing, on the video queue.
  std::mutex lock;
  std::chrono::steady_clock::time_point last{};
  SwsContext* scaler = nullptr;
  // The converted pictures, each used again once the encoder has let it go: with the host's
  // allocator settings a fresh one would be mapped and cleared for every frame.
  std::shared_ptr<CapturedFramePool> frames = CapturedFramePool::create();
  // The newest picture, kept: the pointer moves over it without a new one.
  KeptPicture picture;
  // Something changed since the last frame: the picture, or the pointer drawn over it.
  bool pending = false;
  TimerHandle trailing;
  PipeWireCursor cursor;
  std::vector<std::uint32_t> under;

  ~Run() {
    // The stream first: its thread is the one that uses the scaler.
    stream.reset();
    session.reset();
    sws_freeContext(scaler);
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
    std::lock_guard guard(lock);
    if (update.pixels && picture.take(update))
      pending = true;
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
    auto frame = convert();
    if (!frame)
      return;
    pending = false;
    last = now;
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
  }

  std::shared_ptr<CapturedFrame> convert() {
    const int toWidth = static_cast<int>(width.load()) & ~1;
    const int toHeight = static_cast<int>(height.load()) & ~1;
    const bool rgb = picture.order == PipeWirePicture::Order::rgbx;
    // At the monitor's own size the capture's own conversion does it; scaled, libswscale.
    const bool ownConversion = convertsItself(picture.width, picture.height, toWidth, toHeight);
    if (!ownConversion) {
      scaler = sws_getCachedContext(scaler, picture.width, picture.height,
                                    rgb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0, toWidth, toHeight,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!scaler)
        return nullptr;
      // RGB in full range to BT.709 in limited (video) range, as the encoder and device expect.
      sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                               sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }
    const bool drawn = drawsCursor && cursor.inside && !cursor.argb.empty();
    const CursorOverlay overlay{cursor.x - cursor.hotX, cursor.y - cursor.hotY, cursor.width,
                                cursor.height, cursor.argb.data()};
    const PixelPlane plane{picture.pixels.data(), picture.width, picture.height, picture.stride(),
                           picture.order == PipeWirePicture::Order::rgbx};
    if (drawn)
      drawCursorOver(plane, overlay, &under);
    auto frame = frames->take(toWidth, toHeight);
    bool scaled = true;
    if (ownConversion) {
      convertRgbxToI420(
          {picture.pixels.data(), picture.stride(), picture.width, picture.height, 0, rgb},
          {frame->planes, frame->strides});
    } else {
      const std::uint8_t* source[1] = {picture.pixels.data()};
      const int sourceStride[1] = {picture.stride()};
      scaled = sws_scale(scaler, source, sourceStride, 0, picture.height, frame->planes.data(),
                         frame->strides.data()) == toHeight;
    }
    // The kept picture stays as the compositor left it, for the pointer's next place.
    if (drawn)
      restoreUnderCursor(plane, overlay, under);
    return scaled ? frame : nullptr;
  }
};

std::shared_ptr<MutterScreenCapture>
MutterScreenCapture::open(std::shared_ptr<Executor> videoQueue,
                          const std::optional<std::string>& busAddress,
                          std::shared_ptr<MutterDisplayConfig> displays) {
  if (!displays)
    displays = MutterDisplayConfig::open(busAddress);
  if (!displays)
    return nullptr;
  return std::shared_ptr<MutterScreenCapture>(
      new MutterScreenCapture(std::move(videoQueue), std::move(displays), busAddress));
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
    const bool subscribed = displays_->subscribe(
        configuration.displayID,
        [raw = run.get()](const PipeWirePicture& picture) { raw->received(picture); },
        [raw = run.get()](const std::string&) { raw->end(std::string(compositorGone)); });
    if (!subscribed)
      return std::string(displayGone);
    subscribed_ = configuration.displayID;
    run_ = std::move(run);
    return std::nullopt;
  }
  std::string problem;
  run->session = MutterRemoteSession::open(problem, busAddress_);
  if (!run->session)
    return "The compositor refused screen capture: " + problem;
  // The pointer comes as metadata either way: drawn in here when asked, and told to the locator.
  const auto stream =
      run->session->recordMonitor(monitor->connector, MutterRemoteSession::CursorMode::metadata);
  if (!stream || !run->session->start(problem))
    return "The compositor refused screen capture: " + problem;
  run->session->onClosed([raw = run.get()] { raw->end(std::string(compositorGone)); });
  PipeWireVideoStream::Handlers pictures;
  pictures.picture = [raw = run.get()](const PipeWirePicture& picture) { raw->received(picture); };
  pictures.ended = [raw = run.get()](const std::string&) { raw->end(std::string(compositorGone)); };
  run->stream = PipeWireVideoStream::open(*run->session->node(*stream), std::nullopt,
                                          static_cast<std::uint32_t>(configuration.maxFrameRate),
                                          std::move(pictures), problem);
  if (!run->stream)
    return "The screen stream could not be read: " + problem;
  run_ = std::move(run);
  return std::nullopt;
}

void MutterScreenCapture::update(std::int64_t width, std::int64_t height) {
  if (!run_ || width < 2 || height < 2 || width > maximumSide || height > maximumSide)
    return;
  run_->width = width;
  run_->height = height;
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
