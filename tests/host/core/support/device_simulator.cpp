/*
 * Plays the device's half of the handshake over one end of an in-memory stream. Once start() has
 * installed its callbacks, each incoming frame is recorded, and the host's key share and challenge
 * are picked out of the control messages. sendHello() mixes both into the proof and the key
 * agreement, and the link switches to sealing when the Welcome to a session hello arrives. A test
 * therefore calls start(), waits for hasChallenge(), then sends one of the hellos.
 */
#include "tests/host/core/support/device_simulator.h"

#include "kit/security/pairing.h"

namespace tamberlyn::testing {

DeviceSimulator::DeviceSimulator(std::shared_ptr<MemoryStream> end)
    : end_(std::move(end)), link_(FramedConnection::create(end_)) {}

void DeviceSimulator::start() {
  link_->onFrame = [this](Frame frame) {
    Received r{frame.type, std::nullopt, link_->peerSeals()};
    if (frame.type == FrameType::control) {
      try {
        // A control frame that does not decode is still recorded, with its message left empty.
        r.message = ControlCoding::decode(frame.payload);
      } catch (...) {
      }
    }
    if (r.message) {
      if (const auto* share = r.message->get<ControlMessage::KeyShare>())
        hostShare_ = share->value;
      if (const auto* challenge = r.message->get<ControlMessage::Challenge>())
        nonce_ = challenge->value;
    }
    // Read before r is moved into the list; after the move its message can no longer be relied on.
    const bool welcome = r.message && r.message->is<ControlMessage::Welcome>();
    received_.push_back(std::move(r));
    if (welcome && sealOnWelcome_) {
      if (auto keys = secrets_.sessionKeys(false))
        link_->startSealing(std::move(keys->send), std::move(keys->receive));
    }
  };
  link_->onClose = [this](const std::optional<LinkError>&) { closed_ = true; };
  link_->start();
}

ClientHello DeviceSimulator::hello(ClientIntent intent) const {
  ClientHello h;
  h.protocolVersion = 7;
  h.device = device;
  h.intent = std::move(intent);
  h.maxVideoDimension = 2732;
  h.media = MediaState{false, false, true};
  h.network = NetworkHint::local;
  h.screen = ScreenSize{1366, 1024, 2};
  h.maxFramesPerSecond = 120;
  h.drawsPointer = false;
  h.keyShare = secrets_.share();
  return h;
}

void DeviceSimulator::sendHello(ClientHello hello, const SecretBytes& key,
                                const std::string& proofID) {
  // A share or challenge that has not arrived counts as empty bytes, so a hello can also be sent
  // early.
  const Bytes hostShare = hostShare_.value_or(Bytes{});
  const Bytes nonce = nonce_.value_or(Bytes{});
  const Bytes shares = ConnectionSecrets::shares(hello.keyShare.value_or(Bytes{}), hostShare);
  hello.proof = Pairing::helloProof(key.view(), nonce, proofID, shares);
  // Agreement takes the same nonce, shares and key as the proof.
  secrets_.agree(hostShare, nonce, shares, key.view());
  // Set before sending, so even an immediate Welcome finds it. Pair and forget hellos leave the
  // link unsealed.
  sealOnWelcome_ = std::holds_alternative<ClientIntent::Session>(hello.intent.value);
  send(ControlMessage::Hello{std::move(hello)});
}

void DeviceSimulator::connectSession(const std::string& deviceID, const SecretBytes& secret) {
  sendHello(hello(ClientIntent::Session{deviceID}), Pairing::sessionKey(secret.view(), deviceID),
            deviceID);
}

void DeviceSimulator::forget(const std::string& deviceID, const SecretBytes& secret) {
  sendHello(hello(ClientIntent::Forget{deviceID}), Pairing::sessionKey(secret.view(), deviceID),
            deviceID);
}

// With no device ID argument to prove, the proof covers the simulator's own device.id.
void DeviceSimulator::pair(const SecretBytes& token, const std::string& hostID) {
  sendHello(hello(ClientIntent::Pair{}), Pairing::pairingKey(token.view(), hostID), device.id);
}

void DeviceSimulator::send(const ControlMessage& message) {
  link_->send(ControlCoding::frame(message));
}

void DeviceSimulator::sendFrame(Frame frame) {
  link_->send(frame);
}

void DeviceSimulator::sendInput(const InputEvent& event) {
  link_->send(InputCoding::frame(event));
}

// Cancels the stream directly; closed_ changes only when the link reports the close.
void DeviceSimulator::disconnect() {
  end_->cancel();
}

std::vector<std::string> DeviceSimulator::controlNames() const {
  std::vector<std::string> names;
  for (const auto& r : received_)
    if (r.message)
      names.emplace_back(r.message->caseName());
  return names;
}

std::optional<SessionError> DeviceSimulator::error() const {
  for (const auto& r : received_)
    if (r.message)
      if (const auto* e = r.message->get<ControlMessage::Error>())
        return e->value;
  return std::nullopt;
}

} // namespace tamberlyn::testing
