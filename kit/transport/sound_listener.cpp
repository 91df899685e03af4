/*
 * Accepts datagram flows from a listener, wraps each in a sound channel and routes audio both
 * ways. The channels report back through three callbacks: being heard makes a channel the latest,
 * audio is passed on, and closing removes it. Outgoing packets use the latest channel only, so
 * nothing can be sent until some channel has heard the peer. Callbacks hold the listener weakly,
 * so it can be destroyed while its flows are still active.
 */
#include "kit/transport/sound_listener.h"

#include "kit/runtime/asio_executor.h"
#include "kit/transport/datagram_flow_udp.h"

#include <algorithm>

namespace tamberlyn {

std::shared_ptr<SoundListener> SoundListener::create(std::shared_ptr<DatagramListener> listener,
                                                     Executor& queue, SecretBytes sendKey,
                                                     SecretBytes receiveKey) {
  // Refused here because start(), cancel() and the destructor all use the listener without
  // checking it.
  if (!listener)
    return nullptr;
  return std::make_shared<SoundListener>(std::move(listener), queue, std::move(sendKey),
                                         std::move(receiveKey));
}

std::shared_ptr<SoundListener> SoundListener::createUdp(AsioExecutor& queue, SecretBytes sendKey,
                                                        SecretBytes receiveKey) {
  return create(makeUdpDatagramListener(queue, SoundChannel::parameters()), queue,
                std::move(sendKey), std::move(receiveKey));
}

SoundListener::SoundListener(std::shared_ptr<DatagramListener> listener, Executor& queue,
                             SecretBytes sendKey, SecretBytes receiveKey)
    : listener_(std::move(listener)), queue_(queue), sendKey_(std::move(sendKey)),
      receiveKey_(std::move(receiveKey)) {}

SoundListener::~SoundListener() {
  if (!cancelled_)
    listener_->cancel();
  // The channels go with the listener; each cancels its own flow as it is destroyed.
}

void SoundListener::start() {
  if (cancelled_)
    return;
  // A strong pointer in these handlers would form a cycle, since this object owns the listener
  // that stores them. Both are set before the listener starts, so no early event is missed.
  listener_->setStateHandler(
      [weak = weak_from_this()](DatagramListener::State state, std::optional<std::uint16_t> port) {
        auto self = weak.lock();
        // Only readiness with a known port is reported; a failed listener simply never sends.
        if (!self || self->cancelled_ || state != DatagramListener::State::ready || !port)
          return;
        if (self->onReady)
          self->onReady(*port);
      });
  listener_->setNewFlowHandler([weak = weak_from_this()](std::shared_ptr<DatagramFlow> flow) {
    if (auto self = weak.lock()) {
      self->newFlow(std::move(flow));
    } else {
      // Nobody is left to own the flow, so it is ended here.
      flow->cancel();
    }
  });
  listener_->start();
}

void SoundListener::newFlow(std::shared_ptr<DatagramFlow> flow) {
  if (cancelled_) {
    flow->cancel();
    return;
  }
  auto channel = std::make_shared<SoundChannel>(std::move(flow), queue_, sendKey_, receiveKey_,
                                                false, replay_);
  const std::weak_ptr<SoundListener> weak = weak_from_this();
  channel->onHeard = [weak](SoundChannel& heard) {
    auto self = weak.lock();
    if (!self)
      return;
    // The callback gets a plain reference, so the owning pointer is looked up; a channel already
    // removed is not found and cannot become the latest again.
    auto found = std::find_if(self->channels_.begin(), self->channels_.end(),
                              [&](const auto& c) { return c.get() == &heard; });
    if (found != self->channels_.end())
      self->latest_ = *found;
  };
  channel->onAudio = [weak](std::vector<AudioPacket> packets) {
    auto self = weak.lock();
    if (self && self->onAudio)
      self->onAudio(std::move(packets));
  };
  channel->onClose = [weak](SoundChannel& closed) {
    auto self = weak.lock();
    if (!self)
      return;
    // Without a latest channel send() returns false until another channel hears the peer.
    if (self->latest_.get() == &closed)
      self->latest_.reset();
    std::erase_if(self->channels_, [&](const auto& c) { return c.get() == &closed; });
  };
  // Listed before it starts, so that onHeard can find it.
  channels_.push_back(channel);
  if (channels_.size() > maxChannels) {
    // The channel that last heard the device carries the Mac's sound and is never pushed out.
    auto victim = std::find_if(channels_.begin(), channels_.end(),
                               [&](const auto& c) { return c != latest_; });
    if (victim != channels_.end()) {
      // This copy keeps the channel alive during cancel(), as its onClose can erase the list entry
      // that the iterator points to.
      auto doomed = *victim;
      doomed->cancel();
    }
  }
  channel->start();
}

bool SoundListener::send(const AudioPacket& packet) {
  if (!latest_)
    return false;
  return latest_->send(packet);
}

bool SoundListener::isUsable() const {
  return latest_ && latest_->isUsable();
}

void SoundListener::cancel() {
  if (cancelled_)
    return;
  // Set first, so a flow that still arrives is cancelled in newFlow() and a late ready state is
  // ignored.
  cancelled_ = true;
  listener_->cancel();
  // The loop runs over a copy because onClose erases from channels_, which would invalidate the
  // iterators.
  const auto live = channels_;
  for (const auto& channel : live)
    channel->cancel();
  channels_.clear();
  latest_.reset();
}

} // namespace tamberlyn
