/*
 * Checks small helpers around the host services, and that the fakes for them answer through the
 * same interfaces. The bundle test calls services through HostServices and reads the shared fakes
 * to see what was recorded, or fires an event on a fake to see it come back through a callback.
 * The rule tests run one body against a fake and the real class in turn. HelperClient works on
 * simulated queues, so its results are read only after these have been drained.
 */
#include "host/camera/camera_preview.h"
#include "host/core/helper_call_cancellation.h"
#include "host/helper/helper_client.h"
#include "kit/runtime/sim_scheduler.h"
#include "tests/host/core/support/fake_host_services.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace tamberlyn {
namespace {

using namespace fakes;

// bind answers whether the handler was stored, and a caller that gets false has to cancel its own
// work. The second handler here is refused because the slot is taken, the last one because the
// cancel came first.
TEST(HelperCallCancellationTest, BindThenCancelRunsTheHandlerOnce) {
  HelperCallCancellation cancellation;
  int runs = 0;
  EXPECT_TRUE(cancellation.bind([&] {
    ++runs;
    // The handler may look at the cancellation without deadlock.
    EXPECT_TRUE(cancellation.isCancelled());
  }));
  EXPECT_FALSE(cancellation.bind([] { FAIL(); })); // bound once only
  cancellation.cancel();
  cancellation.cancel();
  EXPECT_EQ(runs, 1);
  // Binding after cancellation stores nothing: the caller cancels at once.
  EXPECT_FALSE(cancellation.bind([] { FAIL(); }));
}

// Two orders are possible. If bind wins, it returns true and the cancel runs the handler, giving
// 1; if the cancel wins, bind returns false and the count stays 0. Repeating the race 200 times
// gives both a chance to occur.
TEST(HelperCallCancellationTest, CancelRacingBindRunsTheHandlerAtMostOnce) {
  for (int round = 0; round < 200; ++round) {
    HelperCallCancellation cancellation;
    std::atomic<int> runs{0};
    std::atomic<bool> bound{false};
    std::thread binder([&] { bound = cancellation.bind([&] { ++runs; }); });
    std::thread canceller([&] { cancellation.cancel(); });
    // Both threads must have ended before the check, or a handler that was still to run would be
    // missed.
    binder.join();
    canceller.join();
    // Bound before the cancel: it ran. Refused: the caller cancels its call itself.
    EXPECT_EQ(runs.load(), bound ? 1 : 0);
  }
}

// The object is shared by the whole process, so the stage set here outlasts the test and other
// tests can't count on an initial value.
TEST(LoginWindowStageTest, HoldsTheLastStage) {
  auto& stage = LoginWindowStage::shared();
  stage.set("choosing display");
  EXPECT_EQ(LoginWindowStage::shared().current(), "choosing display");
  stage.set("posting input");
  EXPECT_EQ(stage.current(), "posting input");
}

// Four calls yield four events: two from the first, none from the repeat, then one for control
// turning on and one for screen turning off. Each permission is compared on its own, so an
// unchanged one adds no event beside a changed one.
TEST(PermissionChangeRecorderTest, RecordsOnlyChanges) {
  using Kind = DiagnosticEvent::Permission;
  const auto permission = [](Kind kind, bool allowed) {
    return DiagnosticEvent::permission(kind, allowed ? DiagnosticEvent::PermissionState::allowed
                                                     : DiagnosticEvent::PermissionState::denied);
  };
  FakeJournal journal;
  PermissionChangeRecorder recorder(&journal);
  recorder.recordPermissionChanges(true, false); // the first call records both
  recorder.recordPermissionChanges(true, false);
  recorder.recordPermissionChanges(true, true);
  recorder.recordPermissionChanges(false, true);
  EXPECT_EQ(journal.events, (std::vector<DiagnosticEvent>{
                                permission(Kind::screen, true), permission(Kind::control, false),
                                permission(Kind::control, true), permission(Kind::screen, false)}));
  PermissionChangeRecorder withoutJournal(nullptr);
  withoutJournal.recordPermissionChanges(true, true); // nothing to record into, no crash
}

// The fakes behave as the core expects the real services to: scripted answers come back through
// the interfaces, and what the core asked is recorded.
TEST(FakeHostServicesTest, BundleDrivesEveryFakeThroughItsInterface) {
  // The bundle and this object share the fakes, so what is set on a fake, even after services()
  // has run, is seen through the interfaces.
  FakeHostServices fakes;
  fakes.displayManager->monitorList = {{"1-2-3", "Display 1-2-3", 7}};
  fakes.accessFile = LoginAccess::AccessFile{"ID", "Name", {}};
  HostServices services = fakes.services();

  // Screen, input and media.
  EXPECT_EQ(services.displayManager->monitors().size(), 1u);
  // Empty until the callback fires, so the assertion below also shows that the fake answers before
  // prepareDisplay returns.
  std::optional<DisplayManager::PrepareResult> prepared;
  services.displayManager->prepareDisplay(SessionDisplayMode::separate, std::nullopt,
                                          ScreenSize{2732, 2048, 2}, 60, true,
                                          [&](auto result) { prepared = std::move(result); });
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(services.displayManager->hasVirtualDisplay());
  services.displayManager->releaseVirtualDisplay();
  EXPECT_FALSE(services.displayManager->hasVirtualDisplay());

  // The hook runs on a streamer as the factory makes it, so it has to be set before
  // makeScreenStreamer. The streamer derives 9,000,000, the function passed to start halves it,
  // and 4,500,000 is recorded as the first bit rate.
  fakes.streamers->prepare = [](FakeScreenStreamer& s) { s.derivedBitRate = 9'000'000; };
  auto streamer = services.makeScreenStreamer();
  std::vector<ScreenStreamer::Configuration> configurations;
  int videos = 0;
  std::string stopped;
  streamer->setCallbacks({[&](const auto& c) { configurations.push_back(c); },
                          [&](const VideoPacket&) { ++videos; }, nullptr,
                          [&](const std::string& e) { stopped = e; }});
  // Seeded with text because success is reported as an empty value; otherwise a callback that
  // never ran would look like a good start.
  std::optional<std::string> startError{"not called"};
  streamer->start(
      1920, 7, 60, false, [](std::int64_t r) { return r / 2; },
      [&](auto error) { startError = error; });
  EXPECT_EQ(startError, std::nullopt);
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0].displayID, 7u);
  // A change of scale has to announce a new configuration, just as the start did.
  streamer->setScale(0.5);
  EXPECT_EQ(configurations.size(), 2u);
  auto& fakeStreamer = *fakes.streamers->made.at(0);
  EXPECT_EQ(fakeStreamer.startCalls.at(0).firstBitRate, 4'500'000);
  fakeStreamer.emitVideo(VideoPacket{});
  fakeStreamer.fireStop("capture ended");
  EXPECT_EQ(videos, 1);
  EXPECT_EQ(stopped, "capture ended");

  auto injector = services.makeInputInjector();
  injector->setDisplayID(7);
  injector->handle(InputEvent{});
  injector->releaseAll();
  EXPECT_EQ(fakes.injectors->made.at(0)->events.size(), 1u);

  bool meeting = false;
  services.meetingDetector->setOnChange([&](bool runs) { meeting = runs; });
  services.meetingDetector->setEnabled(true);
  fakes.meetingDetector->fireChange(true);
  EXPECT_TRUE(meeting);

  std::optional<TextInputFocus> focus;
  services.textInputMonitor->start(7, [&](const std::optional<TextInputFocus>& f) { focus = f; });
  fakes.textInputMonitor->fireFocus(TextInputFocus{"field", 0.1, 0.2, 0.3, 0.05});
  // Events after stop must not reach the callback: "late" is fired then, and focus keeps "field".
  services.textInputMonitor->stop();
  fakes.textInputMonitor->fireFocus(TextInputFocus{"late", 0, 0, {}, {}});
  EXPECT_EQ(focus->identifier, "field");

  services.speakers->setWantsMute(true);
  services.microphone->setWantsRemote(true);
  services.microphoneMonitor->feed(AudioPacket{});
  services.virtualMicrophone->write(AudioPacket{});
  services.virtualCamera->feed(VideoPacket{});
  EXPECT_EQ(fakes.speakers->wantsMuteHistory, std::vector<bool>{true});
  EXPECT_EQ(fakes.microphone->wantsRemoteHistory, std::vector<bool>{true});
  EXPECT_EQ(fakes.virtualMicrophone->writtenCount + fakes.virtualCamera->fedCount, 2);

  EXPECT_TRUE(services.cameraRenderer->render(VideoPacket{}, Uuid::random()));

  // Privileged helper and login window.
  EXPECT_EQ(services.readAccessFile()->hostID, "ID");
  const auto assertion =
      services.power->take(PowerAssertions::Kind::preventUserIdleSystemSleep, "devices");
  ASSERT_TRUE(assertion);
  // take returns the handle that release needs; the empty list afterwards shows that the assertion
  // was really given up.
  services.power->release(*assertion);
  EXPECT_TRUE(fakes.power->held.empty());
  EXPECT_FALSE(services.fileVault->isOn());

  auto cancellation = std::make_shared<HelperCallCancellation>();
  // Keeps the restart pending, so that the cancel can arrive in the middle of it.
  fakes.helper->autoComplete = false;
  std::optional<HelperCallResult> restartResult;
  services.helper->restart(SecretBytes(asBytes("pw")), cancellation, nullptr,
                           [&](HelperCallResult result) { restartResult = result; });
  cancellation->cancel(); // the session ended while the call was pending
  EXPECT_EQ(fakes.helper->cancelledRestarts, 1);
  // The cancel was counted but did not finish the call. The result still comes from the helper's
  // answer, where no error becomes acknowledged.
  EXPECT_TRUE(fakes.helper->completeNext(std::nullopt));
  EXPECT_EQ(restartResult, HelperCallResult::acknowledged());
  services.systemRestart->restartThroughLoginWindow(nullptr);

  // Makes the sign-in fail with the wrong-credentials text, which connect hands to its callback
  // unchanged.
  fakes.screenSharing->prepare = [](FakeScreenSharingClient& c) {
    c.connectError = std::string(ScreenSharingClient::wrongCredentialsMessage);
  };
  auto client = services.makeScreenSharingClient(5900);
  std::optional<std::string> signIn;
  client->connect("user", SecretBytes(asBytes("secret")), [&](auto error) { signIn = error; });
  client->close();
  // A repeated close is accepted, and the fake counts both calls so that a test can see the
  // repeat.
  client->close();
  EXPECT_EQ(signIn, ScreenSharingClient::wrongCredentialsMessage);
  EXPECT_EQ(fakes.screenSharing->made.at(0)->port, 5900);
  EXPECT_EQ(fakes.screenSharing->made.at(0)->closeCount, 2);

  // Journal, updates and components.
  services.journal->record(DiagnosticEvent::connection(DiagnosticEvent::ConnectionState::ready));
  bool flushed = false;
  services.journal->flush([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  services.updater->start();
  services.updater->setInUse(true);
  fakes.virtualDevices->cameraID = "camera";
  EXPECT_EQ(services.virtualDevices->cameraDeviceID(), "camera");
  services.systemExtensions->activate("camera", {});
  services.relaunch(5);
  EXPECT_EQ(fakes.updater->inUseHistory, std::vector<bool>{true});
  EXPECT_EQ(fakes.systemExtensions->requests.size(), 1u);
  EXPECT_EQ(fakes.relaunches, std::vector<double>{5});
}

// Rules the core relies on, checked on the fake the host tests use and on the real service alike:
// a real service that broke the rule fails here, and so does a fake that drifted from it and would
// let the host tests pass over the fault.
template <typename Service> struct Implementation {
  // Goes into SCOPED_TRACE, so a failure names the implementation that broke the rule.
  const char* name;
  std::function<std::shared_ptr<Service>()> make;
};

// clear returns true only for the source that rendered last, and then leaves no current source, so
// repeating it gives false. A camera that ends late therefore can't blank the picture of its
// successor.
TEST(CameraRendererRules, OnlyTheCurrentSourceClearsThePreview) {
  const std::vector<Implementation<SampleBufferLayerRenderer>> implementations = {
      {"fake", [] { return std::make_shared<FakeCameraRenderer>(); }},
      {"preview", [] { return std::make_shared<CameraPreview>(); }},
  };
  for (const auto& implementation : implementations) {
    SCOPED_TRACE(implementation.name);
    const auto renderer = implementation.make();
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    EXPECT_FALSE(renderer->clear(first)); // nothing shown yet
    // Whether the picture could be shown does not matter: the source is now the current one.
    renderer->render(VideoPacket{}, first);
    EXPECT_FALSE(renderer->clear(second));
    EXPECT_TRUE(renderer->clear(first));
    EXPECT_FALSE(renderer->clear(first));
    // A newer source takes over; the older one can no longer clear its picture.
    renderer->render(VideoPacket{}, first);
    renderer->render(VideoPacket{}, second);
    EXPECT_FALSE(renderer->clear(first));
    EXPECT_TRUE(renderer->clear(second));
  }
}

// A helper connection that never answers, counting what reached it.
class SilentHelperConnection final : public HelperConnection {
public:
  void setFailureHandler(FailureHandler) override {}
  void resume() override { ++resumes; }
  void send(SecretBytes, ReplyHandler) override { ++sends; }
  void invalidate() override {}
  // Tells whether the connection was started at all, apart from whether a request went out on it.
  int resumes = 0;
  int sends = 0;
};

TEST(PrivilegedHelperRules, ARestartForAnEndedSessionIsRefusedAndNeverSent) {
  SimScheduler sim;
  std::vector<std::shared_ptr<SilentHelperConnection>> connections;
  HelperClient::Options options;
  // The factory keeps its own pointer to a connection it makes for the client, so the test can
  // inspect it later. The client may create one, as long as it neither resumes it nor sends on it.
  options.environment = {sim.makeQueue("main"), sim.makeQueue("deadlines"),
                         [&] {
                           connections.push_back(std::make_shared<SilentHelperConnection>());
                           return connections.back();
                         },
                         nullptr};
  options.userName = [] { return std::optional<std::string>("user"); };
  const std::vector<Implementation<PrivilegedHelper>> implementations = {
      {"fake", [] { return std::make_shared<FakePrivilegedHelper>(); }},
      {"client", [&] { return std::make_shared<HelperClient>(options); }},
  };
  for (const auto& implementation : implementations) {
    SCOPED_TRACE(implementation.name);
    const auto helper = implementation.make();
    auto ended = std::make_shared<HelperCallCancellation>();
    // Cancelled before restart is called, so the helper has to notice an earlier cancel and not
    // just one that arrives during the call.
    ended->cancel();
    std::vector<HelperCallResult> results;
    helper->restart(SecretBytes(asBytes("pw")), ended, nullptr,
                    [&](HelperCallResult result) { results.push_back(result); });
    // The client may answer through a simulated queue, so this has to run before the results are
    // compared. Exactly one entry is expected, which also rules out a double reply.
    sim.runUntilIdle();
    EXPECT_EQ(results, std::vector{HelperCallResult::notSent(HelperCallFailure::cancelled)});
    // The fake makes no connections, so in its round, which comes first, this loop has nothing to
    // check.
    for (const auto& connection : connections) {
      EXPECT_EQ(connection->resumes, 0);
      EXPECT_EQ(connection->sends, 0);
    }
  }
}

// Null pointers mark the services that this variant goes without, so code that takes the bundle
// has to test them before use. No access file is set, so the read returns nothing, yet it still
// counts as one read.
TEST(FakeHostServicesTest, LoginWindowVariantHasNoJournalOrMeetingDevices) {
  FakeHostServices fakes;
  const HostServices services = fakes.services(/*loginWindowVariant=*/true);
  EXPECT_EQ(services.journal, nullptr);
  EXPECT_EQ(services.virtualCamera, nullptr);
  EXPECT_EQ(services.virtualMicrophone, nullptr);
  EXPECT_EQ(services.cameraRenderer, nullptr);
  EXPECT_NE(services.loginAccess, nullptr);
  EXPECT_FALSE(services.readAccessFile());
  EXPECT_EQ(fakes.accessFileReads, 1);
}

} // namespace
} // namespace tamberlyn
