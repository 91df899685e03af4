/*
 * Decodes packets, queues them on a player node and keeps the queued amount between running dry
 * and lagging behind. `enqueue` leads to `schedule`, which admits or drops a buffer and asks for
 * playback once the target is reached. The node's completion callback leads to `bufferFinished`,
 * which spots an underrun and raises the target. Play, pause and stop run on the control queue.
 * `lock_` guards the counts and flags and is released before the node is called, so a callback
 * that needs it cannot deadlock.
 */
#include "kit/media/pcm_player.h"

#include "kit/media/audio_exception_catcher.h"
#include "kit/runtime/asio_executor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <future>

namespace tamberlyn {

namespace {

std::int64_t framesOf(double sampleRate, double seconds) {
  // Truncates to whole frames: 0.06 s at 48 kHz is 2880, and a short span at a very low rate can
  // be 0.
  return static_cast<std::int64_t>(sampleRate * seconds);
}

// How long the target must stay unchanged before `schedule` lowers it.
constexpr Duration calmPeriod = std::chrono::seconds(10);

PCMPlayer::Control defaultControl() {
  auto queue = std::make_shared<ThreadExecutor>(std::string(PCMPlayer::controlLabel));
  // The closure holds the queue weakly, so it does not keep the executor alive by itself; once the
  // queue is gone the task is not run.
  std::weak_ptr<Executor> weak = queue;
  return {queue, [weak](Task task) {
            auto strong = weak.lock();
            if (!strong)
              return;
            // Waiting on the queue from the queue itself would block forever.
            assert(!strong->isCurrent());
            std::promise<void> done;
            auto finished = done.get_future();
            // Capturing locals by reference works because the wait below holds this stack frame
            // until the task has run.
            strong->post([&task, &done] {
              task();
              done.set_value();
            });
            finished.wait();
          }};
}

} // namespace

std::shared_ptr<PCMPlayer> PCMPlayer::make(AudioEngine& engine, std::uint32_t channels,
                                           double sampleRate, double maxLatency, Control control,
                                           const Clock& clock) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0 ||
      channels > AudioBuffer::maxChannels || !std::isfinite(maxLatency) || maxLatency <= 0)
    return nullptr;
  std::shared_ptr<PlayerNode> node;
  if (!ExceptionCatcher::perform([&] { node = engine.attachPlayer(sampleRate, channels); }) ||
      !node)
    return nullptr;
  // A control without a queue is replaced as a whole, so a `runAndWait` given alone is ignored.
  if (!control.queue)
    control = defaultControl();
  return std::shared_ptr<PCMPlayer>(
      new PCMPlayer(std::move(node), channels, sampleRate, maxLatency, std::move(control), clock));
}

// At 48 kHz the target starts at 2880 frames, may rise to 14400 and has a step of 1920. The clock
// is kept by reference and must outlive the player.
PCMPlayer::PCMPlayer(std::shared_ptr<PlayerNode> node, std::uint32_t channels, double sampleRate,
                     double maxLatency, Control control, const Clock& clock)
    : channels_(channels), sampleRate_(sampleRate), node_(std::move(node)),
      control_(std::move(control)), clock_(clock),
      maxLatencyFrames_(framesOf(sampleRate, maxLatency)),
      minimumTarget_(framesOf(sampleRate, 0.06)), maximumTarget_(framesOf(sampleRate, 0.3)),
      step_(framesOf(sampleRate, 0.04)), targetFrames_(minimumTarget_),
      lastChange_(clock.monotonic()) {}

PCMPlayer::~PCMPlayer() = default;

std::int64_t PCMPlayer::queuedFrames() const {
  std::lock_guard guard(lock_);
  return queuedFrames_;
}
std::int64_t PCMPlayer::targetFrames() const {
  std::lock_guard guard(lock_);
  return targetFrames_;
}
std::int64_t PCMPlayer::underruns() const {
  std::lock_guard guard(lock_);
  return underruns_;
}
bool PCMPlayer::primed() const {
  std::lock_guard guard(lock_);
  return primed_;
}

void PCMPlayer::onControl(void (PCMPlayer::*method)()) {
  // The weak reference lets the player be destroyed with tasks still queued; those then do
  // nothing.
  control_.queue->post([weak = weak_from_this(), method] {
    if (auto self = weak.lock())
      (self.get()->*method)();
  });
}

void PCMPlayer::enqueue(const AudioPacket& packet) {
  if (packet.channels != channels_ || static_cast<double>(packet.sampleRate) != sampleRate_) {
    ++failedCount_;
    return;
  }
  auto buffer = packetDecoder_.decode(packet);
  if (!buffer) {
    ++failedCount_;
    return;
  }
  // Counted before admission, so a packet that `schedule` drops for latency still counts as
  // decoded.
  ++decodedCount_;
  schedule(std::move(*buffer));
}

void PCMPlayer::schedule(AudioBuffer buffer) {
  if (!buffer.hasFormat(sampleRate_, channels_))
    return;
  const auto frames = static_cast<std::int64_t>(buffer.frameLength());
  auto shared = std::make_shared<const AudioBuffer>(std::move(buffer));
  bool startNow = false;
  bool wasEmpty = false;
  {
    std::lock_guard guard(lock_);
    const auto now = clock_.monotonic();
    // The target falls by half a step but rises by a whole one. At 48 kHz one underrun lifts it
    // from 2880 to 4800, and two calm periods bring it back through 3840. This is checked just
    // when a buffer arrives.
    if (primed_ && minimumTarget_ < targetFrames_ && now - lastChange_ > calmPeriod) {
      targetFrames_ = std::max(targetFrames_ - step_ / 2, minimumTarget_);
      lastChange_ = now;
    }
    const auto queued = queuedFrames_ + frames;
    // The second term keeps a raised target reachable. With a maximum latency of 9600 frames and a
    // target of 14400 the limit is 14400 + 4800 = 19200; at 9600 playback could not start again.
    const auto limit = std::max(maxLatencyFrames_, targetFrames_ + maxLatencyFrames_ / 2);
    if (queued > limit)
      return;
    wasEmpty = queuedFrames_ == 0;
    // Counted before the node gets the buffer, so that a completion arriving at once finds its
    // frames in the total.
    queuedFrames_ = queued;
    startNow = wantsToPlay_ && !primed_ && queued >= targetFrames_;
    if (startNow)
      primed_ = true;
    lastBuffer_ = shared;
  }
  // An empty queue means silence came before, and the ramp avoids a click. `lastBuffer_` keeps the
  // unfaded samples for concealment.
  auto toSchedule = wasEmpty ? std::make_shared<const AudioBuffer>(fadedIn(*shared)) : shared;
  const bool scheduled = ExceptionCatcher::perform([&] {
    node_->schedule(std::move(toSchedule), [weak = weak_from_this(), frames] {
      if (auto self = weak.lock())
        self->bufferFinished(frames);
    });
  });
  if (!scheduled) {
    std::lock_guard guard(lock_);
    // `stop` may have zeroed the count since the lock was released, hence the floor at 0.
    queuedFrames_ = std::max<std::int64_t>(0, queuedFrames_ - frames);
    return;
  }
  if (startNow)
    onControl(&PCMPlayer::playIfNeeded);
}

void PCMPlayer::start() {
  {
    std::lock_guard guard(lock_);
    wantsToPlay_ = true;
    // With too little queued, the wish is remembered and `schedule` starts playback when enough
    // has arrived.
    if (queuedFrames_ < targetFrames_)
      return;
    primed_ = true;
  }
  onControl(&PCMPlayer::playIfNeeded);
}

void PCMPlayer::stop() {
  {
    std::lock_guard guard(lock_);
    // Cleared before the wait, so play and underrun tasks already on the queue see it and leave
    // the node alone.
    wantsToPlay_ = false;
  }
  assert(!control_.queue->isCurrent());
  control_.runAndWait([this] {
    (void)ExceptionCatcher::perform([&] { node_->stop(); });
    // Locked after the node has stopped, since a completion callback run during the stop would
    // need the same lock.
    std::lock_guard guard(lock_);
    queuedFrames_ = 0;
    primed_ = false;
  });
}

void PCMPlayer::playIfNeeded() {
  {
    std::lock_guard guard(lock_);
    // Checked again because `stop` may have come between the posting and this run.
    if (!wantsToPlay_)
      return;
  }
  if (!node_->engineRunning() || node_->isPlaying())
    return;
  (void)ExceptionCatcher::perform([&] { node_->play(); });
}

void PCMPlayer::bufferFinished(std::int64_t frames) {
  std::shared_ptr<const AudioBuffer> concealed;
  {
    std::lock_guard guard(lock_);
    queuedFrames_ -= frames;
    // An underrun is the queue running empty while primed and wanted; other completions change
    // just the count.
    if (queuedFrames_ > 0 || !primed_ || !wantsToPlay_)
      return;
    queuedFrames_ = 0;
    primed_ = false;
    ++underruns_;
    // At 48 kHz six underruns without a calm period take the target from 2880 to its cap of 14400.
    targetFrames_ = std::min(targetFrames_ + step_, maximumTarget_);
    lastChange_ = clock_.monotonic();
    if (lastBuffer_)
      if (auto tail = concealment(*lastBuffer_))
        concealed = std::make_shared<const AudioBuffer>(std::move(*tail));
  }
  // This runs in the node's completion callback, so the work on the node is handed to the control
  // queue.
  control_.queue->post([weak = weak_from_this(), concealed = std::move(concealed)]() mutable {
    if (auto self = weak.lock())
      self->afterUnderrun(std::move(concealed));
  });
}

void PCMPlayer::afterUnderrun(std::shared_ptr<const AudioBuffer> concealed) {
  {
    std::lock_guard guard(lock_);
    if (!wantsToPlay_)
      return;
  }
  if (!node_->engineRunning())
    return;
  if (concealed) {
    // The tail is not counted as queued; once played, the node pauses unless primed again.
    (void)ExceptionCatcher::perform([&] {
      node_->schedule(std::move(concealed), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->onControl(&PCMPlayer::pauseIfIdle);
      });
    });
    return;
  }
  pauseIfIdle();
}

void PCMPlayer::pauseIfIdle() {
  {
    std::lock_guard guard(lock_);
    // Buffers that came in during the tail may have primed the player again, and a pause would
    // then hold them back.
    if (primed_)
      return;
  }
  (void)ExceptionCatcher::perform([&] { node_->pause(); });
}

float PCMPlayer::volume() const {
  return node_->volume();
}

void PCMPlayer::setVolume(float volume) {
  (void)ExceptionCatcher::perform([&] { node_->setVolume(volume); });
}

std::string PCMPlayer::diagnostics() const {
  std::int64_t queued = 0;
  std::int64_t target = 0;
  std::int64_t underruns = 0;
  {
    // Copied under one lock so the three figures belong together; the node and the atomic counters
    // are read afterwards.
    std::lock_guard guard(lock_);
    queued = queuedFrames_;
    target = targetFrames_;
    underruns = underruns_;
  }
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  return "playing " + flag(node_->isPlaying()) + ", queued " + std::to_string(queued) +
         " frames, target " + std::to_string(target) + ", underruns " + std::to_string(underruns) +
         ", engine running " + flag(node_->engineRunning()) + ", decoded " +
         std::to_string(decodedCount_.load()) + ", undecodable " +
         std::to_string(failedCount_.load());
}

AudioBuffer PCMPlayer::fadedIn(const AudioBuffer& buffer) {
  AudioBuffer copy = buffer;
  const auto length = copy.frameLength();
  // At 48 kHz this is 240 frames with factors 0, 1/240 and so on to 239/240. A shorter buffer is
  // ramped over its whole length.
  const auto fade = std::min(static_cast<std::size_t>(framesOf(copy.sampleRate(), 0.005)), length);
  for (std::uint32_t c = 0; c < copy.channelCount(); ++c) {
    float* samples = copy.channel(c);
    for (std::size_t j = 0; j < fade; ++j)
      samples[j] *= static_cast<float>(static_cast<double>(j) / static_cast<double>(fade));
  }
  return copy;
}

std::optional<AudioBuffer> PCMPlayer::concealment(const AudioBuffer& last) {
  const auto length = static_cast<std::int64_t>(last.frameLength());
  if (length == 0)
    return std::nullopt;
  const auto frames = framesOf(last.sampleRate(), 0.02);
  // At rates under 200 Hz the 5 ms span is no frame at all; one frame keeps the loop defined.
  const auto span = std::max<std::int64_t>(1, std::min(length, framesOf(last.sampleRate(), 0.005)));
  auto tail = AudioBuffer::make(last.sampleRate(), last.channelCount(),
                                static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)));
  if (!tail)
    return std::nullopt;
  for (std::uint32_t c = 0; c < last.channelCount(); ++c) {
    const float* source = last.channel(c);
    float* out = tail->channel(c);
    for (std::int64_t j = 0; j < frames; ++j) {
      const auto k = j / span;
      const auto r = j % span;
      // Even passes read backwards from the end and odd ones forwards, so the passes join without
      // a jump. With length 1000 and span 240, j 0 to 239 reads 999 down to 760 and j 240 to 479
      // reads 760 up to 999.
      auto index = k % 2 == 0 ? length - 1 - r : length - span + r;
      index = std::max<std::int64_t>(index, 0);
      // Applied twice below, so halfway through the tail the level is 0.5 * 0.5 = 0.25.
      const double fade = 1.0 - static_cast<double>(j) / static_cast<double>(frames);
      out[j] = static_cast<float>(source[index] * fade * fade);
    }
  }
  return tail;
}

} // namespace tamberlyn
