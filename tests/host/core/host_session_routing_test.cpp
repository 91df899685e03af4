// Frame routing and control messages of an established connection: what is dropped before
// authorization, the login-window gating, a grant revoked mid-session, hostile payloads and the
// one teardown whatever ends the session.
#include "kit/runtime/log.h"
#include "kit/security/pairing.h"
#include "tests/host/core/support/session_fixture.h"
#include "tests/support/held_queue.h"
#include "tests/support/scoped_state.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace tamberlyn::testing {
namespace {

using Event = HostSession::Event;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

// The gate, end-race and teardown suites below derive from this class. Their case tables take a
// HostSessionRouting&, so one plain function can drive or read the fixture for any of those
// suites.
class HostSessionRouting : public SessionFixture {
public:
  std::size_t eventCount() const { return events.size(); }
};

// ---- before authorization ----------------------------------------------------------------------

TEST_F(HostSessionRouting, MessagesThatNeedAuthorizationAreDroppedSilentlyBeforeTheHello) {
  int signIns = 0;
  context.atLoginWindow = false;
  startSession();
  session->handlers.signIn = [&](const std::string&, const Bytes&, bool) { ++signIns; };
  device->send(ControlMessage::MediaState{MediaState{true, true, true}});
  device->send(ControlMessage::DisplayFit{true, ScreenSize{100, 100, 1}});
  device->send(ControlMessage::Clipboard{ClipboardItem{"text", std::nullopt}});
  device->send(ControlMessage::RestartMac{});
  device->send(ControlMessage::RequestKeyframe{VideoStreamKind::screen});
  device->send(ControlMessage::Delivered{1000});
  device->send(ControlMessage::FileCancel{"id", std::nullopt});
  device->sendInput(InputEvent::Text{"abc"});
  device->sendFrame(Frame{FrameType::microphoneAudio, Bytes(20, 0)});
  device->sendFrame(Frame{FrameType::fileData, Bytes(30, 0)});
  // The ping is sent last on purpose. Its pong in the expected names shows that the session was
  // still reading after the dropped messages, so the empty event lists are not those of a session
  // that had stopped.
  device->send(ControlMessage::Ping{5});
  run();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(injector->events.empty());
  EXPECT_EQ(signIns, 0);
  // keyShare and challenge come from the start of the connection. Nothing but the pong follows
  // them, so none of the dropped messages was answered, not even with an error.
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge", "pong"}));
  EXPECT_FALSE(device->isClosed());
  EXPECT_EQ(session->media(), MediaState::allOff);
}

TEST_F(HostSessionRouting, PairedHereSessionStaysUnauthorized) {
  context.pairing = PairingTicket::make(SecretBytes(Bytes(16, 0x42)));
  startSession();
  device->pair(context.pairing->token(), context.identity.id);
  run();
  // The pairing waits for this callback to be answered. at(0) throws if no request was raised, so
  // the test fails here and does not go on with a device that never paired.
  eventsOf<Event::PairingRequested>().at(0).commit(true);
  run();
  // Removes the pairing request itself. Without this the check for no events would fail on it,
  // though neither the key nor the restart had any effect.
  events.clear();
  device->sendInput(InputEvent::Key{12, true, {}});
  device->send(ControlMessage::RestartMac{});
  run();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(injector->events.empty());
}

TEST_F(HostSessionRouting, ByeBeforeTheHelloClosesWithoutAnswer) {
  startSession();
  device->send(ControlMessage::Bye{});
  run();
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge"}));
  // A bye gets no reply even before the hello, but the end is still reported, so the owner hears
  // of this connection too.
  EXPECT_EQ(endedCount(), 1u);
}

// ---- hostile control payloads ------------------------------------------------------------------

TEST_F(HostSessionRouting, UndecodableControlPayloadsAreDroppedAndTheSessionGoesOn) {
  // Arrays opened 200,000 levels deep and never closed. A parser that recursed once per level
  // without a limit could run out of stack here, which would take down the whole test process and
  // not just fail one check.
  const std::string deep(200'000, '[');
  const std::string deepObjects = [] {
    std::string s;
    // Each round adds the eight characters of an opened object with a ping key, giving 100,000
    // nested levels and 800,000 bytes. It is the object counterpart of the array case, since a
    // parser may handle the two on different paths.
    for (int i = 0; i < 100'000; ++i)
      s += "{\"ping\":";
    return s;
  }();
  // The entries fail at different depths: text that is no JSON, two cases in one object, an
  // unknown case, a number that is negative or fractional where a count is expected, a hello
  // without its other fields, and an array at the top level.
  const std::string payloads[] = {
      "not json",
      "",
      "{\"ping\":{\"_0\":1},\"pong\":{\"_0\":2}}",
      "{\"noSuchCase\":{}}",
      "{\"ping\":{\"_0\":-1}}",
      "{\"ping\":{\"_0\":0.5}}",
      "{\"hello\":{\"protocolVersion\":7}}",
      "[1,2,3]",
      deep,
      deepObjects,
      "{\"clipboard\":{\"_0\":{\"image\":\"***\"}}}",
  };
  startSession();
  // The payloads go out as raw frames because the typed send takes a ControlMessage and so could
  // not produce them.
  for (const auto& payload : payloads)
    device->sendFrame(Frame{FrameType::control, Bytes(payload.begin(), payload.end())});
  run();
  EXPECT_FALSE(device->isClosed());
  EXPECT_TRUE(events.empty());
  // Nothing changed: the first real hello still counts.
  device->connectSession(paired.id, paired.secret);
  run();
  EXPECT_TRUE(session->authenticatedHello());
  // This is the complete opening of a normal session. The three hostStatus messages belong to the
  // welcome, the start of the streaming run and the choice of the display. An extra name would
  // mean that one of the bad payloads had been answered.
  EXPECT_EQ(device->controlNames(), (Names{"keyShare", "challenge", "welcome", "hostStatus",
                                           "hostStatus", "hostStatus", "streamConfig"}));
}

TEST_F(HostSessionRouting, UndecodableInputIsDroppedInAnActiveSession) {
  startActiveSession();
  const std::string bad[] = {"{}", "{\"text\":{\"_0\":5}}", std::string(100'000, '[')};
  for (const auto& payload : bad)
    device->sendFrame(Frame{FrameType::input, Bytes(payload.begin(), payload.end())});
  // A valid move after the three bad payloads. Exactly one injected event shows both that the bad
  // ones were dropped and that input is still read after them.
  device->sendInput(InputEvent::PointerMove{0.5, 0.25});
  run();
  ASSERT_EQ(injector->events.size(), 1u);
  EXPECT_EQ(injector->events[0], InputEvent(InputEvent::PointerMove{0.5, 0.25}));
  EXPECT_FALSE(device->isClosed());
}

TEST_F(HostSessionRouting, InputThatWaitedTogetherGoesOutWithOneFlushAfterItsLastEvent) {
  auto held = std::make_shared<HeldQueue>(sim.clock());
  // Set before the session starts, so that the session posts its input to this queue. Work on it
  // waits until release(), which returns how many tasks it ran.
  inputQueue = held;
  startActiveSession();
  // Starting the session already puts work on this queue, the mapping of the injector onto its
  // display. Draining it here makes the 3 returned below stand for the three input events alone.
  held->release();
  device->sendInput(InputEvent::PointerMove{0.1, 0.1});
  device->sendInput(InputEvent::PointerMove{0.2, 0.2});
  device->sendInput(InputEvent::PointerButton{MouseButton::left, true, 0.2, 0.2, 1});
  run();
  EXPECT_EQ(held->release(), 3u);
  ASSERT_EQ(injector->events.size(), 3u);
  EXPECT_EQ(injector->events[2],
            InputEvent(InputEvent::PointerButton{MouseButton::left, true, 0.2, 0.2, 1}));
  // Each entry is the number of events injected by the time of a flush. {3} therefore means a
  // single flush after the third event, where a flush per event would read {1, 2, 3}. The lone
  // move further down is the fourth event and adds a 4.
  EXPECT_EQ(injector->flushes, (std::vector<std::size_t>{3}));
  // One that finds the queue free goes out at once.
  device->sendInput(InputEvent::PointerMove{0.3, 0.3});
  run();
  EXPECT_EQ(held->release(), 1u);
  EXPECT_EQ(injector->flushes, (std::vector<std::size_t>{3, 4}));
}

// ---- authorized messages -----------------------------------------------------------------------

TEST_F(HostSessionRouting, MediaStateClearsOnlyThisSessionsCameraPicture) {
  startActiveSession();
  // Another session's picture is on the preview: this session's camera going off leaves it.
  const Uuid other = Uuid::random();
  renderer->source = other;
  device->send(ControlMessage::MediaState{MediaState{false, false, false}});
  run();
  EXPECT_EQ(renderer->source, other);
  EXPECT_EQ(renderer->clearedCount, 0);

  // Now the preview shows this session's own picture. Camera on leaves it alone, and the next
  // message, with the camera off, clears it once and empties the source.
  renderer->source = session->id();
  device->send(ControlMessage::MediaState{MediaState{true, false, false}});
  run();
  EXPECT_EQ(renderer->clearedCount, 0);
  device->send(ControlMessage::MediaState{MediaState{false, true, false}});
  run();
  EXPECT_EQ(renderer->clearedCount, 1);
  EXPECT_FALSE(renderer->source.has_value());
  const auto changes = eventsOf<Event::MediaChanged>();
  // Three media messages give three events, the first included, although it cleared nothing. The
  // event follows the message and does not depend on who owns the preview.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].media, (MediaState{false, true, false}));
  EXPECT_EQ(session->media(), (MediaState{false, true, false}));
}

TEST_F(HostSessionRouting, DisplayFitRestartsStreamingOnlyOnAChange) {
  struct Step {
    bool fits;
    std::optional<ScreenSize> screen;
    bool restarts;
  };
  // The hello said: screen 1366x1024@2, fitsScreen absent (false).
  const Step steps[] = {
      {false, ScreenSize{800, 600, 2}, false}, // unchanged false, new screen: stored only
      {true, std::nullopt, true},              // flips to true
      {true, std::nullopt, false},             // true, no screen, unchanged
      {true, ScreenSize{800, 600, 2}, false},  // same screen
      {true, ScreenSize{800, 600, 3}, true},   // other scale
      {false, std::nullopt, true},             // flips back
  };
  startActiveSession();
  // The steps share one session, so each starts from what the one before left behind. Step four
  // sends 800x600@2 and restarts nothing only because step one had stored that size without a
  // restart. Step five changes just the scale, from 2 to 3, and that is enough while fitting is
  // on. Reordering the table changes the expected results.
  for (const auto& step : steps) {
    const auto runs = session->streamingRuns();
    device->send(ControlMessage::DisplayFit{step.fits, step.screen});
    run();
    // Compares with the count taken just before the message, so a step that restarted twice would
    // fail as well as one that did not restart.
    EXPECT_EQ(session->streamingRuns() - runs, step.restarts ? 1 : 0);
    EXPECT_EQ(session->fitsScreen(), step.fits);
    if (step.screen) {
      EXPECT_EQ(session->screen(), step.screen);
    }
  }
}

TEST_F(HostSessionRouting, ClipboardLimitIsInclusive) {
  startActiveSession();
  const auto limit = static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes);
  device->send(ControlMessage::Clipboard{ClipboardItem{std::string(limit, 'a'), std::nullopt}});
  device->send(ControlMessage::Clipboard{ClipboardItem{std::string(limit + 1, 'b'), std::nullopt}});
  run();
  const auto items = eventsOf<Event::Clipboard>();
  ASSERT_EQ(items.size(), 1u);
  // Two items were sent and one event is left. Its size equals the limit, so it is the first item
  // that passed and the one a single byte longer that was dropped.
  EXPECT_EQ(items[0].item.byteCount(), TamberlynProtocol::maxClipboardBytes);
}

TEST_F(HostSessionRouting, MessagesTheHostSendsAreIgnoredFromTheDevice) {
  startActiveSession();
  // Both counts are taken after the start, so the comparison at the end covers only these eight
  // messages: no reply, no event and no closing.
  const auto sent = device->controlNames().size();
  const auto raised = events.size();
  device->send(ControlMessage::KeyShare{Bytes(32, 1)});
  device->send(ControlMessage::Challenge{Bytes(32, 1)});
  device->send(ControlMessage::HostStatus{HostMediaStatus{}});
  device->send(ControlMessage::Quality{StreamQuality{}});
  device->send(ControlMessage::Pong{3});
  device->send(ControlMessage::Error{SessionError{SessionError::Code::busy, "x"}});
  device->send(ControlMessage::PairingForgotten{"x"});
  device->send(ControlMessage::SoundChannel{4000});
  run();
  EXPECT_EQ(device->controlNames().size(), sent);
  EXPECT_EQ(eventsOf<Event::Activated>().size(), 1u);
  EXPECT_EQ(events.size(), raised);
  EXPECT_FALSE(device->isClosed());
}

// ---- login-window gating -----------------------------------------------------------------------

struct GateCase {
  // Becomes part of the test's name, so it has to be unique in the table and may hold only
  // characters that GoogleTest accepts there.
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything and reach the
  // device through the argument.
  void (*send)(DeviceSimulator&);
  // What happened, read from the fixture.
  int (*count)(HostSessionRouting&);
  // Whether the message is expected to have an effect in the app role; the next field says the
  // same for the login window. A message allowed in both, such as restartMac, has both set.
  bool inApp;
  bool atLoginWindow;
};

// Combine pairs the seven cases with both values of the role, which makes 14 tests.
class HostSessionGate : public HostSessionRouting,
                        public ::testing::WithParamInterface<std::tuple<GateCase, bool>> {};

TEST_P(HostSessionGate, FollowsTheRole) {
  const auto& [c, loginWindow] = GetParam();
  context.atLoginWindow = loginWindow;
  // Only the role decides here; restarts are allowed.
  context.restartAllowed = true;
  startActiveSession();
  int signIns = 0;
  session->handlers.signIn = [&](const std::string&, const Bytes&, bool) { ++signIns; };
  // Starting a session raises events of its own. Left in the list, they would make every case
  // counted by eventTotal look as if its message had been accepted.
  events.clear();
  const auto runsBefore = session->streamingRuns();
  c.send(*device);
  run();
  // An accepted message can show in different places, so the sum takes them all: events or
  // injected input, calls of the sign-in handler and new streaming runs. displayFit in the app,
  // for example, turns fitting from off to on and adds one run. Only zero or more than zero
  // matters, so one effect counted twice does no harm.
  int happened = c.count(*this) + signIns + static_cast<int>(session->streamingRuns() - runsBefore);
  EXPECT_EQ(happened > 0, loginWindow ? c.atLoginWindow : c.inApp);
  EXPECT_FALSE(device->isClosed());
}

int eventTotal(HostSessionRouting& t) {
  return static_cast<int>(t.events.size());
}
// Used by the input case, whose effect shows at the injector. Events raised by the start do not
// enter this count.
int injected(HostSessionRouting& t) {
  return static_cast<int>(t.injector->events.size());
}

INSTANTIATE_TEST_SUITE_P(
    Roles, HostSessionGate,
    ::testing::Combine(
        ::testing::Values(
            GateCase{"clipboard",
                     [](DeviceSimulator& d) {
                       d.send(ControlMessage::Clipboard{ClipboardItem{"hi", std::nullopt}});
                     },
                     eventTotal, true, false},
            GateCase{"displayFit",
                     [](DeviceSimulator& d) {
                       d.send(ControlMessage::DisplayFit{true, std::nullopt});
                     },
                     eventTotal, true, false},
            GateCase{"restartMac", [](DeviceSimulator& d) { d.send(ControlMessage::RestartMac{}); },
                     eventTotal, true, true},
            GateCase{"signIn",
                     [](DeviceSimulator& d) {
                       d.send(ControlMessage::LoginWindowSignIn{"user", Bytes(40, 1)});
                     },
                     eventTotal, false, true},
            GateCase{"connect",
                     [](DeviceSimulator& d) {
                       d.send(ControlMessage::LoginWindowConnect{"user", Bytes(40, 1)});
                     },
                     eventTotal, false, true},
            GateCase{"input",
                     [](DeviceSimulator& d) {
                       d.sendInput(InputEvent::Key{0, true, {}});
                     },
                     injected, true, true},
            GateCase{"mediaState",
                     [](DeviceSimulator& d) {
                       d.send(ControlMessage::MediaState{MediaState{false, true, false}});
                     },
                     eventTotal, true, true}),
        ::testing::Bool()),
    [](const auto& testInfo) {
      // Gives names such as clipboard_loginWindow and clipboard_app. The suffix keeps the two
      // roles of one case apart, as GoogleTest requires unique names.
      return std::string(std::get<0>(testInfo.param).name) +
             (std::get<1>(testInfo.param) ? "_loginWindow" : "_app");
    });

TEST_F(HostSessionRouting, LoginWindowInputIsWatchedStagedAndLoggedWithoutContent) {
  std::vector<LogRecord> records;
  testing::ScopedLogSink logSink([&](const LogRecord& r) { records.push_back(r); });
  Log::setShowsPrivate(true); // even with private arguments shown
  std::vector<std::string> stages;
  // Installed before the session starts, so the two stages of the screen capture are caught as
  // well. They are checked and then cleared, which leaves the list to the input.
  services.setLoginWindowStage = [&](std::string_view stage) { stages.emplace_back(stage); };
  context.atLoginWindow = true;
  startActiveSession();
  // The capture run records its own stages; only the input's count here.
  EXPECT_EQ(stages, (std::vector<std::string>{"choosing display", "starting screen capture"}));
  stages.clear();
  device->sendInput(InputEvent::Text{"hunter2-secret"});
  device->sendInput(InputEvent::Key{0x2F, true, KeyModifiers::shift});
  device->sendInput(InputEvent::Key{0x2F, false, KeyModifiers::shift});
  run();
  // The setting is static and would outlive this test, so it is put back before the checks, as is
  // the log sink.
  Log::setShowsPrivate(false);
  logSink.restore();

  EXPECT_EQ(injector->events.size(), 3u);
  EXPECT_EQ(loginAccess->loggedInputs.size(), 3u);
  EXPECT_EQ(session->inputFramesReceived(), 3);
  // One watchdog for three events: it covers the input queue as a whole and is not started again
  // for each event.
  EXPECT_EQ(loginAccess->watchdogs, (std::vector<std::string>{"input queue"}));
  // Two stages per event, set before and after it is posted, so three events give six entries in
  // strict alternation. Input that hangs would leave "posting input" as the last stage.
  EXPECT_EQ(stages, (std::vector<std::string>{"posting input", "input posted", "posting input",
                                              "input posted", "posting input", "input posted"}));
  std::string all;
  for (const auto& r : records)
    all += r.message + "\n";
  // Searches for the first part of the text only, so a shortened copy of it in the log would be
  // found too. The next check needs a real line in the same log, which shows that the search did
  // not pass on an empty one.
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("login window: 3 input events received"), std::string::npos) << all;
}

TEST(HostSessionInputLog, DescribesKindAndSizeNeverContent) {
  // Text is described by its length alone, 7 bytes for "hunter2". Key events give away neither the
  // key nor its modifiers, pointer events no position, and the scroll no distance.
  const std::pair<InputEvent, std::string> table[] = {
      {InputEvent::Text{"hunter2"}, "text, 7 bytes"},
      {InputEvent::Key{0x2F, true, KeyModifiers::shift}, "key down"},
      {InputEvent::Key{0x2F, false, KeyModifiers::command}, "key up"},
      {InputEvent::PointerMove{0.25, 0.75}, "pointer move"},
      {InputEvent::PointerButton{MouseButton::left, true, 0.5, 0.5, 2}, "pointer button down"},
      {InputEvent::Scroll{0, 3}, "scroll"},
      {InputEvent::ReleaseAll{}, "release all"},
  };
  for (const auto& [event, expected] : table)
    EXPECT_EQ(HostSession::describeInputForLog(event), expected);
}

TEST_F(HostSessionRouting, AppRoleInputStartsNoWatchdogAndSetsNoStage) {
  int stages = 0;
  services.setLoginWindowStage = [&](std::string_view) { ++stages; };
  startActiveSession();
  device->sendInput(InputEvent::Text{"x"});
  run();
  EXPECT_EQ(injector->events.size(), 1u);
  EXPECT_TRUE(loginAccess->watchdogs.empty());
  EXPECT_EQ(stages, 0);
  // One event was injected and the counter still reads zero: it counts input at the login window,
  // not input in general.
  EXPECT_EQ(session->inputFramesReceived(), 0);
}

// ---- revocation --------------------------------------------------------------------------------

TEST_F(HostSessionRouting, GrantRevokedMidSessionAnswersTheNextFrameWithBusy) {
  startActiveSession();
  session->access()->revoke(); // the device was removed on the controller's side
  EXPECT_FALSE(session->isAuthorized());
  // Two pings, because the first one after the revocation is answered with the error and the
  // second must not bring another. Neither gets a pong.
  device->send(ControlMessage::Ping{9});
  device->send(ControlMessage::Ping{10});
  run();
  EXPECT_TRUE(device->all<ControlMessage::Pong>().empty());
  const auto errors = device->all<ControlMessage::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value.code, SessionError::Code::busy);
  EXPECT_NE(errors[0].value.message.find("paused"), std::string::npos);
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(endedCount(), 1u);
}

TEST_F(HostSessionRouting, InputQueuedBeforeARevocationIsNotPosted) {
  auto held = std::make_shared<HeldQueue>(sim.clock());
  inputQueue = held;
  startActiveSession();
  device->sendInput(InputEvent::Text{"first"});
  run();
  // The streaming run mapped the injector onto its display first, on the same queue.
  EXPECT_EQ(held->release(), 2u);
  EXPECT_EQ(injector->events.size(), 1u);

  device->sendInput(InputEvent::Text{"late"});
  run();
  // The run above took the input as far as the held queue, and the grant is revoked while it waits
  // there. The release still runs one task, yet the injector stays at one event. The grant
  // therefore has to be looked at when the task runs, not just when it is queued.
  session->access()->revoke();
  EXPECT_EQ(held->release(), 1u);
  EXPECT_EQ(injector->events.size(), 1u);
}

TEST_F(HostSessionRouting, EndFromTheControllerRevokesAtOnceAndSendsTheError) {
  startActiveSession();
  session->end(SessionError::Code::busy, std::string(SessionErrorText::anotherDeviceConnected));
  // Checked before run() on purpose: the revocation must take effect inside end() itself, while
  // the error and the closing need the simulation to go on.
  EXPECT_FALSE(session->isAuthorized());
  run();
  const auto error = device->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, SessionError::Code::busy);
  EXPECT_EQ(error->message, SessionErrorText::anotherDeviceConnected);
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(endedCount(), 1u);
}

// The controller ends a session from its own queue: it revokes the grant at once and the
// goodbye follows on the session's queue. A frame of the device may arrive in between, at any
// moment; the device must still learn the controller's reason, not the generic pause (one
// closing message per connection leaves no second chance).
class HostSessionEndRace : public HostSessionRouting, public ::testing::WithParamInterface<int> {};

TEST_P(HostSessionEndRace, TheDeviceHearsTheControllersReason) {
  startActiveSession();
  device->send(ControlMessage::Ping{1});
  // The argument limits how far the ping gets before end() is called. Stopping with work left over
  // is the purpose here, so a runtime_error from the simulation is expected and swallowed, and
  // run() later finishes the rest.
  try {
    sim.runUntilIdle(static_cast<std::size_t>(GetParam())); // the frame this far on its way
  } catch (const std::runtime_error&) {
  }
  session->end(SessionError::Code::busy, std::string(SessionErrorText::anotherDeviceConnected));
  run();
  const auto errors = device->all<ControlMessage::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value.code, SessionError::Code::busy);
  EXPECT_EQ(errors[0].value.message, SessionErrorText::anotherDeviceConnected);
  EXPECT_TRUE(device->isClosed());
}

// The end of the range is excluded, so the limits are 0 to 11: from a ping that has not moved at
// all to one that had eleven steps.
INSTANTIATE_TEST_SUITE_P(EveryMoment, HostSessionEndRace, ::testing::Range(0, 12));

TEST_F(HostSessionRouting, NothingIsAnsweredAfterTheEnd) {
  startActiveSession();
  device->send(ControlMessage::Bye{});
  run();
  ASSERT_TRUE(session->hasEnded());
  // Taken once the end is certain, so the goodbye is already included. The three calls that follow
  // must add nothing to it.
  const auto before = device->received().size();
  session->sendClipboard(ClipboardItem{"x", std::nullopt});
  session->setRestartAllowed(true);
  session->sendRestarting();
  run();
  EXPECT_EQ(device->received().size(), before);
}

TEST_F(HostSessionRouting, ControllerUpdatesReachAnAuthorizedDevice) {
  startActiveSession();
  session->setRestartAllowed(true);
  session->setMeetingOnMac(true);
  session->sendClipboard(ClipboardItem{"from the host", std::nullopt});
  session->sendClipboard(ClipboardItem{
      std::string(static_cast<std::size_t>(TamberlynProtocol::maxClipboardBytes) + 1, 'z'),
      std::nullopt});
  run();
  const auto statuses = device->all<ControlMessage::HostStatus>();
  // The start alone accounts for three statuses. The minimum leaves open whether the two changes
  // share one message, so only the last status is checked, and it has to carry both flags.
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.back().value.restartAllowed, true);
  EXPECT_EQ(statuses.back().value.meetingOnMac, true);
  const auto clips = device->all<ControlMessage::Clipboard>();
  // The host holds its own items to the same limit: the second is one byte over and is not sent.
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].value.text, "from the host");
}

TEST_F(HostSessionRouting, PointerGoesOnlyToADeviceThatDrawsIt) {
  startActiveSession(); // the hello said drawsPointer false
  session->sendPointerPosition(0.5, 0.5);
  session->sendPointerShape(PointerShape{Bytes{1, 2}, 16, 16, 1, 1, 1440});
  run();
  EXPECT_TRUE(device->all<ControlMessage::PointerPosition>().empty());
  EXPECT_TRUE(device->all<ControlMessage::PointerShape>().empty());
}

TEST_F(HostSessionRouting, PointerReachesADeviceThatDrawsIt) {
  startSession();
  // startActiveSession() would send the hello as it stands, so this test builds it by hand to
  // change drawsPointer before it goes out.
  auto hello = device->hello(ClientIntent::Session{paired.id});
  hello.drawsPointer = true;
  device->sendHello(hello, Pairing::sessionKey(paired.secret.view(), paired.id), paired.id);
  run();
  session->sendPointerPosition(0.25, 0.75);
  session->updateTextInputFocus(TextInputFocus{"field", 0.1, 0.2, 0.3, 0.05});
  session->updateTextInputFocus(TextInputFocus{"field", 0.1, 0.2, 0.3, 0.05});
  run();
  const auto positions = device->all<ControlMessage::PointerPosition>();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].x, 0.25);
  const auto statuses = device->all<ControlMessage::HostStatus>();
  // Welcome, run start, display chosen, focus; the unchanged focus sends nothing more.
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses.back().value.textInputFocus->identifier, "field");
}

TEST_F(HostSessionRouting, RestartWithUnlockOpensThePasswordOrSaysItDidNotArrive) {
  context.restartAllowed = true;
  startActiveSession();
  device->send(ControlMessage::RestartMacUnlocking{device->secrets().seal(toBytes("pässword"))});
  device->send(ControlMessage::RestartMacUnlocking{Bytes(40, 7)});
  // This one is sealed correctly and opens, but the bytes are not valid UTF-8: 0xC3 starts a
  // two-byte character and 0x28 cannot continue it. The message before it fails earlier, as it was
  // never sealed. Both are answered with the same text, hence two failures and one request.
  device->send(ControlMessage::RestartMacUnlocking{device->secrets().seal(Bytes{0xC3, 0x28})});
  run();
  const auto requests = eventsOf<Event::RestartRequested>();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].password.has_value());
  EXPECT_EQ(*requests[0].password, SecretBytes(toBytes("pässword")));
  const auto failures = device->all<ControlMessage::RestartFailed>();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].value, "The password didn't arrive intact. Try again.");
}

// One more session inside a test, for tables over the role.
struct StandaloneSession final : SessionFixture {
  // GoogleTest declares TestBody pure virtual, so a fixture created as a local variable needs this
  // empty one.
  void TestBody() override {}
};

TEST_F(HostSessionRouting, DeviceMediaReachesTheSinksOutsideTheLoginWindowOnly) {
  for (const bool loginWindow : {false, true}) {
    SCOPED_TRACE(loginWindow);
    StandaloneSession t;
    int camera = 0;
    int microphone = 0;
    t.services.cameraSink = [&](const VideoPacket&) {
      ++camera;
      // Although the sink answers false, the picture is still expected at the renderer, so both
      // counters read 1 in the app role.
      return false;
    };
    t.services.microphoneSink = [&](const AudioPacket&) { ++microphone; };
    t.context.atLoginWindow = loginWindow;
    t.startActiveSession();
    VideoPacket video;
    video.isKeyframe = true;
    video.data = Bytes{0, 0, 0, 1, 0x26};
    AudioPacket audio;
    audio.sampleRate = 48000;
    audio.channels = 1;
    audio.samples = Bytes(10, 1);
    t.device->sendFrame(Frame{FrameType::cameraVideo, video.serialized()});
    t.device->sendFrame(Frame{FrameType::microphoneAudio, audio.serialized()});
    t.device->sendFrame(Frame{FrameType::cameraVideo, Bytes{1, 2, 3}}); // undecodable: dropped
    t.run();
    EXPECT_EQ(camera, loginWindow ? 0 : 1);
    EXPECT_EQ(t.renderer->renderCount, loginWindow ? 0 : 1);
    EXPECT_EQ(microphone, loginWindow ? 0 : 1);
    EXPECT_FALSE(t.device->isClosed());
  }
}

// ---- teardown ----------------------------------------------------------------------------------

struct EndCase {
  const char* name;
  void (*end)(HostSessionRouting&);
  // Whether the Ended event carries a reason. In the table it does when the connection closes or
  // fails from outside, and does not when the end came from a bye, the controller, a cancel or a
  // revoked grant.
  bool hasReason;
};

class HostSessionTeardown : public HostSessionRouting,
                            public ::testing::WithParamInterface<EndCase> {};

TEST_P(HostSessionTeardown, RunsExactlyOnce) {
  startActiveSession();
  // Makes the preview show this session, so that the teardown has a picture to clear. With another
  // source the expected clearedCount of 1 would not be reached.
  renderer->source = session->id();
  int stops = 0;
  session->handlers.stop = [&] { ++stops; };
  GetParam().end(*this);
  run();
  // A second close report of any kind changes nothing.
  device->send(ControlMessage::Bye{});
  session->cancelConnection();
  hostEnd->failReceive(std::make_error_code(std::errc::connection_reset));
  run();
  // Leaves time for any timer that outlived the session to fire, which would show up as a second
  // stop, release or event in the counts below.
  sim.advance(30s);
  ASSERT_EQ(endedCount(), 1u);
  EXPECT_EQ(eventsOf<Event::Ended>()[0].reason.has_value(), GetParam().hasReason);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(injector->releaseAllCount, 1);
  EXPECT_EQ(renderer->clearedCount, 1);
  EXPECT_FALSE(session->access()->isOpen());
  EXPECT_FALSE(session->authenticatedHello());
  EXPECT_TRUE(session->hasEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HostSessionTeardown,
    ::testing::Values(
        EndCase{"bye", [](HostSessionRouting& fx) { fx.device->send(ControlMessage::Bye{}); },
                false},
        EndCase{"controllerEnd",
                [](HostSessionRouting& fx) {
                  fx.session->end(SessionError::Code::busy,
                                  std::string(SessionErrorText::sessionEndedOnMac));
                },
                false},
        EndCase{"cancelConnection", [](HostSessionRouting& fx) { fx.session->cancelConnection(); },
                false},
        EndCase{"deviceCloses", [](HostSessionRouting& fx) { fx.device->disconnect(); }, true},
        EndCase{"transportFailure",
                [](HostSessionRouting& fx) {
                  fx.hostEnd->failReceive(std::make_error_code(std::errc::connection_reset));
                },
                true},
        EndCase{"revokedThenFrame",
                [](HostSessionRouting& fx) {
                  fx.session->access()->revoke();
                  // The revocation is noticed when the next frame arrives, so this case sends a
                  // ping to bring the end about.
                  fx.device->send(ControlMessage::Ping{1});
                },
                false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace tamberlyn::testing
