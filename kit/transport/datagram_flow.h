#pragma once
// The seam under the sound channel: one UDP flow between this side and one peer, and a listener
// that turns each new peer (address and port) into a flow. Real implementations run on Asio
// (datagram_flow_udp.h); tests use the in-process fake (datagram_flow_fake.h).
//
// A flow and a listener are confined to the queue they were made for. Their handlers always run
// later on that queue, never inside the call that caused them: `cancel()` reports `cancelled`
// through the state handler afterwards.
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

namespace tamberlyn {

// What a flow asks of the network.
struct DatagramParameters {
  enum class ServiceClass { bestEffort, interactiveVoice };
  ServiceClass serviceClass = ServiceClass::bestEffort;
  // Peer-to-peer links have no counterpart on this platform; kept so callers state their intent.
  bool includePeerToPeer = false;
};

class DatagramFlow {
public:
  enum class State { ready, failed, cancelled };
  using StateHandler = std::function<void(State)>;
  // One whole datagram, or an error (content absent) after which the flow receives no more.
  using ReceiveHandler = std::function<void(std::optional<Bytes> content, std::error_code error)>;

  virtual ~DatagramFlow() = default;

  // Set before `start`.
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start() = 0;
  // Arms the receive of the next datagram; the handler runs once.
  virtual void receiveMessage(ReceiveHandler handler) = 0;
  // Sends one datagram; delivery is not reported (UDP gives no such promise).
  virtual void send(Bytes datagram) = 0;
  // Idempotent. A pending receive is dropped; the state handler then reports `cancelled`.
  virtual void cancel() = 0;
};

class DatagramListener {
public:
  enum class State { ready, failed, cancelled };
  // `port` is the local port once known; absent otherwise.
  using StateHandler = std::function<void(State, std::optional<std::uint16_t> port)>;
  // A datagram arrived from a peer that has no live flow: the flow holds that datagram for its
  // first receive.
  using NewFlowHandler = std::function<void(std::shared_ptr<DatagramFlow>)>;

  virtual ~DatagramListener() = default;

  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewFlowHandler(NewFlowHandler handler) = 0;
  virtual void start() = 0;
  // Stops receiving new flows; flows made earlier can no longer send.
  virtual void cancel() = 0;
};

} // namespace tamberlyn
