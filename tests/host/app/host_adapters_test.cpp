// The windows' two hosts hold to the same rules: the scripted one every view test and ui-snap
// draw over, and the adapters over the real host controller (with scripted services) that the
// app runs. One table of rules, run over both, so the views' tests keep meaning what the app does.
#include "host/app/shell/controller_host_facade.h"
#include "host/app/shell/dashboard_host.h"
#include "host/app/shell/meeting_apps_rules.h"
#include "host/app/shell/settings_host.h"
#include "host/camera/camera_preview.h"
#include "host/core/host_controller.h"
#include "kit/protocol/json.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/fake_keychain.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/recording_advertiser.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_privacy_permissions.h"
#include "testing/fake_host.h"
#include "tests/host/core/support/fake_host_services.h"
#include "tests/host/core/support/quiet_listener.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// One host as the windows see it, with two devices paired and no session.
class Subject {
public:
  // Subjects are held and destroyed through a base pointer in the test below, so without a virtual
  // destructor the controller subject's ordered teardown would not run.
  virtual ~Subject() = default;
  virtual HostFacade& host() = 0;
  // Runs what the host queued (the real controller answers on its queues).
  virtual void settle() {}
  // The system refuses the camera's install with `text` once Install is pressed.
  virtual void installCameraRefused(const std::string& text) = 0;
  // The sound server gives no playback for the device's mic.
  virtual void breakMicrophonePlayback() = 0;
  // The system finds the camera unusable for `reason`, and the host reads it again.
  virtual void cameraBecomesUnusable(const std::string& reason) = 0;
};

// Keeps the base's empty `settle`, so a rule reads the scripted host right after it acts: whatever
// the rule expects must already be visible when the setter returns.
class ScriptedSubject final : public Subject {
public:
  HostFacade& host() override { return host_; }
  // The refusal is planted before the install is pressed, because no later step delivers it here;
  // the controller's subject works the other way round, pressing first and failing the request
  // afterwards.
  void installCameraRefused(const std::string& text) override {
    host_.cameraInstallFails = text;
    host_.installVirtualCamera();
  }
  // Only arms the failure. It shows when a rule next switches the monitor on, so call this before
  // `setMonitorMicrophone(true)`.
  void breakMicrophonePlayback() override { host_.fakeDashboard().monitorFails = true; }
  void cameraBecomesUnusable(const std::string& reason) override {
    host_.cameraProblem().set(reason);
  }

private:
  // The rules count on this preset matching the controller's subject: two paired devices and no
  // session.
  FakeHost host_{"paired"};
};

// Builds a real controller over fake services, with its queues all made by one simulated
// scheduler. Work queued there runs when a method here advances or drains that scheduler, which is
// why rules settle between acting and reading.
class ControllerSubject final : public Subject {
public:
  ControllerSubject() {
    const auto now = storableTime(std::chrono::system_clock::now());
    // Saved before the controller is created, so the two devices are already in the store it is
    // handed. Each gets its own random id, which the forgetting rule uses to tell which one is
    // left.
    store_->save({TrustedDevice{Uuid::random().text(), "Ana's iPad", "iPad13,4",
                                SecretBytes(Bytes(32, 1)), now, std::nullopt},
                  TrustedDevice{Uuid::random().text(), "Work iPhone", "iPhone15,2",
                                SecretBytes(Bytes(32, 2)), now, std::nullopt}},
                 true);
    HostController::Setup setup;
    setup.settings = settings_;
    setup.services = services_.services();
    setup.mainQueue = main_;
    setup.networkQueue = network_;
    // Called by the controller when it wants an input queue, and reaches into `sim_` through
    // `this`, so the scheduler has to outlive the controller.
    setup.makeInputQueue = [this] { return sim_.makeQueue("input"); };
    setup.identity = HostIdentity{"8D2F3A10-55B4-4C1E-9E0F-1A2B3C4D5E6F", "Studio computer", "1.4",
                                  "Workstation1,1"};
    setup.stores.mode = HostTrustMode::keychain;
    setup.stores.secure = store_;
    // Shares the controller's network queue, so draining the one scheduler also runs the
    // listener's work.
    setup.listenerBackend = std::make_shared<testing::QuietBackend>(network_);
    setup.advertiser = std::make_shared<RecordingAdvertiser>();
    setup.permissions = std::make_shared<SimPrivacyPermissions>();
    setup.loginItem = std::make_shared<SimLoginItem>();
    setup.backgroundQueue = sim_.makeQueue("background");
    controller_ = HostController::create(std::move(setup));
    facade_ = std::make_unique<ControllerHostFacade>(controller_, std::make_shared<CameraPreview>(),
                                                     nullptr, nullptr);
    // Simulated time, so nothing really waits. It runs the start-up work, and timers due within
    // that second, before a rule takes its first look.
    sim_.advance(1s);
  }
  // The facade goes before the controller it was built over. The last drain runs what the teardown
  // queued while the services, stores and queues still exist; left to the members' own
  // destruction, that work would never get its turn.
  ~ControllerSubject() override {
    facade_.reset();
    controller_.reset();
    sim_.runUntilIdle();
  }
  HostFacade& host() override { return *facade_; }
  void settle() override { sim_.runUntilIdle(); }
  // The first settle lets the install request reach the fake extension service, so there is a
  // request to fail; the second carries the failure back to the values the rule reads.
  void installCameraRefused(const std::string& text) override {
    facade_->installVirtualCamera();
    settle();
    services_.systemExtensions->fail({"TamberlynCameraService", 1, text});
    settle();
  }
  void breakMicrophonePlayback() override { services_.microphoneMonitor->startFails = true; }
  // Changing the fake alone tells the host nothing: the refresh makes it read the devices again,
  // and settling publishes the result.
  void cameraBecomesUnusable(const std::string& reason) override {
    services_.virtualDevices->cameraProblem = reason;
    facade_->refreshComponentStatus();
    settle();
  }

private:
  // Declared first because the queues below are made from it in their initialisers, and so that it
  // is destroyed last, after everything holding those queues.
  SimScheduler sim_;
  std::shared_ptr<Executor> main_ = sim_.makeQueue("main");
  std::shared_ptr<Executor> network_ = sim_.makeQueue("network");
  FakeKeychain keychain_;
  // Built from the keychain's operations, so `keychain_` must stay declared above it.
  std::shared_ptr<TrustedDeviceKeychainStore> store_ = makeSecureTrustStore(keychain_.operations());
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  fakes::FakeHostServices services_;
  std::shared_ptr<HostController> controller_;
  std::unique_ptr<ControllerHostFacade> facade_;
};

struct Rule {
  const char* name;
  // Acts on the host and checks what it then shows; failures name the rule and the host.
  std::function<void(Subject&)> holds;
};

// A switch's setter publishes each value it is given, and a second look reads the same.
template <typename Get, typename Set> void toggles(Subject& subject, Get get, Set set) {
  // Starting from the opposite value makes both steps real changes: a switch found off is set on,
  // then off again. A setter that ignores its argument fails at the first step, and the switch
  // ends as it was found.
  const bool before = get(subject.host());
  for (const bool value : {!before, before}) {
    set(subject.host(), value);
    subject.settle();
    EXPECT_EQ(get(subject.host()), value);
  }
}

// Each rule gets a fresh subject, so it may leave the host changed, and must not rely on what
// another rule did.
const Rule rules[] = {
    {"keeping the computer awake",
     [](Subject& s) {
       toggles(
           s, [](HostFacade& h) { return h.settings().keepMacAwake().get(); },
           [](HostFacade& h, bool v) { h.settings().setKeepMacAwake(v); });
     }},
    {"sharing the clipboard",
     [](Subject& s) {
       toggles(
           s, [](HostFacade& h) { return h.settings().shareClipboard().get(); },
           [](HostFacade& h, bool v) { h.settings().setShareClipboard(v); });
     }},
    {"listening to the device's microphone",
     [](Subject& s) {
       toggles(
           s, [](HostFacade& h) { return h.dashboard().monitorMicrophone().get(); },
           [](HostFacade& h, bool v) { h.dashboard().setMonitorMicrophone(v); });
     }},
    {"allowing restarts from devices",
     [](Subject& s) {
       toggles(
           s, [](HostFacade& h) { return h.settingsActions().allowRestart().get(); },
           [](HostFacade& h, bool v) { h.settingsActions().setAllowRestart(v); });
     }},
    {"the display mode, the same on the settings and the dashboard",
     [](Subject& s) {
       // Whichever mode the host starts in, the second step is a change. The mode is set through
       // the settings alone, so the dashboard's reading shows that both follow one value.
       for (const auto mode : {SessionDisplayMode::separate, SessionDisplayMode::main}) {
         s.host().settings().setDisplayMode(mode);
         s.settle();
         EXPECT_EQ(s.host().settings().displayMode().get(), mode);
         EXPECT_EQ(s.host().dashboard().displayMode().get(), mode);
       }
     }},
    {"the chosen monitor, the main display as \"\"",
     [](Subject& s) {
       // The empty string comes second, so going back to the main display is tested as a change
       // from a chosen monitor and not as a value that was there already.
       for (const std::string monitor : {"second", ""}) {
         s.host().settings().setMonitor(monitor);
         s.settle();
         EXPECT_EQ(s.host().settings().monitor().get(), monitor);
       }
     }},
    {"pairing opens an invitation whose code the summaries show, and ending it clears both",
     [](Subject& s) {
       auto& dashboard = s.host().dashboard();
       // Closes any invitation the host may have started with, so the code seen later can only
       // come from `startPairing`.
       dashboard.endPairing();
       s.settle();
       EXPECT_FALSE(s.host().pairingCode().get());
       s.host().startPairing();
       s.settle();
       const auto invitation = dashboard.invitation().get();
       ASSERT_TRUE(invitation);
       EXPECT_EQ(s.host().pairingCode().get(), invitation->manualCode());
       ASSERT_TRUE(dashboard.invitationExpiresAt().get());
       dashboard.endPairing();
       s.settle();
       EXPECT_FALSE(dashboard.invitation().get());
       EXPECT_FALSE(s.host().pairingCode().get());
     }},
    {"forgetting a device takes it off the list and the count",
     [](Subject& s) {
       auto& dashboard = s.host().dashboard();
       const auto devices = dashboard.trustedDevices().get();
       // Stops the rule here if the count is off, since `front` and `back` below need a filled
       // list, and two different devices for the id check to mean anything.
       ASSERT_EQ(devices.size(), 2u);
       ASSERT_EQ(s.host().pairedDeviceCount().get(), 2u);
       s.host().settings().forget(devices.front());
       s.settle();
       const auto left = dashboard.trustedDevices().get();
       ASSERT_EQ(left.size(), 1u);
       EXPECT_EQ(left.front().id, devices.back().id);
       EXPECT_EQ(s.host().pairedDeviceCount().get(), 1u);
       EXPECT_FALSE(dashboard.trustProblem().get());
     }},
    {"a refused camera install ends as a failure under the camera's row",
     [](Subject& s) {
       const std::string refusal = "The camera service couldn't be started.";
       s.installCameraRefused(refusal);
       auto& h = s.host();
       EXPECT_FALSE(h.cameraInstalled().get());
       EXPECT_EQ(h.deviceMessage().get(), refusal);
       EXPECT_EQ(h.deviceMessageSource().get(),
                 (DeviceMessageSource{DeviceMessageSubject::camera, true}));
       // The message and its source are copied from the host, not written out again, so this
       // checks that what the host publishes is enough to give exactly one bad note on the
       // camera's row.
       MeetingAppsFacts facts;
       facts.canInstallSystemExtensions = true;
       facts.deviceMessage = h.deviceMessage().get();
       facts.messageSource = h.deviceMessageSource().get();
       EXPECT_EQ(
           meetingAppsNotes(facts),
           (std::vector<MeetingAppsNote>{{MeetingAppsTone::bad, refusal, MeetingAppsRow::camera}}));
     }},
    {"\"Hear the mic here\" goes back off and says why when playback cannot start",
     [](Subject& s) {
       // Has to come before the switch is turned on, since the failure happens as playback starts.
       s.breakMicrophonePlayback();
       auto& dashboard = s.host().dashboard();
       dashboard.setMonitorMicrophone(true);
       s.settle();
       // The setter was given true, so reading false after settling shows that the host itself
       // took the switch back.
       EXPECT_FALSE(dashboard.monitorMicrophone().get());
       EXPECT_EQ(dashboard.monitorMicrophoneProblem().get(),
                 std::string(HostController::monitorMicrophoneFailedText));
       // Switching off clears the reason.
       dashboard.setMonitorMicrophone(false);
       s.settle();
       EXPECT_FALSE(dashboard.monitorMicrophoneProblem().get());
     }},
    {"why the camera is unusable reaches the Meeting Apps facts",
     [](Subject& s) {
       const std::string reason = "The camera service stopped after an error.";
       s.cameraBecomesUnusable(reason);
       EXPECT_EQ(s.host().cameraProblem().get(), reason);
       EXPECT_FALSE(s.host().cameraInstalled().get());
     }},
    {"no session: nothing connected, and a disconnect changes nothing",
     [](Subject& s) {
       EXPECT_FALSE(s.host().connectedDevice().get());
       EXPECT_FALSE(s.host().dashboard().activeSession().get());
       s.host().dashboard().disconnect();
       s.settle();
       EXPECT_FALSE(s.host().connectedDevice().get());
       // Disconnecting must not forget anyone: both paired devices are still listed.
       EXPECT_EQ(s.host().dashboard().trustedDevices().get().size(), 2u);
     }},
};

// Runs every rule against both hosts, 12 rules twice over. An `ASSERT` that fails inside a rule
// returns from that rule's lambda only, so the remaining rules still run.
TEST(HostAdapters, TheScriptedHostAndTheControllersAdaptersKeepTheSameRules) {
  // Holds factories and not finished subjects, so that each rule can be given a new one.
  const std::pair<const char*, std::function<std::unique_ptr<Subject>()>> hosts[] = {
      {"scripted host", [] { return std::make_unique<ScriptedSubject>(); }},
      {"controller's adapters", [] { return std::make_unique<ControllerSubject>(); }},
  };
  for (const auto& [hostName, make] : hosts)
    for (const auto& rule : rules) {
      // Puts the pair in front of any failure, for example "scripted host: sharing the clipboard",
      // as the rules' own checks don't say which host they ran on.
      SCOPED_TRACE(std::string(hostName) + ": " + rule.name);
      const auto subject = make();
      rule.holds(*subject);
    }
}

} // namespace
} // namespace tamberlyn
