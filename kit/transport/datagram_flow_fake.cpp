/*
 * Simulates UDP flows in memory: a sent datagram is recorded, posted to the peer's queue and put
 * in the peer's inbox, from where pump() hands it to the armed receive handler. State and receive
 * handlers run from posted tasks that hold weak references, so flows and listeners must be owned
 * by a shared_ptr, and one destroyed early simply gets no callback. A flow from connect() has no
 * peer until its first datagram reaches the listener, which then makes the incoming flow and links
 * the two.
 */
#include "kit/transport/datagram_flow_fake.h"

namespace tamberlyn {

FakeDatagramFlow::FakeDatagramFlow(Executor& queue) : queue_(queue) {}

void FakeDatagramFlow::setStateHandler(StateHandler handler) {
  stateHandler_ = std::move(handler);
}

void FakeDatagramFlow::start() {
  if (started_ || cancelled_)
    return;
  started_ = true;
  reportState(State::ready);
  // Datagrams delivered before the start wait in the inbox, and a receive may already be armed for
  // them.
  pump();
}

// Holds one handler at a time: arming again before a datagram arrives replaces the earlier
// handler, which then never runs.
void FakeDatagramFlow::receiveMessage(ReceiveHandler handler) {
  receiveHandler_ = std::move(handler);
  pump();
}

void FakeDatagramFlow::send(Bytes datagram) {
  if (cancelled_ || failed_)
    return;
  // Recorded before the drop check, so sent() also lists datagrams lost on the way.
  sent_.push_back(datagram);
  if (dropsOutgoing_)
    return;
  if (auto peer = peer_.lock()) {
    peer->queue_.post([weakPeer = peer_, datagram = std::move(datagram)]() mutable {
      if (auto alive = weakPeer.lock())
        alive->deliver(std::move(datagram));
    });
  } else if (routeFirstSend) {
    routeFirstSend(*this, std::move(datagram));
  }
}

void FakeDatagramFlow::cancel() {
  if (cancelled_)
    return;
  cancelled_ = true;
  receiveHandler_ = nullptr; // a cancelled flow's pending receive never completes
  reportState(State::cancelled);
}

void FakeDatagramFlow::deliver(Bytes datagram) {
  if (cancelled_ || failed_)
    return;
  inbox_.push_back(std::move(datagram));
  pump();
}

// The error waits behind datagrams already in the inbox and is reported once; a later receive
// waits normally again.
void FakeDatagramFlow::failReceive(std::error_code error) {
  receiveError_ = error;
  pump();
}

// Stops sends and new deliveries, but datagrams already in the inbox can still be received, and a
// later cancel() still reports its own state.
void FakeDatagramFlow::fail() {
  if (cancelled_ || failed_)
    return;
  failed_ = true;
  reportState(State::failed);
}

void FakeDatagramFlow::connectTo(const std::shared_ptr<FakeDatagramFlow>& peer) {
  peer_ = peer;
}

std::vector<Bytes> FakeDatagramFlow::takeSent() {
  std::vector<Bytes> taken;
  taken.swap(sent_);
  return taken;
}

// Keeps at most one task posted, and each task completes at most one receive. With two datagrams
// waiting, the first task hands over one; if its handler arms again, that call posts the task for
// the second.
void FakeDatagramFlow::pump() {
  // Completions run later on the queue, as a real flow's do.
  if (pumpPosted_)
    return;
  pumpPosted_ = true;
  queue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    // Cleared before the handler runs, so that arming a receive inside it can post the next task.
    self->pumpPosted_ = false;
    if (!self->started_ || self->cancelled_ || !self->receiveHandler_)
      return;
    if (!self->inbox_.empty()) {
      auto handler = std::move(self->receiveHandler_);
      // Emptied before the call, because the handler may arm a new receive that clearing
      // afterwards would erase.
      self->receiveHandler_ = nullptr;
      Bytes datagram = std::move(self->inbox_.front());
      self->inbox_.pop_front();
      handler(std::move(datagram), {});
      if (!self->inbox_.empty())
        self->pump();
    } else if (self->receiveError_) {
      auto handler = std::move(self->receiveHandler_);
      self->receiveHandler_ = nullptr;
      const auto error = *self->receiveError_;
      self->receiveError_.reset();
      handler(std::nullopt, error);
    }
  });
}

// The state is captured when posted, so a start followed at once by a cancel reports both states.
void FakeDatagramFlow::reportState(State state) {
  queue_.post([weak = weak_from_this(), state] {
    auto self = weak.lock();
    if (self && self->stateHandler_)
      self->stateHandler_(state);
  });
}

FakeDatagramListener::FakeDatagramListener(Executor& queue, std::uint16_t port)
    : queue_(queue), port_(port) {}

void FakeDatagramListener::setStateHandler(StateHandler handler) {
  stateHandler_ = std::move(handler);
}

void FakeDatagramListener::setNewFlowHandler(NewFlowHandler handler) {
  newFlowHandler_ = std::move(handler);
}

void FakeDatagramListener::start() {
  if (started_ || cancelled_)
    return;
  started_ = true;
  queue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    // Unlike a flow, a listener cancelled before this task runs skips ready and reports only the
    // cancellation.
    if (self && !self->cancelled_ && self->stateHandler_) {
      self->stateHandler_(State::ready, self->port_);
    }
  });
}

void FakeDatagramListener::cancel() {
  if (cancelled_)
    return;
  cancelled_ = true;
  queue_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->stateHandler_)
      self->stateHandler_(State::cancelled, std::nullopt);
  });
}

std::shared_ptr<FakeDatagramFlow> FakeDatagramListener::connect(Executor& deviceQueue) {
  auto device = std::make_shared<FakeDatagramFlow>(deviceQueue);
  // The hook is stored in the device flow itself, so a strong reference to that flow would keep it
  // alive for good.
  device->routeFirstSend = [weakListener = weak_from_this(),
                            weakDevice = std::weak_ptr<FakeDatagramFlow>(device)](FakeDatagramFlow&,
                                                                                  Bytes datagram) {
    auto listener = weakListener.lock();
    if (!listener)
      return;
    // Routing moves to the listener's queue, since the routes and incoming flows are confined to
    // it.
    listener->queue_.post([weakListener, weakDevice, datagram = std::move(datagram)]() mutable {
      auto self = weakListener.lock();
      auto deviceFlow = weakDevice.lock();
      // Datagrams that get here before the listener starts or after it is cancelled are lost.
      if (!self || !deviceFlow || !self->started_ || self->cancelled_)
        return;
      // Datagrams sent before the first one was routed reach the flow already made for it.
      for (auto& [routedDevice, routedIncoming] : self->routes_) {
        if (routedDevice.lock() != deviceFlow)
          continue;
        if (auto flow = routedIncoming.lock())
          flow->deliver(std::move(datagram));
        return;
      }
      // Later sends of the device go straight to the flow made for it.
      auto incoming = self->arrive(std::move(datagram));
      self->routes_.emplace_back(deviceFlow, incoming);
      deviceFlow->connectTo(incoming);
      incoming->connectTo(deviceFlow);
    });
  };
  return device;
}

// The datagram is delivered before the handler sees the flow and waits in the inbox until the flow
// is started and a receive is armed. The listener keeps a strong reference, so the flow survives
// even if the handler does not hold on to it.
std::shared_ptr<FakeDatagramFlow> FakeDatagramListener::arrive(Bytes first) {
  auto flow = std::make_shared<FakeDatagramFlow>(queue_);
  flow->deliver(std::move(first));
  incoming_.push_back(flow);
  if (newFlowHandler_)
    newFlowHandler_(flow);
  return flow;
}

} // namespace tamberlyn
