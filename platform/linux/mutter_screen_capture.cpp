#include "platform/linux/mutter_screen_capture.h"

#include "kit/runtime/log.h"
#include "platform/linux/mutter_remote_session.h"
#include "platform/linux/pipewire_video_stream.h"

#include <atomic>
#include <chrono>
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

struct MutterScreenCapture::Run {
  std::shared_ptr<Executor> queue;
  Handlers handlers;
  std::atomic<bool> running{true};
  std::atomic<bool> waiting{false};
  std::atomic<std::int64_t> width{0};
  std::atomic<std::int64_t> height{0};
  std::chrono::steady_clock::duration period{};
  std::chrono::steady_clock::time_point last{};
  SwsContext* scaler = nullptr;
  std::unique_ptr<MutterRemoteSession> session;
  std::unique_ptr<PipeWireVideoStream> stream;
  std::once_flag endedOnce;

  ~Run() {
    // The stream first: its thread is the one that uses the scaler.
    stream.reset();
    session.reset();
    sws_freeContext(scaler);
  }

  void end(std::weak_ptr<Run> weak, const std::string& reason) {
    // A run stopped from here ends its stream quietly.
    if (!running.load())
      return;
    std::call_once(endedOnce, [&] {
      log().notice("screen capture ended: {}", logPublic(reason));
      queue->post([weak, reason] {
        auto self = weak.lock();
        if (self && self->running.exchange(false) && self->handlers.stopped)
          self->handlers.stopped(reason);
      });
    });
  }

  // On PipeWire's thread.
  void picture(std::weak_ptr<Run> weak, const PipeWirePicture& picture) {
    if (!running.load() || waiting.load())
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < period)
      return;
    const int toWidth = static_cast<int>(width.load()) & ~1;
    const int toHeight = static_cast<int>(height.load()) & ~1;
    const AVPixelFormat from =
        picture.order == PipeWirePicture::Order::rgbx ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_BGR0;
    scaler = sws_getCachedContext(scaler, picture.width, picture.height, from, toWidth, toHeight,
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
      return;
    // RGB in full range to BT.709 in limited (video) range, as the encoder and device expect.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    auto frame = CapturedFrame::make(toWidth, toHeight);
    const std::uint8_t* source[1] = {picture.pixels};
    const int sourceStride[1] = {picture.stride};
    if (sws_scale(scaler, source, sourceStride, 0, picture.height, frame->planes.data(),
                  frame->strides.data()) != toHeight)
      return;
    last = now;
    waiting.store(true);
    queue->post([weak, frame = std::shared_ptr<const CapturedFrame>(std::move(frame))]() mutable {
      auto self = weak.lock();
      if (!self)
        return;
      self->waiting.store(false);
      if (self->running.load() && self->handlers.frame)
        self->handlers.frame(std::move(frame));
    });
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
  const std::weak_ptr<Run> weak = run;
  if (displays_->isOwnVirtualDisplay(configuration.displayID)) {
    // The host's own display is read already: its pictures are taken from there.
    const bool subscribed = displays_->subscribe(
        configuration.displayID,
        [raw = run.get(), weak](const PipeWirePicture& picture) { raw->picture(weak, picture); },
        [raw = run.get(), weak](const std::string&) {
          raw->end(weak, std::string(compositorGone));
        });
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
  const auto stream = run->session->recordMonitor(
      monitor->connector, configuration.showsCursor ? MutterRemoteSession::CursorMode::embedded
                                                    : MutterRemoteSession::CursorMode::hidden);
  if (!stream || !run->session->start(problem))
    return "The compositor refused screen capture: " + problem;
  run->session->onClosed([raw = run.get(), weak] { raw->end(weak, std::string(compositorGone)); });
  PipeWireVideoStream::Handlers pictures;
  pictures.picture = [raw = run.get(), weak](const PipeWirePicture& picture) {
    raw->picture(weak, picture);
  };
  pictures.ended = [raw = run.get(), weak](const std::string&) {
    raw->end(weak, std::string(compositorGone));
  };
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
