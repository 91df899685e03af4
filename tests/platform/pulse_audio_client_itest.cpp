// The PulseAudio client against a private server: what it reads and changes, the events it
// reports, and that a dead or frozen server gives errors within the deadline.
#include "platform/linux/pulse_audio_client.h"
#include "tests/platform/support/pulse_server.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using test::PulseServer;

class PulseAudioClientTest : public test::PulseTest<PulseAudioClientTest> {
protected:
  // The client goes to the fixture's own private server by address, so a test cannot touch the
  // sound setup of the machine it runs on. Each call opens a new connection with the default
  // deadline.
  std::shared_ptr<PulseAudioClient> connect() {
    PulseAudioClient::Options options;
    options.server = server_->address();
    return PulseAudioClient::connect(options);
  }
};

TEST_F(PulseAudioClientTest, ReadsTheServersDefaultsAndDevicesByName) {
  auto client = connect();
  const auto info = client->serverInfo();
  EXPECT_EQ(info.defaultSinkName, PulseServer::sinkName);
  EXPECT_EQ(info.defaultSourceName, PulseServer::sourceName);

  // The monitor link reads both ways: a sink names the source that carries its output, and that
  // source names the sink. An ordinary microphone monitors nothing, so its name is empty.
  const auto sink = client->sink(PulseServer::sinkName);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->monitorName, "speakers.monitor");
  EXPECT_EQ(sink->channels, 2);
  const auto monitor = client->source("speakers.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->monitorName, PulseServer::sinkName);
  const auto microphone = client->source(PulseServer::sourceName);
  ASSERT_TRUE(microphone);
  EXPECT_EQ(microphone->monitorName, "");

  // A look-up of an unknown name is an empty result, not an exception; the calls that change
  // something throw instead.
  EXPECT_FALSE(client->sink("no-such-sink"));
  EXPECT_FALSE(client->source("no-such-source"));
  // These are lower bounds, not exact counts. Two sources are certain because the speakers'
  // monitor counts as one beside the microphone.
  EXPECT_GE(client->sinks().size(), 1u);
  EXPECT_GE(client->sources().size(), 2u);
}

TEST_F(PulseAudioClientTest, MutesAndUnmutesBothKinds) {
  auto client = connect();
  // Muting comes first, so the last pass leaves both devices of the shared server unmuted.
  for (bool mute : {true, false}) {
    client->setSinkMute(PulseServer::sinkName, mute);
    client->setSourceMute(PulseServer::sourceName, mute);
    EXPECT_EQ(client->sink(PulseServer::sinkName)->mute, mute);
    EXPECT_EQ(client->source(PulseServer::sourceName)->mute, mute);
  }
  EXPECT_THROW(client->setSinkMute("no-such-sink", true), PulseAudioError);
}

TEST_F(PulseAudioClientTest, LoadsModulesSetsDefaultsAndReportsTheChanges) {
  auto client = connect();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PulseAudioClient::Event> events;
  // The callback shares the list with the waiting test, so it adds to it under the lock and then
  // wakes the waiter.
  client->subscribe([&](const PulseAudioClient::Event& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    changed.notify_all();
  });
  // Searches the whole list on each wake-up, so an event that arrived before the wait began still
  // counts. It matches facility and kind only, not which sink, and gives false after five seconds.
  auto sawSink = [&](PulseAudioClient::EventKind kind) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& e : events)
        if (e.facility == PulseAudioClient::Facility::sink && e.kind == kind)
          return true;
      return false;
    });
  };

  const auto module = client->loadModule("module-null-sink", "sink_name=extra rate=48000");
  ASSERT_TRUE(client->sink("extra"));
  EXPECT_TRUE(sawSink(PulseAudioClient::EventKind::added));
  // The default moves back to the usual sink before the module goes, so the shared server ends as
  // it began.
  client->setDefaultSink("extra");
  EXPECT_EQ(client->serverInfo().defaultSinkName, "extra");
  client->setDefaultSink(PulseServer::sinkName);
  client->unloadModule(module);
  EXPECT_FALSE(client->sink("extra"));
  EXPECT_TRUE(sawSink(PulseAudioClient::EventKind::removed));

  EXPECT_THROW(client->loadModule("module-that-does-not-exist", ""), PulseAudioError);
  EXPECT_THROW(client->setDefaultSource("no-such-source"), PulseAudioError);
  // The refused change must leave the earlier default in place.
  EXPECT_EQ(client->serverInfo().defaultSourceName, PulseServer::sourceName);
}

// A server of its own, so the suite's server stays up.
TEST_F(PulseAudioClientTest, ADeadOrFrozenServerIsAnErrorWithinTheDeadline) {
  std::string problem;
  auto own = PulseServer::start(problem);
  ASSERT_TRUE(own) << problem;
  PulseAudioClient::Options options;
  options.server = own->address();
  // Half a second keeps the frozen calls below short, as each has to run into the deadline before
  // it throws.
  options.deadline = std::chrono::milliseconds(500);
  auto client = PulseAudioClient::connect(options);
  // Atomic, because the loss callback sets it while the test polls it.
  std::atomic<bool> lost{false};
  client->subscribe([](const PulseAudioClient::Event&) {}, [&] { lost = true; });

  // Frozen: the socket is there but nothing answers.
  own->freeze(true);
  EXPECT_THROW(client->serverInfo(), PulseAudioError);
  EXPECT_THROW(PulseAudioClient::connect(options), PulseAudioError);
  own->freeze(false);
  // The same client answers again once the server thaws: a missed deadline fails that one call and
  // does not end the connection.
  EXPECT_EQ(client->serverInfo().defaultSinkName, PulseServer::sinkName);

  own->kill();
  // The loss is waited for first, since the checks after it rely on the client having noticed.
  EXPECT_TRUE(test::eventually([&] { return lost.load(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(client->connected());
  EXPECT_THROW(client->serverInfo(), PulseAudioError);
  EXPECT_THROW(client->setSinkMute(PulseServer::sinkName, true), PulseAudioError);
  EXPECT_THROW(PulseAudioClient::connect(options), PulseAudioError);
}

} // namespace
} // namespace tamberlyn
