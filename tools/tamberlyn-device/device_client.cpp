/*
 * Runs one exchange with a host, from the TLS connection to the final result. pair, connect and
 * forget each fill an Exchange with keys and an intent and pass it to run, which installs the
 * link's handlers and then drives the loop until the link closes or the deadline passes. Once the
 * host's key share and challenge are both in, the hello goes out, and later control messages fill
 * in the result. For a session intent a DeviceSession is fed from the same handlers and decides
 * together with the stay timer when to say goodbye.
 */
#include "tools/tamberlyn-device/device_client.h"

#include "kit/security/connection_secrets.h"
#include "kit/security/pairing.h"
#include "kit/security/pairing_code.h"
#include "kit/security/pairing_invitation.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/tamberlyn_transport.h"
#include "kit/transport/tls_psk_stream.h"

#include <variant>

namespace tamberlyn {

// The braces fill DevicePairing by position, so the order here has to follow the order of its
// members. The member names have to match those in encode, or a stored pairing no longer loads.
DevicePairing JsonCoding<DevicePairing>::decode(const Json& value) {
  const Json& object = requireObject(value, "pairing");
  return DevicePairing{
      readMember<std::string>(object, "hostID"), readMember<std::string>(object, "hostName"),
      readMember<std::string>(object, "deviceID"), readSecretMember(object, "secret"),
      readMember<std::string>(object, "installID")};
}

Json JsonCoding<DevicePairing>::encode(const DevicePairing& value) {
  Json object = Json::object();
  writeMember(object, "hostID", value.hostID);
  writeMember(object, "hostName", value.hostName);
  writeMember(object, "deviceID", value.deviceID);
  writeSecretMember(object, "secret", value.secret);
  writeMember(object, "installID", value.installID);
  return object;
}

// One connection's exchange: the hello once the host's share and challenge are in, then
// whatever the intent waits for.
struct DeviceClient::Exchange {
  // Opens the TLS connection. The proof key below is used inside it, for the hello's proof and the
  // key agreement.
  PreSharedKey psk;
  ClientIntent intent;
  SecretBytes proofKey;
  std::string proofID;
  Duration stayFor{};
  // Present for a session intent.
  std::optional<SessionOptions> options;

  // A paired device's keys: the hello's proof key is the session's TLS key, derived once.
  void useSessionKeys(const DevicePairing& pairing) {
    // The proof names the device by the id the host gave it, while pairing uses the installation's
    // own id because no such id exists yet.
    proofID = pairing.deviceID;
    psk = Pairing::sessionPSK(pairing.secret.view(), pairing.deviceID);
    proofKey = psk.key;
  }

  std::shared_ptr<FramedConnection> link;
  std::unique_ptr<DeviceSession> session;
  bool stayOver = false;
  bool ending = false;
  // Made once the link is up, while the host prepares its first frames: a key pair takes about
  // as long to generate as they take to come.
  std::optional<ConnectionSecrets> secrets;
  // Makes the key pair on first use and returns the same one afterwards. The share sent in the
  // hello and the later agreement must come from one pair.
  ConnectionSecrets& keys() {
    if (!secrets)
      secrets.emplace();
    return *secrets;
  }
  // The share and the challenge may come in either order; the later one releases the hello.
  std::optional<Bytes> hostShare;
  std::optional<Bytes> nonce;
  bool helloSent = false;
  bool finished = false;
  // Filled in step by step by the handlers. The first summary set stays when the link closes,
  // because finish writes only to an empty one.
  Result result;
  std::optional<DevicePairing> pairing;
  std::optional<HostWelcome> welcome;
  TimerHandle stayTimer;
};

DeviceClient::DeviceClient(MainLoop& loop, Endpoint endpoint, DeviceInfo device)
    : loop_(loop), endpoint_(std::move(endpoint)), device_(std::move(device)) {}

// Blocks until the exchange is over. The handlers refer to `ex` and to locals of this call, so
// both have to outlive loop_.run(), and the handlers that could still fire are cleared before
// returning.
DeviceClient::Result DeviceClient::run(Exchange& ex, Duration timeout) {
  std::shared_ptr<TlsPskStream> stream;
  try {
    stream = TlsPskStream::connect(loop_, endpoint_.host, endpoint_.port,
                                   TamberlynTransport::parameters({ex.psk}));
  } catch (const std::exception& error) {
    // The loop has not run yet, so the result goes back directly with `ok` still false.
    ex.result.summary = std::string("cannot connect: ") + error.what();
    return ex.result;
  }
  ex.link = FramedConnection::create(stream);
  if (ex.options) {
    // Pairing and forgetting have no options and so no session, which is why the shared handlers
    // test ex.session before using it.
    ex.session = std::make_unique<DeviceSession>(loop_, ex.link, std::move(*ex.options));
    ex.link->onMediaArrived = [&ex](FrameType type, std::int64_t bytes) {
      ex.session->mediaArrived(type, bytes);
    };
    ex.link->onMediaSent = [&ex](FrameType type) { ex.session->mediaSent(type); };
  }
  // Says goodbye once the stay is over and no file is under way, or as soon as the caller's
  // condition holds.
  auto endSessionWhenDone = [&ex] {
    if (ex.ending || !ex.session || !(ex.session->done() || (ex.stayOver && ex.session->idle())))
      return;
    // Set before stop(), so a change reported while the session winds down cannot send a second
    // Bye.
    ex.ending = true;
    ex.session->stop();
    ex.link->closeAfter(ControlMessage{ControlMessage::Bye{}});
  };
  if (ex.session)
    ex.session->onChange = endSessionWhenDone;

  auto finish = [this, &ex](std::string summary) {
    if (ex.finished)
      return;
    // Both the deadline and the close that follows it can end up here; the first call wins.
    ex.finished = true;
    if (ex.result.summary.empty())
      ex.result.summary = std::move(summary);
    loop_.quit();
  };
  auto sendHello = [this, &ex] {
    // Called after the share and after the challenge. The first call finds the other value missing
    // and returns, the second sends, and helloSent stops a repeat.
    if (ex.helloSent || !ex.hostShare || !ex.nonce)
      return;
    ex.helloSent = true;
    ClientHello hello;
    hello.protocolVersion = 7;
    hello.device = device_;
    hello.intent = ex.intent;
    // These media and screen values stand for pairing and forgetting; with a session, describe
    // replaces them with the caller's options.
    hello.maxVideoDimension = 1920;
    hello.media = MediaState{false, false, false};
    hello.network = NetworkHint::local;
    hello.screen = ScreenSize{1280, 800, 2};
    hello.maxFramesPerSecond = 30;
    if (ex.session)
      ex.session->describe(hello);
    hello.keyShare = ex.keys().share();
    // The proof and the agreement below use the same bytes, this device's share first and then the
    // host's. The proof therefore holds only for this challenge and this pair of shares.
    const Bytes shares = ConnectionSecrets::shares(*hello.keyShare, *ex.hostShare);
    hello.proof = Pairing::helloProof(ex.proofKey.view(), *ex.nonce, ex.proofID, shares);
    ex.link->send(ControlMessage::Hello{std::move(hello)});
    if (onStep)
      onStep(Step::helloSent);
    // Agreed while the host checks the hello: the keys are needed only once its answer comes.
    ex.keys().agree(*ex.hostShare, *ex.nonce, shares, ex.proofKey.view());
  };
  ex.link->onReady = [this, &ex] {
    if (onStep)
      onStep(Step::linkReady);
    ex.keys();
  };

  ex.link->onFrame = [&, this](Frame frame) {
    // Control frames are counted here too, even those that do not decode.
    ++ex.result.framesByType[frame.type];
    if (frame.type != FrameType::control) {
      if (ex.session)
        ex.session->frame(frame);
      return;
    }
    std::optional<ControlMessage> message;
    try {
      message = ControlCoding::decode(frame.payload);
    } catch (const std::exception&) {
      // A message that does not decode leaves a mark in the list, and the exchange goes on.
      ex.result.controlMessages.emplace_back("(undecodable)");
      return;
    }
    ex.result.controlMessages.emplace_back(message->caseName());
    // The caller and the session see the message before the client acts on it, so the session has
    // already handled the first HostStatus when ready() is called below.
    if (onControl)
      onControl(*message);
    if (ex.session)
      ex.session->control(*message);
    if (const auto* share = message->get<ControlMessage::KeyShare>()) {
      ex.hostShare = share->value;
      sendHello();
    } else if (const auto* challenge = message->get<ControlMessage::Challenge>()) {
      ex.nonce = challenge->value;
      sendHello();
    } else if (const auto* welcome = message->get<ControlMessage::Welcome>()) {
      ex.welcome = welcome->value;
      if (std::holds_alternative<ClientIntent::Session>(ex.intent.value)) {
        // Sealing starts with the Welcome, and ready() waits for a HostStatus after it, so the
        // clipboard, input and files that ready() sends come after the switch.
        if (auto keys = ex.keys().sessionKeys(false))
          ex.link->startSealing(std::move(keys->send), std::move(keys->receive));
        ex.result.ok = true;
        ex.result.summary = "connected to " + welcome->value.host.name;
      }
    } else if (message->is<ControlMessage::HostStatus>()) {
      // The session is complete once the host has said what it offers: stay from here on.
      if (ex.welcome && ex.session && !ex.stayTimer.isArmed()) {
        // While the timer is pending, further statuses do not restart the stay. When it fires
        // during a transfer nothing ends yet: the session's next change after the transfer
        // finishes asks again.
        ex.stayTimer = loop_.after(ex.stayFor, [&ex, endSessionWhenDone] {
          ex.stayOver = true;
          endSessionWhenDone();
        });
        // The functions handed out here hold a reference to `ex`, which lives in the caller's
        // connect, so they must not be used after connect returns.
        if (onSessionReady)
          onSessionReady([&ex](ControlMessage outgoing) { ex.link->send(std::move(outgoing)); });
        if (onSessionTools) {
          SessionTools tools;
          tools.send = [&ex](ControlMessage outgoing) { ex.link->send(std::move(outgoing)); };
          tools.seal = [&ex](ByteView plaintext) { return ex.keys().seal(plaintext); };
          tools.sendFrame = [&ex](Frame outgoing) { ex.link->send(outgoing); };
          onSessionTools(tools);
        }
        if (onInputReady)
          onInputReady([&ex](const InputEvent& event) { return ex.session->sendInput(event); });
        ex.session->ready();
      }
    } else if (const auto* granted = message->get<ControlMessage::PairingGranted>()) {
      try {
        // Opening the secret needs the keys agreed in sendHello. A grant that does not open throws
        // and leaves `ok` false, so pair returns no pairing.
        Bytes secret = ex.keys().open(granted->value.secret);
        ex.pairing = DevicePairing{granted->value.hostID, granted->value.hostName,
                                   granted->value.deviceID, SecretBytes::adopt(secret), device_.id};
        ex.result.ok = true;
        ex.result.summary = "paired with " + granted->value.hostName;
      } catch (const std::exception&) {
        ex.result.summary = "the host's pairing grant could not be opened";
      }
      // Says goodbye in both cases. The close then reaches finish, which keeps the summary set
      // above.
      ex.link->closeAfter(ControlMessage{ControlMessage::Bye{}});
    } else if (message->is<ControlMessage::PairingForgotten>()) {
      ex.result.ok = true;
      ex.result.summary = "forgotten by the host";
    } else if (const auto* error = message->get<ControlMessage::Error>()) {
      ex.result.error = error->value;
      // Undoes a success noted earlier, for instance by the Welcome, so an error during a session
      // makes the whole result a failure.
      ex.result.ok = false;
      ex.result.summary = "the host refused: " + error->value.message;
    } else if (const auto* ping = message->get<ControlMessage::Ping>()) {
      ex.link->send(ControlMessage::Pong{ping->value});
    }
  };
  ex.link->onClose = [&](const std::optional<LinkError>& error) {
    finish(error ? "the connection failed before the host answered"
                 : "the host closed the connection");
  };
  // A session still running at this point is closed too, but keeps `ok` and the "connected to"
  // summary from its Welcome.
  auto deadline = loop_.after(timeout, [&] {
    ex.link->closeAfter(std::nullopt);
    finish("no answer from the host in time");
  });
  ex.link->start();
  loop_.run();
  // Let a close in flight finish its handlers before the exchange goes away.
  if (ex.session) {
    // Stopped before the record is copied, so whatever the cancelled transfers report is still in
    // it.
    ex.session->stop();
    ex.result.session = ex.session->record();
  }
  // These handlers point into this call and into `ex`. They are cleared before the last close, so
  // that it cannot call back into them.
  ex.link->onFrame = nullptr;
  ex.link->onClose = nullptr;
  ex.link->onMediaArrived = nullptr;
  ex.link->onMediaSent = nullptr;
  ex.link->closeAfter(std::nullopt);
  return ex.result;
}

std::pair<DeviceClient::Result, std::optional<DevicePairing>>
DeviceClient::pair(const std::string& codeOrLink, Duration timeout) {
  Exchange ex;
  ex.intent = ClientIntent::Pair{};
  ex.proofID = device_.id;
  // A link is tried first, then a typed code. Each has its own TLS identity, and the key from a
  // link is also bound to the host id the link carries.
  if (auto invitation = PairingInvitation::fromUrl(codeOrLink)) {
    ex.proofKey = Pairing::pairingKey(invitation->token.view(), invitation->hostID);
    ex.psk = PreSharedKey(std::string(Pairing::pairingIdentity), ex.proofKey);
  } else if (auto token = PairingCode::token(codeOrLink)) {
    ex.proofKey = Pairing::pairingKey(token->view(), "");
    ex.psk = PreSharedKey(std::string(Pairing::typedCodeIdentity), ex.proofKey);
  } else {
    // Text that is neither returns here, before any connection is opened.
    Result bad;
    bad.summary = "that is neither a pairing code nor a pairing link";
    return {bad, std::nullopt};
  }
  auto result = run(ex, timeout);
  // An error that arrives after the grant resets `ok`, and the pairing is then withheld.
  return {result, result.ok ? std::move(ex.pairing) : std::nullopt};
}

DeviceClient::Result DeviceClient::connect(const DevicePairing& pairing, Duration stayFor,
                                           Duration timeout, SessionOptions options) {
  Exchange ex;
  ex.options = std::move(options);
  ex.intent = ClientIntent::Session{pairing.deviceID};
  ex.useSessionKeys(pairing);
  ex.stayFor = stayFor;
  // The deadline covers the stay as well: with a timeout of 10 s and a stay of 30 s, run gives up
  // after 40 s.
  return run(ex, timeout + stayFor);
}

DeviceClient::Result DeviceClient::forget(const DevicePairing& pairing, Duration timeout) {
  Exchange ex;
  ex.intent = ClientIntent::Forget{pairing.deviceID};
  ex.useSessionKeys(pairing);
  return run(ex, timeout);
}

} // namespace tamberlyn
