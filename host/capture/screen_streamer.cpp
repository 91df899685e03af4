/*
 * Turns captured screen frames into a paced stream of encoded video. start posts attemptStart,
 * which finds the display, picks size and rates, starts the capture, opens the encoder and then
 * starts the sound. Each frame replaces lastFrame_; paceEncode sends it at once or sets a timer,
 * and encodeLast encodes it and arranges repeats that refine a still picture. The control calls
 * post their work to the video queue, so they take effect there in turn with the timers.
 */
#include "host/capture/screen_streamer.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <malloc.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("capture");
  return instance;
}

// Rounds a size down to an even number, 1081 to 1080, because 4:2:0 pictures store colour at half
// the width and height.
std::int64_t evenDown(std::int64_t value) {
  return value - value % 2;
}

} // namespace

// The arguments of one start, shared so that each retry carries the same values and completion.
struct StartRequest {
  std::int64_t maxSide = 0;
  std::optional<DisplayID> display;
  std::int64_t maxFrameRate = 60;
  bool showsCursor = true;
  ScreenStreamer::BitRateAdjuster adjuster;
  std::function<void(std::optional<std::string>)> completion;
};

std::shared_ptr<CaptureScreenStreamer> CaptureScreenStreamer::create(Dependencies dependencies) {
  return std::shared_ptr<CaptureScreenStreamer>(new CaptureScreenStreamer(std::move(dependencies)));
}

CaptureScreenStreamer::CaptureScreenStreamer(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

void CaptureScreenStreamer::setCallbacks(Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
}

// Shrinks both sides by the same factor until the long one fits maximum; it never enlarges, and a
// maximum of 0 or less means no limit. For example, 3440×1440 with a maximum of 1920 gives 1920
// and 1440 × 1920 / 3440 = 803, made even as 802.
CaptureScreenStreamer::Size
CaptureScreenStreamer::captureSize(std::int64_t width, std::int64_t height, std::int64_t maximum) {
  width = std::max<std::int64_t>(width, 0);
  height = std::max<std::int64_t>(height, 0);
  const std::int64_t longSide = std::max(width, height);
  auto side = [&](std::int64_t value) {
    // Whole numbers: value × maximum ÷ long; sides are display sizes, far from overflowing.
    if (maximum > 0 && maximum < longSide)
      value = value * maximum / longSide;
    // Tiny, zero and clamped negative sides all become 2, so no size is ever empty.
    return value < 3 ? std::int64_t{2} : evenDown(value);
  };
  return {side(width), side(height)};
}

// Reduces a request to 30, 60 or 120: 59 gives 30, 90 gives 60, and 120 gives 60 when the picture
// has too many pixels.
std::int64_t CaptureScreenStreamer::maxFrameRateFor(std::int64_t requested, std::int64_t width,
                                                    std::int64_t height) {
  if (requested >= 120)
    return width * height <= maximumPixelsAt120 ? 120 : 60;
  return requested >= 60 ? 60 : 30;
}

std::int64_t CaptureScreenStreamer::initialBitRate(std::int64_t width, std::int64_t height,
                                                   std::int64_t fps) {
  // Six bits per pixel, kept within limits: 1920×1080 gives 12,441,600, which becomes 18,662,400
  // at 120 frames per second and 8,294,400 at 30. The limits apply before these adjustments, so a
  // small picture at 30 can end below 8,000,000.
  const std::int64_t base = std::clamp<std::int64_t>(width * height * 6, 8'000'000, 80'000'000);
  if (fps >= 120)
    return std::min<std::int64_t>(base + base / 2, 100'000'000);
  if (fps <= 30)
    return base * 2 / 3;
  return base;
}

// Lowers the frame rate when bits are scarce, so that each picture gets more of them. With a
// maximum of 120, 12 Mb/s allows 120, 5 Mb/s allows 60, 2 Mb/s allows 30 and 1 Mb/s allows 15.
std::int64_t CaptureScreenStreamer::pacingFrameRate(std::int64_t bitRate,
                                                    std::int64_t maxFrameRate) {
  if (bitRate >= 12'000'000 && maxFrameRate >= 120)
    return 120;
  const std::int64_t byRate = bitRate >= 4'000'000 ? 60 : bitRate < 1'500'000 ? 15 : 30;
  return std::min(maxFrameRate, byRate);
}

double CaptureScreenStreamer::uptime() const {
  return deps_.videoQueue->clock().monotonicSeconds();
}

void CaptureScreenStreamer::start(std::int64_t maxSide, std::optional<DisplayID> display,
                                  std::int64_t maxFrameRate, bool showsCursor,
                                  BitRateAdjuster adjuster,
                                  std::function<void(std::optional<std::string>)> completion) {
  auto request = std::make_shared<StartRequest>();
  request->maxSide = maxSide;
  request->display = display;
  request->maxFrameRate = maxFrameRate;
  request->showsCursor = showsCursor;
  request->adjuster = std::move(adjuster);
  request->completion = std::move(completion);
  // The strong reference keeps the streamer alive until the first attempt has run; the retry timer
  // holds only a weak one.
  deps_.videoQueue->post([self = shared_from_this(), request] { self->attemptStart(request, 1); });
}

void CaptureScreenStreamer::attemptStart(std::shared_ptr<StartRequest> request, int query) {
  auto finish = [&](std::optional<std::string> error) {
    if (request->completion)
      request->completion(std::move(error));
  };
  if (started_) {
    finish(std::string("already started"));
    return;
  }
  const auto target = deps_.capture ? deps_.capture->findDisplay(request->display) : std::nullopt;
  if (!target) {
    // query counts from 1, so the display is looked up at most displayQueries times. Without a
    // capture there is nothing to wait for, and the first attempt fails.
    if (query >= displayQueries || !deps_.capture) {
      finish(std::string(noDisplayMessage));
      return;
    }
    retryTimer_ =
        deps_.videoQueue->after(displayRetryInterval, [weak = weak_from_this(), request, query] {
          // The request is captured separately from the streamer, so the completion can still be
          // answered if the timer runs after the streamer has gone.
          if (auto self = weak.lock())
            self->attemptStart(request, query + 1);
          else if (request->completion)
            request->completion(std::string(noDisplayMessage));
        });
    return;
  }
  started_ = true;
  const auto size = captureSize(target->pixelWidth, target->pixelHeight, request->maxSide);
  fullWidth_ = size.width;
  fullHeight_ = size.height;
  maxFrameRate_ = maxFrameRateFor(request->maxFrameRate, fullWidth_, fullHeight_);
  displayID_ = target->displayID;
  const auto maximum = initialBitRate(fullWidth_, fullHeight_, maxFrameRate_);
  maximumBitRate_ = maximum;
  const auto rate = request->adjuster ? request->adjuster(maximum) : maximum;
  // Needs maxFrameRate_, set just above, to work out the pacing interval.
  applyBitRate(rate);
  // The capture starts first: its first grab and conversion run on the capture's side while
  // the encoder opens here, and the first frame waits on this queue until both are done.
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [weak = weak_from_this()](std::shared_ptr<const CapturedFrame> frame) {
    if (auto self = weak.lock())
      self->handleFrame(std::move(frame));
  };
  handlers.stopped = [weak = weak_from_this()](const std::string& reason) {
    auto self = weak.lock();
    if (!self || !self->capturing_)
      return;
    // Clearing the flag makes handleFrame ignore late frames and keeps a second report from
    // reaching the owner.
    self->capturing_ = false;
    self->invoke(&Callbacks::stopped, reason);
  };
  ScreenCaptureSource::Configuration configuration{displayID_, fullWidth_, fullHeight_,
                                                   maxFrameRate_, request->showsCursor};
  if (auto failed = deps_.capture->start(configuration, std::move(handlers))) {
    finish(*failed);
    return;
  }
  std::string error;
  if (!makeEncoder(fullWidth_, fullHeight_, rate, &error)) {
    deps_.capture->stop();
    finish(error);
    return;
  }
  // handleFrame drops frames until this is set, which happens only once the encoder exists.
  capturing_ = true;
  // Sound starts separately on its own queue: a failure there is logged and the video goes on
  // without it.
  if (deps_.sound && deps_.audioQueue)
    deps_.audioQueue->post([sound = deps_.sound, weak = weak_from_this()] {
      const bool running = sound->start([weak](const AudioPacket& packet) {
        if (auto self = weak.lock())
          self->invoke(&Callbacks::audio, packet);
      });
      if (!running)
        log().notice("the computer's sound is not captured");
    });
  finish(std::nullopt);
}

void CaptureScreenStreamer::applyBitRate(std::int64_t rate) {
  bitRate_ = rate;
  // At 5 Mb/s with a maximum of 60 this is 1/60 s, about 16.7 ms between encodes.
  frameInterval_ = 1.0 / static_cast<double>(pacingFrameRate(rate, maxFrameRate_));
}

// Opens an encoder and reports the new configuration to the owner before any frame is given to it.
// A null result and an exception both become an error text, and encoder_ is replaced only on
// success.
bool CaptureScreenStreamer::makeEncoder(std::int64_t width, std::int64_t height, std::int64_t rate,
                                        std::string* error) {
  if (!deps_.makeEncoder) {
    if (error)
      *error = "no video encoder";
    return false;
  }
  std::unique_ptr<FrameEncoder> encoder;
  try {
    encoder = deps_.makeEncoder(deps_.codec, static_cast<int>(width), static_cast<int>(height),
                                rate, static_cast<int>(maxFrameRate_), keyframeIntervalSeconds,
                                [weak = weak_from_this()](const VideoPacket& packet) {
                                  if (auto self = weak.lock())
                                    self->invoke(&Callbacks::video, packet);
                                });
  } catch (const std::exception& failure) {
    if (error)
      *error = failure.what();
    return false;
  }
  if (!encoder) {
    if (error)
      *error = "no video encoder";
    return false;
  }
  encoder_ = std::move(encoder);
  invoke(&Callbacks::configuration, Configuration{width, height, deps_.codec, displayID_});
  return true;
}

void CaptureScreenStreamer::handleFrame(std::shared_ptr<const CapturedFrame> frame) {
  if (!capturing_)
    return;
  lastFrame_ = std::move(frame);
  // A new picture makes refinement timers set for the previous one void and restores the full
  // number of repeats.
  ++refineGeneration_;
  refinesLeft_ = refinements;
  paceEncode();
}

void CaptureScreenStreamer::paceEncode() {
  if (holding_)
    return;
  // The first picture gets a negative wait and is encoded at once. Later, with a 16.7 ms interval
  // and the last encode 5 ms ago, 11.7 ms remain.
  const double remaining =
      encodedOnce_ ? frameInterval_ - (uptime() - lastEncode_) : -frameInterval_;
  if (remaining <= pacingTolerance) {
    encodeLast();
    return;
  }
  // One timer is enough: frames arriving before it fires only replace lastFrame_, so it encodes
  // the newest.
  if (trailingEncodeScheduled_)
    return;
  trailingEncodeScheduled_ = true;
  trailingTimer_ = deps_.videoQueue->after(fromSeconds(remaining), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    // Cleared even while holding, otherwise no later frame could set the timer again.
    self->trailingEncodeScheduled_ = false;
    if (!self->holding_)
      self->encodeLast();
  });
}

void CaptureScreenStreamer::encodeLast(bool refinement) {
  // After a change of scale, frames of the former size may still arrive; they are skipped because
  // the encoder expects its own size.
  if (!lastFrame_ || !encoder_ || lastFrame_->width != encoder_->width() ||
      lastFrame_->height != encoder_->height())
    return;
  // Repeats leave lastEncode_ alone, so a new picture that follows one is not held back by pacing.
  if (!refinement) {
    lastEncode_ = uptime();
    encodedOnce_ = true;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(deps_.videoQueue->clock().monotonic())
          .count();
  // The encoder calls back into the owner; the frame stays alive through the call.
  auto frame = lastFrame_;
  encoder_->encode(*frame, micros);
  scheduleRefine();
}

// Each repeat passes through encodeLast, which comes back here, so the chain continues until
// refinesLeft_ reaches 0.
void CaptureScreenStreamer::scheduleRefine() {
  if (refinesLeft_ < 1)
    return;
  refineTimer_ = deps_.videoQueue->after(refineInterval, [weak = weak_from_this(),
                                                          generation = refineGeneration_] {
    auto self = weak.lock();
    // The generation shows whether the picture is still the one this timer was set for.
    if (!self || self->refineGeneration_ != generation || self->refinesLeft_ <= 0 || self->holding_)
      return;
    --self->refinesLeft_;
    self->encodeLast(true);
  });
}

void CaptureScreenStreamer::setBitRate(std::int64_t bitRate) {
  deps_.videoQueue->post([weak = weak_from_this(), bitRate] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->encoder_)
      self->encoder_->setBitRate(bitRate);
    // Also changes the pacing, and keeps the rate for the encoder that a later change of scale
    // opens.
    self->applyBitRate(bitRate);
  });
}

void CaptureScreenStreamer::setScale(double scale) {
  // The scale comes from the network side: a value that is not a number or not above 0 would
  // make the size conversion undefined, and a picture larger than the capture helps nobody.
  if (!std::isfinite(scale) || scale <= 0)
    return;
  scale = std::min(scale, 1.0);
  deps_.videoQueue->post([weak = weak_from_this(), scale] {
    auto self = weak.lock();
    if (!self || scale == self->scale_ || !self->capturing_)
      return;
    self->scale_ = scale;
    // Computed from the full size, so successive scales do not multiply. For 1920×1080, 0.5 gives
    // 960×540, while 0.1 would give 192×108 and is raised to 320×240.
    const auto width = std::max<std::int64_t>(
        evenDown(static_cast<std::int64_t>(static_cast<double>(self->fullWidth_) * scale)), 320);
    const auto height = std::max<std::int64_t>(
        evenDown(static_cast<std::int64_t>(static_cast<double>(self->fullHeight_) * scale)), 240);
    // This frame has the former size and would not fit the new encoder.
    self->lastFrame_.reset();
    (void)self->makeEncoder(width, height, self->bitRate_);
    self->deps_.capture->update(width, height);
  });
}

void CaptureScreenStreamer::setHolding(bool holding) {
  deps_.videoQueue->post([weak = weak_from_this(), holding] {
    auto self = weak.lock();
    if (!self || holding == self->holding_)
      return;
    // Frames keep replacing lastFrame_ during a hold, so its end shows the newest picture at once,
    // without waiting for the pacing.
    self->holding_ = holding;
    if (!holding)
      self->encodeLast();
  });
}

void CaptureScreenStreamer::requestKeyframe() {
  deps_.videoQueue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->encoder_)
      return;
    self->encoder_->requestKeyframe();
    // The last picture is encoded again right away, so a still screen also answers the request,
    // and its refinements start over.
    ++self->refineGeneration_;
    self->refinesLeft_ = refinements;
    self->encodeLast();
  });
}

void CaptureScreenStreamer::stop(std::function<void()> completion) {
  {
    // Nothing more reaches the owner once it has asked to stop.
    std::lock_guard lock(callbacksMutex_);
    callbacks_ = {};
  }
  // Holds the streamer strongly, so the cleanup still runs when the owner drops it straight after
  // this call.
  deps_.videoQueue->post([self = shared_from_this(), completion = std::move(completion)] {
    const bool wasCapturing = self->capturing_;
    self->capturing_ = false;
    if (wasCapturing)
      self->deps_.capture->stop();
    self->retryTimer_.cancel();
    self->trailingTimer_.cancel();
    self->refineTimer_.cancel();
    self->encoder_.reset();
    self->lastFrame_.reset();
    // The encoder's frame buffers and its threads' heaps were tens of megabytes; the allocator
    // keeps freed memory for reuse, so without this an idle host would stay at the size of its
    // last session.
    ::malloc_trim(0);
    auto done = [completion] {
      if (completion)
        completion();
    };
    // With sound, the completion runs on the audio queue after the sound has stopped; otherwise it
    // runs here on the video queue.
    if (self->deps_.sound && self->deps_.audioQueue)
      self->deps_.audioQueue->post([sound = self->deps_.sound, done] {
        sound->stop();
        done();
      });
    else
      done();
  });
}

} // namespace tamberlyn
