#include "host/components/camera_extension_activator.h"
#include "host/core/host_controller.h"
#include "host/core/user_actions.h"
#include "host/helper/helper_client.h"
#include "host/helper/helper_status.h"
#include "kit/journal/diagnostic_journal.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/security/pairing.h"
#include "kit/transport/memory_stream.h"
#include "platform/sim/fake_keychain.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/recording_advertiser.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/sim_pointer.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "tests/host/core/support/device_simulator.h"
#include "tests/host/core/support/fake_host_services.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/held_queue.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <grp.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::DeviceSimulator;

// Hands connections to the listener's owner when the test says so.
class InjectingBackend final : public DeviceListenerBackend {
public:
  explicit InjectingBackend(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}
  class Fake final : public Listening {
  public:
    explicit Fake(InjectingBackend& owner) : owner_(owner) {}
    void cancel() override {}
    std::uint16_t port() const override { return 47100; }
    void updateKeys(std::vector<PreSharedKey> keys) override { owner_.lastKeys = keys.size(); }

  private:
    InjectingBackend& owner_;
  };
  std::unique_ptr<Listening> listen(std::vector<PreSharedKey> keys, std::uint16_t,
                                    Handlers handlers) override {
    lastKeys = keys.size();
    current = handlers;
    queue_->post([onState = handlers.onState] { onState(State::ready, {}); });
    return std::make_unique<Fake>(*this);
  }
  Handlers current;
  std::size_t lastKeys = 0;

private:
  std::shared_ptr<Executor> queue_;
};

struct Device {
  std::shared_ptr<MemoryStream> hostEnd;
  std::unique_ptr<DeviceSimulator> simulator;
};

class HostControllerTest : public ::testing::Test {
protected:
  HostControllerTest() {
    stored = TrustedDevice{
        paired.id,   "Old name", "Tablet7,1", paired.secret, storableTime(SystemTime{}),
        std::nullopt};
    store->save({stored}, true);
  }

  // The background queue the next `make` hands the controller; a simulated one when none.
  std::shared_ptr<Executor> backgroundOverride;
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();

  void make(bool loginWindow = false) {
    HostController::Setup setup;
    setup.loginWindowAgent = loginWindow;
    setup.settings = settings;
    setup.services = fakes.services(loginWindow);
    if (journal)
      setup.services.journal = journal;
    setup.services.readAccessFile = [this] { return accessFile; };
    if (helperOverride)
      setup.services.helper = helperOverride;
    if (fileVaultOverride)
      setup.services.fileVault = fileVaultOverride;
    if (injectorFactory)
      setup.services.makeInputInjector = injectorFactory;
    setup.services.loginAccessInstaller = installer;
    setup.desktop = desktop;
    setup.mainQueue = main;
    setup.networkQueue = net;
    setup.makeInputQueue = [this] {
      ++inputQueuesMade;
      return inputQueues.emplace_back(sim.makeQueue("input"));
    };
    setup.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer", "1.4",
                                  "Workstation1,1"};
    setup.stores.mode = trustMode;
    setup.stores.secure = store;
    setup.listenerBackend = backend;
    setup.advertiser = advertiser;
    setup.permissions = permissions;
    setup.loginItem = loginItem;
    setup.openPrivacySettings = [this](std::string_view anchor) {
      openedPages.emplace_back(anchor);
    };
    setup.openLoginItemsSettings = [this] { openedPages.emplace_back("login items"); };
    setup.backgroundQueue = backgroundOverride ? backgroundOverride : sim.makeQueue("background");
    setup.downloadsFolder = downloads.path();
    controller = HostController::create(std::move(setup));
    sim.advance(1s);
  }

  // A device connects through the listener (its TLS already done).
  Device& connect() {
    auto ends = MemoryStream::makePair(net, deviceQueue);
    auto& device =
        devices.emplace_back(Device{ends.first, std::make_unique<DeviceSimulator>(ends.second)});
    device.simulator->device.id = Uuid::random().text();
    device.simulator->start();
    if (backend->current.onConnection)
      net->post([this, end = ends.first] { backend->current.onConnection(end); });
    else // no listener runs: hand it over as one that was accepted just before the stop
      main->post([this, end = ends.first] {
        controller->accept(FramedConnection::create(end), std::nullopt, false);
      });
    sim.runUntilIdle();
    return device;
  }

  // The paired device connects and opens a session; whether it became the active one is the
  // test's to check.
  Device& connectPaired() {
    auto& device = connect();
    device.simulator->connectSession(paired.id, paired.secret);
    sim.runUntilIdle();
    return device;
  }

  // A paired device that opens a session with its hello as `adjust` leaves it.
  Device& connectWith(const std::function<void(ClientHello&)>& adjust) {
    auto& device = connect();
    auto hello = device.simulator->hello(ClientIntent::Session{paired.id});
    adjust(hello);
    device.simulator->sendHello(hello, Pairing::sessionKey(paired.secret.view(), paired.id),
                                paired.id);
    sim.runUntilIdle();
    return device;
  }

  struct PairedDevice {
    std::string id = "5C1D2B7E-0A4F-4E9B-8C3D-6F7A8B9C0D1E";
    SecretBytes secret{Bytes(32, 0x5A)};
  } paired;

  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<Executor> deviceQueue = sim.makeQueue("device");
  std::shared_ptr<InjectingBackend> backend = std::make_shared<InjectingBackend>(net);
  FakeKeychain keychain;
  std::shared_ptr<TrustedDeviceKeychainStore> store = makeSecureTrustStore(keychain.operations());
  TrustedDevice stored;
  std::shared_ptr<HostController> controller;
  // In place of the recording fake when set.
  std::shared_ptr<DiagnosticRecorder> journal;
  std::deque<Device> devices;
  int inputQueuesMade = 0;
  std::vector<std::shared_ptr<Executor>> inputQueues;
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::optional<LoginAccess::AccessFile> accessFile;
  fakes::FakeHostServices fakes;
  HostTrustMode trustMode = HostTrustMode::keychain;
  // Set-up and removal stand-in: records what it was given, changes what is "installed" and
  // answers with the error it holds.
  struct RecordingInstaller final : LoginAccessInstaller {
    std::shared_ptr<fakes::FakeLoginAccessService> installed;
    std::vector<LoginAccess::AccessFile> installs;
    int removals = 0;
    std::optional<std::string> error;
    // What is installed after the attempt (a failed one may leave a partial installation).
    std::optional<std::string> versionAfter = "2.1 (57)";
    std::optional<std::string> install(const LoginAccess::AccessFile& access) override {
      installs.push_back(access);
      installed->version = versionAfter;
      return error;
    }
    std::optional<std::string> remove() override {
      ++removals;
      installed->version = versionAfter;
      return error;
    }
  };
  std::shared_ptr<RecordingInstaller> installer = [this] {
    auto made = std::make_shared<RecordingInstaller>();
    made->installed = fakes.loginAccess;
    return made;
  }();
  // The helper the controller gets in place of the fake, when a test gives one.
  std::shared_ptr<PrivilegedHelper> helperOverride;
  std::shared_ptr<FileVaultState> fileVaultOverride;
  InputInjectorFactory injectorFactory;
  // No desktop unless a test gives one, as on a host without a display.
  HostController::Desktop desktop;
  std::shared_ptr<SimPrivacyPermissions> permissions = std::make_shared<SimPrivacyPermissions>();
  std::shared_ptr<SimLoginItem> loginItem = std::make_shared<SimLoginItem>();
  std::vector<std::string> openedPages;
  testing::TempFolder downloads;
};

TEST_F(HostControllerTest, ActiveSessionGetsClipboardChangesAndNeverItsOwnItemBack) {
  auto pasteboard = std::make_shared<SimPasteboard>();
  pasteboard->copy({"copied before", std::nullopt, false});
  desktop.pasteboard = pasteboard;
  make();
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  pasteboard->copy({"copied while connected", std::nullopt, false});
  sim.advance(1s);
  auto clips = device.simulator->all<ControlMessage::Clipboard>();
  // Activation offers what is on the clipboard already; the watcher sends the next copy.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].value.text, "copied before");
  EXPECT_EQ(clips[1].value.text, "copied while connected");
  EXPECT_EQ(controller->lastClipboardEvent.get(), "Sent to the device: text, 22 characters");

  device.simulator->send(ControlMessage::Clipboard{ClipboardItem{"from the tablet", std::nullopt}});
  sim.advance(2s);
  EXPECT_EQ(pasteboard->contents().text, "from the tablet");
  EXPECT_EQ(device.simulator->all<ControlMessage::Clipboard>().size(), 2u);
  EXPECT_EQ(controller->lastClipboardEvent.get(), "Received from the device: text, 15 characters");

  device.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_FALSE(controller->clipboardForwarding()->isRunning());
}

TEST_F(HostControllerTest, ClipboardSharingOffSendsAndWritesNothingUntilSwitchedOn) {
  settings->setBoolean("shareClipboard", false);
  auto pasteboard = std::make_shared<SimPasteboard>();
  pasteboard->copy({"private", std::nullopt, false});
  desktop.pasteboard = pasteboard;
  make();
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  pasteboard->copy({"also private", std::nullopt, false});
  device.simulator->send(ControlMessage::Clipboard{ClipboardItem{"from the tablet", std::nullopt}});
  sim.advance(2s);
  EXPECT_TRUE(device.simulator->all<ControlMessage::Clipboard>().empty());
  EXPECT_EQ(pasteboard->writes, 0);
  EXPECT_FALSE(controller->lastClipboardEvent.get());

  // A change made while sharing was off, not yet seen, goes at the next tick.
  main->post([&] { controller->setShareClipboard(true); });
  sim.advance(1s);
  const auto clips = device.simulator->all<ControlMessage::Clipboard>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].value.text, "also private");
}

TEST_F(HostControllerTest, PointerTimerRunsFromAStreamingReportOfADeviceThatDrawsItToItsEnd) {
  constexpr DisplayID display = 7;
  auto displays = std::make_shared<SimDisplayBounds>();
  displays->displays[display] = ScreenRect{100, 0, 400, 200};
  auto pointer = std::make_shared<SimPointerLocator>();
  pointer->location = ScreenPoint{200, 50};
  auto cursor = std::make_shared<SimCursorSource>();
  cursor->cursor = CursorImage{Bytes{1, 2, 3}, 16, 16, 2, 3, 1};
  desktop = {cursor, pointer, displays, nullptr};
  fakes.displayManager->nextResult =
      std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{display});
  make();
  ASSERT_TRUE(controller->pointerForwarding());
  EXPECT_FALSE(controller->clipboardForwarding()); // no pasteboard, no clipboard sharing

  // A device that leaves the pointer in the picture starts no timer.
  auto& plain = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_FALSE(controller->pointerForwarding()->isRunning());

  auto& drawing = connectWith([](ClientHello& hello) { hello.drawsPointer = true; });
  // The display was chosen through the session's own bound grant, never refused as unbound.
  {
    const auto guard = fakes.displayManager->lock();
    EXPECT_FALSE(fakes.displayManager->prepareCalls.empty());
  }
  ASSERT_TRUE(controller->pointerForwarding()->isRunning());
  EXPECT_EQ(controller->pointerForwarding()->display(), display);
  sim.advance(1s);
  const auto positions = drawing.simulator->all<ControlMessage::PointerPosition>();
  ASSERT_EQ(positions.size(), 1u); // a resting pointer is sent once
  EXPECT_DOUBLE_EQ(positions[0].x, 0.25);
  EXPECT_DOUBLE_EQ(positions[0].y, 0.25);
  const auto shapes = drawing.simulator->all<ControlMessage::PointerShape>();
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].value.displayWidth, 400);
  EXPECT_TRUE(plain.simulator->all<ControlMessage::PointerPosition>().empty());

  drawing.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_FALSE(controller->pointerForwarding()->isRunning());
}

TEST_F(HostControllerTest, PointerOfAStreamOnTheMainDisplayFollowsTheDesktopsMainMonitor) {
  constexpr DisplayID mainMonitor = 64;
  auto displays = std::make_shared<SimDisplayBounds>();
  displays->displays[mainMonitor] = ScreenRect{0, 0, 800, 600};
  displays->main = mainMonitor;
  auto pointer = std::make_shared<SimPointerLocator>();
  pointer->location = ScreenPoint{400, 150};
  auto cursor = std::make_shared<SimCursorSource>();
  cursor->cursor = CursorImage{Bytes{1, 2, 3}, 16, 16, 2, 3, 1};
  desktop = {cursor, pointer, displays, nullptr};
  // Neither the display choice nor the streamer names a display: the main one is captured.
  fakes.displayManager->nextResult = std::optional<DisplayManager::PreparedDisplay>();
  make();
  auto& device = connectWith([](ClientHello& hello) { hello.drawsPointer = true; });
  ASSERT_TRUE(controller->pointerForwarding()->isRunning());
  EXPECT_EQ(controller->pointerForwarding()->display(), mainMonitor);
  EXPECT_EQ(fakes.textInputMonitor->starts, std::vector<DisplayID>{mainMonitor});
  sim.advance(1s);
  const auto positions = device.simulator->all<ControlMessage::PointerPosition>();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].x, 0.5);
  EXPECT_DOUBLE_EQ(positions[0].y, 0.25);
}

TEST_F(HostControllerTest, SixSessionsAtMostThenRefusedUntilOneLeaves) {
  make();
  EXPECT_EQ(controller->listenerStatus.get(), "Ready for your iPhone, iPad and Mac");
  EXPECT_EQ(backend->lastKeys, 2u);
  for (int i = 0; i < 6; ++i)
    connect();
  EXPECT_EQ(controller->sessionCount(), 6u);
  auto& seventh = connect();
  EXPECT_EQ(controller->sessionCount(), 6u);
  EXPECT_TRUE(seventh.simulator->isClosed());
  EXPECT_FALSE(seventh.simulator->hasChallenge()); // cancelled before any session was made

  devices.front().simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(controller->sessionCount(), 5u);
  auto& next = connect();
  EXPECT_TRUE(next.simulator->hasChallenge());
  EXPECT_EQ(controller->sessionCount(), 6u);
}

// Key pairs are made ahead of the connections that use them; each connection gets its own, also
// when two arrive before the next one could be made.
TEST_F(HostControllerTest, EveryConnectionSharesAKeyOfItsOwn) {
  make();
  connect();
  connect();
  auto twins = MemoryStream::makePair(net, deviceQueue);
  auto twinsToo = MemoryStream::makePair(net, deviceQueue);
  for (auto* ends : {&twins, &twinsToo}) {
    auto& device =
        devices.emplace_back(Device{ends->first, std::make_unique<DeviceSimulator>(ends->second)});
    device.simulator->start();
    net->post([this, end = ends->first] { backend->current.onConnection(end); });
  }
  sim.runUntilIdle();
  std::set<Bytes> shares;
  for (const auto& device : devices) {
    const auto sent = device.simulator->all<ControlMessage::KeyShare>();
    ASSERT_EQ(sent.size(), 1u);
    shares.insert(sent.front().value);
  }
  EXPECT_EQ(shares.size(), 4u);
}

// The main queue as the controller sees it, with posts kept back while the test closes it: a
// main thread busy elsewhere. Timers and everything else pass through.
class ClosableQueue final : public Executor {
public:
  explicit ClosableQueue(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
  void post(Task task) override {
    if (closed_)
      kept_.push_back(std::move(task));
    else
      inner_->post(std::move(task));
  }
  TimerHandle after(Duration delay, Task task) override {
    return inner_->after(delay, std::move(task));
  }
  TimerHandle every(Duration first, Duration period, Duration leeway, Task task) override {
    return inner_->every(first, period, leeway, std::move(task));
  }
  bool isCurrent() const override { return inner_->isCurrent(); }
  const Clock& clock() const override { return inner_->clock(); }
  void close() { closed_ = true; }
  void open() {
    closed_ = false;
    for (auto& task : kept_)
      inner_->post(std::move(task));
    kept_.clear();
  }

private:
  const std::shared_ptr<Executor> inner_;
  bool closed_ = false;
  std::vector<Task> kept_;
};

// The key share and challenge leave on the network queue as soon as the handshake is done: the
// device prepares its hello while the main queue (busy here) sets the session up, and a hello
// that arrives before the session exists is read once it does. Nothing is said twice.
TEST_F(HostControllerTest, TheChallengeLeavesBeforeTheMainQueueSeesTheConnection) {
  auto closable = std::make_shared<ClosableQueue>(main);
  main = closable;
  make();
  closable->close();
  auto& device = connect();
  EXPECT_TRUE(device.simulator->hasChallenge());
  EXPECT_EQ(controller->sessionCount(), 0u);
  device.simulator->connectSession(paired.id, paired.secret);
  sim.runUntilIdle();
  EXPECT_TRUE(device.simulator->all<ControlMessage::Welcome>().empty());

  closable->open();
  sim.runUntilIdle();
  EXPECT_EQ(controller->sessionCount(), 1u);
  EXPECT_EQ(device.simulator->all<ControlMessage::Welcome>().size(), 1u);
  EXPECT_TRUE(controller->activeSession.get());
  EXPECT_EQ(device.simulator->all<ControlMessage::KeyShare>().size(), 1u);
  EXPECT_EQ(device.simulator->all<ControlMessage::Challenge>().size(), 1u);
}

// The next connection's input queue (and key pair) is made at start and once a session has
// ended, never while a connection opens: it would take a processor from the opening.
TEST_F(HostControllerTest, TheNextConnectionIsPreparedAfterASessionNotDuringAnOpening) {
  make();
  EXPECT_EQ(inputQueuesMade, 1);
  auto& first = connectPaired();
  EXPECT_EQ(controller->sessionCount(), 1u);
  EXPECT_EQ(inputQueuesMade, 1); // the spare served it
  auto& second = connect();
  EXPECT_TRUE(second.simulator->hasChallenge());
  EXPECT_EQ(inputQueuesMade, 2); // none was left: made its own
  first.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(inputQueuesMade, 3); // ready for the next one
  EXPECT_TRUE(connectPaired().simulator->hasChallenge());
  EXPECT_EQ(inputQueuesMade, 3);

  bool done = false;
  main->post([&] { controller->applicationWillTerminate([&] { done = true; }); });
  sim.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(inputQueuesMade, 3); // a quitting host prepares nothing
}

// Making an injector can take milliseconds (on X11 it opens a connection to the display server):
// each session's is made on the session's input queue, never on the main queue that the device's
// challenge waits for, and it takes the session's input and its release at the end there.
TEST_F(HostControllerTest, EachSessionsInjectorIsMadeOnItsInputQueueAndTakesItsInputThere) {
  std::vector<std::shared_ptr<fakes::FakeInputInjector>> made;
  bool madeOnMain = false;
  bool madeElsewhere = false;
  injectorFactory = [&]() -> std::shared_ptr<InputInjector> {
    madeOnMain = madeOnMain || main->isCurrent();
    madeElsewhere = madeElsewhere || std::none_of(inputQueues.begin(), inputQueues.end(),
                                                  [](const auto& q) { return q->isCurrent(); });
    return made.emplace_back(std::make_shared<fakes::FakeInputInjector>());
  };
  make();
  auto& device = connectPaired();
  ASSERT_EQ(controller->sessionCount(), 1u);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(madeOnMain);
  EXPECT_FALSE(madeElsewhere);

  device.simulator->sendInput(InputEvent{InputEvent::PointerMove{0.25, 0.75}});
  sim.runUntilIdle();
  ASSERT_EQ(made[0]->events.size(), 1u);
  EXPECT_EQ(made[0]->events[0], (InputEvent{InputEvent::PointerMove{0.25, 0.75}}));
  device.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(made[0]->releaseAllCount, 1);
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(HostControllerTest, NewlyActivatedSessionDisplacesThePreviousAndUpdatesTheName) {
  make();
  auto& first = connect();
  first.simulator->device.name = "Kitchen tablet";
  first.simulator->connectSession(paired.id, paired.secret);
  sim.runUntilIdle();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_EQ(controller->activeSession.get()->deviceName, "Kitchen tablet");
  // The stored record follows the name the device reports.
  EXPECT_EQ(store->loadChecked(false)->at(0).name, "Kitchen tablet");

  auto& second = connect();
  second.simulator->device.name = "Kitchen tablet";
  second.simulator->connectSession(paired.id, paired.secret);
  sim.runUntilIdle();
  ASSERT_TRUE(first.simulator->error());
  EXPECT_EQ(first.simulator->error()->code, SessionError::Code::busy);
  EXPECT_EQ(first.simulator->error()->message, "Another device connected to this computer.");
  EXPECT_FALSE(second.simulator->error());
  EXPECT_EQ(controller->sessionCount(), 1u);
  EXPECT_TRUE(controller->activeSession.get());

  second.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_FALSE(controller->activeSession.get());
  EXPECT_FALSE(controller->activeSessionID());
}

TEST_F(HostControllerTest, LockedKeyringPausesUntilTheHousekeepingReadSucceeds) {
  keychain.setLocked(true);
  make();
  EXPECT_EQ(controller->paired().trustProblem.get(), std::string(PairedDevices::keychainProblem));
  auto& refused = connect();
  EXPECT_TRUE(refused.simulator->isClosed());
  EXPECT_EQ(controller->sessionCount(), 0u);

  keychain.setLocked(false);
  sim.advance(3s);
  sim.advance(1s); // the listener restarts 0.3 s after its keys
  EXPECT_FALSE(controller->paired().trustProblem.get());
  EXPECT_EQ(controller->paired().trustedDevices.get().size(), 1u);
  auto& accepted = connect();
  EXPECT_TRUE(accepted.simulator->hasChallenge());
}

TEST_F(HostControllerTest, FailedSaveOfAForgetPausesAccessAndEndsTheSession) {
  make();
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  keychain.setLocked(true);
  main->post([&] { controller->paired().forget(stored, std::nullopt); });
  sim.runUntilIdle();
  EXPECT_EQ(controller->paired().trustProblem.get(), std::string(PairedDevices::saveProblem));
  ASSERT_TRUE(device.simulator->error());
  // The forgotten device's own session learns it was removed before the pause reaches it.
  EXPECT_EQ(device.simulator->error()->code, SessionError::Code::notPaired);
  EXPECT_EQ(controller->sessionCount(), 0u);
}

// The controller on the real journal (keyed in the fake keychain), run as an ordinary user: the
// journal refuses root. Pairing opened, saved and revoked read back from a snapshot.
TEST_F(HostControllerTest, PairingEventsReachTheRealJournal) {
  TAMBERLYN_REQUIRE_ROOT("running the journal as another user");
  testing::TempFolder home;
  std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all |
                                                std::filesystem::perms::others_exec);
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  const pid_t child = testing::forkChild([&] {
    int code = 3;
    if (testing::dropTo(65534)) {
      DiagnosticJournalOptions options;
      options.executor = sim.makeQueue("journal");
      options.clock = [this] { return secondsSinceReferenceDate(sim.clock().wallNow()); };
      auto real = DiagnosticJournal::create(
          home.path() / "Diagnostics",
          std::make_shared<DiagnosticKeyStore>("com.vellacourt.tamberlyn.host.diagnostics",
                                               protectedStoragePolicy(true), keychain.operations()),
          options);
      journal = real;
      make();
      main->post([&] { controller->paired().startPairing(); });
      sim.advance(1s); // the listener restarts with the invitation's key
      const auto invitation = controller->paired().invitation.get();
      if (invitation) {
        auto& device = connect();
        device.simulator->pair(invitation->token, controller->identity().id);
        sim.runUntilIdle();
      }
      main->post([&] { controller->paired().forget(stored, std::nullopt); });
      sim.advance(1s);
      std::optional<DiagnosticJournal::SnapshotResult> result;
      real->snapshot(main, [&](auto value) { result = std::move(value); });
      sim.runUntilIdle();
      std::vector<DiagnosticEvent> events; // the pairing ones; permissions are journalled too
      if (result && std::holds_alternative<DiagnosticSnapshot>(*result)) {
        for (const auto& row : std::get<DiagnosticSnapshot>(*result).rows) {
          if (std::holds_alternative<DiagnosticEvent::PairingEvent>(row.event.value()))
            events.push_back(row.event);
        }
      }
      using P = DiagnosticEvent::PairingState;
      EXPECT_TRUE(invitation);
      EXPECT_EQ(events, (std::vector<DiagnosticEvent>{DiagnosticEvent::pairing(P::opened),
                                                      DiagnosticEvent::pairing(P::saved),
                                                      DiagnosticEvent::pairing(P::revoked)}));
      code = ::testing::Test::HasFailure() ? 1 : 0;
    }
    std::fflush(nullptr);
    return code;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(testing::waitForExit(child, std::chrono::seconds(120)), 0);
}

TEST_F(HostControllerTest, QuitSaysGoodbyeToEverySessionAndFinishesWithoutWaitingLong) {
  make();
  auto& a = connect();
  a.simulator->connectSession(paired.id, paired.secret);
  auto& b = connect();
  sim.runUntilIdle();
  bool done = false;
  main->post([&] { controller->applicationWillTerminate([&] { done = true; }); });
  sim.runUntilIdle();
  EXPECT_TRUE(done); // both closed after their goodbye, before the grace ran out
  for (auto* device : {&a, &b}) {
    ASSERT_TRUE(device->simulator->error());
    EXPECT_EQ(device->simulator->error()->code, SessionError::Code::busy);
    EXPECT_EQ(device->simulator->error()->message, "The computer ended the session.");
  }
}

// A separate screen that cannot be made falls back to this computer's own; the session card is
// told, and the note goes with the session.
TEST_F(HostControllerTest, ASeparateScreenThatCannotBeMadeIsToldUntilTheSessionEnds) {
  fakes.displayManager->virtualDisplayFails = true;
  make();
  controller->setDisplayMode(SessionDisplayMode::separate);
  auto& fallen = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_EQ(controller->displayNote.get(), std::string(HostController::separateScreenFallbackText));
  fallen.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_FALSE(controller->displayNote.get());

  // Made this time, or the computer's own screen asked for: nothing to tell.
  for (const auto mode : {SessionDisplayMode::separate, SessionDisplayMode::main}) {
    fakes.displayManager->virtualDisplayFails = mode == SessionDisplayMode::main;
    controller->setDisplayMode(mode);
    auto& device = connectPaired();
    ASSERT_TRUE(controller->activeSession.get());
    EXPECT_FALSE(controller->displayNote.get());
    device.simulator->disconnect();
    sim.runUntilIdle();
  }
}

// Whether devices can find this computer by browsing follows the DNS-SD daemon: read at start
// and again by the housekeeping.
TEST_F(HostControllerTest, DiscoverableFollowsTheDnsSdDaemonAtStartAndInTheHousekeeping) {
  advertiser->daemonRunning = false;
  make();
  EXPECT_FALSE(controller->discoverable.get());
  advertiser->daemonRunning = true;
  // Read again only while a window shows it.
  sim.advance(HostController::housekeepingInterval);
  EXPECT_FALSE(controller->discoverable.get());
  controller->setWindowsShown(1);
  sim.advance(HostController::housekeepingInterval);
  EXPECT_TRUE(controller->discoverable.get());
  advertiser->daemonRunning = false;
  sim.advance(HostController::housekeepingInterval);
  EXPECT_FALSE(controller->discoverable.get());
}

TEST_F(HostControllerTest, SettingsReadWithTheirDefaultsAndWriteBack) {
  settings->setString("displayMode", "Separate"); // only exactly "separate" counts
  settings->setString("shareClipboard", "yes");   // not a Boolean: the default
  make();
  EXPECT_EQ(controller->displayMode.get(), SessionDisplayMode::main);
  EXPECT_TRUE(controller->shareClipboard.get());
  EXPECT_TRUE(controller->keepMacAwake.get());
  EXPECT_FALSE(controller->allowRestart.get());
  EXPECT_EQ(controller->monitor.get(), "");
  controller->setDisplayMode(SessionDisplayMode::separate);
  controller->setAllowRestart(true);
  EXPECT_EQ(settings->string("displayMode"), "separate");
  EXPECT_EQ(settings->boolean("allowRestartFromDevices"), true);
}

TEST_F(HostControllerTest, ConsoleResignClosesSessionsSilentlyAndComingBackListensAgain) {
  make();
  auto& device = connectPaired();
  main->post([&] { controller->consoleSessionResigned(); });
  sim.advance(1s);
  EXPECT_TRUE(device.simulator->isClosed());
  EXPECT_FALSE(device.simulator->error());
  EXPECT_EQ(controller->sessionCount(), 0u);
  net->post([&] { EXPECT_FALSE(controller->listener().isListening()); });
  main->post([&] { controller->consoleSessionBecameActive(); });
  sim.advance(1s);
  net->post([&] { EXPECT_TRUE(controller->listener().isListening()); });
  sim.runUntilIdle();
}

TEST_F(HostControllerTest, LoginWindowVariantReadsTheAccessFileAndFollowsIt) {
  accessFile = LoginAccess::AccessFile{"host", "Studio computer", {}};
  make(true);
  EXPECT_EQ(controller->listener().port(), 47101);
  EXPECT_EQ(controller->listenerStatus.get(), "Starting…");       // its status is not shown
  EXPECT_TRUE(controller->paired().trustedDevices.get().empty()); // the keychain is not read
  EXPECT_EQ(backend->lastKeys, 1u);

  accessFile->devices.push_back(stored);
  sim.advance(3s);
  sim.advance(1s);
  EXPECT_EQ(controller->paired().trustedDevices.get().size(), 1u);
  EXPECT_EQ(backend->lastKeys, 2u);

  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get())
      << (device.simulator->error() ? device.simulator->error()->message : "");
  // The device leaves the file: its session ends with notPaired.
  accessFile->devices.clear();
  sim.advance(3s);
  ASSERT_TRUE(device.simulator->error());
  EXPECT_EQ(device.simulator->error()->code, SessionError::Code::notPaired);
}

// The agent has no store of its own (only the helper writes the access file): a forget there
// is answered with the goodbye alone, and every paired device keeps its access.
TEST_F(HostControllerTest, LoginWindowForgetSaysGoodbyeAndLeavesAccessAsItWas) {
  accessFile = LoginAccess::AccessFile{"host", "Studio computer", {stored}};
  make(true);
  auto& forgetting = connect();
  forgetting.simulator->forget(paired.id, paired.secret);
  sim.runUntilIdle();
  EXPECT_EQ(forgetting.simulator->controlNames(),
            (std::vector<std::string>{"keyShare", "challenge", "bye"}));
  EXPECT_TRUE(forgetting.simulator->isClosed());
  EXPECT_EQ(controller->paired().trustProblem.get(), std::nullopt);
  EXPECT_EQ(controller->paired().trustedDevices.get().size(), 1u);
  EXPECT_EQ(backend->lastKeys, 2u);

  auto& device = connectPaired();
  EXPECT_TRUE(controller->activeSession.get())
      << (device.simulator->error() ? device.simulator->error()->message : "");
}

TEST_F(HostControllerTest, MediaRoutingFollowsTheActiveSessionOnly) {
  make();
  EXPECT_EQ(fakes.updater->startCount, 1);
  EXPECT_EQ(fakes.microphone->restoreAfterLaunchCount, 1);
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_EQ(fakes.virtualCamera->startCount, 1);
  EXPECT_EQ(fakes.updater->inUseHistory, std::vector<bool>{true});
  ASSERT_FALSE(fakes.journal->events.empty());
  EXPECT_EQ(fakes.journal->events.back(),
            DiagnosticEvent::connection(DiagnosticEvent::ConnectionState::ready));

  // A second, unauthenticated connection ending changes nothing of the active routing.
  auto& idle = connect();
  idle.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(fakes.virtualCamera->stopCount, 0);

  device.simulator->send(ControlMessage::MediaState{MediaState{false, true, false}});
  sim.runUntilIdle();
  EXPECT_TRUE(controller->activeSession.get()->media.microphone);
  EXPECT_GE(fakes.virtualMicrophone->startCount, 1);

  device.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(fakes.virtualCamera->stopCount, 1);
  EXPECT_EQ(fakes.updater->inUseHistory, (std::vector<bool>{true, false}));
  EXPECT_EQ(fakes.microphone->wantsRemoteHistory.back(), false);
  // The last session gone, the extra screen goes too.
  EXPECT_EQ(fakes.displayManager->releaseVirtualDisplayCount, 1);
}

// The meeting detector watches only while a session is active, and what it sees reaches every
// session; the login window never runs it.
TEST_F(HostControllerTest, TheMeetingDetectorRunsWithTheActiveSessionAndTellsTheDevice) {
  make();
  EXPECT_TRUE(fakes.meetingDetector->enabledHistory.empty());
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_EQ(fakes.meetingDetector->enabledHistory, std::vector<bool>{true});

  fakes.meetingDetector->fireChange(true);
  sim.runUntilIdle();
  EXPECT_TRUE(controller->meetingOnMac.get());
  auto statuses = device.simulator->all<ControlMessage::HostStatus>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().value.meetingOnMac, true);
  // The same answer again sends nothing new.
  const auto sent = statuses.size();
  fakes.meetingDetector->fireChange(true);
  sim.runUntilIdle();
  EXPECT_EQ(device.simulator->all<ControlMessage::HostStatus>().size(), sent);
  fakes.meetingDetector->fireChange(false);
  sim.runUntilIdle();
  EXPECT_EQ(device.simulator->all<ControlMessage::HostStatus>().back().value.meetingOnMac, false);

  device.simulator->disconnect();
  sim.runUntilIdle();
  EXPECT_EQ(fakes.meetingDetector->enabledHistory, (std::vector<bool>{true, false}));
  // A second session switches it on again.
  connectPaired();
  EXPECT_EQ(fakes.meetingDetector->enabledHistory, (std::vector<bool>{true, false, true}));
}

// A device that connects while the desktop is locked stays: its status says capture and control
// are unavailable and why, and the unlock reaches it as a new status without a reconnect. A gone
// session hears nothing more.
TEST_F(HostControllerTest, ADeviceConnectedWhileLockedIsToldWhyAndHearsTheUnlock) {
  make();
  permissions->setOffered(false, "The computer is locked");
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  auto statuses = device.simulator->all<ControlMessage::HostStatus>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().value.screenCapture, CapabilityStatus::unavailable);
  EXPECT_EQ(statuses.back().value.remoteControl, CapabilityStatus::unavailable);
  EXPECT_EQ(statuses.back().value.unavailableReason, "The computer is locked");

  permissions->setOffered(true);
  sim.runUntilIdle();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_FALSE(device.simulator->error());
  statuses = device.simulator->all<ControlMessage::HostStatus>();
  EXPECT_EQ(statuses.back().value.screenCapture, CapabilityStatus::ready);
  EXPECT_EQ(statuses.back().value.remoteControl, CapabilityStatus::ready);
  EXPECT_EQ(statuses.back().value.unavailableReason, std::nullopt);

  const auto sent = statuses.size();
  device.simulator->disconnect();
  sim.runUntilIdle();
  permissions->setOffered(false, "The computer is locked");
  sim.runUntilIdle();
  EXPECT_EQ(device.simulator->all<ControlMessage::HostStatus>().size(), sent);
}

TEST_F(HostControllerTest, TheLoginWindowNeverRunsTheMeetingDetector) {
  accessFile = LoginAccess::AccessFile{"host", "Studio computer", {stored}};
  make(true);
  connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  EXPECT_TRUE(fakes.meetingDetector->enabledHistory.empty());
}

TEST_F(HostControllerTest, TheMonitorHearsTheMicrophoneWithOrWithoutAVirtualMicrophone) {
  for (const bool virtualMicrophone : {true, false}) {
    SCOPED_TRACE(virtualMicrophone);
    fakes.microphoneMonitor = std::make_shared<fakes::FakeMicrophoneMonitor>();
    fakes.virtualMicrophone =
        virtualMicrophone ? std::make_shared<fakes::FakeVirtualMicrophoneFeed>() : nullptr;
    make();
    controller->setMonitorMicrophone(true);
    sim.runUntilIdle();
    EXPECT_EQ(fakes.microphoneMonitor->enabledHistory, std::vector<bool>{true});
    auto& device = connectPaired();
    ASSERT_TRUE(controller->activeSession.get());
    AudioPacket audio;
    audio.sampleRate = 48000;
    audio.channels = 1;
    audio.samples = Bytes(10, 1);
    device.simulator->sendFrame(Frame{FrameType::microphoneAudio, audio.serialized()});
    sim.runUntilIdle();
    EXPECT_EQ(fakes.microphoneMonitor->fedCount, 1);
    if (virtualMicrophone) {
      EXPECT_EQ(fakes.virtualMicrophone->writtenCount, 1);
    }
    device.simulator->disconnect();
    sim.runUntilIdle();
    controller.reset();
    sim.runUntilIdle();
  }
}

TEST_F(HostControllerTest, LoginWindowMediaChangeOnlyUpdatesTheSessionState) {
  accessFile = LoginAccess::AccessFile{"host", "Studio computer", {stored}};
  make(true);
  auto& device = connectPaired();
  ASSERT_TRUE(controller->activeSession.get());
  device.simulator->send(ControlMessage::MediaState{MediaState{false, true, false}});
  sim.runUntilIdle();
  EXPECT_TRUE(controller->activeSession.get()->media.microphone);
  EXPECT_EQ(fakes.virtualMicrophone->startCount, 0);
  EXPECT_TRUE(fakes.microphone->wantsRemoteHistory.empty());
  EXPECT_EQ(fakes.updater->startCount, 0);
}

TEST(HostControllerFileNotes, TextsFollowTheEvent) {
  using F = HostSession::FileEvent;
  const struct {
    F::Value event;
    std::string text;
    bool problem;
  } cases[] = {
      {F::Receiving{"a.txt", 0.427}, "Receiving a.txt \u2014 42%", false},
      {F::Received{"a.txt", "/home/u/Downloads/a.txt"}, "a.txt is in Downloads", false},
      {F::Sending{"b.png", 0.5, 0}, "Sending b.png \u2014 50%", false},
      {F::Sending{"b.png", 0.5, 2}, "Sending b.png \u2014 50%, 2 more after it", false},
      {F::Sent{"b.png"}, "Sent b.png to the device", false},
      {F::Failed{"c.zip", "The disk is full."}, "c.zip didn't arrive: The disk is full.", true},
  };
  for (const auto& c : cases) {
    const auto note = HostController::noteFor(F{c.event});
    EXPECT_EQ(note.text, c.text);
    EXPECT_EQ(note.isProblem, c.problem);
  }
}

} // namespace
} // namespace tamberlyn

namespace tamberlyn {
namespace {

class HostControllerActionsTest : public HostControllerTest {
protected:
  // A session that became the active one.
  Device& activeDevice(MediaState media = {}) {
    auto& device = connectWith([&](ClientHello& hello) { hello.media = media; });
    EXPECT_TRUE(controller->activeSession.get());
    return device;
  }
};

TEST_F(HostControllerActionsTest, PlainRestartRunsOnlyWhenAllowedAndReportsTheSystemsRefusal) {
  make();
  auto& device = activeDevice();
  device.simulator->send(ControlMessage::RestartMac{});
  sim.advance(2s);
  EXPECT_TRUE(device.simulator->all<ControlMessage::Restarting>().empty());
  EXPECT_EQ(fakes.systemRestart->count, 0);

  controller->setAllowRestart(true);
  device.simulator->send(ControlMessage::RestartMac{});
  sim.runUntilIdle();
  EXPECT_EQ(device.simulator->all<ControlMessage::Restarting>().size(), 1u);
  sim.advance(1400ms);
  EXPECT_EQ(fakes.systemRestart->count, 0); // the device hears of it before it happens
  sim.advance(200ms);
  EXPECT_EQ(fakes.systemRestart->count, 1);
  EXPECT_TRUE(device.simulator->all<ControlMessage::RestartFailed>().empty());

  // A refusal without a text of its own still says what happened.
  fakes.systemRestart->result = "";
  device.simulator->send(ControlMessage::RestartMac{});
  sim.advance(2s);
  const auto failures = device.simulator->all<ControlMessage::RestartFailed>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].value, "The computer didn't restart: the system refused.");
  EXPECT_EQ(controller->restartProblem.get(), failures[0].value);
  controller->setAllowRestart(true);
  EXPECT_FALSE(controller->restartProblem.get());
}

TEST_F(HostControllerActionsTest, HelperRestartOnePerSessionCancelledWhenRestartIsSwitchedOff) {
  fakes.loginAccess->version = "1.4 (7)";
  fakes.helper->autoComplete = false;
  settings->setBoolean(HostController::allowRestartKey, true);
  make();
  auto& device = activeDevice();
  // The access-file syncs of the start and of the device's new name.
  while (fakes.helper->completeNext(std::nullopt)) {
  }
  device.simulator->send(ControlMessage::RestartMac{});
  sim.advance(2s);
  device.simulator->send(ControlMessage::RestartMac{});
  sim.advance(2s);
  {
    const auto guard = fakes.helper->lock();
    ASSERT_EQ(fakes.helper->restarts.size(), 1u); // the second waits for the first
    EXPECT_FALSE(fakes.helper->restarts[0].withPassword);
  }
  EXPECT_EQ(controller->pendingHelperRestarts(), 1u);

  controller->setAllowRestart(false);
  EXPECT_EQ(fakes.helper->cancelledRestarts, 1);
  ASSERT_TRUE(fakes.helper->completeNext(std::string("cancelled")));
  sim.runUntilIdle();
  // Restarting is off now: nothing is reported, and the session may ask again later.
  EXPECT_TRUE(device.simulator->all<ControlMessage::RestartFailed>().empty());
  EXPECT_FALSE(controller->restartProblem.get());
  EXPECT_EQ(controller->pendingHelperRestarts(), 0u);
  EXPECT_EQ(fakes.systemRestart->count, 0);
}

// A helper channel that proves itself at once as a daemon of build 7 would and answers each real
// request with what the test queued (nothing: success).
class AnsweringHelperConnection final : public HelperConnection {
public:
  struct Log {
    std::vector<HelperRequest> requests;
    std::deque<std::optional<std::string>> answers;
  };
  explicit AnsweringHelperConnection(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void setFailureHandler(FailureHandler) override {}
  void resume() override {}
  void send(SecretBytes frame, ReplyHandler onReply) override {
    auto request = decodeHelperRequest(frame.view().subspan(helperFrameHeaderSize));
    ASSERT_TRUE(request);
    if (request->method == HelperMethod::status) {
      const auto status = helperStatusReply(request->challenge, "7");
      onReply(HelperReply{JsonCoding<Bytes>::encode(*status).get<std::string>()});
      return;
    }
    log_->requests.push_back(std::move(*request));
    std::optional<std::string> answer;
    if (!log_->answers.empty()) {
      answer = log_->answers.front();
      log_->answers.pop_front();
    }
    onReply(HelperReply{answer});
  }
  void invalidate() override {}

private:
  std::shared_ptr<Log> log_;
};

TEST_F(HostControllerActionsTest, RestartAndSyncRunThroughTheHelperCall) {
  auto log = std::make_shared<AnsweringHelperConnection::Log>();
  HelperClient::Options options;
  options.environment = {main, sim.makeQueue("deadlines"),
                         [log] { return std::make_shared<AnsweringHelperConnection>(log); },
                         nullptr};
  options.userName = [] { return std::string("ada"); };
  options.installed = [] { return true; };
  options.copyDiffers = [] { return false; };
  helperOverride = std::make_shared<HelperClient>(options);
  fakes.loginAccess->version = "1.4 (7)";
  settings->setBoolean(HostController::allowRestartKey, true);
  // The first sync fails: this computer shows the unconfirmed sentence, not the helper's.
  log->answers.push_back("Couldn't save the paired devices: disk full");
  make();
  EXPECT_EQ(controller->loginAccessMessage.get(),
            std::string(HelperCallResult::unconfirmedMessage));
  controller->loginAccessMessage.set(std::nullopt);
  auto& device = activeDevice();
  sim.runUntilIdle();
  // The syncs of the start and of the device's new name, each the access file of that moment.
  ASSERT_FALSE(log->requests.empty());
  for (const auto& request : log->requests) {
    ASSERT_EQ(request.method, HelperMethod::syncAccess);
    const auto file = LoginAccess::decodeAccessFile(std::string_view(
        reinterpret_cast<const char*>(request.accessFile.data()), request.accessFile.size()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->hostID, controller->identity().id);
  }
  EXPECT_FALSE(controller->loginAccessMessage.get());

  // The helper's own sentence is not shown: the device hears that the request is unconfirmed.
  log->requests.clear();
  log->answers.push_back("The computer didn't restart: no");
  device.simulator->send(ControlMessage::RestartMac{});
  sim.advance(2s);
  ASSERT_EQ(log->requests.size(), 1u);
  EXPECT_EQ(log->requests[0].method, HelperMethod::restartWithUser);
  EXPECT_FALSE(log->requests[0].user);
  EXPECT_FALSE(log->requests[0].password);
  const auto failures = device.simulator->all<ControlMessage::RestartFailed>();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].value, HelperCallResult::unconfirmedMessage);
  EXPECT_EQ(controller->restartProblem.get(), std::string(HelperCallResult::unconfirmedMessage));
  EXPECT_EQ(controller->pendingHelperRestarts(), 0u);
}

TEST_F(HostControllerActionsTest, LoginWindowAccessFileFollowsInstallationAndPausedAccess) {
  struct Case {
    std::optional<std::string> installed;
    bool differs;
    bool lockedKeyring;
    std::size_t files;
    int updates;
  };
  const Case cases[] = {
      {std::nullopt, true, false, 0, 0}, // not set up: nothing to keep in step
      {"1.4 (7)", false, false, 1, 0},
      {"1.3 (5)", true, false, 1, 1},
      {"1.3 (5)", true, true, 0, 0}, // paused access sends nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed.value_or("none"));
    fakes.loginAccess->version = c.installed;
    fakes.helper->differs = c.differs;
    fakes.helper->replacedFiles.clear();
    fakes.helper->updateCount = 0;
    keychain.setLocked(c.lockedKeyring);
    make();
    EXPECT_EQ(fakes.helper->replacedFiles.size(), c.files);
    EXPECT_EQ(fakes.helper->updateCount, c.updates);
    if (c.files == 1) {
      EXPECT_EQ(fakes.helper->replacedFiles[0].hostID, controller->identity().id);
      EXPECT_EQ(fakes.helper->replacedFiles[0].devices.size(), 1u);
    }
    controller.reset();
    sim.runUntilIdle();
  }
  // Every saved change of the paired devices is sent again.
  keychain.setLocked(false);
  fakes.loginAccess->version = "1.4 (7)";
  fakes.helper->differs = false;
  fakes.helper->replacedFiles.clear();
  make();
  auto& device = connect();
  device.simulator->forget(paired.id, paired.secret);
  sim.runUntilIdle();
  ASSERT_EQ(fakes.helper->replacedFiles.size(), 2u);
  EXPECT_TRUE(fakes.helper->replacedFiles[1].devices.empty());
}

TEST_F(HostControllerActionsTest, ActiveSessionKeepsTheDisplayAwakeMutesSpeakersAndFollowsFocus) {
  constexpr DisplayID display = 3;
  fakes.displayManager->nextResult =
      std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{display});
  make();
  EXPECT_NE(controller->macAwakeAssertion(), 0u); // keepMacAwake is on unless set off
  auto& device = activeDevice(MediaState{false, false, true});
  EXPECT_NE(controller->awakeAssertion(), 0u);
  EXPECT_EQ(fakes.power->userActivityCount, 1);
  ASSERT_FALSE(fakes.speakers->wantsMuteHistory.empty());
  EXPECT_TRUE(fakes.speakers->wantsMuteHistory.back()); // its sound plays on the device
  controller->setMonitorMicrophone(true);
  sim.runUntilIdle(); // playback starts off the main queue
  EXPECT_FALSE(fakes.speakers->wantsMuteHistory.back());
  controller->setMonitorMicrophone(false);
  sim.runUntilIdle();
  EXPECT_TRUE(fakes.speakers->wantsMuteHistory.back());

  ASSERT_EQ(fakes.textInputMonitor->starts, std::vector<DisplayID>{display});
  const TextInputFocus focus{"field-1", 0.25, 0.5, 0.3, 0.05};
  fakes.textInputMonitor->fireFocus(focus);
  sim.runUntilIdle();
  const auto statuses = device.simulator->all<ControlMessage::HostStatus>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().value.textInputFocus, focus);
  // Focus leaving every text field reaches the device too.
  fakes.textInputMonitor->fireFocus(std::nullopt);
  sim.runUntilIdle();
  EXPECT_FALSE(device.simulator->all<ControlMessage::HostStatus>().back().value.textInputFocus);

  const int stopsBefore = fakes.textInputMonitor->stopCount;
  controller->disconnect();
  sim.runUntilIdle();
  ASSERT_TRUE(device.simulator->error());
  EXPECT_EQ(device.simulator->error()->message, "The computer ended the session.");
  EXPECT_FALSE(controller->activeSession.get());
  EXPECT_EQ(controller->awakeAssertion(), 0u);
  EXPECT_GT(fakes.textInputMonitor->stopCount, stopsBefore);
  EXPECT_FALSE(fakes.speakers->wantsMuteHistory.back());

  controller->setKeepMacAwake(false);
  sim.runUntilIdle(); // logind is asked off the main queue
  EXPECT_EQ(controller->macAwakeAssertion(), 0u);
  EXPECT_TRUE(fakes.power->held.empty());
}

// "Hear the mic here" and "Open at login" ask their services off the main queue: each press
// shows at once and busy, the presses are carried out in order, and the last one decides what
// the switch shows (a failed one goes back and says why).
TEST_F(HostControllerActionsTest, SwitchPressesRunInOrderOffTheMainQueueAndTheLastDecides) {
  make();
  auto& playback = *fakes.microphoneMonitor;
  struct Case {
    const char* name;
    bool startFails;
    std::vector<bool> presses;
    bool shows;
    bool failed;
  };
  const Case cases[] = {
      {"on, off, on that cannot play", true, {true, false, true}, false, true},
      {"on, off that can play", false, {true, false}, false, false},
      {"off, on that can play", false, {false, true}, true, false},
      {"on that cannot play, then off", true, {true, false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    playback.startFails = c.startFails;
    {
      const auto guard = playback.lock();
      playback.enabledHistory.clear();
    }
    for (const bool press : c.presses) {
      controller->setMonitorMicrophone(press);
      EXPECT_EQ(controller->monitorMicrophone.get(), press);
      EXPECT_TRUE(controller->monitorMicrophoneBusy.get());
    }
    EXPECT_TRUE(playback.enabledHistory.empty()); // nothing asked on the main queue
    sim.runUntilIdle();
    EXPECT_EQ(playback.enabledHistory, c.presses);
    EXPECT_FALSE(controller->monitorMicrophoneBusy.get());
    EXPECT_EQ(controller->monitorMicrophone.get(), c.shows);
    EXPECT_EQ(controller->monitorMicrophoneProblem.get().has_value(), c.failed);
  }

  // Opening at login: on then off before either is carried out ends off, and a reading that
  // began before the presses does not undo them.
  controller->refreshInBackground();
  controller->setOpenAtLogin(true);
  controller->setOpenAtLogin(false);
  EXPECT_FALSE(controller->openAtLogin.get());
  EXPECT_TRUE(controller->openAtLoginBusy.get());
  sim.runUntilIdle();
  EXPECT_FALSE(controller->openAtLoginBusy.get());
  EXPECT_FALSE(controller->openAtLogin.get());
  EXPECT_EQ(loginItem->current, LoginItem::Status::notRegistered);
  controller->setOpenAtLogin(true);
  sim.runUntilIdle();
  EXPECT_TRUE(controller->openAtLogin.get());
  EXPECT_EQ(loginItem->current, LoginItem::Status::enabled);
  // A change that fails goes back and says why, as a failure.
  loginItem->failure = "Read-only file system";
  controller->setOpenAtLogin(false);
  EXPECT_FALSE(controller->openAtLogin.get());
  sim.runUntilIdle();
  EXPECT_TRUE(controller->openAtLogin.get());
  EXPECT_EQ(controller->deviceMessage.get(),
            std::string(UserActions::openAtLoginFailurePrefix) + "Read-only file system");
  EXPECT_EQ(controller->deviceMessageSource.get(),
            (DeviceMessageSource{DeviceMessageSubject::openAtLogin, true}));
}

TEST_F(HostControllerActionsTest, SendFilesQueuesRegularFilesOnTheActiveSessionOnly) {
  make();
  testing::TempFolder chosen;
  const auto file = chosen.path() / "notes.txt";
  testing::TempFolder::writeFile(file, Bytes(1000, 0x41));
  std::filesystem::create_directory(chosen.path() / "album");

  controller->sendFiles({file}); // no active session: nothing, and no note
  EXPECT_FALSE(controller->fileNote.get());

  auto& device = activeDevice();
  controller->sendFiles({chosen.path() / "album", chosen.path() / "album"});
  sim.runUntilIdle(); // the files are looked at off the main queue
  ASSERT_TRUE(controller->fileNote.get());
  EXPECT_TRUE(controller->fileNote.get()->isProblem);
  EXPECT_EQ(controller->fileNote.get()->text,
            "Folders can't be sent yet; choose the files inside.");

  controller->sendFiles({chosen.path() / "album", file});
  sim.advance(1s);
  const auto offers = device.simulator->all<ControlMessage::FileStart>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].value.name, "notes.txt");
  EXPECT_EQ(offers[0].value.size, 1000);
  EXPECT_EQ(controller->fileNote.get()->text, "Sent notes.txt to the device");
}

TEST_F(HostControllerActionsTest, PermissionsAreJournalledAndRepairedHonestly) {
  permissions->granted[PrivacyPermissions::Service::screenCapture] = false;
  make();
  EXPECT_FALSE(controller->screenRecordingAllowed.get());
  EXPECT_TRUE(controller->accessibilityAllowed.get());
  {
    const auto guard = fakes.journal->lock();
    const std::vector<DiagnosticEvent> both{
        DiagnosticEvent::permission(DiagnosticEvent::Permission::screen,
                                    DiagnosticEvent::PermissionState::denied),
        DiagnosticEvent::permission(DiagnosticEvent::Permission::control,
                                    DiagnosticEvent::PermissionState::allowed)};
    EXPECT_EQ(fakes.journal->events, both);
  }

  // Only the missing permission is reset; a failed reset sends the user to its page.
  permissions->resetFailures[PrivacyPermissions::Service::screenCapture] = "not permitted";
  controller->fixAccess();
  EXPECT_EQ(controller->accessFix.get().state, HostController::AccessFix::State::working);
  sim.runUntilIdle();
  EXPECT_EQ(permissions->resets,
            std::vector<PrivacyPermissions::Service>{PrivacyPermissions::Service::screenCapture});
  EXPECT_EQ(controller->accessFix.get().state, HostController::AccessFix::State::failed);
  EXPECT_EQ(controller->accessFix.get().message.rfind("This desktop didn't let Tamberlyn clear", 0),
            0u);
  EXPECT_EQ(openedPages, std::vector<std::string>{"Privacy_ScreenCapture"});

  permissions->resetFailures.clear();
  permissions->granted[PrivacyPermissions::Service::screenCapture] = true;
  controller->fixAccess();
  sim.runUntilIdle();
  EXPECT_EQ(controller->accessFix.get().state, HostController::AccessFix::State::askedAgain);
  EXPECT_TRUE(controller->screenRecordingAllowed.get());
  EXPECT_EQ(fakes.journal->events.size(), 3u); // the change, once

  permissions->granted[PrivacyPermissions::Service::accessibility] = false;
  controller->requestAccessibility();
  EXPECT_EQ(settings->boolean(HostController::askedForPermissionsKey), true);
  sim.runUntilIdle(); // asked and read again off the main queue
  EXPECT_EQ(openedPages.back(), "Privacy_Accessibility");
  EXPECT_FALSE(controller->accessibilityAllowed.get());

  loginItem->needsApproval = true;
  controller->setOpenAtLogin(true);
  EXPECT_TRUE(controller->openAtLogin.get()); // the press shows until the answer comes
  EXPECT_TRUE(controller->openAtLoginBusy.get());
  sim.runUntilIdle();
  EXPECT_FALSE(controller->openAtLoginBusy.get());
  EXPECT_FALSE(controller->openAtLogin.get());
  EXPECT_EQ(controller->deviceMessage.get(),
            "Approve Tamberlyn Host in this desktop's startup applications.");
  EXPECT_EQ(openedPages.back(), "login items");
}

TEST_F(HostControllerTest, SettingUpLoginAccessSendsTheCurrentDevicesAndPublishesTheOutcome) {
  struct Case {
    std::optional<std::string> error;
    std::optional<std::string> versionAfter;
    std::optional<std::string> message;
  };
  const std::string cancelled = "The installer was cancelled.";
  for (const auto& c : {
           Case{std::nullopt, "2.1 (57)", std::string(HostController::loginAccessSetUpMessage)},
           Case{cancelled, std::nullopt, cancelled},
           // A script that failed half-way: what is installed shows.
           Case{"install: cannot create regular file", "2.0 (50)",
                "install: cannot create regular file"},
       }) {
    installer->error = c.error;
    installer->versionAfter = c.versionAfter;
    installer->installs.clear();
    fakes.loginAccess->version = std::nullopt;
    make();
    controller->loginAccessMessage.set("an earlier outcome");
    main->post([this] { controller->installLoginWindowAccess(); });
    sim.runUntilIdle();
    ASSERT_EQ(installer->installs.size(), 1u);
    EXPECT_EQ(installer->installs[0].hostID, "8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F");
    EXPECT_EQ(installer->installs[0].hostName, "Studio computer");
    EXPECT_EQ(installer->installs[0].devices, controller->paired().trustedDevices.get());
    EXPECT_FALSE(controller->loginAccessBusy.get());
    EXPECT_EQ(controller->loginAccessBuild.get(), c.versionAfter);
    EXPECT_EQ(controller->loginAccessMessage.get(), c.message);
  }
}

TEST_F(HostControllerTest, ASetUpRunsOffTheMainQueueAndIgnoresASecondRequestMeanwhile) {
  make();
  main->post([this] {
    controller->installLoginWindowAccess();
    EXPECT_TRUE(controller->loginAccessBusy.get());
    EXPECT_EQ(controller->loginAccessMessage.get(), std::nullopt);
    // Nothing has run yet: the script runs on the background queue.
    EXPECT_TRUE(installer->installs.empty());
    controller->installLoginWindowAccess();
    controller->removeLoginWindowAccess();
  });
  sim.runUntilIdle();
  EXPECT_EQ(installer->installs.size(), 1u);
  EXPECT_EQ(installer->removals, 0);
}

TEST_F(HostControllerTest, RemovingLoginAccessRereadsWhatIsInstalled) {
  struct Case {
    std::optional<std::string> error;
    std::optional<std::string> versionAfter;
  };
  for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"rm: cannot remove", "2.1 (57)"}}) {
    fakes.loginAccess->version = "2.1 (57)";
    installer->error = c.error;
    installer->versionAfter = c.versionAfter;
    make();
    controller->loginAccessMessage.set("an earlier outcome");
    main->post([this] { controller->removeLoginWindowAccess(); });
    sim.runUntilIdle();
    EXPECT_FALSE(controller->loginAccessBusy.get());
    EXPECT_EQ(controller->loginAccessBuild.get(), c.versionAfter);
    EXPECT_EQ(controller->loginAccessMessage.get(), c.error);
  }
}

TEST_F(HostControllerTest, ABuildThatCannotManageLoginAccessSaysWhyAndRunsNothing) {
  const std::string installedNote =
      "The installed system component is build 2.0 (50). This Host version can't manage it. "
      "Existing login-window access may remain active; a compatible signed Host is needed to "
      "update or remove the component.";
  struct Case {
    HostTrustMode mode;
    std::optional<std::string> installed;
    std::optional<std::string> note;
  };
  for (const auto& c : {
           Case{HostTrustMode::keychain, std::nullopt, std::nullopt},
           Case{HostTrustMode::keychain, "2.0 (50)", std::nullopt},
           Case{HostTrustMode::localDevelopment, std::nullopt,
                std::string(HostController::loginAccessUnavailableNote) +
                    " A copy you built yourself works once you sign it, as \"Self-built copies\" "
                    "in the README shows."},
           Case{HostTrustMode::unavailable, std::nullopt,
                std::string(HostController::loginAccessUnavailableNote)},
           Case{HostTrustMode::localDevelopment, "2.0 (50)", installedNote},
           Case{HostTrustMode::unavailable, "2.0 (50)", installedNote},
       }) {
    SCOPED_TRACE(::testing::Message() << "trust mode " << static_cast<int>(c.mode) << ", installed "
                                      << c.installed.value_or("nothing"));
    trustMode = c.mode;
    fakes.loginAccess->version = c.installed;
    installer->installs.clear();
    make();
    EXPECT_EQ(controller->loginAccessCompatibilityNote(), c.note);
    if (!c.note)
      continue;
    main->post([this] {
      controller->installLoginWindowAccess();
      controller->removeLoginWindowAccess();
    });
    sim.runUntilIdle();
    EXPECT_EQ(controller->loginAccessMessage.get(), c.note);
    EXPECT_TRUE(installer->installs.empty());
    EXPECT_EQ(installer->removals, 0);
    EXPECT_FALSE(controller->loginAccessBusy.get());
  }
}

TEST_F(HostControllerTest, AllowingRestartAsksWhetherItCanHappenUnattended) {
  const std::optional<std::string> problem(HostController::restartAutomationProblem);
  struct Case {
    std::optional<std::string> answer;
    std::optional<std::string> problem;
  };
  for (const auto& c : {Case{"yes", std::nullopt}, Case{"challenge", problem}, Case{"no", problem},
                        Case{"na", problem},
                        // Nothing could be asked (no system bus): that is said too.
                        Case{std::nullopt, "Devices can't restart this computer: its session "
                                           "manager (systemd-logind) can't be reached on the "
                                           "system bus."}}) {
    fakes.systemRestart->permission = c.answer;
    fakes.systemRestart->permissionAsks = 0;
    make();
    controller->restartProblem.set("an earlier problem");
    main->post([this] {
      controller->setAllowRestart(true);
      // Cleared at once; the answer follows from the background queue.
      EXPECT_EQ(controller->restartProblem.get(), std::nullopt);
      EXPECT_EQ(fakes.systemRestart->permissionAsks, 0);
    });
    sim.runUntilIdle();
    EXPECT_EQ(fakes.systemRestart->permissionAsks, 1);
    EXPECT_EQ(controller->restartProblem.get(), c.problem) << c.answer.value_or("(none)");
    // Switching it off asks nothing.
    main->post([this] { controller->setAllowRestart(false); });
    sim.runUntilIdle();
    EXPECT_EQ(fakes.systemRestart->permissionAsks, 1);
  }
}

// Whether a restart may unlock the disk is asked once at start, on the queue for blocking work:
// the tool behind it may take a while and must hold up neither the main nor the network queue.
TEST_F(HostControllerTest, TheDiskUnlockStateIsAskedOnceOffTheMainAndNetworkQueues) {
  class QueueNotingState final : public FileVaultState {
  public:
    explicit QueueNotingState(std::vector<std::shared_ptr<Executor>> forbidden)
        : forbidden_(std::move(forbidden)) {}
    bool isOn() override {
      ++asks;
      for (const auto& queue : forbidden_)
        askedOnForbiddenQueue = askedOnForbiddenQueue || queue->isCurrent();
      return true;
    }
    int asks = 0;
    bool askedOnForbiddenQueue = false;

  private:
    std::vector<std::shared_ptr<Executor>> forbidden_;
  };
  auto state = std::make_shared<QueueNotingState>(std::vector{main, net});
  fileVaultOverride = state;
  make();
  EXPECT_TRUE(controller->fileVaultOn());
  EXPECT_EQ(state->asks, 1);
  EXPECT_FALSE(state->askedOnForbiddenQueue);
  sim.advance(10s);
  EXPECT_EQ(state->asks, 1);
}

// Whether the settings offer "Update…" for login-window access: the helper compares the
// installed copy with this app by hashing both, so it is asked on the background queue each time
// what is installed changes, and an answer overtaken by a newer change is dropped.
class SettingsLoginAccessCopyTest : public HostControllerTest {
protected:
  class ComparingHelper final : public PrivilegedHelper {
  public:
    explicit ComparingHelper(std::shared_ptr<Executor> main) : main_(std::move(main)) {}
    bool loginAccessInstalled() const override { return true; }
    bool installedCopyDiffers() const override {
      asksOnMain.push_back(main_->isCurrent());
      return differs;
    }
    void replaceAccessFile(AccessFileSource, Authorization, Completion) override {}
    void updateInstalledCopy(Authorization, Completion) override {}
    void restart(std::optional<SecretBytes>, std::shared_ptr<HelperCallCancellation>, Authorization,
                 Completion) override {}
    bool differs = true;
    mutable std::vector<bool> asksOnMain;

  private:
    std::shared_ptr<Executor> main_;
  };
  std::shared_ptr<ComparingHelper> comparing = std::make_shared<ComparingHelper>(main);
};

TEST_F(SettingsLoginAccessCopyTest, TheFlagFollowsTheInstalledBuildAskedOffTheMainQueue) {
  helperOverride = comparing;
  fakes.loginAccess->version = "2.0 (50)";
  make();
  EXPECT_TRUE(controller->loginAccessCopyDiffers.get());
  comparing->asksOnMain.clear();

  // This app's copy installed: asked again once the build changed, and the answer arrives from
  // the background queue, not at once.
  comparing->differs = false;
  main->post([this] {
    controller->loginAccessBuild.set("2.1 (57)");
    EXPECT_TRUE(controller->loginAccessCopyDiffers.get());
  });
  sim.runUntilIdle();
  EXPECT_FALSE(controller->loginAccessCopyDiffers.get());
  EXPECT_EQ(comparing->asksOnMain, std::vector<bool>{false});

  // Installed again, then removed before the answer came back: the late "differs" is dropped,
  // and with nothing installed nothing is asked.
  comparing->differs = true;
  main->post([this] {
    controller->loginAccessBuild.set("2.2 (60)");
    controller->loginAccessBuild.set(std::nullopt);
  });
  sim.runUntilIdle();
  EXPECT_FALSE(controller->loginAccessCopyDiffers.get());
  EXPECT_EQ(comparing->asksOnMain, (std::vector<bool>{false, false}));

  // A removal through the controller re-reads the build and clears the flag the same way.
  main->post([this] { controller->loginAccessBuild.set("2.2 (60)"); });
  sim.runUntilIdle();
  EXPECT_TRUE(controller->loginAccessCopyDiffers.get());
  installer->versionAfter = std::nullopt;
  main->post([this] { controller->removeLoginWindowAccess(); });
  sim.runUntilIdle();
  EXPECT_FALSE(controller->loginAccessCopyDiffers.get());
  EXPECT_EQ(comparing->asksOnMain.size(), 3u);
  EXPECT_EQ(std::count(comparing->asksOnMain.begin(), comparing->asksOnMain.end(), true), 0);
}

// The component operations: texts, delays on the virtual clock, relaunches through the hook.
class ComponentManagementTest : public HostControllerTest {
protected:
  std::string message() const { return controller->deviceMessage.get().value_or("<none>"); }
  const SystemExtensionVersions v1{"34", "1.2"};
};

TEST_F(ComponentManagementTest, MicrophoneInstallTextsAndTheFeedAfterTwoSeconds) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::optional<std::uint32_t> after; // the device after a successful install
    std::string text;
  } cases[] = {
      {"cancelled", "The installer was cancelled.", 7,
       "Installation was cancelled. Choose Install again when you're ready; it asks for an "
       "administrator password once."},
      {"refused",
       "The administrator password wasn't accepted, or no authentication agent is running to ask "
       "for it.",
       7,
       "The administrator password wasn't accepted, or no authentication agent is running to ask "
       "for it."},
      {"missingComponent", "This build of Tamberlyn Host doesn't include the component.", 7,
       "This build of Tamberlyn Host doesn't include the component."},
      {"ready", std::nullopt, 7,
       "Tamberlyn Microphone is ready. Choose it as the microphone in Meet, Zoom or Teams."},
      {"notLoaded", std::nullopt, std::nullopt,
       "Installed, but the sound server hasn't loaded it yet. Restart the sound server if it "
       "doesn't appear."},
  };
  for (const auto& c : cases) {
    fakes.virtualDevices->microphoneID.reset();
    fakes.virtualDevices->installError = c.error;
    fakes.virtualDevices->microphoneAfterInstall = c.after;
    make();
    controller->installVirtualMicrophone();
    EXPECT_EQ(message(), "Installing Tamberlyn Microphone…") << c.name;
    EXPECT_TRUE(controller->componentOperationRunning());
    // A second install meanwhile is ignored.
    controller->installVirtualMicrophone();
    sim.runUntilIdle();
    EXPECT_FALSE(controller->componentOperationRunning());
    if (c.error) {
      EXPECT_EQ(message(), c.text) << c.name;
      // No 2 s step follows a failure.
      sim.advance(3s);
      EXPECT_EQ(message(), c.text) << c.name;
    } else {
      EXPECT_EQ(message(), "Installing Tamberlyn Microphone…") << c.name;
      sim.advance(1999ms);
      EXPECT_EQ(message(), "Installing Tamberlyn Microphone…") << c.name;
      sim.advance(1ms);
      EXPECT_EQ(message(), c.text) << c.name;
      EXPECT_EQ(controller->microphoneInstalled.get(), c.after.has_value()) << c.name;
    }
    EXPECT_EQ(fakes.virtualDevices->installCount, 1) << c.name;
    fakes.virtualDevices->installCount = 0;
    controller.reset();
  }
}

TEST_F(ComponentManagementTest, MicrophoneFeedStartsOnlyWhenTheSessionsMediaHasIt) {
  for (const bool microphoneOn : {true, false}) {
    fakes.virtualDevices->microphoneID.reset();
    make();
    auto& device = connectPaired();
    device.simulator->send(ControlMessage::MediaState{MediaState{false, microphoneOn, false}});
    sim.runUntilIdle();
    const int before = fakes.virtualMicrophone->startCount;
    controller->installVirtualMicrophone();
    sim.runUntilIdle();
    sim.advance(2s);
    EXPECT_EQ(fakes.virtualMicrophone->startCount, before + (microphoneOn ? 1 : 0)) << microphoneOn;
    device.simulator->disconnect();
    sim.runUntilIdle();
    controller.reset();
  }
}

TEST_F(ComponentManagementTest, RemovalStopsTheFeedFirstAndReportsEitherWay) {
  fakes.virtualDevices->microphoneID = 7;
  make();
  EXPECT_TRUE(controller->microphoneInstalled.get());
  const int stops = fakes.virtualMicrophone->stopCount;
  controller->removeVirtualMicrophone();
  EXPECT_EQ(fakes.virtualMicrophone->stopCount, stops + 1);
  EXPECT_EQ(fakes.virtualDevices->removeCount, 0); // not on the main queue
  sim.runUntilIdle();
  EXPECT_EQ(message(), "Tamberlyn Microphone was removed.");
  EXPECT_FALSE(controller->microphoneInstalled.get());
  fakes.virtualDevices->removeError = "rm: cannot remove";
  controller->removeVirtualMicrophone();
  sim.runUntilIdle();
  EXPECT_EQ(message(), "rm: cannot remove");
}

TEST_F(ComponentManagementTest, CameraInstallTextsNotesAndRelaunch) {
  auto& system = *fakes.systemExtensions;
  // Not allowed to install: the signed-Host text and no request.
  fakes.virtualDevices->canInstall = false;
  make();
  controller->installVirtualCamera();
  EXPECT_EQ(message(), "This Host version can use the installed camera, but camera installation "
                       "and repair need a compatible signed Host.");
  EXPECT_TRUE(system.requests.empty());

  // Repair of the same version: the system cancels, no note is left (not an empty one) and
  // nothing is saved.
  fakes.virtualDevices->canInstall = true;
  controller->installVirtualCamera();
  EXPECT_EQ(message(), "Installing Tamberlyn Camera…");
  EXPECT_EQ(system.askReplacement(v1, v1), SystemExtensionRequests::ReplacementAction::cancel);
  system.fail(SimSystemExtensionRequests::requestCanceled());
  sim.runUntilIdle();
  EXPECT_EQ(message(), "<none>");
  EXPECT_FALSE(settings->contains(HostController::cameraChangedNoteKey));

  // Approval first: only the text, nothing relaunches.
  controller->installVirtualCamera();
  system.needApproval();
  sim.runUntilIdle();
  EXPECT_EQ(fakes.extensionSettingsOpened, 1);
  EXPECT_EQ(message(), CameraExtensionActivator::approvalText);
  system.finish(SystemExtensionRequests::Result::willCompleteAfterReboot);
  sim.runUntilIdle();
  EXPECT_EQ(message(), "Restart this computer to finish installing Tamberlyn Camera.");
  EXPECT_TRUE(fakes.relaunches.empty());

  // Activated at once with no session: the note is saved and the app relaunches after 5 s.
  controller->installVirtualCamera();
  system.finish(SystemExtensionRequests::Result::completed);
  sim.runUntilIdle();
  EXPECT_EQ(message(), "Tamberlyn Camera is installed.");
  EXPECT_EQ(settings->string(HostController::cameraChangedNoteKey),
            std::string(HostController::cameraInstalledNote));
  EXPECT_EQ(fakes.relaunches, std::vector<double>{5});

  // The next process shows the note once.
  controller.reset();
  make();
  EXPECT_EQ(message(), HostController::cameraInstalledNote);
  EXPECT_FALSE(settings->contains(HostController::cameraChangedNoteKey));
}

TEST_F(ComponentManagementTest, UpdateAtLaunchDuringASessionReopensAfterItEnds) {
  auto& system = *fakes.systemExtensions;
  fakes.virtualDevices->cameraID = "3";
  make();
  // The launch check asks silently.
  ASSERT_EQ(system.requests.size(), 1u);
  auto& first = connectPaired();
  EXPECT_EQ(system.askReplacement(v1, {"35", "1.3"}),
            SystemExtensionRequests::ReplacementAction::replace);
  system.finish(SystemExtensionRequests::Result::completed);
  sim.runUntilIdle();
  EXPECT_EQ(message(), std::string(HostController::cameraUpdatedNote) +
                           " Tamberlyn Host reopens itself when this session ends.");
  EXPECT_TRUE(controller->reopenWhenIdle());
  EXPECT_TRUE(fakes.relaunches.empty());

  // A new session within the 5 s: nothing until that one ends too.
  first.simulator->disconnect();
  sim.runUntilIdle();
  sim.advance(3s);
  auto& second = connectPaired();
  sim.advance(3s);
  EXPECT_TRUE(fakes.relaunches.empty());
  second.simulator->disconnect();
  sim.runUntilIdle();
  sim.advance(4999ms);
  EXPECT_TRUE(fakes.relaunches.empty());
  sim.advance(1ms);
  EXPECT_EQ(fakes.relaunches, std::vector<double>{1});
}

TEST_F(ComponentManagementTest, LaunchCheckShowsOnlyRestartTextsAndStaysSilentOnFailure) {
  auto& system = *fakes.systemExtensions;
  fakes.virtualDevices->cameraID = "3";
  make();
  system.fail({std::string(SystemExtensionError::systemExtensionDomain), 8, "bad"});
  sim.runUntilIdle();
  EXPECT_EQ(message(), "<none>");
  controller.reset();
  // Not visible, or not allowed: no request at all.
  for (const bool visible : {false, true}) {
    system.requests.clear();
    fakes.virtualDevices->cameraID = visible ? std::optional<std::string>("3") : std::nullopt;
    fakes.virtualDevices->canInstall = !visible;
    make();
    EXPECT_TRUE(system.requests.empty()) << visible;
    controller.reset();
  }
  fakes.virtualDevices->cameraID = "3";
  fakes.virtualDevices->canInstall = true;
  make();
  system.finish(SystemExtensionRequests::Result::willCompleteAfterReboot);
  sim.runUntilIdle();
  EXPECT_EQ(message(), "Restart this computer to finish installing Tamberlyn Camera.");
  EXPECT_TRUE(fakes.relaunches.empty());
}

TEST_F(ComponentManagementTest, InvisibleCameraRelaunchesOnceAfterEightAndTwoSeconds) {
  fakes.virtualDevices->extensionEnabled = true;
  make(); // one second of the wait has passed
  sim.advance(6999ms);
  EXPECT_TRUE(fakes.relaunches.empty());
  sim.advance(1ms);
  EXPECT_EQ(fakes.relaunches, std::vector<double>{2});
  EXPECT_EQ(settings->boolean(HostController::cameraReopenRetriedKey), true);
  // Still invisible in the new process: no second relaunch.
  controller.reset();
  make();
  sim.advance(20s);
  EXPECT_EQ(fakes.relaunches.size(), 1u);
  // Seen once: the next failure may relaunch again.
  controller.reset();
  fakes.virtualDevices->cameraID = "3";
  make();
  EXPECT_FALSE(settings->contains(HostController::cameraReopenRetriedKey));
  // With a session active when the wait ends, nothing.
  controller.reset();
  fakes.virtualDevices->cameraID.reset();
  make();
  auto& device = connectPaired();
  sim.advance(10s);
  EXPECT_EQ(fakes.relaunches.size(), 1u);
  device.simulator->disconnect();
  sim.runUntilIdle();
}

TEST_F(ComponentManagementTest, CameraFeedStartsOnlyWithASessionAndACamera) {
  for (const bool camera : {false, true}) {
    fakes.virtualDevices->cameraID = camera ? std::optional<std::string>("3") : std::nullopt;
    make();
    const int idle = fakes.virtualCamera->startCount;
    controller->refreshComponentStatus();
    EXPECT_EQ(fakes.virtualCamera->startCount, idle) << camera; // no session
    auto& device = connectPaired();
    const int before = fakes.virtualCamera->startCount;
    controller->refreshComponentStatus();
    EXPECT_EQ(fakes.virtualCamera->startCount, before + (camera ? 1 : 0)) << camera;
    device.simulator->disconnect();
    sim.runUntilIdle();
    controller.reset();
  }
}

// The windows' refresh never reads the components or permissions where it is asked (a hung
// sound server or camera service would freeze the window): the reading lands once the
// background queue ran it.
TEST_F(ComponentManagementTest, TheWindowsRefreshReadsOnTheBackgroundQueueAndPublishesAfter) {
  permissions->granted[PrivacyPermissions::Service::screenCapture] = false;
  make();
  sim.runUntilIdle();
  ASSERT_FALSE(controller->cameraInstalled.get());
  ASSERT_FALSE(controller->screenRecordingAllowed.get());
  fakes.virtualDevices->cameraID = "3";
  fakes.virtualDevices->microphoneID = 7;
  permissions->granted[PrivacyPermissions::Service::screenCapture] = true;
  controller->refreshInBackground();
  controller->refreshInBackground(); // answered by the reading already out
  EXPECT_FALSE(controller->cameraInstalled.get());
  EXPECT_FALSE(controller->microphoneInstalled.get());
  EXPECT_FALSE(controller->screenRecordingAllowed.get());
  sim.runUntilIdle();
  EXPECT_TRUE(controller->cameraInstalled.get());
  EXPECT_TRUE(controller->microphoneInstalled.get());
  EXPECT_TRUE(controller->screenRecordingAllowed.get());
  // The next request reads again.
  fakes.virtualDevices->cameraID.reset();
  controller->refreshInBackground();
  sim.runUntilIdle();
  EXPECT_FALSE(controller->cameraInstalled.get());

  // One who changed something while a reading was out (an install finished) hears only from a
  // reading that began after: it sees the change.
  controller->refreshInBackground();
  fakes.virtualDevices->cameraID = "3";
  std::vector<bool> seen;
  controller->refreshInBackground(
      [&seen](HostController& read) { seen.push_back(read.cameraInstalled.get()); });
  sim.runUntilIdle();
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// The internal refreshes (at start, after an install, a grant or a new session) never read the
// components where they are asked either.
TEST_F(ComponentManagementTest, StartAndAnInstallReadTheComponentsOffTheMainQueue) {
  fakes.virtualDevices->microphoneID = 7;
  fakes.virtualDevices->cameraID = "3";
  auto held = std::make_shared<testing::HeldQueue>();
  backgroundOverride = held;
  make();
  // Started, but nothing read yet: the reading waits on the background queue.
  EXPECT_FALSE(controller->microphoneInstalled.get());
  EXPECT_FALSE(controller->cameraInstalled.get());
  EXPECT_GT(held->waiting(), 0u);
  while (held->release() > 0)
    sim.runUntilIdle();
  EXPECT_TRUE(controller->microphoneInstalled.get());
  EXPECT_TRUE(controller->cameraInstalled.get());
  controller.reset();
  sim.runUntilIdle();
}

TEST_F(ComponentManagementTest, RefreshPublishesThePendingStateAndTheLoginWindowRunsNothing) {
  fakes.virtualDevices->pending = CameraExtensionPending::awaitingApproval;
  make();
  EXPECT_EQ(controller->cameraPending.get(), CameraExtensionPending::awaitingApproval);
  fakes.virtualDevices->cameraID = "3";
  controller->refreshComponentStatus();
  EXPECT_EQ(controller->cameraPending.get(), CameraExtensionPending::none);
  fakes.virtualDevices->microphoneID = 7;
  fakes.virtualDevices->needsUpdate = true;
  controller->refreshComponentStatus();
  EXPECT_TRUE(controller->microphoneOutdated.get());
  controller.reset();

  settings->setString(HostController::cameraChangedNoteKey, "note");
  fakes.virtualDevices->extensionEnabled = true;
  fakes.virtualDevices->cameraID.reset();
  fakes.systemExtensions->requests.clear();
  make(true);
  sim.advance(20s);
  EXPECT_EQ(message(), "<none>");
  EXPECT_TRUE(fakes.systemExtensions->requests.empty());
  EXPECT_TRUE(fakes.relaunches.empty());
  EXPECT_TRUE(settings->contains(HostController::cameraChangedNoteKey));
}

// The screen row's "Allow" and the first-run flag the permissions card reads once per launch.
TEST_F(HostControllerActionsTest, ScreenRecordingRequestNotesTheAskFirstAndKeepsTheLaunchsFlag) {
  permissions->granted[PrivacyPermissions::Service::screenCapture] = false;
  permissions->granted[PrivacyPermissions::Service::accessibility] = false;
  make();
  ASSERT_FALSE(controller->askedOnEarlierLaunch());
  std::vector<std::optional<bool>> flagWhenAsked;
  permissions->onRequest = [&](PrivacyPermissions::Service) {
    flagWhenAsked.push_back(settings->boolean(HostController::askedForPermissionsKey));
  };

  controller->requestScreenRecording();
  EXPECT_TRUE(permissions->requests.empty()); // asked off the main queue
  sim.runUntilIdle();
  EXPECT_EQ(flagWhenAsked, std::vector<std::optional<bool>>{true});
  EXPECT_EQ(permissions->requests,
            std::vector<PrivacyPermissions::Service>{PrivacyPermissions::Service::screenCapture});
  EXPECT_EQ(openedPages, std::vector<std::string>{"Privacy_ScreenCapture"});
  EXPECT_FALSE(controller->screenRecordingAllowed.get());

  // Granted meanwhile: no page opens, and the answer is published once read off the main queue.
  permissions->granted[PrivacyPermissions::Service::screenCapture] = true;
  controller->requestScreenRecording();
  sim.runUntilIdle();
  EXPECT_EQ(openedPages.size(), 1u);
  EXPECT_TRUE(controller->screenRecordingAllowed.get());

  // Asking during this run never turns the card into its repair form before the next launch.
  controller->requestAccessibility();
  EXPECT_FALSE(controller->askedOnEarlierLaunch());
}

} // namespace
} // namespace tamberlyn
