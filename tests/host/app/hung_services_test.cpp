// Services that take the host's connections and never answer must not freeze the window: the
// housekeeping, a window's own refreshes and the windows' actions ask them off Qt's thread, so an
// event posted to that thread is handled at once while they wait.
#include "host/app/qt_main_queue.h"
#include "host/app/shell/controller_host_facade.h"
#include "host/audio/mac_microphone.h"
#include "host/audio/mac_speakers.h"
#include "host/audio/microphone_monitor.h"
#include "host/audio/queued_microphone.h"
#include "host/audio/queued_speakers.h"
#include "host/camera/camera_preview.h"
#include "host/core/host_controller.h"
#include "host/core/system_virtual_devices.h"
#include "host/core/user_actions.h"
#include "kit/runtime/asio_executor.h"
#include "kit/stores/host_trust_stores.h"
#include "platform/linux/camera_service_devices.h"
#include "platform/linux/mutter_privacy_permissions.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_audio_engine.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/sim/fake_keychain.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/recording_advertiser.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "testing/fake_dashboard_host.h"
#include "tests/host/app/support/qt_application.h"
#include "tests/host/core/support/fake_host_services.h"
#include "tests/host/core/support/quiet_listener.h"
#include "tests/support/held_keyring.h"
#include "tests/support/temp_folder.h"

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Listens on each socket, takes every connection and keeps it open without a word, until it
// goes; counts the connections per socket.
class SilentServers {
public:
  explicit SilentServers(const std::vector<std::filesystem::path>& sockets)
      : accepted_(sockets.size()) {
    EXPECT_EQ(::pipe(stop_), 0);
    for (const auto& path : sockets) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const auto text = path.string();
      EXPECT_LT(text.size(), sizeof(address.sun_path));
      text.copy(address.sun_path, sizeof(address.sun_path) - 1);
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      EXPECT_EQ(::listen(fd, 16), 0);
      listeners_.push_back(fd);
    }
    thread_ = std::jthread([this] { serve(); });
  }
  ~SilentServers() {
    const char stop = 0;
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
    for (int fd : listeners_)
      ::close(fd);
    for (int fd : held_)
      ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int accepted(std::size_t server) const { return accepted_[server].load(); }

private:
  void serve() {
    for (;;) {
      std::vector<pollfd> watched{{stop_[0], POLLIN, 0}};
      for (int fd : listeners_)
        watched.push_back({fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0)
        return;
      if (watched[0].revents != 0)
        return;
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if ((watched[i].revents & POLLIN) == 0)
          continue;
        const int connection = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
          continue;
        held_.push_back(connection);
        ++accepted_[i - 1];
      }
    }
  }

  int stop_[2] = {-1, -1};
  std::vector<int> listeners_;
  std::vector<int> held_; // the serving thread's until it is joined
  std::vector<std::atomic<int>> accepted_;
  std::jthread thread_;
};

// How long Qt's thread takes to handle an event posted to it now, behind `before` (posted first,
// as a window's own work would be).
Clock::duration answerLatency(std::function<void()> before = {}) {
  QEventLoop loop;
  Clock::duration latency{};
  const auto posted = Clock::now();
  if (before)
    QMetaObject::invokeMethod(&loop, std::move(before), Qt::QueuedConnection);
  QMetaObject::invokeMethod(
      &loop,
      [&] {
        latency = Clock::now() - posted;
        loop.quit();
      },
      Qt::QueuedConnection);
  loop.exec();
  return latency;
}

// Lets Qt's loop (and so the controller's timers) run for `span`.
void runLoopFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// "Hear the mic here" through a recording of the order in which playback was asked to start and
// stop.
class OrderedMonitor final : public MicrophoneMonitor {
public:
  explicit OrderedMonitor(std::shared_ptr<MicrophoneMonitor> inner) : inner_(std::move(inner)) {}
  bool setEnabled(bool enabled) override {
    {
      std::lock_guard guard(lock_);
      asked_.push_back(enabled);
    }
    return inner_->setEnabled(enabled);
  }
  void feed(const AudioPacket& packet) override { inner_->feed(packet); }
  std::vector<bool> asked() const {
    std::lock_guard guard(lock_);
    return asked_;
  }

private:
  std::shared_ptr<MicrophoneMonitor> inner_;
  mutable std::mutex lock_;
  std::vector<bool> asked_;
};

// The autostart file on a mount that hangs: each change waits until the test lets it go, then
// fails with the text given.
class HeldLoginItem final : public LoginItem {
public:
  Status status() override { return Status::notRegistered; }
  std::optional<std::string> setEnabled(bool) override {
    std::unique_lock held(lock_);
    ++waiting_;
    released_.wait(held, [&] { return release_.has_value(); });
    return release_;
  }
  int waiting() const {
    std::lock_guard guard(lock_);
    return waiting_;
  }
  void release(std::string failure) {
    {
      std::lock_guard guard(lock_);
      release_ = std::move(failure);
    }
    released_.notify_all();
  }

private:
  mutable std::mutex lock_;
  std::condition_variable released_;
  int waiting_ = 0;
  std::optional<std::string> release_;
};

// The real host controller and the windows' facade over it, with the given services; its queues
// are threads, as in the app, and its main queue is Qt's.
struct HostOverServices {
  explicit HostOverServices(const std::function<void(HostController::Setup&)>& services) {
    HostController::Setup setup;
    setup.settings = std::make_shared<MemorySettingsStore>();
    setup.services = fakes.services();
    setup.mainQueue = main;
    setup.networkQueue = network;
    setup.makeInputQueue = [] {
      return std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.test.input");
    };
    setup.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer", "1.4",
                                  "Workstation1,1"};
    setup.stores.mode = HostTrustMode::keychain;
    setup.stores.secure = makeSecureTrustStore(keychain.operations());
    setup.listenerBackend = std::make_shared<testing::QuietBackend>(network);
    setup.advertiser = std::make_shared<RecordingAdvertiser>();
    setup.permissions = std::make_shared<SimPrivacyPermissions>();
    setup.loginItem = std::make_shared<SimLoginItem>();
    setup.backgroundQueue = std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.test.bg");
    setup.actionQueue = std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.test.actions");
    services(setup);
    controller = HostController::create(std::move(setup));
    facade = std::make_unique<ControllerHostFacade>(controller, std::make_shared<CameraPreview>(),
                                                    nullptr, nullptr);
  }

  std::shared_ptr<QtMainQueue> main = std::make_shared<QtMainQueue>();
  std::shared_ptr<ThreadExecutor> network =
      std::make_shared<ThreadExecutor>("com.vellacourt.tamberlyn.test.network");
  fakes::FakeHostServices fakes;
  FakeKeychain keychain;
  std::shared_ptr<HostController> controller;
  std::unique_ptr<ControllerHostFacade> facade;
};

// Probes Qt's thread until `done` holds: every probe must be answered within 50 ms.
void keepsAnsweringUntil(const std::function<bool()>& done, const char* what) {
  const auto start = Clock::now();
  int probes = 0;
  while (!done()) {
    ASSERT_LT(Clock::now() - start, 120s) << what << ": never happened";
    const auto latency = answerLatency();
    ++probes;
    ASSERT_LT(latency, 50ms)
        << what << ": probe " << probes << " waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
    runLoopFor(20ms);
  }
}

TEST(HungServices, TheWindowKeepsAnsweringWhileTheCameraServiceAndSoundServerNeverDo) {
  testing::qtApplication();
  testing::TempFolder folder;
  const auto cameraSocket = folder.path() / "camera";
  const auto soundSocket = folder.path() / "sound";
  // Made first and gone last: the clients' calls end at their own deadlines.
  SilentServers servers({cameraSocket, soundSocket});
  enum { camera, sound };

  PulseAudioClient::Options soundServer;
  soundServer.server = "unix:" + soundSocket.string();
  soundServer.deadline = 2s;
  auto devices = std::make_shared<SystemVirtualDevices>(
      std::make_shared<PulseVirtualMicrophone>(soundServer),
      std::make_shared<CameraServiceDevices>(cameraSocket, 1s));
  HostOverServices host(
      [&](HostController::Setup& setup) { setup.services.virtualDevices = devices; });
  auto& facade = *host.facade;
  // The housekeeping reads while a window is on screen.
  facade.setWindowsShown(1);

  // Several housekeeping cycles, each of which asks both services; a window shown meanwhile
  // asks too. Every probe must be answered within 50 ms.
  const auto cycles = 3 * HostController::housekeepingInterval + 1s;
  const auto start = Clock::now();
  int probes = 0;
  while (Clock::now() - start < cycles || servers.accepted(camera) == 0 ||
         servers.accepted(sound) == 0) {
    ASSERT_LT(Clock::now() - start, 120s) << "the services were never asked";
    // Every tenth probe waits behind a window's own refresh, as a window shown then asks.
    std::function<void()> windowShown;
    if (probes % 10 == 0)
      windowShown = [&facade] {
        facade.refreshComponentStatus();
        facade.refreshPermissions();
      };
    const auto latency = answerLatency(std::move(windowShown));
    ++probes;
    ASSERT_LT(latency, 50ms)
        << "probe " << probes << " waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
    runLoopFor(50ms);
  }
  // Both services were asked and never answered: nothing was found.
  EXPECT_FALSE(facade.cameraInstalled().get());
  EXPECT_FALSE(facade.microphoneInstalled().get());
  EXPECT_GT(probes, 40);
}

// The windows' own actions ask a sound server, the desktop's session bus and the user's files,
// none of which answers: the window keeps answering, each switch shows the press at once and
// that it is working, presses are carried out in order, and once the service's deadline passed
// the control shows the failure.
TEST(HungServices, TheWindowsActionsNeverWaitOnTheServicesTheyAsk) {
  testing::qtApplication();
  testing::TempFolder folder;
  const auto soundSocket = folder.path() / "sound";
  const auto busSocket = folder.path() / "bus";
  SilentServers servers({soundSocket, busSocket});
  enum { sound, bus };

  AudioMicrophoneMonitor::Setup playback;
  playback.makeEngine = [soundSocket] {
    PulseAudioEngine::Options options;
    options.client.server = "unix:" + soundSocket.string();
    options.client.deadline = 1s;
    return PulseAudioEngine::make(options);
  };
  auto monitor =
      std::make_shared<OrderedMonitor>(std::make_shared<AudioMicrophoneMonitor>(playback));
  auto loginItem = std::make_shared<HeldLoginItem>();
  std::vector<std::string> openedPages;
  HostOverServices host([&](HostController::Setup& setup) {
    setup.services.microphoneMonitor = monitor;
    setup.permissions =
        std::make_shared<MutterPrivacyPermissions>(nullptr, "unix:path=" + busSocket.string());
    setup.loginItem = loginItem;
    setup.openPrivacySettings = [&openedPages](std::string_view anchor) {
      openedPages.emplace_back(anchor);
    };
  });
  // Gone before the host: a step that failed never leaves the action queue's thread held.
  struct ReleasedAtEnd {
    std::shared_ptr<HeldLoginItem> item;
    ~ReleasedAtEnd() { item->release("the test ended"); }
  } releasedAtEnd{loginItem};
  auto& facade = *host.facade;
  auto& dashboard = facade.dashboard();

  // "Hear the mic here": on, off and on again while the first start waits on the sound server.
  dashboard.setMonitorMicrophone(true);
  EXPECT_TRUE(dashboard.monitorMicrophone().get()); // the press shows at once
  EXPECT_TRUE(dashboard.monitorMicrophoneBusy().get());
  dashboard.setMonitorMicrophone(false);
  dashboard.setMonitorMicrophone(true);
  keepsAnsweringUntil([&] { return !dashboard.monitorMicrophoneBusy().get(); },
                      "\"Hear the mic here\" settling");
  EXPECT_EQ(monitor->asked(), (std::vector<bool>{true, false, true}));
  EXPECT_GE(servers.accepted(sound), 2);
  // The last press decides: playback never started, so the switch went back and says why.
  EXPECT_FALSE(dashboard.monitorMicrophone().get());
  EXPECT_EQ(dashboard.monitorMicrophoneProblem().get(),
            std::string(HostController::monitorMicrophoneFailedText));

  // The screen row's "Allow" asks the compositor over a bus that never answers.
  const int busBefore = servers.accepted(bus);
  facade.requestScreenRecording();
  keepsAnsweringUntil([&] { return !openedPages.empty(); }, "the screen permission's answer");
  EXPECT_GT(servers.accepted(bus), busBefore);
  EXPECT_EQ(openedPages, std::vector<std::string>{"Privacy_ScreenCapture"});
  EXPECT_FALSE(facade.screenRecordingAllowed().get());

  // "Open at login" with its file on a mount that hangs, until the mount gives up.
  facade.setOpenAtLogin(true);
  EXPECT_TRUE(facade.openAtLogin().get());
  EXPECT_TRUE(facade.openAtLoginBusy().get());
  keepsAnsweringUntil([&] { return loginItem->waiting() == 1; }, "the login item's change");
  for (int probe = 0; probe < 10; ++probe)
    ASSERT_LT(answerLatency(), 50ms);
  EXPECT_TRUE(facade.openAtLoginBusy().get());
  const std::string failure = "Input/output error";
  loginItem->release(failure);
  keepsAnsweringUntil([&] { return !facade.openAtLoginBusy().get(); }, "the login item's failure");
  EXPECT_FALSE(facade.openAtLogin().get());
  EXPECT_EQ(facade.deviceMessage().get(),
            std::string(UserActions::openAtLoginFailurePrefix) + failure);
  EXPECT_EQ(facade.deviceMessageSource().get(),
            (DeviceMessageSource{DeviceMessageSubject::openAtLogin, true}));
}

// The paired devices' keyring and the sound server behind the speakers' mute and the
// microphone's default input never answer: "Try Again" and "Forget" show that they work while the
// window keeps answering, and end in the list read or in the failure shown where the list is; the
// speakers left muted and the input left switched by an earlier run are restored off the window's
// thread, and quitting waits for neither past its grace.
TEST(HungServices, TheKeyringAndTheSoundServerNeverHoldTheWindow) {
  testing::qtApplication();
  testing::TempFolder folder;
  const auto soundSocket = folder.path() / "sound";
  const auto microphoneSoundSocket = folder.path() / "microphone-sound";
  SilentServers servers({soundSocket, microphoneSoundSocket});

  // One device stored, and a keyring locked at start: the list cannot be read.
  HeldKeyring keyring;
  const auto stored = fakeTrustedDevice("A1B2C3D4-0000-4000-8000-000000000001", "Kitchen tablet",
                                        "iPad13,4", std::chrono::system_clock::now());
  makeSecureTrustStore(keyring.fake.operations())->save({stored}, true);
  keyring.fake.setLocked(true);
  // An earlier run left an output muted; the sound server that would unmute it never answers.
  auto settings = std::make_shared<MemorySettingsStore>();
  settings->setString(AudioMacSpeakers::mutedUIDKey, "alsa_output.speakers");
  PulseAudioClient::Options soundServer;
  soundServer.server = "unix:" + soundSocket.string();
  soundServer.deadline = 1s;
  // And left the virtual microphone as the default input; the server for it is silent too, with
  // a deadline far past the quit's grace.
  settings->setString(AudioMacMicrophone::previousUIDKey, "alsa_input.microphone");
  PulseAudioClient::Options microphoneServer;
  microphoneServer.server = "unix:" + microphoneSoundSocket.string();
  microphoneServer.deadline = 3s;
  const auto microphone = std::make_shared<QueuedMacMicrophone>(
      "com.vellacourt.tamberlyn.test.microphone", [&](std::shared_ptr<Executor> queue) {
        return AudioMacMicrophone::create(std::move(queue),
                                          std::make_shared<PulseAudioDevices>(microphoneServer),
                                          settings, std::string(PulseVirtualMicrophone::microphoneUID));
      });
  HostOverServices host([&](HostController::Setup& setup) {
    setup.settings = settings;
    setup.stores.secure = makeSecureTrustStore(keyring.operations());
    setup.services.speakers = std::make_shared<QueuedMacSpeakers>(
        "com.vellacourt.tamberlyn.test.speakers", [&](std::shared_ptr<Executor> queue) {
          return AudioMacSpeakers::create(
              std::move(queue), std::make_shared<PulseAudioDevices>(soundServer), settings);
        });
    setup.services.microphone = microphone;
  });
  // Gone before the host: a step that failed never leaves the action queue's thread held.
  struct ReleasedAtEnd {
    HeldKeyring& keyring;
    ~ReleasedAtEnd() { keyring.release(); }
  } releasedAtEnd{keyring};
  auto& facade = *host.facade;
  auto& dashboard = facade.dashboard();
  facade.setWindowsShown(1);
  ASSERT_EQ(dashboard.trustProblem().get(), std::string(PairedDevices::keychainProblem));
  keepsAnsweringUntil([&] { return servers.accepted(0) > 0; }, "the speakers' restore");
  keepsAnsweringUntil([&] { return servers.accepted(1) > 0; }, "the default input's restore");
  for (int probe = 0; probe < 10; ++probe)
    ASSERT_LT(answerLatency(), 50ms);

  // "Try Again" with the keyring unlocked but hung: working at once, a second press changes
  // nothing, and the window answers throughout.
  keyring.fake.setLocked(false);
  keyring.hold();
  dashboard.retryTrustStore();
  EXPECT_TRUE(dashboard.trustStoreBusy().get());
  keepsAnsweringUntil([&] { return keyring.waiting() == 1; }, "the keyring's read");
  dashboard.retryTrustStore();
  for (int probe = 0; probe < 10; ++probe)
    ASSERT_LT(answerLatency(), 50ms);
  EXPECT_EQ(keyring.waiting(), 1);
  EXPECT_TRUE(dashboard.trustStoreBusy().get());
  keyring.release();
  keepsAnsweringUntil([&] { return !dashboard.trustStoreBusy().get(); }, "the keyring's answer");
  EXPECT_FALSE(dashboard.trustProblem().get());
  ASSERT_EQ(dashboard.trustedDevices().get().size(), 1u);

  // "Forget" while the keyring hangs: the device is gone at once, the save shows as working,
  // and once the keyring refuses it the failure is where the list is, with the save owed.
  keyring.hold();
  facade.settings().forget(stored);
  EXPECT_TRUE(dashboard.trustedDevices().get().empty());
  EXPECT_TRUE(dashboard.trustStoreBusy().get());
  keepsAnsweringUntil([&] { return keyring.waiting() == 2; }, "the keyring's save");
  for (int probe = 0; probe < 10; ++probe)
    ASSERT_LT(answerLatency(), 50ms);
  keyring.fake.failNext(FakeKeychain::Operation::update, keychain_status::io);
  keyring.fake.failNext(FakeKeychain::Operation::add, keychain_status::io);
  keyring.release();
  keepsAnsweringUntil([&] { return !dashboard.trustStoreBusy().get(); }, "the save's failure");
  EXPECT_EQ(dashboard.trustProblem().get(), std::string(PairedDevices::saveProblem));
  EXPECT_TRUE(dashboard.pendingTrustSave());
  // "Try Again" makes the owed save: the device stays forgotten in the keyring too.
  dashboard.retryTrustStore();
  keepsAnsweringUntil([&] { return !dashboard.trustStoreBusy().get(); }, "the owed save");
  EXPECT_FALSE(dashboard.trustProblem().get());
  const auto saved = makeSecureTrustStore(keyring.fake.operations())->loadChecked(false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());

  // Quitting asks both again, from the window's thread without holding it, and ends after its
  // grace, long before the microphone's calls (made before `settled` is set) can have run out of
  // time; the window answers meanwhile.
  std::atomic<bool> quit = false;
  std::atomic<bool> settledBeforeQuit = false;
  auto settled = std::make_shared<std::atomic<bool>>(false);
  ASSERT_LT(answerLatency([&] {
              host.controller->applicationWillTerminate([&] {
                settledBeforeQuit = settled->load();
                quit = true;
              });
              microphone->whenSettled([settled] { *settled = true; });
            }),
            50ms);
  keepsAnsweringUntil([&] { return quit.load(); }, "the quit");
  EXPECT_FALSE(settledBeforeQuit.load());
}

} // namespace
} // namespace tamberlyn
