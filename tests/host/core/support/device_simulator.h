#pragma once
// A device as the host session sees it, built from the kit's device-side pieces: its own framed
// connection on the other end of an in-memory stream, its own key share, hello proofs and key
// agreement, and sealing switched on after a session welcome. Everything runs on SimScheduler
// queues, so a test reads like a device talking to the host.
#include "kit/protocol/control_message.h"
#include "kit/protocol/input_event.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/security/connection_secrets.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/memory_stream.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn::testing {

class DeviceSimulator {
public:
  struct Received {
    FrameType type;
    std::optional<ControlMessage> message; // control frames that decoded
    bool sealed = false;                   // the payload arrived sealed
  };

  explicit DeviceSimulator(std::shared_ptr<MemoryStream> end);

  DeviceInfo device{"0E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "Test tablet", "Tablet7,1", "3.2"};

  void start();

  // The host's key share and challenge, once both arrived.
  bool hasChallenge() const { return hostShare_.has_value() && nonce_.has_value(); }

  // A hello with ordinary defaults for `intent`; the proof is filled by the send functions.
  ClientHello hello(ClientIntent intent) const;
  // Proves `hello` with `key` over `proofID` and sends it; then agrees keys as the device does.
  void sendHello(ClientHello hello, const SecretBytes& key, const std::string& proofID);
  // The three intents with their ordinary keys.
  void connectSession(const std::string& deviceID, const SecretBytes& secret);
  void forget(const std::string& deviceID, const SecretBytes& secret);
  // `hostID` empty: the key of the typed code.
  void pair(const SecretBytes& token, const std::string& hostID);

  void send(const ControlMessage& message);
  void sendFrame(Frame frame);
  void sendInput(const InputEvent& event);
  // Ends the connection from the device's side.
  void disconnect();

  const std::vector<Received>& received() const { return received_; }
  // The names of the control messages received, in order.
  std::vector<std::string> controlNames() const;
  template <typename Case> std::vector<Case> all() const {
    std::vector<Case> found;
    for (const auto& r : received_)
      if (r.message && r.message->is<Case>())
        found.push_back(*r.message->get<Case>());
    return found;
  }
  std::optional<SessionError> error() const;
  bool isClosed() const { return closed_; }
  ConnectionSecrets& secrets() { return secrets_; }
  const std::shared_ptr<FramedConnection>& link() const { return link_; }

private:
  std::shared_ptr<MemoryStream> end_;
  std::shared_ptr<FramedConnection> link_;
  ConnectionSecrets secrets_;
  std::optional<Bytes> hostShare_;
  std::optional<Bytes> nonce_;
  bool sealOnWelcome_ = false;
  bool closed_ = false;
  std::vector<Received> received_;
};

} // namespace tamberlyn::testing
