#pragma once
// In-process datagram flows for tests on a SimScheduler: what a flow sends is recorded and, when
// the flow has a peer, delivered to that peer on the peer's queue. A fake listener makes a new
// incoming flow for the first datagram of each connected fake device flow, as a UDP listener
// does for a new peer.
#include "kit/runtime/executor.h"
#include "kit/transport/datagram_flow.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tamberlyn {

class FakeDatagramFlow final : public DatagramFlow,
                               public std::enable_shared_from_this<FakeDatagramFlow> {
public:
  explicit FakeDatagramFlow(Executor& queue);

  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receiveMessage(ReceiveHandler handler) override;
  void send(Bytes datagram) override;
  void cancel() override;

  // Test side. A datagram from the peer; it waits for the next receive.
  void deliver(Bytes datagram);
  // The pending (or next) receive reports this error.
  void failReceive(std::error_code error);
  // The flow fails, as when the network goes away.
  void fail();
  // Sends are delivered to `peer` on its own queue from now on.
  void connectTo(const std::shared_ptr<FakeDatagramFlow>& peer);
  // While true, sends are recorded but not delivered (a lossy path).
  void setDropsOutgoing(bool drops) { dropsOutgoing_ = drops; }

  const std::vector<Bytes>& sent() const { return sent_; }
  std::vector<Bytes> takeSent();
  bool isStarted() const { return started_; }
  bool isCancelled() const { return cancelled_; }
  // True while a receive is armed and waiting.
  bool isReceiving() const { return static_cast<bool>(receiveHandler_); }

  // The listener's hook: the first send of a device flow creates the incoming flow lazily.
  std::function<void(FakeDatagramFlow& from, Bytes datagram)> routeFirstSend;

private:
  void pump();
  void reportState(State state);

  Executor& queue_;
  StateHandler stateHandler_;
  ReceiveHandler receiveHandler_;
  std::deque<Bytes> inbox_;
  std::optional<std::error_code> receiveError_;
  std::weak_ptr<FakeDatagramFlow> peer_;
  std::vector<Bytes> sent_;
  bool started_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  bool dropsOutgoing_ = false;
  bool pumpPosted_ = false;
};

class FakeDatagramListener final : public DatagramListener,
                                   public std::enable_shared_from_this<FakeDatagramListener> {
public:
  explicit FakeDatagramListener(Executor& queue, std::uint16_t port = 50123);

  void setStateHandler(StateHandler handler) override;
  void setNewFlowHandler(NewFlowHandler handler) override;
  void start() override;
  void cancel() override;

  // A device-side flow on `deviceQueue` aimed at this listener. Its first datagram makes a new
  // incoming flow here (reported to the new-flow handler); replies come back to it.
  std::shared_ptr<FakeDatagramFlow> connect(Executor& deviceQueue);
  // A new incoming flow from an unconnected peer, holding `first` for its first receive.
  std::shared_ptr<FakeDatagramFlow> arrive(Bytes first);

  // Every incoming flow made so far, oldest first.
  const std::vector<std::shared_ptr<FakeDatagramFlow>>& incoming() const { return incoming_; }
  bool isStarted() const { return started_; }
  bool isCancelled() const { return cancelled_; }

private:
  Executor& queue_;
  std::uint16_t port_;
  StateHandler stateHandler_;
  NewFlowHandler newFlowHandler_;
  std::vector<std::shared_ptr<FakeDatagramFlow>> incoming_;
  // Device flow and the incoming flow made for it.
  std::vector<std::pair<std::weak_ptr<FakeDatagramFlow>, std::weak_ptr<FakeDatagramFlow>>> routes_;
  bool started_ = false;
  bool cancelled_ = false;
};

} // namespace tamberlyn
