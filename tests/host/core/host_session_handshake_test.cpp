// The handshake of a device connection as a device sees it: the message order of each intent,
// every refusal with its code and text, the hello deadline, pairing and forgetting.
#include "kit/security/pairing.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/sound_listener.h"
#include "tests/host/core/support/session_fixture.h"

#include <gtest/gtest.h>

namespace tamberlyn::testing {
namespace {

using Event = HostSession::Event;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// Shared base for the plain tests and the parameterized suites below. The suites derive from it,
// so their case functions can take a plain HostSessionHandshake& and reach the session, the device
// and the ticket through it.
class HostSessionHandshake : public SessionFixture {
public:
  // Call this before the session is opened, because the ticket reaches the session through
  // context. A second call makes a new ticket object with the same 16 token bytes, and the ticket
  // tests use that to tell object identity from equal tokens.
  std::shared_ptr<PairingTicket> openTicket() {
    ticket = PairingTicket::make(SecretBytes(Bytes(16, 0x3C)));
    context.pairing = ticket;
    return ticket;
  }
  // The single `pairingRequested` raised so far.
  Event::PairingRequested pairingRequest() {
    auto requests = eventsOf<Event::PairingRequested>();
    // A non-fatal check, since this function returns a value and cannot use ASSERT. The fallback
    // on the next line keeps front() from being called on an empty vector.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Event::PairingRequested{} : requests.front();
  }
  // Checks both ends of a refusal: the device got the code and text and was closed, and the host
  // revoked its access, ended once and never activated. The ASSERT leaves just this helper, so the
  // calling test carries on after a failure here.
  void expectRefused(SessionError::Code code, std::string_view text) {
    auto error = device->error();
    // Must be fatal, as the next two lines dereference the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->message, text);
    EXPECT_TRUE(device->isClosed());
    EXPECT_FALSE(session->access()->isOpen());
    EXPECT_FALSE(session->isAuthorized());
    EXPECT_EQ(endedCount(), 1u);
    EXPECT_TRUE(eventsOf<Event::Activated>().empty());
  }

  // Null until openTicket() runs, so a case that reads ticket->token() depends on the test having
  // opened one first.
  std::shared_ptr<PairingTicket> ticket;
};

// ---- message order -----------------------------------------------------------------------------

struct OrderCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold
  // nothing but characters a test name allows.
  const char* name;
  // Runs the device's side once the challenge is in.
  void (*act)(HostSessionHandshake&);
  // The complete list of control messages in the order the device received them. It is compared
  // whole, so an extra or missing message fails the case.
  Names expected;
  // Whether the host has closed the connection once everything pending has run: true after a
  // forget or a refusal, false after a welcome.
  bool closed;
};

class HostSessionOrder : public HostSessionHandshake,
                         public ::testing::WithParamInterface<OrderCase> {
public:
  // Plays the device and then the controller of a forget. The run in between is what lets the
  // hello reach the host and raise the event; complete() then gives the controller's answer. With
  // removed true the device sees pairingForgotten and bye, with false it sees bye alone.
  static void answerForget(HostSessionHandshake& t, bool removed) {
    t.device->forget(t.paired.id, t.paired.secret);
    t.run();
    auto forgotten = t.eventsOf<Event::Forgotten>();
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0].deviceID, t.paired.id);
    forgotten[0].complete(removed);
  }
  // Needs an open ticket. The device proves the token, and commit() then stands for the controller
  // reporting whether it stored the record: true leads to welcome and pairingGranted, false to an
  // error. The refusal suite reuses this for its pairNotSaved case.
  static void answerPair(HostSessionHandshake& t, bool saved) {
    t.device->pair(t.ticket->token(), t.context.identity.id);
    t.run();
    t.pairingRequest().commit(saved);
  }
};

TEST_P(HostSessionOrder, FollowsTheIntent) {
  const auto& c = GetParam();
  // Opened for each intent, though the two pair cases are the ones that use it. This also shows
  // that an open invitation does not disturb a session or forget hello.
  openTicket();
  startSession();
  c.act(*this);
  // Delivers whatever act left pending. The answer helpers run the queues before they answer, but
  // the reply to complete() or commit() still has to travel from here.
  run();
  EXPECT_EQ(device->controlNames(), c.expected);
  EXPECT_EQ(device->isClosed(), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Intents, HostSessionOrder,
    ::testing::Values(
        OrderCase{"session",
                  [](HostSessionHandshake& fx) {
                    fx.device->connectSession(fx.paired.id, fx.paired.secret);
                  },
                  // The streaming run sends its status once the display is chosen.
                  {"keyShare", "challenge", "welcome", "hostStatus", "hostStatus", "hostStatus",
                   "streamConfig"},
                  false},
        OrderCase{"forgetRemoved",
                  [](HostSessionHandshake& fx) { HostSessionOrder::answerForget(fx, true); },
                  {"keyShare", "challenge", "pairingForgotten", "bye"},
                  true},
        OrderCase{"forgetNotRemoved",
                  [](HostSessionHandshake& fx) { HostSessionOrder::answerForget(fx, false); },
                  {"keyShare", "challenge", "bye"},
                  true},
        OrderCase{"pairSaved",
                  [](HostSessionHandshake& fx) { HostSessionOrder::answerPair(fx, true); },
                  {"keyShare", "challenge", "welcome", "pairingGranted"},
                  false},
        OrderCase{"pairNotSaved",
                  [](HostSessionHandshake& fx) { HostSessionOrder::answerPair(fx, false); },
                  {"keyShare", "challenge", "error"},
                  true},
        OrderCase{"refused",
                  [](HostSessionHandshake& fx) {
                    // The secret is right and the id is not, so the refusal comes from the id
                    // having no pairing.
                    fx.device->connectSession("UNKNOWN", fx.paired.secret);
                  },
                  {"keyShare", "challenge", "error"},
                  true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HostSessionHandshake, SessionWelcomeIsTheLastUnsealedFrameAndActivates) {
  startActiveSession();
  const auto& received = device->received();
  // Fatal, so that a short list stops the test before the loop reads the seal flags. The seven are
  // keyShare, challenge, welcome, three hostStatus and streamConfig.
  ASSERT_EQ(received.size(), 7u); // the last two come from the streaming run
  // Frames 0 to 2 (keyShare, challenge, welcome) travel in the clear and frames 3 to 6 are sealed.
  // The welcome itself must stay unsealed; sealing starts with the frame after it.
  for (std::size_t i = 0; i < received.size(); ++i)
    EXPECT_EQ(received[i].sealed, i >= 3) << i;

  // at(0) throws when no welcome arrived, which fails the test instead of reading past the end.
  const auto welcome = device->all<ControlMessage::Welcome>().at(0).value;
  EXPECT_EQ(welcome.protocolVersion, 7);
  EXPECT_EQ(welcome.host, (DeviceInfo{context.identity.id, context.identity.name,
                                      context.identity.model, context.identity.appVersion}));
  EXPECT_EQ(welcome.pencilInput, true);

  auto activated = eventsOf<Event::Activated>();
  ASSERT_EQ(activated.size(), 1u);
  EXPECT_EQ(activated[0].deviceID, paired.id);
  EXPECT_EQ(activated[0].device, device->device);
  EXPECT_EQ(activated[0].media, (MediaState{false, false, true}));
  EXPECT_TRUE(session->isAuthorized());
  EXPECT_EQ(session->access()->deviceID(), paired.id);
  EXPECT_EQ(session->screen(), (ScreenSize{1366, 1024, 2}));
  // The longer side in pixels: 1366 points times the scale of 2 gives 2732.
  EXPECT_EQ(session->maxVideoDimension(), 2732);

  // Sealed both ways from here: a ping is answered.
  device->send(ControlMessage::Ping{77});
  run();
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(device->all<ControlMessage::Pong>().size(), 1u);
  EXPECT_EQ(device->all<ControlMessage::Pong>()[0].value, 77u);
}

// A sound channel needs two things at once: a hello that asks for it and a host that is not at the
// login window. Each row opens its own session and watches whether the listener factory is called
// at all.
TEST_F(HostSessionHandshake, SoundChannelOpensOnlyWhenAskedOutsideTheLoginWindow) {
  struct Case {
    // Empty means the hello leaves the field out, which must count the same as an explicit false.
    std::optional<bool> asked;
    bool atLoginWindow;
    bool opens;
  };
  const Case cases[] = {{std::nullopt, false, false},
                        {false, false, false},
                        {true, false, true},
                        {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.asked.value_or(false) << c.atLoginWindow);
    // A scheduler per row keeps work left over from one session from running during the next.
    SimScheduler localSim;
    auto q = localSim.makeQueue("network");
    // Stays null unless the session calls the factory, so a null check afterwards tells whether a
    // channel was opened.
    std::shared_ptr<FakeDatagramListener> socket;
    // Captures this row's q and socket by reference, so it must not be called after the row ends.
    // Port 50123 is what the fake listener reports, and the announced message has to carry it.
    services.makeSoundListener = [&](SecretBytes send, SecretBytes receive) {
      socket = std::make_shared<FakeDatagramListener>(*q, 50123);
      return SoundListener::create(socket, *q, std::move(send), std::move(receive));
    };
    context.atLoginWindow = c.atLoginWindow;
    auto [s, simulated] = openSession(localSim, q, localSim.makeQueue("in"), context, services);
    auto& d = *simulated;
    // Built by hand instead of through connectSession so that the optional field can be set before
    // the hello is sent. The key still comes from the paired secret and id, so the proof is valid.
    auto hello = d.hello(ClientIntent::Session{paired.id});
    hello.soundDatagrams = c.asked;
    d.sendHello(hello, Pairing::sessionKey(paired.secret.view(), paired.id), paired.id);
    localSim.runUntilIdle();
    // Rules out a refused hello as the reason for a missing channel. Without it the rows that
    // expect no channel would pass for the wrong cause.
    ASSERT_TRUE(s->authenticatedHello());
    EXPECT_EQ(socket != nullptr, c.opens);
    const auto announced = d.all<ControlMessage::SoundChannel>();
    EXPECT_EQ(announced.size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(announced[0].port, 50123);
      // Ending the session has to give up the channel as well: the session drops its sound object
      // and the listener is cancelled, so the port is not held after the device leaves.
      d.send(ControlMessage::Bye{});
      localSim.runUntilIdle();
      EXPECT_TRUE(s->hasEnded());
      EXPECT_EQ(s->sound(), nullptr);
      EXPECT_TRUE(socket->isCancelled());
    }
    // services belongs to the fixture and outlives the row, while the factory refers to locals of
    // the row. Clearing it here leaves no dangling references behind.
    services.makeSoundListener = nullptr;
  }
}

// Screen capture and control as the desktop offers them: a desktop without the service (a Wayland
// desktop the host cannot read) says unavailable, never ready or waiting for consent.
struct OfferCase {
  bool offered;
  bool granted;
  // One value for both capabilities, since the test gives screen capture and accessibility the
  // same offered and granted flags.
  CapabilityStatus expected;
};

class HostSessionOffer : public HostSessionHandshake,
                         public ::testing::WithParamInterface<OfferCase> {};

TEST_P(HostSessionOffer, TheStatusSaysWhatTheDesktopOffers) {
  using Service = PrivacyPermissions::Service;
  const auto& c = GetParam();
  // Set before the session starts, because the check reads the first status, sent right after the
  // welcome.
  permissions->offered = {{Service::screenCapture, c.offered}, {Service::accessibility, c.offered}};
  permissions->granted = {{Service::screenCapture, c.granted}, {Service::accessibility, c.granted}};
  startActiveSession();
  const auto statuses = device->all<ControlMessage::HostStatus>();
  ASSERT_FALSE(statuses.empty());
  // front() is the status that follows the welcome. Later ones come from the streaming run and are
  // not what this test is about.
  EXPECT_EQ(statuses.front().value.screenCapture, c.expected);
  EXPECT_EQ(statuses.front().value.remoteControl, c.expected);
}

// Offered decides first and granted second: true/true gives ready, true/false gives
// needsPermission, and not offered gives unavailable. Each test is named after its expected
// status, so two rows with the same status would clash.
INSTANTIATE_TEST_SUITE_P(
    Desktops, HostSessionOffer,
    ::testing::Values(OfferCase{true, true, CapabilityStatus::ready},
                      OfferCase{true, false, CapabilityStatus::needsPermission},
                      OfferCase{false, false, CapabilityStatus::unavailable}),
    [](const auto& testInfo) { return std::string(rawValue(testInfo.param.expected)); });

TEST_F(HostSessionHandshake, LoginWindowWelcomeRefusesPencilAndFragments) {
  // Must be set before the session starts, since the welcome already reports it.
  context.atLoginWindow = true;
  startActiveSession();
  // Compares an optional with false, so the field must be present and false. A welcome that leaves
  // it out, as the pairing one does, would fail here.
  EXPECT_EQ(device->all<ControlMessage::Welcome>().at(0).value.pencilInput, false);
  EXPECT_EQ(device->all<ControlMessage::HostStatus>().at(0).value.atLoginWindow, true);
  // A fragment from the device still closes the connection.
  device->sendFrame(Frame{FrameType::fragment, Bytes{0x11, 0x00, 0x01, 0x02}});
  run();
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(endedCount(), 1u);
}

TEST_F(HostSessionHandshake, FrameRateFollowsTheDevicesMaximum) {
  // Pairs on either side of each step. Below 60 gives 30, from 60 to 119 gives 60, and 120 or more
  // gives 120: a device asking for 119 gets 60, and one asking for 240 is held at 120.
  const std::pair<std::int64_t, std::int64_t> table[] = {{0, 30},   {59, 30},   {60, 60},
                                                         {119, 60}, {120, 120}, {240, 120}};
  for (const auto& [asked, expected] : table) {
    SCOPED_TRACE(asked);
    SimScheduler localSim;
    auto [s, simulated] = openSession(localSim, context, services);
    auto& d = *simulated;
    auto hello = d.hello(ClientIntent::Session{paired.id});
    hello.maxFramesPerSecond = asked;
    d.sendHello(hello, Pairing::sessionKey(paired.secret.view(), paired.id), paired.id);
    localSim.runUntilIdle();
    // Makes sure the rate below was derived from an accepted hello and is not a starting value.
    ASSERT_TRUE(s->authenticatedHello());
    EXPECT_EQ(s->maxFrameRate(), expected);
  }
}

// Both hellos are queued before anything runs. The first names an unknown device and settles the
// outcome, so the valid one behind it must neither rescue the connection nor cause a second reply.
TEST_F(HostSessionHandshake, OnlyTheFirstHelloCounts) {
  startSession();
  device->connectSession("UNKNOWN", paired.secret);
  device->connectSession(paired.id, paired.secret);
  run();
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge", "error"}));
  EXPECT_FALSE(session->authenticatedHello());
}

TEST_F(HostSessionHandshake, SecondValidHelloOnAnActiveSessionIsIgnored) {
  startActiveSession();
  // Counts what has arrived so far, so any reply to the repeated hello, even an error, shows up as
  // a difference.
  const auto before = device->controlNames().size();
  device->connectSession(paired.id, paired.secret);
  run();
  EXPECT_EQ(device->controlNames().size(), before);
  EXPECT_EQ(eventsOf<Event::Activated>().size(), 1u);
  EXPECT_FALSE(device->isClosed());
}

// ---- refusals ----------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture. Whatever they need comes
  // from the fixture argument or from namespace scope.
  void (*act)(HostSessionHandshake&);
  SessionError::Code code;
  // A view, not a copy: the text it points to must live as long as the test parameter.
  std::string_view text;
};

// Each case sends one bad hello and must end the same way: a single error after the challenge,
// then a close. What differs is the code and the text.
class HostSessionRefusal : public HostSessionHandshake,
                           public ::testing::WithParamInterface<RefusalCase> {
public:
  // Sends a hello that is right in every respect but the one that change alters. It signs with the
  // paired session key for any intent, including Pair, so it fits cases that are refused before
  // the proof matters or because of the altered field itself.
  static void helloWith(HostSessionHandshake& t, ClientIntent intent,
                        void (*change)(ClientHello&)) {
    auto hello = t.device->hello(std::move(intent));
    // Applied before sendHello, so what goes out is the altered hello.
    change(hello);
    t.device->sendHello(hello, Pairing::sessionKey(t.paired.secret.view(), t.paired.id),
                        t.paired.id);
  }
};

TEST_P(HostSessionRefusal, RevokesSendsTheErrorAndCloses) {
  const auto& c = GetParam();
  // Opened for every case so that a pairing refusal has its own stated cause and not simply a
  // missing ticket.
  openTicket();
  startSession();
  c.act(*this);
  run();
  expectRefused(c.code, c.text);
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge", "error"}));
}

using Code = SessionError::Code;
namespace Text = SessionErrorText;
// 32 bytes, the size of the secret in a new pairing record, so the proof fails on content and not
// on length. It sits at namespace scope because the table's lambdas cannot capture.
const SecretBytes wrongSecret{Bytes(32, 0x11)};

INSTANTIATE_TEST_SUITE_P(
    Handshake, HostSessionRefusal,
    ::testing::Values(
        RefusalCase{"version6",
                    [](HostSessionHandshake& fx) {
                      // The host speaks version 7, as its welcome shows. 6 and 8 are both turned
                      // away, so a newer device is refused just like an older one.
                      HostSessionRefusal::helloWith(fx, ClientIntent::Session{fx.paired.id},
                                                    [](ClientHello& h) { h.protocolVersion = 6; });
                    },
                    Code::versionMismatch, Text::versionMismatch},
        RefusalCase{"version8",
                    [](HostSessionHandshake& fx) {
                      // The hello is a Pair signed with a session key, yet the answer is the
                      // version text and not codeMismatch: the version is judged before the proof.
                      HostSessionRefusal::helloWith(fx, ClientIntent::Pair{},
                                                    [](ClientHello& h) { h.protocolVersion = 8; });
                    },
                    Code::versionMismatch, Text::versionMismatch},
        RefusalCase{"noKeyShare",
                    [](HostSessionHandshake& fx) {
                      // A missing share counts as a version mismatch, while a share that is
                      // present but malformed is answered like a wrong proof in the cases below.
                      HostSessionRefusal::helloWith(fx, ClientIntent::Forget{fx.paired.id},
                                                    [](ClientHello& h) { h.keyShare.reset(); });
                    },
                    Code::versionMismatch, Text::versionMismatch},
        RefusalCase{
            "sessionUnknownDevice",
            [](HostSessionHandshake& fx) { fx.device->connectSession("OTHER", fx.paired.secret); },
            Code::notPaired, Text::noLongerPairedPairAgain},
        RefusalCase{
            "sessionWrongProof",
            [](HostSessionHandshake& fx) { fx.device->connectSession(fx.paired.id, wrongSecret); },
            Code::notPaired, Text::noLongerPairedPairAgain},
        RefusalCase{"sessionInvalidShare",
                    [](HostSessionHandshake& fx) {
                      // A share of 31 bytes cannot be used. The device gets the same code and text
                      // as for an unknown id or a wrong proof, so the answer does not tell these
                      // apart.
                      HostSessionRefusal::helloWith(
                          fx, ClientIntent::Session{fx.paired.id},
                          [](ClientHello& h) { h.keyShare = Bytes(31, 9); });
                    },
                    Code::notPaired, Text::noLongerPairedPairAgain},
        RefusalCase{"forgetUnknownDevice",
                    [](HostSessionHandshake& fx) { fx.device->forget("OTHER", fx.paired.secret); },
                    Code::notPaired, Text::notPaired},
        RefusalCase{"forgetWrongProof",
                    [](HostSessionHandshake& fx) { fx.device->forget(fx.paired.id, wrongSecret); },
                    Code::notPaired, Text::notPaired},
        RefusalCase{"forgetInvalidShare",
                    [](HostSessionHandshake& fx) {
                      // Same code as the session case but a different text: a device that wants to
                      // be forgotten is not told to pair again.
                      HostSessionRefusal::helloWith(
                          fx, ClientIntent::Forget{fx.paired.id},
                          [](ClientHello& h) { h.keyShare = Bytes(31, 9); });
                    },
                    Code::notPaired, Text::notPaired},
        RefusalCase{"pairTicketUsed",
                    [](HostSessionHandshake& fx) {
                      // Uses the ticket up before the hello arrives. consume() returns true here
                      // because nothing took the ticket earlier. The device then proves the right
                      // token and is still refused.
                      EXPECT_TRUE(fx.ticket->consume());
                      fx.device->pair(fx.ticket->token(), fx.context.identity.id);
                    },
                    Code::pairingClosed, Text::pairingClosed},
        RefusalCase{"pairTicketWithdrawn",
                    [](HostSessionHandshake& fx) {
                      fx.ticket->withdraw();
                      fx.device->pair(fx.ticket->token(), fx.context.identity.id);
                    },
                    Code::pairingClosed, Text::pairingClosed},
        RefusalCase{"pairWrongCode",
                    [](HostSessionHandshake& fx) {
                      // Same length as the real token but other bytes. The ticket is open, so the
                      // text is codeMismatch; pairingClosed is for a ticket that can no longer be
                      // used.
                      fx.device->pair(SecretBytes(Bytes(16, 0x01)), fx.context.identity.id);
                    },
                    Code::pairingClosed, Text::codeMismatch},
        RefusalCase{"pairOtherHostID",
                    [](HostSessionHandshake& fx) {
                      // The token is right, but the host id goes into the pairing key, so a proof
                      // made for another host does not verify here.
                      fx.device->pair(fx.ticket->token(), "SOME-OTHER-HOST");
                    },
                    Code::pairingClosed, Text::codeMismatch},
        RefusalCase{"pairInvalidShare",
                    [](HostSessionHandshake& fx) {
                      // Written out in full because helloWith signs with the session key. This one
                      // needs the pairing key and the device's own id, so that the share is the
                      // one thing wrong.
                      auto hello = fx.device->hello(ClientIntent::Pair{});
                      hello.keyShare = Bytes(31, 9);
                      fx.device->sendHello(
                          hello,
                          Pairing::pairingKey(fx.ticket->token().view(), fx.context.identity.id),
                          fx.device->device.id);
                    },
                    Code::pairingClosed, Text::codeMismatch},
        RefusalCase{"pairNotSaved",
                    [](HostSessionHandshake& fx) { HostSessionOrder::answerPair(fx, false); },
                    Code::pairingClosed, Text::pairingNotSaved}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(HostSessionHandshake, PairWithoutTicketIsClosed) {
  startSession();
  // The same token bytes that openTicket() uses, so the missing ticket is what gets the device
  // refused, not the code.
  device->pair(SecretBytes(Bytes(16, 0x3C)), context.identity.id);
  run();
  expectRefused(Code::pairingClosed, Text::pairingClosed);
}

TEST_F(HostSessionHandshake, PairAtTheLoginWindowIsClosedEvenWithAnOpenTicket) {
  context.atLoginWindow = true;
  openTicket();
  startSession();
  device->pair(ticket->token(), context.identity.id);
  run();
  expectRefused(Code::pairingClosed, Text::pairingClosed);
  // The refusal must leave the invitation unused, so that it can still serve a later pairing.
  EXPECT_TRUE(ticket->isOpen());
}

// With no listener nobody can save the record, so the device is told at once that pairing did not
// complete. The checks are spelled out because expectRefused also counts the ended event, which is
// not collected here.
TEST_F(HostSessionHandshake, PairWithNobodyListeningDoesNotComplete) {
  openTicket();
  // Has to be set before startSession(), which opens the session.
  listenForEvents = false;
  startSession();
  device->pair(ticket->token(), context.identity.id);
  run();
  auto error = device->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, Code::pairingClosed);
  EXPECT_EQ(error->message, Text::pairingIncompleteTryAgain);
  EXPECT_TRUE(device->isClosed());
}

// Unlike pairing, a forget that nobody hears gets no error. The connection stays open and silent
// until the deadline closes it, with nothing sent after the challenge.
TEST_F(HostSessionHandshake, ForgetWithNobodyListeningIsCutByTheDeadline) {
  listenForEvents = false;
  startSession();
  device->forget(paired.id, paired.secret);
  run();
  EXPECT_FALSE(device->isClosed());
  sim.advance(HostSession::helloDeadline);
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge"}));
}

// ---- pairing -----------------------------------------------------------------------------------

TEST_F(HostSessionHandshake, PairingGrantCarriesTheSealedSecretOfANewRecord) {
  // The pairing key can be bound to the host id, as in an invitation link, or to an empty id, as
  // with a typed code, and the host must accept both. The literal has to equal the id in context,
  // because any other id is refused.
  for (const std::string& hostID :
       {std::string("8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F"), std::string()}) {
    SCOPED_TRACE(hostID.empty() ? "typed code" : "invitation link");
    // pairingRequest() expects exactly one request, so the one from the previous pass must go
    // first.
    events.clear();
    SimScheduler localSim;
    // A new ticket each pass, since the previous one was used up by its pairing.
    openTicket();
    auto [s, simulated] = openSession(localSim, context, services,
                                      [this](Event e) { events.push_back(std::move(e)); });
    auto& d = *simulated;
    d.pair(ticket->token(), hostID);
    localSim.runUntilIdle();
    // The proof alone uses up the ticket, before the controller has answered, so a second device
    // cannot pair while the first is waiting.
    EXPECT_FALSE(ticket->isOpen());
    EXPECT_TRUE(s->pairedHere());
    auto request = pairingRequest();
    const TrustedDevice& record = request.device;
    EXPECT_TRUE(Uuid::parse(record.id).has_value());
    EXPECT_EQ(record.id, Uuid::parse(record.id)->text()); // upper-case text form
    // The host gives the record an id of its own and keeps the device's id as installID. Later
    // sessions are opened under the new id, not under the device's.
    EXPECT_NE(record.id, d.device.id);
    EXPECT_EQ(record.installID, d.device.id);
    EXPECT_EQ(record.name, d.device.name);
    EXPECT_EQ(record.model, d.device.model);
    EXPECT_EQ(record.secret.size(), 32u);
    // A ticket this session has used still counts as its own. That differs from a withdrawn one,
    // which does not.
    EXPECT_TRUE(s->usesPairingTicket(ticket));

    request.commit(true);
    localSim.runUntilIdle();
    Names names;
    for (const auto& r : d.received()) {
      // Pairing never switches to sealed frames. The new secret is protected because it is sealed
      // inside the grant message itself.
      EXPECT_FALSE(r.sealed);
      // Not every received frame need hold a decoded message, so the pointer is checked before
      // use.
      if (r.message)
        names.emplace_back(r.message->caseName());
    }
    EXPECT_EQ(names, (Names{"keyShare", "challenge", "welcome", "pairingGranted"}));
    EXPECT_FALSE(d.all<ControlMessage::Welcome>().at(0).value.pencilInput.has_value());
    const auto grant = d.all<ControlMessage::PairingGranted>().at(0).value;
    EXPECT_EQ(grant.hostID, context.identity.id);
    EXPECT_EQ(grant.hostName, context.identity.name);
    EXPECT_EQ(grant.deviceID, record.id);
    // The 32-byte secret plus 28 bytes added by sealing makes 60. Fatal, so that nothing of
    // another size is opened below.
    ASSERT_EQ(grant.secret.size(), 60u);
    Bytes opened = d.secrets().open(grant.secret);
    EXPECT_EQ(SecretBytes(opened), record.secret);
    // Paired, not authorized: the connection stays open and never streams.
    EXPECT_FALSE(s->authenticatedHello());
    EXPECT_FALSE(s->isAuthorized());
    EXPECT_EQ(s->streamingRuns(), 0);
    // The handler writes into the fixture's events. Detaching it keeps anything raised while this
    // pass's session is torn down out of the next pass.
    s->onEvent = nullptr;
  }
}

// Both sessions share one ticket, one scheduler and one network queue. Both proofs are valid and
// sent before anything runs, so the first to be handled consumes the ticket and the other finds
// pairing closed.
TEST_F(HostSessionHandshake, TwoDevicesProvingOneInvitationPairOnlyOnce) {
  openTicket();
  startSession();
  // A second connection accepted under the same invitation.
  std::vector<Event> secondEvents;
  auto [second, otherDevice] = openSession(sim, net, inputQueue, context, services,
                                           [&](Event e) { secondEvents.push_back(std::move(e)); });
  auto& other = *otherDevice;

  device->pair(ticket->token(), context.identity.id);
  other.pair(ticket->token(), "");
  run();
  EXPECT_EQ(eventsOf<Event::PairingRequested>().size(), 1u);
  ASSERT_TRUE(other.error());
  EXPECT_EQ(other.error()->message, Text::pairingClosed);
  EXPECT_TRUE(other.isClosed());
  // The handler refers to the local secondEvents, so it is detached before the locals go away.
  second->onEvent = nullptr;
}

// The match is by ticket object, not by token, and it also needs the ticket not withdrawn and the
// session's access not revoked. Each condition is broken in turn while the others hold.
TEST_F(HostSessionHandshake, UsesPairingTicketOnlyForItsOwnLiveTicket) {
  openTicket();
  startSession();
  EXPECT_TRUE(session->usesPairingTicket(ticket));
  // Another ticket object with the same token is not this session's.
  EXPECT_FALSE(session->usesPairingTicket(PairingTicket::make(ticket->token())));
  EXPECT_FALSE(session->usesPairingTicket(nullptr));
  ticket->withdraw();
  EXPECT_FALSE(session->usesPairingTicket(ticket));

  // A session whose grant was revoked no longer uses even a live ticket.
  openTicket();
  // Created but never started: the answer depends on the ticket and the access grant, not on how
  // far the handshake has come.
  auto other = HostSession::create(net, FramedConnection::create(MemoryStream::create(net)),
                                   inputQueue, context, services);
  EXPECT_TRUE(other->usesPairingTicket(ticket));
  other->access()->revoke();
  EXPECT_FALSE(other->usesPairingTicket(ticket));
}

// ---- the hello deadline ------------------------------------------------------------------------

TEST_F(HostSessionHandshake, ConnectionWithoutHelloIsCutAtTenSeconds) {
  startSession();
  // Steps to one millisecond short of the deadline and then exactly onto it, which pins the cut to
  // the limit itself and not somewhere near it.
  sim.advance(HostSession::helloDeadline - 1ms);
  EXPECT_FALSE(device->isClosed());
  sim.advance(1ms);
  run();
  EXPECT_TRUE(device->isClosed());
  // No error is sent: a silent connection is simply dropped, and the ended event carries no
  // reason.
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge"}));
  ASSERT_EQ(endedCount(), 1u);
  EXPECT_FALSE(eventsOf<Event::Ended>()[0].reason.has_value());
}

TEST_F(HostSessionHandshake, ADeviceThatProvesLateIsCutOff) {
  startSession();
  device->send(ControlMessage::Ping{1}); // other messages do not count
  run();
  sim.advance(HostSession::helloDeadline);
  // A valid hello, but after the cut. The earlier ping was answered with a pong and still did not
  // buy more time, so any traffic other than a proof leaves the deadline running.
  device->connectSession(paired.id, paired.secret);
  run();
  EXPECT_TRUE(device->isClosed());
  EXPECT_TRUE(eventsOf<Event::Activated>().empty());
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge", "pong"}));
}

TEST_F(HostSessionHandshake, ActiveSessionOutlivesTheDeadline) {
  startActiveSession();
  // Six times the hello deadline, so a timer left armed after activation would have fired.
  sim.advance(60s);
  EXPECT_FALSE(device->isClosed());
  EXPECT_EQ(endedCount(), 0u);
}

// The commit comes 5 s in, within the limit of 10 s. The further 30 s take the connection to 35 s,
// well past it, so the answered pairing must have ended the deadline.
TEST_F(HostSessionHandshake, PairingAnsweredInTimeIsSparedByTheDeadline) {
  openTicket();
  startSession();
  device->pair(ticket->token(), context.identity.id);
  run();
  sim.advance(5s);
  pairingRequest().commit(true);
  run();
  sim.advance(30s);
  EXPECT_FALSE(device->isClosed());
  EXPECT_EQ(device->controlNames().back(), "pairingGranted");
}

// Proving the code does not stop the deadline; the controller's answer does. One that comes after
// the cut must neither reach the device nor end the session a second time.
TEST_F(HostSessionHandshake, PairingStillPendingAtTheDeadlineIsCutAndTheLateCommitSendsNothing) {
  openTicket();
  startSession();
  device->pair(ticket->token(), context.identity.id);
  run();
  sim.advance(HostSession::helloDeadline);
  EXPECT_TRUE(device->isClosed());
  // Taken after the cut and before the late commit, so any message the commit caused would show up
  // as a difference.
  const auto before = device->controlNames();
  pairingRequest().commit(true);
  run();
  EXPECT_EQ(device->controlNames(), before);
  EXPECT_EQ(endedCount(), 1u);
}

// The same rule for a forget: the wait for the controller is within the deadline, and a late
// complete() sends neither pairingForgotten nor bye.
TEST_F(HostSessionHandshake, ForgetStillPendingAtTheDeadlineIsCutAndTheLateAnswerSendsNothing) {
  startSession();
  device->forget(paired.id, paired.secret);
  run();
  sim.advance(HostSession::helloDeadline);
  EXPECT_TRUE(device->isClosed());
  eventsOf<Event::Forgotten>().at(0).complete(true);
  run();
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge"}));
}

TEST_F(HostSessionHandshake, DeadlineRunsOnTheMonotonicClock) {
  startSession();
  // A calendar step of an hour neither trips nor delays the deadline.
  sim.clock().setWall(sim.clock().wallNow() + std::chrono::hours(1));
  run();
  EXPECT_FALSE(device->isClosed());
  // The wall clock has jumped 3600 s, yet the session's own time has barely moved, so it is
  // measured on the other clock.
  EXPECT_LT(session->sessionSeconds(), 1.0);
  sim.advance(HostSession::helloDeadline);
  EXPECT_TRUE(device->isClosed());
  // Ten seconds of simulated time since the start, with a small tolerance because the value is a
  // floating-point number.
  EXPECT_NEAR(session->sessionSeconds(), 10.0, 1e-6);
}

TEST_F(HostSessionHandshake, CommitFromAnotherQueueHopsToTheSession) {
  openTicket();
  startSession();
  device->pair(ticket->token(), context.identity.id);
  run();
  auto request = pairingRequest();
  auto main = sim.makeQueue("main");
  // The closure holds its own copy of commit and calls it from a queue that is not the session's.
  // The grant must still go out, so callers need not be on the network queue.
  main->post([commit = request.commit] { commit(true); });
  run();
  EXPECT_EQ(device->controlNames().back(), "pairingGranted");
  // A commit for a session that is gone does nothing.
  session.reset();
  // The test's own reference to the session is gone by now, so this checks that a kept commit can
  // be called without the session behind it.
  request.commit(true);
  run();
}

} // namespace
} // namespace tamberlyn::testing

namespace tamberlyn::testing {
namespace {

// A device's whole life with this host: it pairs with the typed code, comes back with a session
// intent under the pairing it was granted, then asks the host to forget it.
TEST(HostSessionLifecycle, PairConnectAndForget) {
  // Uses its own scheduler and queues instead of the fixture, so the one pairing in play is the
  // one this test makes.
  SimScheduler sim;
  auto net = sim.makeQueue("network");
  auto input = sim.makeQueue("input");
  HostSession::Context context;
  context.identity = HostIdentity{"0B7C1E22-3D44-4F55-8A66-77889900AABB", "Desk", "1.4", "Box"};
  context.pairing = PairingTicket::make(SecretBytes(Bytes(16, 0x6B)));
  std::vector<HostSession::Event> events;

  // Captures context by reference, so each connection is opened with whatever the ticket and the
  // trusted secrets are at that moment. The steps below change them between calls, as a controller
  // would. All three connections report into the same events list.
  const auto connect = [&] {
    return openSession(sim, net, input, context, HostSessionServices{},
                       [&](HostSession::Event e) { events.push_back(std::move(e)); });
  };
  // Needs at least one event. The reference points into the vector, and a new event can move its
  // contents, so anything kept across a run is copied out, as request and forgotten are.
  const auto last = [&]() -> HostSession::Event::Value& { return events.back().value; };

  // Pairing with the typed code (no host id in the key).
  auto pairing = connect();
  pairing.device->pair(context.pairing->token(), "");
  sim.runUntilIdle();
  // std::get throws if the newest event is of another kind, which fails the test at once.
  auto request = std::get<HostSession::Event::PairingRequested>(last());
  request.commit(true); // the controller saved the record
  sim.runUntilIdle();
  const auto grant = pairing.device->all<ControlMessage::PairingGranted>().at(0).value;
  // What the device recovers from the grant must equal the secret in the host's record. It is this
  // recovered copy that proves the later session and forget.
  Bytes opened = pairing.device->secrets().open(grant.secret);
  const SecretBytes secret = SecretBytes::adopt(opened);
  EXPECT_EQ(secret, request.device.secret);
  pairing.device->disconnect();
  sim.runUntilIdle();
  ASSERT_TRUE(std::holds_alternative<HostSession::Event::Ended>(last()));

  // The controller now lists the new device and has closed the invitation.
  context.pairing->withdraw();
  context.pairing.reset();
  // Keyed by the granted id, which is the one the device names when it returns. It must be in
  // place before the next connect(), or the session hello would be refused as not paired.
  context.trustedSecrets.emplace(grant.deviceID, request.device.secret);

  auto session = connect();
  session.device->connectSession(grant.deviceID, secret);
  sim.runUntilIdle();
  ASSERT_TRUE(std::holds_alternative<HostSession::Event::Activated>(last()));
  EXPECT_EQ(std::get<HostSession::Event::Activated>(last()).deviceID, grant.deviceID);
  session.device->send(ControlMessage::Bye{});
  sim.runUntilIdle();
  ASSERT_TRUE(std::holds_alternative<HostSession::Event::Ended>(last()));

  auto forgetting = connect();
  forgetting.device->forget(grant.deviceID, secret);
  sim.runUntilIdle();
  auto forgotten = std::get<HostSession::Event::Forgotten>(last());
  EXPECT_EQ(forgotten.deviceID, grant.deviceID);
  // The controller confirms the removal. This is what sends pairingForgotten ahead of the bye; the
  // earlier events alone would leave the device waiting.
  forgotten.complete(true);
  sim.runUntilIdle();
  EXPECT_EQ(forgetting.device->controlNames(),
            (std::vector<std::string>{"keyShare", "challenge", "pairingForgotten", "bye"}));
  EXPECT_EQ(forgetting.device->all<ControlMessage::PairingForgotten>().at(0).deviceID,
            grant.deviceID);
  EXPECT_TRUE(forgetting.device->isClosed());
  ASSERT_TRUE(std::holds_alternative<HostSession::Event::Ended>(last()));

  // The handlers write to the local events, so they are detached before the sessions and the list
  // are destroyed.
  for (auto* c : {&pairing, &session, &forgetting})
    c->session->onEvent = nullptr;
}

} // namespace
} // namespace tamberlyn::testing
