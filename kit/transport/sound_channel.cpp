#include "kit/transport/sound_channel.h"

#include "kit/crypto/crypto_error.h"
#include "kit/runtime/log.h"

#include <limits>

namespace tamberlyn {
namespace {
const Log& soundLog() {
  static const Log log("sound");
  return log;
}
} // namespace

SoundChannel::SoundChannel(std::shared_ptr<DatagramFlow> connection, Executor& queue,
                           SecretBytes sendKey, SecretBytes receiveKey, bool isDevice,
                           std::shared_ptr<ReplayGuard> replay)
    : connection_(std::move(connection)), queue_(queue), isDevice_(isDevice),
      replay_(std::move(replay)) {
  // One context per direction for the channel's life: each datagram then pays only for its
  // nonce and the cipher. A key that makes none seals nothing and opens nothing.
  try {
    sealer_.emplace(ChaChaPolyContext::Direction::seal, sendKey.view());
  } catch (const CryptoError&) {
  }
  try {
    opener_.emplace(ChaChaPolyContext::Direction::open, receiveKey.view());
  } catch (const CryptoError&) {
  }
}

SoundChannel::~SoundChannel() {
  if (!cancelled_ && connection_)
    connection_->cancel();
}

DatagramParameters SoundChannel::parameters() {
  return {DatagramParameters::ServiceClass::interactiveVoice, true};
}

double SoundChannel::now() const {
  return queue_.clock().monotonicSeconds();
}

void SoundChannel::start() {
  if (cancelled_)
    return;
  connection_->setStateHandler([weak = weak_from_this()](DatagramFlow::State state) {
    auto self = weak.lock();
    if (!self)
      return;
    if (state == DatagramFlow::State::failed || state == DatagramFlow::State::cancelled) {
      self->end();
    }
  });
  connection_->start();
  armReceive();
  timer_ =
      queue_.every(Duration::zero(), tickInterval, Duration::zero(), [weak = weak_from_this()] {
        if (auto self = weak.lock())
          self->tick();
      });
}

void SoundChannel::tick() {
  if (cancelled_)
    return;
  const double t = now();
  if (lastSent_ && t - *lastSent_ < quietAfterSend)
    return;
  if (isDevice_) {
    const bool hears = lastHeard_ && t - *lastHeard_ < usableFor;
    sendDatagram(hears ? SoundDatagram::Kind::keepalive : SoundDatagram::Kind::hello, {});
    return;
  }
  // The Mac stays silent until the device has been heard.
  if (!lastHeard_)
    return;
  if (t - *lastHeard_ > macSilenceLimit) {
    cancel();
    return;
  }
  sendDatagram(SoundDatagram::Kind::keepalive, {});
}

void SoundChannel::armReceive() {
  connection_->receiveMessage(
      [weak = weak_from_this()](std::optional<Bytes> content, std::error_code error) {
        if (auto self = weak.lock())
          self->received(std::move(content), error);
      });
}

void SoundChannel::received(std::optional<Bytes> content, std::error_code error) {
  if (cancelled_)
    return;
  const bool drops = dropsIncoming && dropsIncoming();
  if (!drops && content) {
    auto datagram = opener_ ? SoundDatagram::open(*content, *opener_) : std::nullopt;
    if (datagram && replay_->accept(datagram->counter)) {
      const bool firstHeard = !lastHeard_;
      lastHeard_ = now();
      peerHearsUs_ = datagram->hearsYou;
      // The device's first datagram is answered at once, so it learns quickly that it is heard.
      if (!isDevice_ && firstHeard)
        sendDatagram(SoundDatagram::Kind::keepalive, {});
      if (onHeard)
        onHeard(*this);
      if (!datagram->audio.empty() && onAudio)
        onAudio(std::move(datagram->audio));
    }
  }
  // An error stops receiving on this channel; the flow's failure state ends it, if it comes.
  if (error || cancelled_)
    return;
  armReceive();
}

bool SoundChannel::isUsable() const {
  return lastHeard_ && now() - *lastHeard_ < usableFor && peerHearsUs_;
}

bool SoundChannel::send(const AudioPacket& packet) {
  if (cancelled_ || !isUsable() || packet.encoding != AudioEncoding::opus)
    return false;
  std::vector<AudioPacket> packets;
  // Repeating the previous packet covers the loss of one datagram; the receiver's presentation
  // order drops the copy it already has.
  if (previous_ && previous_->samples.size() + packet.samples.size() <= repeatSampleBytes) {
    packets.push_back(*previous_);
  }
  packets.push_back(packet);
  previous_ = packet;
  return sendDatagram(SoundDatagram::Kind::audio, std::move(packets));
}

bool SoundChannel::sendDatagram(SoundDatagram::Kind kind, std::vector<AudioPacket> packets) {
  if (counter_ == std::numeric_limits<std::int64_t>::max()) {
    // A counter never wraps: the peer's replay window would refuse everything after it.
    cancel();
    return false;
  }
  ++counter_;
  const double t = now();
  SoundDatagram datagram{kind, counter_, lastHeard_ && t - *lastHeard_ < usableFor,
                         std::move(packets)};
  Bytes wire;
  try {
    if (!sealer_)
      throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes");
    wire = datagram.sealed(*sealer_);
  } catch (const CryptoError& error) {
    soundLog().error("sealing a sound datagram failed: {}", logPublic(error.what()));
    return false;
  }
  connection_->send(std::move(wire));
  lastSent_ = t;
  return true;
}

void SoundChannel::cancel() {
  if (cancelled_)
    return;
  connection_->cancel();
  end();
}

void SoundChannel::end() {
  if (cancelled_)
    return;
  // The owner may drop its last reference from inside onClose.
  auto keepAlive = shared_from_this();
  cancelled_ = true;
  timer_.cancel();
  if (onClose)
    onClose(*this);
}

} // namespace tamberlyn
