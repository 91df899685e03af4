/*
 * Turns camera packets into samples on the caller's side and decodes them on one worker thread,
 * which leaves the newest picture in `mailbox_`. Resets travel through the same queue as samples,
 * so the decoder is replaced in order with the stream. A decode failure goes the other way: the
 * worker sets `failed_`, and the next `enqueue` acts on it. `lock_` guards this exchange but is
 * released while decoding and while the picture callback runs.
 */
#include "kit/media/video_preview_renderer.h"

namespace tamberlyn {

// With a limit of 0 even an empty queue would count as full, and only keyframes would get through;
// hence at least 1.
CameraPreviewRenderer::CameraPreviewRenderer(const Clock& clock, std::size_t queueLimit)
    : clock_(clock), queueLimit_(std::max<std::size_t>(queueLimit, 1)),
      worker_([this](std::stop_token stop) { run(std::move(stop)); }) {}

// A job already being decoded is finished before the join, while jobs still waiting are discarded.
CameraPreviewRenderer::~CameraPreviewRenderer() {
  worker_.request_stop();
  changed_.notify_all();
}

// The caller holds `lock_`. The worker and `waitUntilIdle` wait on the same condition, so waking
// only one could wake the wrong one.
void CameraPreviewRenderer::pushLocked(Job job) {
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

bool CameraPreviewRenderer::enqueue(const VideoPacket& packet, const Uuid& source) {
  sourceID_ = source;
  {
    const std::scoped_lock guard(lock_);
    // The packet at hand is given up as well. With the format forgotten the builder makes no
    // sample until parameter sets arrive, so the keyframe wait is not needed on top.
    if (failed_) {
      failed_ = false;
      jobs_.clear();
      pushLocked(Reset{});
      builder_.forgetFormat();
      waitingForKeyframe_ = false;
      return false;
    }
  }
  auto sample = builder_.sampleBuffer(packet);
  if (!sample)
    return false;
  const std::scoped_lock guard(lock_);
  if (jobs_.size() >= queueLimit_) {
    // The worker fell behind: what waits is stale, and deltas are useless without it.
    jobs_.clear();
    waitingForKeyframe_ = true;
  }
  // With the default limit, a fourth packet arriving while three wait empties the queue; if it is
  // a delta it is refused too, as are later ones until a keyframe comes.
  if (waitingForKeyframe_ && sample->notSync)
    return false;
  waitingForKeyframe_ = false;
  pushLocked(std::move(*sample));
  // This is the time of queueing, so `isLive` reflects arriving packets even while the worker is
  // paused.
  lastFrame_ = clock_.monotonic();
  return true;
}

bool CameraPreviewRenderer::clear(const Uuid& source) {
  if (!sourceID_ || !(*sourceID_ == source))
    return false;
  sourceID_.reset();
  builder_.forgetFormat();
  waitingForKeyframe_ = false;
  const std::scoped_lock guard(lock_);
  lastFrame_.reset();
  // A failure of the stream being cleared must not cost the next source its first packet.
  failed_ = false;
  jobs_.clear();
  mailbox_.reset();
  pushLocked(Reset{});
  return true;
}

std::optional<Duration> CameraPreviewRenderer::lastFrame() const {
  const std::scoped_lock guard(lock_);
  return lastFrame_;
}

bool CameraPreviewRenderer::isLive() const {
  // `lastFrame` takes `lock_` itself, and the mutex is not recursive, so it must not be held here.
  const auto last = lastFrame();
  return last && clock_.monotonic() - *last < liveWindow;
}

std::shared_ptr<const Picture> CameraPreviewRenderer::picture() const {
  const std::scoped_lock guard(lock_);
  return mailbox_;
}

std::uint64_t CameraPreviewRenderer::picturesDecoded() const {
  const std::scoped_lock guard(lock_);
  return picturesDecoded_;
}

void CameraPreviewRenderer::setOnPicture(
    std::function<void(std::shared_ptr<const Picture>)> onPicture) {
  const std::scoped_lock guard(lock_);
  onPicture_ = std::move(onPicture);
}

void CameraPreviewRenderer::setPaused(bool paused) {
  const std::scoped_lock guard(lock_);
  paused_ = paused;
  changed_.notify_all();
}

bool CameraPreviewRenderer::waitUntilIdle(Duration timeout) const {
  std::unique_lock guard(lock_);
  // Paused counts as idle even with samples waiting, but a job already in the worker's hands does
  // not.
  return changed_.wait_for(guard, timeout, [this] { return (jobs_.empty() || paused_) && !busy_; });
}

void CameraPreviewRenderer::run(std::stop_token stop) {
  auto decoder = std::make_unique<VideoDecoder>();
  auto deliver = [this](const Picture& picture, MediaTime) {
    auto shared = std::make_shared<const Picture>(picture);
    std::function<void(std::shared_ptr<const Picture>)> told;
    {
      const std::scoped_lock guard(lock_);
      mailbox_ = shared;
      ++picturesDecoded_;
      // The callback is copied under the lock and run after it, so a slow one does not block
      // `enqueue`, and `setOnPicture` may replace it meanwhile.
      told = onPicture_;
    }
    if (told)
      told(std::move(shared));
  };
  decoder->setOnFrame(deliver);
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    changed_.wait(guard, stop, [this] { return !jobs_.empty() && !paused_; });
    if (stop.stop_requested())
      break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set before the lock is released; otherwise `waitUntilIdle` could see an empty queue while
    // the last job is still being decoded.
    busy_ = true;
    // `deliver` runs inside `decode` and locks `lock_`, so holding it here would deadlock.
    guard.unlock();
    bool failed = false;
    if (std::holds_alternative<Reset>(job)) {
      // The new decoder needs `deliver` again, as the handler belongs to the one being replaced.
      decoder = std::make_unique<VideoDecoder>(deliver);
    } else {
      failed = decoder->decode(std::get<CompressedSample>(job)) == VideoDecoder::Outcome::failed;
    }
    guard.lock();
    busy_ = false;
    // A failure seen after a reset belongs to the stream that reset dropped.
    if (failed && (jobs_.empty() || !std::holds_alternative<Reset>(jobs_.front())))
      failed_ = true;
    changed_.notify_all();
  }
}

} // namespace tamberlyn
