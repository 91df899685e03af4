// Speaker muting and microphone routing on virtual time over in-memory sound devices: what is
// stored before each change, the quarter-second confirmation, retries, the user's own choices,
// repair after a crash, and the log lines.
#include "host/audio/mac_microphone.h"
#include "host/audio/mac_speakers.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/memory_settings_store.h"
#include "platform/sim/sim_audio_devices.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using std::chrono::milliseconds;
constexpr const char* remote = "com.vellacourt.tamberlyn.microphone";

class AudioRoutingTest : public ::testing::Test {
protected:
  AudioRoutingTest() {
    previousSink_ = Log::setSink([this](const LogRecord& record) {
      if (record.category == AudioMacSpeakers::logCategory ||
          record.category == AudioMacMicrophone::logCategory)
        lines.push_back(record.message);
    });
    devices->add({"S", AudioScope::output});
    devices->add({"H", AudioScope::output});
    devices->chooseDefault(AudioScope::output, "S");
    devices->add({"B", AudioScope::input});
    devices->add({"USB", AudioScope::input});
    devices->add({remote, AudioScope::input});
    devices->chooseDefault(AudioScope::input, "B");
  }
  ~AudioRoutingTest() override { Log::setSink(std::move(previousSink_)); }

  // Runs `work` on the main queue, as the host controller calls the routing.
  template <typename F> void onMain(F work) {
    main->post(std::move(work));
    sim.runUntilIdle();
  }
  std::shared_ptr<AudioMacSpeakers> makeSpeakers() {
    return AudioMacSpeakers::create(main, devices, settings);
  }
  std::shared_ptr<AudioMacMicrophone> makeMicrophone() {
    return AudioMacMicrophone::create(main, devices, settings, remote);
  }
  std::optional<std::string> stored(std::string_view key) const { return settings->string(key); }
  std::optional<std::string> defaultInput() const { return devices->defaultUID(AudioScope::input); }

  SimScheduler sim;
  std::shared_ptr<Executor> main = sim.makeQueue("main");
  std::shared_ptr<SimAudioDevices> devices = std::make_shared<SimAudioDevices>();
  std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
  std::vector<std::string> lines;

private:
  Log::Sink previousSink_;
};

const std::string waitingLine = "Local speaker restoration pending: waiting for the muted output "
                                "device to return";
const std::string restoredLine =
    "Restored this computer's local speakers after remote audio stopped";
const std::string selectFailedLine = "Could not select the remote microphone; waiting to retry";
const auto mutedKey = AudioMacSpeakers::mutedUIDKey;
const auto previousKey = AudioMacMicrophone::previousUIDKey;

TEST_F(AudioRoutingTest, SpeakersMuteThenConfirmTheUnmuteAQuarterSecondLater) {
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  EXPECT_EQ(devices->mutedState("S"), true);
  EXPECT_EQ(stored(mutedKey), "S");
  EXPECT_FALSE(speakers->retryPending());

  onMain([&] { speakers->setWantsMute(false); });
  EXPECT_EQ(devices->mutedState("S"), false);
  EXPECT_EQ(stored(mutedKey), "S");
  sim.advance(milliseconds(249));
  EXPECT_EQ(stored(mutedKey), "S");
  sim.advance(milliseconds(1));
  EXPECT_FALSE(stored(mutedKey));
  EXPECT_FALSE(speakers->retryPending());
  EXPECT_EQ(lines, std::vector<std::string>{restoredLine});
}

TEST_F(AudioRoutingTest, SpeakersLeaveAnOutputTheUserMutedAlone) {
  devices->setMutedByUser("S", true);
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  onMain([&] { speakers->setWantsMute(false); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(devices->mutedState("S"), true);
  EXPECT_EQ(devices->muteWrites, 0);
  EXPECT_EQ(settings->writeCount(), 0u);
}

TEST_F(AudioRoutingTest, SpeakersStoreNothingWhenTheOutputCannotBeMuted) {
  struct Case {
    const char* name;
    std::function<void(SimAudioDevices&)> arrange;
  };
  const Case cases[] = {
      {"no settable mute",
       [](SimAudioDevices& d) {
         d.add({"S", AudioScope::output, false, false});
       }},
      {"mute refused", [](SimAudioDevices& d) { d.refuseMute = -3; }},
      {"default unreadable", [](SimAudioDevices& d) { d.defaultsUnreadable = true; }},
  };
  for (const auto& c : cases) {
    devices = std::make_shared<SimAudioDevices>();
    devices->add({"S", AudioScope::output});
    devices->chooseDefault(AudioScope::output, "S");
    c.arrange(*devices);
    auto speakers = makeSpeakers();
    onMain([&] { speakers->setWantsMute(true); });
    EXPECT_EQ(devices->mutedState("S"), false) << c.name;
    EXPECT_FALSE(stored(mutedKey)) << c.name;
    EXPECT_FALSE(speakers->mutedUID()) << c.name;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioRoutingTest, SpeakersUnmuteTheDeviceTheyMutedWhereverTheDefaultWent) {
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  devices->chooseDefault(AudioScope::output, "H");
  // A new wish while muted asserts the mute of the same device again, not the new default's.
  devices->setMutedByUser("S", false);
  onMain([&] { speakers->setWantsMute(true); });
  EXPECT_EQ(devices->mutedState("S"), true);
  EXPECT_EQ(devices->mutedState("H"), false);

  devices->setMutedByUser("H", true);
  onMain([&] { speakers->setWantsMute(false); });
  sim.advance(milliseconds(250));
  EXPECT_EQ(devices->mutedState("S"), false);
  EXPECT_EQ(devices->mutedState("H"), true);
  EXPECT_FALSE(stored(mutedKey));
}

TEST_F(AudioRoutingTest, SpeakersWaitForAMissingOrRefusingDeviceWithOneLine) {
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  devices->remove("S");
  onMain([&] { speakers->setWantsMute(false); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(lines, std::vector<std::string>{waitingLine});
  EXPECT_TRUE(speakers->retryPending());
  EXPECT_EQ(stored(mutedKey), "S");

  // Back, still muted, and refusing the unmute for a while: still the one line.
  devices->add({"S", AudioScope::output, true});
  devices->refuseUnmute = -50;
  const int writes = devices->muteWrites;
  sim.advance(milliseconds(1000));
  EXPECT_EQ(devices->muteWrites, writes + 4);
  EXPECT_EQ(lines, std::vector<std::string>{waitingLine});

  devices->refuseUnmute = 0;
  sim.advance(milliseconds(500));
  EXPECT_EQ(devices->mutedState("S"), false);
  EXPECT_FALSE(stored(mutedKey));
  EXPECT_FALSE(speakers->retryPending());
  EXPECT_EQ(lines, (std::vector<std::string>{waitingLine, restoredLine}));

  // A confirmed restore clears the report: the next problem is logged again, with its status.
  onMain([&] { speakers->setWantsMute(true); });
  devices->refuseUnmute = -50;
  onMain([&] { speakers->setWantsMute(false); });
  EXPECT_EQ(lines.back(), "Local speaker restoration pending: CoreAudio restore failed (-50)");
}

TEST_F(AudioRoutingTest, SpeakersLeftMutedByACrashAreUnmutedAtTheNextLaunch) {
  std::vector<std::optional<std::string>> storedAtChange;
  devices->beforeChange = [&] { storedAtChange.push_back(stored(mutedKey)); };
  auto first = makeSpeakers();
  onMain([&] { first->setWantsMute(true); });
  first.reset();
  EXPECT_EQ(devices->mutedState("S"), true);
  EXPECT_EQ(storedAtChange, std::vector<std::optional<std::string>>{"S"});

  auto next = makeSpeakers();
  onMain([&] { next->restoreAfterLaunch(); });
  EXPECT_EQ(devices->mutedState("S"), false);
  sim.advance(milliseconds(250));
  EXPECT_FALSE(stored(mutedKey));
  EXPECT_EQ(lines, std::vector<std::string>{restoredLine});
  // Nothing stored: a launch changes nothing.
  auto third = makeSpeakers();
  const int writes = devices->muteWrites;
  onMain([&] { third->restoreAfterLaunch(); });
  EXPECT_EQ(devices->muteWrites, writes);
}

TEST_F(AudioRoutingTest, SpeakersFollowTheMonitorToggleAndAbandonAPendingRestore) {
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  onMain([&] { speakers->setWantsMute(false); }); // "Hear the mic here" on
  EXPECT_EQ(devices->mutedState("S"), false);
  onMain([&] { speakers->setWantsMute(true); }); // and off again before the confirmation
  EXPECT_FALSE(speakers->retryPending());
  sim.advance(milliseconds(1000));
  EXPECT_EQ(devices->mutedState("S"), true);
  EXPECT_EQ(stored(mutedKey), "S");
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioRoutingTest, SpeakersAtQuitUnmuteWithoutWaiting) {
  auto speakers = makeSpeakers();
  onMain([&] { speakers->setWantsMute(true); });
  onMain([&] {
    speakers->prepareForQuit();
    speakers->restore();
  });
  EXPECT_EQ(devices->mutedState("S"), false);
}

TEST_F(AudioRoutingTest, MicrophoneSwitchesToTheVirtualOneAndBackWithOneConfirmation) {
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  EXPECT_EQ(defaultInput(), remote);
  EXPECT_EQ(stored(previousKey), "B");
  EXPECT_TRUE(microphone->selected());
  EXPECT_FALSE(microphone->retryPending());

  onMain([&] { microphone->setWantsRemote(false); });
  EXPECT_EQ(defaultInput(), "B");
  EXPECT_EQ(stored(previousKey), "B");
  const int writes = devices->defaultInputWrites;
  sim.advance(milliseconds(250));
  EXPECT_FALSE(stored(previousKey));
  EXPECT_FALSE(microphone->retryPending());
  EXPECT_EQ(devices->defaultInputWrites, writes);
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioRoutingTest, MicrophoneLeavesTheUsersOwnPick) {
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  devices->chooseDefault(AudioScope::input, "USB");
  onMain([&] { microphone->reconcile(); });
  EXPECT_TRUE(microphone->userOverride());
  EXPECT_FALSE(stored(previousKey));
  // The session's media changes again: still the user's input.
  onMain([&] { microphone->setWantsRemote(true); });
  EXPECT_EQ(defaultInput(), "USB");
  onMain([&] { microphone->setWantsRemote(false); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(defaultInput(), "USB");
  EXPECT_FALSE(microphone->userOverride());
}

TEST_F(AudioRoutingTest, MicrophoneStoresNothingWhenTheVirtualOneIsAlreadyTheDefault) {
  devices->chooseDefault(AudioScope::input, remote);
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  onMain([&] { microphone->setWantsRemote(false); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(defaultInput(), remote);
  EXPECT_EQ(devices->defaultInputWrites, 0);
  EXPECT_EQ(settings->writeCount(), 0u);
}

TEST_F(AudioRoutingTest, MicrophoneLeftSwitchedByACrashIsRestoredAtLaunchOnceTheInputIsBack) {
  std::vector<std::optional<std::string>> storedAtChange;
  devices->beforeChange = [&] { storedAtChange.push_back(stored(previousKey)); };
  auto first = makeMicrophone();
  onMain([&] { first->setWantsRemote(true); });
  first.reset();
  EXPECT_EQ(storedAtChange, std::vector<std::optional<std::string>>{"B"});
  devices->beforeChange = nullptr;
  devices->remove("B");

  auto next = makeMicrophone();
  onMain([&] { next->restoreAfterLaunch(); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(defaultInput(), remote);
  EXPECT_EQ(stored(previousKey), "B");
  EXPECT_TRUE(next->retryPending());

  devices->add({"B", AudioScope::input});
  sim.advance(milliseconds(250));
  EXPECT_EQ(defaultInput(), "B");
  sim.advance(milliseconds(250));
  EXPECT_FALSE(stored(previousKey));
  EXPECT_FALSE(next->retryPending());
}

TEST_F(AudioRoutingTest, MicrophoneForgetsAStoredInputWhenTheUserPickedAnotherSinceTheCrash) {
  settings->setString(previousKey, "B");
  devices->chooseDefault(AudioScope::input, "USB");
  auto microphone = makeMicrophone();
  onMain([&] { microphone->restoreAfterLaunch(); });
  EXPECT_EQ(defaultInput(), "USB");
  EXPECT_FALSE(stored(previousKey));
  EXPECT_EQ(devices->defaultInputWrites, 0);
}

TEST_F(AudioRoutingTest, MicrophoneWaitsSilentlyForTheVirtualOne) {
  devices->remove(remote);
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(defaultInput(), "B");
  EXPECT_EQ(settings->writeCount(), 0u);
  EXPECT_TRUE(microphone->retryPending());

  devices->add({remote, AudioScope::input});
  sim.advance(milliseconds(250));
  EXPECT_EQ(defaultInput(), remote);
  EXPECT_EQ(stored(previousKey), "B");
  EXPECT_TRUE(lines.empty());
}

TEST_F(AudioRoutingTest, MicrophoneLogsARefusedSwitchOnceUntilASwitchSucceeds) {
  devices->refuseDefaultInput = -5;
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  sim.advance(milliseconds(1000));
  EXPECT_EQ(lines, std::vector<std::string>{selectFailedLine});
  EXPECT_EQ(devices->defaultInputWrites, 5);
  EXPECT_EQ(stored(previousKey), "B");

  devices->refuseDefaultInput = 0;
  sim.advance(milliseconds(250));
  EXPECT_TRUE(microphone->selected());
  onMain([&] { microphone->setWantsRemote(false); });
  sim.advance(milliseconds(250));
  devices->refuseDefaultInput = -5;
  onMain([&] { microphone->setWantsRemote(true); });
  EXPECT_EQ(lines, (std::vector<std::string>{selectFailedLine, selectFailedLine}));
}

TEST_F(AudioRoutingTest, MicrophoneConfirmsALateSwitchByReadingItBack) {
  devices->defaultInputLags = true;
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  EXPECT_FALSE(microphone->selected());
  EXPECT_TRUE(microphone->retryPending());
  devices->settle();
  sim.advance(milliseconds(250));
  EXPECT_TRUE(microphone->selected());
  EXPECT_FALSE(microphone->retryPending());
}

TEST_F(AudioRoutingTest, MicrophoneBackDuringARestoreIsSelectedAgain) {
  auto microphone = makeMicrophone();
  onMain([&] { microphone->setWantsRemote(true); });
  devices->defaultInputLags = true;
  // Off, and on again within the quarter second, before the restore landed.
  onMain([&] { microphone->setWantsRemote(false); });
  EXPECT_EQ(defaultInput(), remote);
  sim.advance(milliseconds(100));
  const int writes = devices->defaultInputWrites;
  onMain([&] { microphone->setWantsRemote(true); });
  EXPECT_EQ(devices->defaultInputWrites, writes + 1);
  devices->settle();
  sim.advance(milliseconds(1000));
  EXPECT_EQ(defaultInput(), remote);
  EXPECT_TRUE(microphone->selected());
  EXPECT_EQ(stored(previousKey), "B");
}

} // namespace
} // namespace tamberlyn
