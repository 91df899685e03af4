// The host controller with its real TLS listener on loopback, and tamberlyn-device's client as
// the device: pairing by code and by link, sessions, displacement, forgetting, a wrong key, quit.
#include "kit/stores/host_trust_stores.h"
#include "platform/system_restart.h"
#include "tests/e2e/support/loopback_host.h"
#include "tests/support/held_keyring.h"

#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Runs a host inside the test process and talks to it as a device would, through a client object
// or the command-line tool, then checks both ends. A client runs on a MainLoop of the calling
// thread, while controller state is read by sending work to the host's main queue with onMain.
// Pairing and forgetting change the host's keys a little later, so the tests wait for a key count
// before relying on them: one with no device paired, two for one device, four for two. Where a
// session must stay open while something else happens, it runs on a second thread with its own
// loop.
class HostDeviceTest : public ::testing::Test {
protected:
  // Members are initialised before the constructor body, so `host` is already built here.
  // ASSERT_TRUE cannot be used in a constructor; a timeout is therefore recorded as a failure, but
  // the test body still runs.
  HostDeviceTest() { EXPECT_TRUE(host.waitForKeys(1)); }

  bool waitForKeys(std::size_t count) { return host.waitForKeys(count); }
  std::string openInvitation(bool link) { return host.openInvitation(link); }
  DeviceClient client(MainLoop& loop, std::string name) {
    return host.client(loop, std::move(name));
  }
  std::size_t pairedCount() { return host.pairedCount(); }
  template <typename F> auto onMain(F work) { return host.onMain(std::move(work)); }

  // Must stay ahead of the members below, which are bound to it or copied from it, since members
  // are initialised in declaration order. `controller` refers to the host's own pointer and
  // follows it if it changes, while `port` is a copy taken once.
  testing::LoopbackHost host;
  const std::filesystem::path& folder = host.folder;
  const std::uint16_t port = host.port;
  const std::shared_ptr<RecordingAdvertiser>& advertiser = host.advertiser;
  std::shared_ptr<HostController>& controller = host.controller;
};

TEST_F(HostDeviceTest, PairsByCodeThenConnectsAndIsAdvertised) {
  ASSERT_EQ(advertiser->current().size(), 1u);
  EXPECT_EQ(advertiser->current()[0].port, port);
  EXPECT_EQ(onMain([&] { return controller->listenerStatus.get(); }),
            "Ready for your iPhone, iPad and Mac");

  const auto code = openInvitation(false);
  MainLoop loop;
  auto device = client(loop, "Kitchen tablet");
  auto [paired, pairing] = device.pair(code, 5s);
  ASSERT_TRUE(paired.ok) << paired.summary;
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->hostID, "6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(pairedCount(), 1u);
  // A completed pairing uses up the invitation, so nothing is left open for another device.
  EXPECT_FALSE(onMain([&] { return controller->paired().invitation.get().has_value(); }));
  ASSERT_TRUE(waitForKeys(2)); // the device's two keys, the invitation's gone

  auto session = device.connect(*pairing, 200ms, 5s);
  ASSERT_TRUE(session.ok) << session.summary;
  auto has = [&](std::string_view name) {
    return std::find(session.controlMessages.begin(), session.controlMessages.end(), name) !=
           session.controlMessages.end();
  };
  EXPECT_TRUE(has("welcome"));
  EXPECT_TRUE(has("hostStatus"));
  EXPECT_GE(session.framesByType[FrameType::control], 3);
}

TEST_F(HostDeviceTest, PairsByLinkAndASecondDeviceDisplacesTheFirst) {
  MainLoop loop;
  auto first = client(loop, "First");
  auto firstPairing = first.pair(openInvitation(true), 5s).second;
  ASSERT_TRUE(firstPairing);
  auto second = client(loop, "Second");
  auto secondPairing = second.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(secondPairing);
  EXPECT_EQ(pairedCount(), 2u);
  ASSERT_TRUE(waitForKeys(4));

  std::promise<DeviceClient::Result> firstResult;
  // Joined however the test ends, before what it refers to is gone.
  std::jthread firstThread([&] {
    MainLoop own;
    auto device = client(own, "First");
    // The ten-second stay outlasts the second device's connection, so this session ends by
    // displacement and not by running out.
    firstResult.set_value(device.connect(*firstPairing, 10s, 5s));
  });
  // The first session has to be active before the second device connects; otherwise the second
  // could get in first and be the one displaced.
  ASSERT_TRUE(eventually(
      [&] { return onMain([&] { return controller->activeSession.get().has_value(); }); }));
  auto secondResult = second.connect(*secondPairing, 300ms, 5s);
  firstThread.join();
  auto displaced = firstResult.get_future().get();
  EXPECT_TRUE(secondResult.ok) << secondResult.summary;
  ASSERT_TRUE(displaced.error);
  // Quitting the host ends a session with this same code, so the message is what tells
  // displacement apart.
  EXPECT_EQ(displaced.error->code, SessionError::Code::busy);
  EXPECT_EQ(displaced.error->message, "Another device connected to this computer.");
}

TEST_F(HostDeviceTest, ForgettingRemovesTheDeviceAndAWrongKeyGetsNowhere) {
  MainLoop loop;
  auto device = client(loop, "Tablet");
  auto pairing = device.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(waitForKeys(2));

  DevicePairing stranger = *pairing;
  // Only the secret differs. The rest still names a paired device, so the refusal turns on the key
  // alone.
  stranger.secret = SecretBytes(Bytes(32, 0x33));
  auto refused = device.connect(stranger, 0s, 3s);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.controlMessages.empty()); // TLS refused it: no session ever spoke
  EXPECT_EQ(onMain([&] { return controller->sessionCount(); }), 0u);

  auto forgotten = device.forget(*pairing, 5s);
  EXPECT_TRUE(forgotten.ok) << forgotten.summary << " " << forgotten.controlMessages.size();
  EXPECT_EQ(pairedCount(), 0u);
  // The count falls from two to one once the forgotten device's keys are gone. Connecting sooner
  // could still meet the old keys and succeed.
  ASSERT_TRUE(waitForKeys(1));
  auto after = device.connect(*pairing, 0s, 3s);
  EXPECT_FALSE(after.ok);
}

TEST_F(HostDeviceTest, QuitTellsTheDeviceAndFinishesQuickly) {
  MainLoop loop;
  auto device = client(loop, "Tablet");
  auto pairing = device.pair(openInvitation(false), 5s).second;
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(waitForKeys(2));

  std::promise<DeviceClient::Result> result;
  std::jthread deviceThread([&] {
    MainLoop own;
    auto connected = client(own, "Tablet");
    result.set_value(connected.connect(*pairing, 10s, 5s));
  });
  ASSERT_TRUE(eventually(
      [&] { return onMain([&] { return controller->activeSession.get().has_value(); }); }));
  std::promise<void> quitDone;
  // Quit starts on the main queue but reports through a callback that may come later, so the test
  // waits on the promise and not on onMain's return. The 0 merely gives onMain a value to hand
  // back.
  onMain([&] {
    controller->applicationWillTerminate([&] { quitDone.set_value(); });
    return 0;
  });
  // How quickly quit finishes is a rule of the controller, checked on virtual time; here it
  // only has to finish, well before a deadline no loaded machine reaches.
  ASSERT_EQ(quitDone.get_future().wait_for(30s), std::future_status::ready);
  deviceThread.join();
  auto ended = result.get_future().get();
  ASSERT_TRUE(ended.error);
  EXPECT_EQ(ended.error->code, SessionError::Code::busy);
  EXPECT_EQ(ended.error->message, "The computer ended the session.");
}

// The command a person types, with its own pairing file.
testing::CommandRun runTool(const std::string& arguments) {
  // The arguments are joined into one command string, so callers must quote values with spaces
  // themselves, as in 'Desk tablet'.
  return testing::runCommand(std::string(TAMBERLYN_DEVICE_TOOL) + " " + arguments);
}

TEST_F(HostDeviceTest, TheDeviceCommandPairsConnectsAndForgets) {
  const auto state = folder / "device" / "pairing.json";
  // Each run of the tool is a separate process, so the state file is what carries the pairing from
  // `pair` to `connect` and `forget`.
  const std::string common =
      "--port " + std::to_string(port) + " --state '" + state.string() + "' --timeout 5";
  EXPECT_EQ(runTool("connect " + common).status, 1); // not paired yet
  const auto code = openInvitation(false);
  auto paired = runTool("pair --code " + code + " --name 'Desk tablet' " + common);
  ASSERT_EQ(paired.status, 0) << paired.output;
  EXPECT_TRUE(std::filesystem::exists(state));
  // The mask keeps just the group-read bit, so the comparison holds whatever the other permission
  // bits are.
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
  ASSERT_TRUE(waitForKeys(2));

  auto connected = runTool("connect --seconds 0 " + common);
  EXPECT_EQ(connected.status, 0) << connected.output;
  EXPECT_NE(connected.output.find("<- welcome"), std::string::npos) << connected.output;
  EXPECT_NE(connected.output.find("<- hostStatus"), std::string::npos) << connected.output;
  EXPECT_NE(connected.output.find("frames control: "), std::string::npos) << connected.output;

  auto forgotten = runTool("forget " + common);
  EXPECT_EQ(forgotten.status, 0) << forgotten.output;
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(pairedCount(), 0u);
  EXPECT_EQ(runTool("pair --code not-a-code " + common).status, 1);
}

// Restarting as the session manager would, without restarting anything: each request answers
// with the next refusal (none: the restart is under way).
class ScriptedRestart final : public SystemRestart {
public:
  void restartThroughLoginWindow(Completion completion) override {
    // The answer is copied under the lock and delivered after it is released, so a completion that
    // takes the mutex, directly or through another call, cannot deadlock. Copying also leaves
    // `refusal` in place for later requests until the test changes it.
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex_);
      ++requests;
      answer = refusal;
    }
    completion(std::move(answer));
  }
  std::optional<std::string> restartPermission() override { return "yes"; }

  // Guards `requests` and `refusal`, which the test touches while the host may be using them on
  // another thread. It is public so that the test can take it too.
  std::mutex mutex_;
  int requests = 0;
  std::optional<std::string> refusal;
};

// Whether the host's main queue runs a posted task within `limit`.
bool mainAnswersWithin(testing::LoopbackHost& host, std::chrono::milliseconds limit) {
  // The task shares ownership of the promise because it may run after the wait has timed out and
  // this function has returned. A promise captured by reference would be gone by then.
  auto answered = std::make_shared<std::promise<void>>();
  auto future = answered->get_future();
  host.main->post([answered] { answered->set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

// The device list lives in a keyring that may sit behind an unlock prompt: a pairing's save and
// the save of a device's new name wait on it off the main queue, the device hears its grant once
// the keyring answered, and the session becomes the active one only then.
TEST(HostDeviceSlowKeyringTest, APairingAndARenamedDeviceWaitForTheKeyringNotTheMainQueue) {
  // Declared before the host so that it is destroyed after it, as the host's trust store works
  // through its operations.
  HeldKeyring keyring;
  testing::LoopbackHost host([&](HostController::Setup& setup) {
    setup.stores.mode = HostTrustMode::keychain;
    setup.stores.file = nullptr;
    setup.stores.secure = makeSecureTrustStore(keyring.operations());
    setup.actionQueue = std::make_shared<ThreadExecutor>("actions");
  });
  // Being declared after the host, this is destroyed first, so the keyring is released before the
  // host shuts down even when an assertion ends the test early.
  struct ReleasedAtEnd {
    HeldKeyring& keyring;
    ~ReleasedAtEnd() { keyring.release(); }
  } releasedAtEnd{keyring};
  const auto waitsAnsweringMain = [&](int calls) {
    // The main queue is probed on each poll, not just once the expected calls are waiting, so a
    // stall on the way there fails the test too.
    return eventually([&] {
      EXPECT_TRUE(mainAnswersWithin(host, 500ms)) << "the main queue waited on the keyring";
      return keyring.waiting() == calls;
    });
  };

  keyring.hold();
  std::optional<DevicePairing> pairing;
  std::thread pairs([&] {
    MainLoop own;
    pairing = host.pairDevice(own, "Tablet");
  });
  EXPECT_TRUE(waitsAnsweringMain(1));
  // The invitation stays open while the save is held up; it is not used up before the keyring has
  // answered.
  EXPECT_TRUE(host.onMain([&] { return host.controller->paired().invitation.get().has_value(); }));
  keyring.release();
  // The thread writes `pairing` without a lock, so it must be joined before the value is read.
  pairs.join();
  ASSERT_TRUE(pairing);

  // Back under another name, while the keyring hangs: the device is welcomed, the host waits
  // for the save before the session becomes the one at the computer.
  keyring.hold();
  DeviceClient::Result session;
  std::thread connects([&] {
    MainLoop own;
    session = host.client(own, "Renamed tablet").connect(*pairing, 1s, 5s);
  });
  EXPECT_TRUE(waitsAnsweringMain(2));
  EXPECT_FALSE(host.hasActiveSession());
  keyring.release();
  // Checked before the join, because the session stays for only a second and would be over once
  // the thread has finished.
  EXPECT_TRUE(eventually([&] { return host.hasActiveSession(); }));
  connects.join();
  EXPECT_TRUE(session.ok) << session.summary;
  const auto devices = host.onMain([&] { return host.controller->paired().trustedDevices.get(); });
  // Coming back under a new name updates the existing entry; it does not add a second one.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Renamed tablet");
  // A new store over the same fake keyring reads back what was saved, which shows that the new
  // name reached the keyring and not just the controller's list.
  EXPECT_EQ(makeSecureTrustStore(keyring.fake.operations())->loadChecked(false), devices);
}

TEST(DeviceCommandRestart, AsksOnlyAHostThatAllowsItAndPrintsItsAnswer) {
  const auto restart = std::make_shared<ScriptedRestart>();
  testing::LoopbackHost host(
      [&](HostController::Setup& setup) { setup.services.systemRestart = restart; });
  ASSERT_TRUE(host.waitForKeys(1));
  const auto state = host.folder / "device" / "pairing.json";
  const std::string common = "--port " + std::to_string(host.port) + " --state '" + state.string() +
                             "' --timeout 5 --seconds 3";
  const auto code = host.openInvitation(false);
  ASSERT_EQ(runTool("pair --code " + code + " " + common).status, 0);
  ASSERT_TRUE(host.waitForKeys(2));
  auto requests = [&] {
    std::lock_guard lock(restart->mutex_);
    return restart->requests;
  };

  // Not allowed: the device does not ask.
  auto refused = runTool("connect --restart " + common);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("restart refused: \"the host doesn't let devices restart it\""),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(requests(), 0);

  host.onMain([&] {
    host.controller->setAllowRestart(true);
    return 0;
  });
  {
    std::lock_guard lock(restart->mutex_);
    restart->refusal = "Interactive authentication required";
  }
  auto failed = runTool("connect --restart " + common);
  EXPECT_EQ(failed.status, 1);
  // The host announces the restart before it knows the outcome, so this message arrives even
  // though the attempt then fails.
  EXPECT_NE(failed.output.find("<- restarting"), std::string::npos) << failed.output;
  // The refusal text is wrapped in a sentence, and the device and the host's own `restartProblem`
  // must both show that same wording.
  const std::string failure = "The computer didn't restart: Interactive authentication required.";
  EXPECT_NE(failed.output.find("restart refused: \"" + failure + "\""), std::string::npos)
      << failed.output;
  EXPECT_EQ(host.onMain([&] { return host.controller->restartProblem.get(); }), failure);

  {
    std::lock_guard lock(restart->mutex_);
    restart->refusal.reset();
  }
  auto restarting = runTool("connect --restart " + common);
  EXPECT_EQ(restarting.status, 0) << restarting.output;
  EXPECT_NE(restarting.output.find("restart: the host is restarting"), std::string::npos)
      << restarting.output;
  // Two requests from three runs: the disallowed one added none, the failed and the successful one
  // added one each.
  EXPECT_EQ(requests(), 2);
}

} // namespace
} // namespace tamberlyn
