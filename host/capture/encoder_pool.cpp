/*
 * Lends encoders to streams and keeps at most one per codec open in advance. take records the
 * requested settings, hands over the waiting encoder or makes one, and wraps it in a Lent.
 * Destroying the Lent calls letGo, which posts refill to the queue, and refill opens the next
 * encoder once no stream holds one of that codec. mutex_ guards the slots and closed_, while
 * encoders are made and closed with it released, so a slow open does not block other callers.
 */
#include "host/capture/encoder_pool.h"

#include "kit/runtime/log.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("capture");
  return instance;
}

} // namespace

// An encoder handed to a stream; the pool hears when the stream lets it go.
class EncoderPool::Lent final : public FrameEncoder {
public:
  Lent(std::unique_ptr<FrameEncoder> encoder, std::weak_ptr<EncoderPool> pool, VideoCodec codec)
      : encoder_(std::move(encoder)), pool_(std::move(pool)), codec_(codec) {}
  ~Lent() override {
    // Its memory goes before the next one is opened.
    encoder_.reset();
    // The pool is held weakly, so a stream may outlive it; its encoder still works and closes
    // without it.
    if (auto pool = pool_.lock())
      pool->letGo(codec_);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

  void encode(const CapturedFrame& frame, std::int64_t presentationMicros) override {
    encoder_->encode(frame, presentationMicros);
  }
  void requestKeyframe() override { encoder_->requestKeyframe(); }
  void setBitRate(std::int64_t bitsPerSecond) override { encoder_->setBitRate(bitsPerSecond); }
  int width() const override { return encoder_->width(); }
  int height() const override { return encoder_->height(); }

private:
  std::unique_ptr<FrameEncoder> encoder_;
  std::weak_ptr<EncoderPool> pool_;
  VideoCodec codec_;
};

std::shared_ptr<EncoderPool> EncoderPool::create(std::shared_ptr<Executor> queue,
                                                 FrameEncoderFactory make) {
  return std::shared_ptr<EncoderPool>(new EncoderPool(std::move(queue), std::move(make)));
}

EncoderPool::EncoderPool(std::shared_ptr<Executor> queue, FrameEncoderFactory make)
    : queue_(std::move(queue)), make_(std::move(make)) {}

std::unique_ptr<FrameEncoder> EncoderPool::take(const Settings& settings, PacketHandler onPacket) {
  std::optional<Ready> taken;
  std::optional<Ready> stale;
  {
    const std::scoped_lock guard(mutex_);
    auto& slot = codecs_[settings.codec];
    if (slot.ready && slot.ready->settings == settings)
      taken = std::exchange(slot.ready, std::nullopt);
    else
      stale = std::exchange(slot.ready, std::nullopt);
    // Recorded before anything is made, so the next refill prepares for the latest request rather
    // than for the encoder just replaced.
    slot.wanted = settings;
  }
  stale.reset(); // closed here, with the lock released
  std::unique_ptr<FrameEncoder> encoder;
  // The waiting encoder already has a callback that reads its handler through the shared slot.
  // Writing onPacket there connects it to this stream without reopening it.
  if (taken) {
    *taken->packets = std::move(onPacket);
    encoder = std::move(taken->encoder);
  } else {
    encoder = make_(settings.codec, settings.width, settings.height, settings.bitRate,
                    settings.framesPerSecond, settings.keyframeInterval, std::move(onPacket));
  }
  if (!encoder)
    return nullptr;
  {
    // Counted only once an encoder exists: when make_ throws or gives null there is no Lent whose
    // destructor would take the count back.
    const std::scoped_lock guard(mutex_);
    ++codecs_[settings.codec].lent;
  }
  return std::make_unique<Lent>(std::move(encoder), weak_from_this(), settings.codec);
}

void EncoderPool::letGo(VideoCodec codec) {
  {
    const std::scoped_lock guard(mutex_);
    auto& slot = codecs_[codec];
    // close empties the map, so a Lent released afterwards finds a fresh slot with a count of 0;
    // the lower bound keeps it at 0 instead of -1.
    slot.lent = std::max(slot.lent - 1, 0);
    if (closed_)
      return;
  }
  queue_->post([weak = weak_from_this(), codec] {
    if (auto self = weak.lock())
      self->refill(codec);
  });
}

void EncoderPool::refill(VideoCodec codec) {
  Settings settings;
  {
    const std::scoped_lock guard(mutex_);
    auto& slot = codecs_[codec];
    // A stream that started before this ran has opened its own (on its first frame's path);
    // the next is opened when the last such stream lets its encoder go.
    if (closed_ || slot.ready || !slot.wanted || slot.lent > 0)
      return;
    settings = *slot.wanted;
  }
  // Starts out empty, and the callback below drops packets until take fills it in.
  auto packets = std::make_shared<PacketHandler>();
  std::unique_ptr<FrameEncoder> encoder;
  try {
    encoder = make_(settings.codec, settings.width, settings.height, settings.bitRate,
                    settings.framesPerSecond, settings.keyframeInterval,
                    [packets](const VideoPacket& packet) {
                      if (*packets)
                        (*packets)(packet);
                    });
  } catch (const std::exception& failure) {
    // The next stream opens its own, and says why when that fails too.
    log().info("no encoder opened ahead: {}", logPublic(std::string(failure.what())));
    return;
  }
  if (!encoder)
    return;
  const std::scoped_lock guard(mutex_);
  auto& slot = codecs_[codec];
  // The lock was released while the encoder opened, so everything is checked again: if the wanted
  // size went from 1920×1080 to 1280×720 meanwhile, this encoder is not kept. It is declared
  // before the guard and therefore closes after the unlock.
  if (!closed_ && !slot.ready && slot.lent == 0 && slot.wanted == settings)
    slot.ready = Ready{settings, std::move(encoder), std::move(packets)};
}

FrameEncoderFactory EncoderPool::factory() {
  // The copy of make_ lets the function go on working after the pool is gone.
  return [weak = weak_from_this(), make = make_](
             VideoCodec codec, int width, int height, std::int64_t bitRate, int framesPerSecond,
             int keyframeInterval, PacketHandler onPacket) -> std::unique_ptr<FrameEncoder> {
    if (auto self = weak.lock())
      return self->take({codec, width, height, bitRate, framesPerSecond, keyframeInterval},
                        std::move(onPacket));
    return make(codec, width, height, bitRate, framesPerSecond, keyframeInterval,
                std::move(onPacket));
  };
}

void EncoderPool::close() {
  std::map<VideoCodec, PerCodec> dropped;
  {
    const std::scoped_lock guard(mutex_);
    // Stops letGo and refill from preparing more; take still opens an encoder for each request.
    closed_ = true;
    dropped.swap(codecs_);
  }
  // The ready encoders close here, with the lock released.
}

bool EncoderPool::hasReady(VideoCodec codec) const {
  const std::scoped_lock guard(mutex_);
  const auto found = codecs_.find(codec);
  return found != codecs_.end() && found->second.ready.has_value();
}

} // namespace tamberlyn
