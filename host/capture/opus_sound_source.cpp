/*
 * Collects captured sound in a buffer and encodes it on the audio queue. The capture's callback
 * enters sound, which appends samples under mutex_ and posts drain unless one is already waiting.
 * drain takes the whole buffer, encodes it with the lock released and gives the packets to
 * onPacket_.
 */
#include "host/capture/opus_sound_source.h"

#include "kit/media/opus_codec.h"

namespace tamberlyn {

std::shared_ptr<OpusSoundSource>
OpusSoundSource::create(std::shared_ptr<SystemAudioCapture> capture,
                        std::shared_ptr<Executor> audioQueue) {
  if (!capture || !audioQueue)
    return nullptr;
  auto encoder = OpusEncoder::make(SystemAudioCapture::channels, bitRate);
  if (!encoder)
    return nullptr;
  return std::shared_ptr<OpusSoundSource>(
      new OpusSoundSource(std::move(capture), std::move(audioQueue), std::move(encoder)));
}

OpusSoundSource::OpusSoundSource(std::shared_ptr<SystemAudioCapture> capture,
                                 std::shared_ptr<Executor> queue,
                                 std::unique_ptr<OpusEncoder> encoder)
    : capture_(std::move(capture)), queue_(std::move(queue)), encoder_(std::move(encoder)) {}

// Defined here because the header only declares OpusEncoder, and unique_ptr needs the full type to
// delete it.
OpusSoundSource::~OpusSoundSource() = default;

bool OpusSoundSource::start(std::function<void(const AudioPacket&)> onPacket) {
  // Set before the capture starts, so the first sound already finds its handler.
  onPacket_ = std::move(onPacket);
  // A weak reference, since this object owns the capture and a strong one in its callback could
  // keep both alive.
  return capture_->start([weak = weak_from_this()](const float* samples, std::size_t frames) {
    if (auto self = weak.lock())
      self->sound(samples, frames);
  });
}

void OpusSoundSource::stop() {
  capture_->stop();
}

std::size_t OpusSoundSource::droppedFrames() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void OpusSoundSource::sound(const float* interleaved, std::size_t frames) {
  const std::size_t channels = SystemAudioCapture::channels;
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), interleaved, interleaved + frames * channels);
    const std::size_t limit = maximumBacklogFrames * channels;
    // In stereo the limit is 48,000 samples: with 47,000 waiting and 2,000 arriving, the oldest
    // 1,000 go, counted as 500 frames. Whole frames are removed, so left and right stay in place.
    if (pending_.size() > limit) {
      const std::size_t excess = pending_.size() - limit;
      dropped_ += excess / channels;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    if (!drainPosted_) {
      drainPosted_ = true;
      post = true;
    }
  }
  if (post)
    queue_->post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->drain();
    });
}

void OpusSoundSource::drain() {
  std::vector<float> taken;
  {
    std::lock_guard lock(mutex_);
    // Taking the samples and clearing the flag under one lock means that later sound posts a new
    // drain.
    taken.swap(pending_);
    drainPosted_ = false;
  }
  const std::size_t channels = SystemAudioCapture::channels;
  const std::size_t frames = taken.size() / channels;
  if (frames == 0)
    return;
  auto buffer = AudioBuffer::make(SystemAudioCapture::sampleRate,
                                  static_cast<std::uint32_t>(channels), frames);
  if (!buffer)
    return;
  for (std::size_t c = 0; c < channels; ++c) {
    float* out = buffer->channel(static_cast<std::uint32_t>(c));
    // Splits the interleaved samples by channel: frame 3 of channel 1 is at 3 × 2 + 1 = 7.
    for (std::size_t i = 0; i < frames; ++i)
      out[i] = taken[i * channels + c];
  }
  for (const auto& packet : encoder_->encode(*buffer))
    if (onPacket_)
      onPacket_(packet);
}

} // namespace tamberlyn
