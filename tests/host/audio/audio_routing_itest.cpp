// Speaker muting and microphone routing on a private PulseAudio server with the virtual
// microphone loaded: the session's microphone becomes the default source and the old one comes
// back after; the default sink is muted and unmuted; objects dropped mid-session (a crash) are
// repaired by the next launch's objects over the same settings file.
#include "host/audio/mac_microphone.h"
#include "host/audio/mac_speakers.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "tests/platform/support/pulse_server.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;
using test::PulseServer;

// Each test drives the routing objects through `launch()` and `onMain()`, then reads the outcome
// from the server over `client_`, a connection the routing objects do not share. A check therefore
// sees what the server holds, not what the objects believe they set.
class AudioRoutingPulseTest : public test::PulseTest<AudioRoutingPulseTest> {
protected:
  void SetUp() override {
    test::PulseTest<AudioRoutingPulseTest>::SetUp();
    // A skip or failure in the base's set-up returns only from that function, so it is asked for
    // here; `client_` and `modules_` then stay empty, which `TearDown()` checks.
    if (IsSkipped() || HasFailure())
      return;
    options_.server = server_->address();
    client_ = PulseAudioClient::connect(options_);
    modules_ = PulseVirtualMicrophone::install(*client_);
  }
  void TearDown() override {
    if (client_ && modules_) {
      // The default source moves back to the server's own before the virtual microphone's modules
      // go, even when a test stopped halfway with the session's routing still in place.
      client_->setDefaultSource(PulseServer::sourceName);
      client_->setSinkMute(PulseServer::sinkName, false);
      PulseVirtualMicrophone::remove(*client_, *modules_);
    }
  }

  // One launch of the host's routing: its own sound-server connection and settings store.
  struct Launch {
    std::shared_ptr<AudioMacSpeakers> speakers;
    std::shared_ptr<AudioMacMicrophone> microphone;
    std::shared_ptr<JsonFileSettingsStore> settings;
  };
  // Each call makes new devices, settings and routing objects, so two launches in one test share
  // only the server's state and the settings file in `folder_`.
  Launch launch() {
    auto devices = std::make_shared<PulseAudioDevices>(
        options_, std::vector<std::string>{std::string(PulseVirtualMicrophone::feedSinkName)});
    auto settings = std::make_shared<JsonFileSettingsStore>(folder_.path(), hostSettingsDomain);
    return {AudioMacSpeakers::create(main, devices, settings),
            AudioMacMicrophone::create(main, devices, settings,
                                       std::string(PulseVirtualMicrophone::microphoneUID)),
            settings};
  }
  // Runs the queue before returning, so `work` may capture the caller's locals by reference.
  template <typename F> void onMain(F work) {
    main->post(std::move(work));
    sim.runUntilIdle();
  }
  std::string defaultSource() { return client_->serverInfo().defaultSourceName; }
  // The sink must exist on the server: the lookup is dereferenced unchecked.
  bool sinkMuted() { return client_->sink(PulseServer::sinkName)->mute; }

  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  PulseAudioClient::Options options_;
  std::shared_ptr<PulseAudioClient> client_;
  std::optional<PulseVirtualMicrophone::Modules> modules_;
  // Belongs to the fixture, not to a launch, so the settings file outlives the objects that wrote
  // it.
  testing::TempFolder folder_;
};

TEST_F(AudioRoutingPulseTest, TheSessionsMicrophoneAndSoundTakeOverTheDefaultsAndGiveThemBack) {
  auto host = launch();
  onMain([&] {
    host.microphone->setWantsRemote(true);
    host.speakers->setWantsMute(true);
  });
  EXPECT_EQ(defaultSource(), PulseVirtualMicrophone::microphoneUID);
  EXPECT_TRUE(host.microphone->selected());
  EXPECT_TRUE(sinkMuted());
  // What to give back is on file while the session still runs, which is what a later launch needs
  // if this one never ends properly.
  EXPECT_EQ(host.settings->string(AudioMacMicrophone::previousUIDKey), PulseServer::sourceName);
  EXPECT_EQ(host.settings->string(AudioMacSpeakers::mutedUIDKey), PulseServer::sinkName);
  // The feed sink never stands in for the speakers.
  EXPECT_EQ(client_->serverInfo().defaultSinkName, PulseServer::sinkName);

  onMain([&] {
    host.microphone->setWantsRemote(false);
    host.speakers->setWantsMute(false);
  });
  // The clock is simulated: these 250 ms let delayed work on the queue come due without a real
  // wait.
  sim.advance(milliseconds(250));
  EXPECT_EQ(defaultSource(), PulseServer::sourceName);
  EXPECT_FALSE(sinkMuted());
  EXPECT_FALSE(host.settings->contains(AudioMacMicrophone::previousUIDKey));
  EXPECT_FALSE(host.settings->contains(AudioMacSpeakers::mutedUIDKey));
  EXPECT_FALSE(host.microphone->retryPending() || host.speakers->retryPending());
}

TEST_F(AudioRoutingPulseTest, TheNextLaunchRepairsWhatADroppedSessionLeftBehind) {
  {
    // Leaving this block drops the objects with both wishes still on; nothing asks for the
    // defaults back.
    auto crashed = launch();
    onMain([&] {
      crashed.microphone->setWantsRemote(true);
      crashed.speakers->setWantsMute(true);
    });
  }
  // Without these leftovers the checks after the repair would pass with nothing repaired.
  ASSERT_EQ(defaultSource(), PulseVirtualMicrophone::microphoneUID);
  ASSERT_TRUE(sinkMuted());

  auto next = launch();
  onMain([&] {
    // These objects were never told of a session, so the saved keys are their only record of what
    // to undo.
    next.speakers->restoreAfterLaunch();
    next.microphone->restoreAfterLaunch();
  });
  sim.advance(milliseconds(250));
  EXPECT_EQ(defaultSource(), PulseServer::sourceName);
  EXPECT_FALSE(sinkMuted());
  // With the keys gone, a further launch finds no old session to repair.
  EXPECT_FALSE(next.settings->contains(AudioMacMicrophone::previousUIDKey));
  EXPECT_FALSE(next.settings->contains(AudioMacSpeakers::mutedUIDKey));
}

} // namespace
} // namespace tamberlyn
