// The sound devices on a private PulseAudio server: defaults, UIDs, the default-source switch
// confirmed by reading back, the sink mute, the hidden feed sink, and a server that is gone.
#include "platform/linux/pulse_audio_devices.h"
#include "tests/platform/support/pulse_server.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using test::PulseServer;

class PulseAudioDevicesTest : public test::PulseTest<PulseAudioDevicesTest> {
protected:
  PulseAudioClient::Options options() const {
    PulseAudioClient::Options options;
    options.server = server_->address();
    options.deadline = std::chrono::seconds(2);
    return options;
  }
  std::shared_ptr<PulseAudioClient> connect() const { return PulseAudioClient::connect(options()); }
};

TEST_F(PulseAudioDevicesTest, DefaultsAreTheServersAndUIDsAreNames) {
  PulseAudioDevices devices(options());
  const auto output = devices.defaultOutput();
  const auto input = devices.defaultInput();
  ASSERT_TRUE(output && input);
  EXPECT_EQ(devices.deviceUID(*output), PulseServer::sinkName);
  EXPECT_EQ(devices.deviceUID(*input), PulseServer::sourceName);
  EXPECT_EQ(devices.deviceID(PulseServer::sinkName, AudioScope::output), output);
  EXPECT_EQ(devices.deviceID(PulseServer::sourceName, AudioScope::input), input);
  // Sinks and sources are looked up apart; an unknown name or handle is nothing.
  EXPECT_FALSE(devices.deviceID(PulseServer::sinkName, AudioScope::input));
  EXPECT_FALSE(devices.deviceID("no-such-device", AudioScope::output));
  EXPECT_FALSE(devices.deviceUID(9999));
  EXPECT_TRUE(devices.canMute(*output));
  EXPECT_FALSE(devices.canMute(*input));
}

TEST_F(PulseAudioDevicesTest, SwitchesTheDefaultSourceAndReadsTheSwitchBack) {
  auto client = connect();
  const auto module =
      client->loadModule("module-null-source", "source_name=usb-mic rate=48000 channels=1");
  PulseAudioDevices devices(options());
  const auto usb = devices.deviceID("usb-mic", AudioScope::input);
  ASSERT_TRUE(usb);
  EXPECT_EQ(devices.setDefaultInput(*usb), 0);
  EXPECT_EQ(devices.deviceUID(devices.defaultInput().value()), "usb-mic");
  EXPECT_EQ(client->serverInfo().defaultSourceName, "usb-mic");

  // A device that went away meanwhile: the request is sent, the read-back shows it did not land.
  client->unloadModule(module);
  EXPECT_EQ(devices.setDefaultInput(*usb), 0);
  // The server's report of the removal makes the next look-up ask again.
  EXPECT_TRUE(test::eventually([&] { return !devices.deviceID("usb-mic", AudioScope::input); }));
  EXPECT_NE(devices.deviceUID(devices.defaultInput().value()), "usb-mic");
  // An output is never made the default input.
  EXPECT_NE(devices.setDefaultInput(devices.defaultOutput().value()), 0);

  const auto builtin = devices.deviceID(PulseServer::sourceName, AudioScope::input);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(devices.setDefaultInput(*builtin), 0);
  EXPECT_EQ(devices.deviceUID(devices.defaultInput().value()), PulseServer::sourceName);
}

TEST_F(PulseAudioDevicesTest, MutesTheSinkItself) {
  auto client = connect();
  PulseAudioDevices devices(options());
  const auto output = devices.defaultOutput().value();
  for (bool muted : {true, false}) {
    EXPECT_EQ(devices.setMuted(output, muted), 0);
    EXPECT_EQ(devices.isMuted(output), muted);
    EXPECT_EQ(client->sink(PulseServer::sinkName)->mute, muted);
  }
  const auto module =
      client->loadModule("module-null-sink", "sink_name=headphones rate=48000 channels=2");
  const auto headphones = devices.deviceID("headphones", AudioScope::output).value();
  client->unloadModule(module);
  EXPECT_FALSE(devices.isMuted(headphones));
  EXPECT_NE(devices.setMuted(headphones, true), 0);
}

TEST_F(PulseAudioDevicesTest, AHiddenSinkIsNeverTheDefaultOutput) {
  auto client = connect();
  const auto module =
      client->loadModule("module-null-sink", "sink_name=feed rate=48000 channels=1");
  client->setDefaultSink("feed");
  PulseAudioDevices devices(options(), {"feed"});
  EXPECT_FALSE(devices.defaultOutput());
  client->setDefaultSink(PulseServer::sinkName);
  EXPECT_EQ(devices.deviceUID(devices.defaultOutput().value()), PulseServer::sinkName);
  client->unloadModule(module);
}

TEST_F(PulseAudioDevicesTest, AServerThatIsGoneAnswersNothingAndRefuses) {
  PulseAudioClient::Options nowhere;
  nowhere.server = "unix:" + (server_->folder() / "no-such-socket").string();
  nowhere.deadline = std::chrono::milliseconds(500);
  PulseAudioDevices devices(nowhere);
  EXPECT_FALSE(devices.defaultInput());
  EXPECT_FALSE(devices.defaultOutput());
  EXPECT_FALSE(devices.deviceID(PulseServer::sinkName, AudioScope::output));

  // Handles learnt while the server answered stay refusable after it went away.
  PulseAudioDevices live(options());
  const auto output = live.defaultOutput().value();
  PulseAudioDevices other(nowhere);
  EXPECT_FALSE(other.isMuted(output));
  EXPECT_NE(other.setMuted(output, true), 0);
}

} // namespace
} // namespace tamberlyn
