/*
 * Drives ScreenStreaming through whole runs on simulated queues: a request makes a streamer, a
 * display is chosen, capture and rate control start, and the run is then restarted, stopped or
 * made to fail. Hooks write what they are told into the fixture's fields, and the flags they
 * answer with can be changed in the middle of a test. Queued work moves on only when the scheduler
 * is run, so a test acts, calls runUntilIdle or advance, and then reads the records. What went out
 * is read back from the memory stream by the type byte of each frame.
 */
#include "host/core/screen_streaming.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/control_message.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"
#include "tests/host/core/support/fake_host_services.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// The payload is filler: the tests depend on its size and on the keyframe flag, not on a picture.
VideoPacket videoPacket(bool keyframe, std::size_t size = 1000) {
  VideoPacket packet;
  packet.isKeyframe = keyframe;
  packet.data = Bytes(size, 0x42);
  return packet;
}

// Streaming runs over a framed connection whose far end is a memory stream, with the fake
// streamer factory and a display choice the test can hold.
class ScreenStreamingTest : public ::testing::Test {
protected:
  // The order follows the dependencies: quality needs the link, and streaming needs both. The link
  // is started and the scheduler drained first, so that the tests begin with a connection that has
  // settled.
  ScreenStreamingTest() {
    link->start();
    sim.runUntilIdle();
    SessionQuality::Hooks qualityHooks;
    qualityHooks.authorized = [this] { return authorized; };
    qualityHooks.ended = [this] { return ended; };
    // Looked up at call time, because quality is created before streaming, and one test resets
    // streaming while quality lives on. In both states the answer is null.
    qualityHooks.currentStreamer = [this] { return streaming ? streaming->streamer() : nullptr; };
    quality = SessionQuality::create(net, link, sim.now(), std::move(qualityHooks));
    // Wired as the session wires its connection.
    link->pacingAllows = [this](FrameType type) { return quality->canSendMore(type); };
    link->onPacedSend = [this](FrameType type, std::int64_t bytes) {
      quality->pacedSend(type, bytes);
    };

    ScreenStreaming::Hooks hooks;
    hooks.authorized = [this] { return authorized; };
    hooks.ended = [this] { return ended; };
    hooks.sendHostStatus = [this] { ++hostStatuses; };
    // An empty applied is kept as it is, so it stays distinct from a fit that was tried and did
    // not apply.
    hooks.displayChosen = [this](std::optional<bool> applied, bool clear) {
      fitApplied.push_back(applied);
      clearedFits += clear ? 1 : 0;
    };
    hooks.screenRecordingPermitted = [this] { return permitted; };
    hooks.setInputDisplay = [this](DisplayID display) { inputDisplays.push_back(display); };
    // whenStreaming runs inside this hook, which lets a test end the session in the middle of a
    // start.
    hooks.onStreaming = [this](DisplayID display, bool) {
      streamingEvents.push_back(display);
      if (whenStreaming)
        whenStreaming();
    };
    hooks.fail = [this](SessionError::Code code, const std::string& message) {
      failures.push_back({code, message});
    };
    hooks.wantsReturnAudio = [this] { return returnAudio; };
    // The display choice must arrive on the main queue. It either answers at once with choice or
    // keeps the completion, and then the run stands still until the test calls it.
    streaming = ScreenStreaming::create(
        net, mainQueue, link, quality, streamers.factory(),
        [this](std::optional<ScreenSize>, std::int64_t, bool fill,
               std::function<void(DisplayManager::PrepareResult)> completion) {
          EXPECT_TRUE(mainQueue->isCurrent());
          fills.push_back(fill);
          if (holdDisplayChoice)
            pendingChoices.push_back(std::move(completion));
          else
            completion(choice);
        },
        std::move(hooks));
  }

  // Streamers are kept in the order they were made, so a restart adds index 1 and the replaced one
  // can still be reached at 0. at() throws when a run made fewer than the test expects.
  fakes::FakeScreenStreamer& made(std::size_t i) { return *streamers.made.at(i); }

  // Byte 0 of a frame is its type and the payload begins at offset 5, so a control message is
  // decoded from there. Frames of 5 bytes or fewer carry no payload and are passed over.
  std::vector<std::string> sentControlNames() const {
    std::vector<std::string> names;
    for (const auto& bytes : stream->sentMessages())
      if (bytes.size() > 5 && bytes[0] == static_cast<std::uint8_t>(FrameType::control))
        names.emplace_back(ControlCoding::decode(ByteView(bytes).subspan(5)).caseName());
    return names;
  }
  std::size_t sentFrames(FrameType type) const {
    std::size_t count = 0;
    for (const auto& bytes : stream->sentMessages())
      count += !bytes.empty() && bytes[0] == static_cast<std::uint8_t>(type) ? 1 : 0;
    return count;
  }

  // Declaration order matters here: the queues come from sim, the stream runs on net and the link
  // wraps the stream, each through a default initializer that uses the member before it.
  SimScheduler sim;
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<Executor> mainQueue = sim.makeQueue("main");
  std::shared_ptr<MemoryStream> stream = MemoryStream::create(net);
  std::shared_ptr<FramedConnection> link = FramedConnection::create(stream);
  fakes::FakeScreenStreamerFactory streamers;
  std::shared_ptr<SessionQuality> quality;
  std::shared_ptr<ScreenStreaming> streaming;

  bool authorized = true;
  bool ended = false;
  bool permitted = true;
  bool returnAudio = true;
  bool holdDisplayChoice = false;
  // Display 7 with its fit applied. A string in its place is an error text that ends the run, as
  // the failed start test shows.
  DisplayManager::PrepareResult choice =
      std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{7, true});
  std::vector<std::function<void(DisplayManager::PrepareResult)>> pendingChoices;
  std::vector<bool> fills;
  int hostStatuses = 0;
  std::vector<std::optional<bool>> fitApplied;
  int clearedFits = 0;
  std::vector<DisplayID> inputDisplays;
  std::vector<DisplayID> streamingEvents;
  // Runs after each `streaming` event.
  std::function<void()> whenStreaming;
  std::vector<std::pair<SessionError::Code, std::string>> failures;
};

TEST_F(ScreenStreamingTest, ARunChoosesTheDisplayStartsCaptureAndRateControl) {
  // The streamer's configuration names the same display as choice, so the input hook and the
  // streaming hook both have to report 7.
  streamers.prepare = [](fakes::FakeScreenStreamer& s) { s.configuration.displayID = 7; };
  // The request is filled by position: 120 comes out as maxFrameRate and 1920 as maxSide. The last
  // value says whether the device is remote, and it decides the first bit rate.
  streaming->startStreaming({ScreenSize{2000, 1000}, 120, true, 1920, false, false});
  sim.runUntilIdle();
  ASSERT_EQ(streamers.made.size(), 1u);
  ASSERT_EQ(made(0).startCalls.size(), 1u);
  const auto& start = made(0).startCalls[0];
  EXPECT_EQ(start.maxSide, 1920);
  EXPECT_EQ(start.display, DisplayID{7});
  EXPECT_EQ(start.maxFrameRate, 120);
  EXPECT_TRUE(start.showsCursor);
  EXPECT_EQ(fitApplied, std::vector<std::optional<bool>>{true});
  EXPECT_EQ(hostStatuses, 1);
  EXPECT_EQ(inputDisplays, std::vector<DisplayID>{7});
  EXPECT_EQ(streamingEvents, std::vector<DisplayID>{7});
  EXPECT_EQ(sentControlNames(), std::vector<std::string>{"streamConfig"});
  ASSERT_TRUE(quality->bitrate());
  EXPECT_EQ(quality->bitrate()->bitRate(), 12'000'000);
}

// Most hooks are left empty here and the display chooser is null, so a run has to cope with both.
// The stage "choosing display" is still reported although there is nobody to ask.
TEST_F(ScreenStreamingTest, TheLoginWindowAgentSeesEachStage) {
  std::vector<std::string> stages;
  ScreenStreaming::Hooks hooks;
  hooks.authorized = [] { return true; };
  hooks.atLoginWindow = true;
  hooks.setLoginWindowStage = [&](std::string_view stage) { stages.emplace_back(stage); };
  auto agent = ScreenStreaming::create(net, mainQueue, link, quality, streamers.factory(), nullptr,
                                       std::move(hooks));
  agent->startStreaming({});
  sim.runUntilIdle();
  EXPECT_EQ(stages, (std::vector<std::string>{"choosing display", "starting screen capture"}));
  ASSERT_EQ(streamers.made.size(), 1u);
  EXPECT_EQ(made(0).startCalls.size(), 1u); // no display choice: the main display
}

// The first pass is remote and starts at 4,000,000 bits per second, the second is not and starts
// at 12,000,000. The second request replaces the first run, which is why two streamers are made;
// the minimum is read after the loop and so belongs to the second.
TEST_F(ScreenStreamingTest, FirstEncoderRateIsCappedByNetwork) {
  for (bool remote : {true, false}) {
    streaming->startStreaming({std::nullopt, 60, false, 0, false, remote});
    sim.runUntilIdle();
  }
  ASSERT_EQ(streamers.made.size(), 2u);
  EXPECT_EQ(made(0).startCalls.at(0).firstBitRate, 4'000'000);
  EXPECT_EQ(made(1).startCalls.at(0).firstBitRate, 12'000'000);
  EXPECT_EQ(quality->bitrate()->minimum(), 1'500'000);
}

TEST_F(ScreenStreamingTest, AFitThatDidNotApplyStopsAskingForIt) {
  choice =
      std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{3, false});
  streaming->startStreaming({ScreenSize{2000, 1000}, 60, true, 0, false, false});
  sim.runUntilIdle();
  EXPECT_EQ(fitApplied, std::vector<std::optional<bool>>{false});
  // The clear flag goes with applied being false. It is counted once, so a later run does not ask
  // again for a fit the display could not take.
  EXPECT_EQ(clearedFits, 1);
}

// The screen recording permission decides what a failed start means. With it the session fails
// with the streamer's error; without it the session stays, the streamer is dropped, rate control
// is gone and the host status is sent again.
TEST_F(ScreenStreamingTest, FailedStartClosesWithPermissionAndKeepsTheSessionWithout) {
  streamers.prepare = [](fakes::FakeScreenStreamer& s) { s.startError = "no encoder"; };
  streaming->startStreaming({});
  sim.runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, SessionError::Code::internalError);
  EXPECT_EQ(failures[0].second, "no encoder");

  failures.clear();
  permitted = false;
  // Earlier runs have already sent statuses, so only the increase is compared.
  const int statuses = hostStatuses;
  streaming->startStreaming({});
  sim.runUntilIdle();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(streaming->streamer(), nullptr);
  EXPECT_EQ(hostStatuses, statuses + 2); // after the display choice, then the failure
  EXPECT_FALSE(quality->bitrate());

  // A string as the choice fails the run at the display step. The streamer's own start error is
  // cleared first, so the message can only come from the choice.
  choice = std::string("display gone");
  permitted = true;
  streamers.prepare = nullptr;
  streaming->startStreaming({});
  sim.runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, "display gone");
}

TEST_F(ScreenStreamingTest, StopWhileRunningClosesWithTheReason) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  // The streamer stops by itself after a good start. Its reason is passed on behind the words
  // "Screen capture stopped: ".
  made(0).fireStop("display asleep");
  sim.runUntilIdle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, "Screen capture stopped: display asleep");
}

TEST_F(ScreenStreamingTest, RestartWaitsForThePreviousRunAndIgnoresTheOldStreamer) {
  holdDisplayChoice = true;
  streaming->startStreaming({});
  sim.runUntilIdle();
  ASSERT_EQ(pendingChoices.size(), 1u);
  streaming->startStreaming({}); // the first run is still choosing its display
  sim.runUntilIdle();
  EXPECT_EQ(pendingChoices.size(), 1u);
  // The second request makes its streamer at once but asks for no display until the first run is
  // over: two streamers, still one pending choice.
  EXPECT_EQ(streamers.made.size(), 2u);

  pendingChoices[0](choice); // the first run finishes cancelled: its streamer stops
  sim.runUntilIdle();
  EXPECT_TRUE(made(0).startCalls.empty());
  EXPECT_GE(made(0).stopCount, 1);
  // Only now does the second run ask for its display, so two runs never choose at the same time.
  ASSERT_EQ(pendingChoices.size(), 2u);
  pendingChoices[1](choice);
  sim.runUntilIdle();
  EXPECT_EQ(made(1).startCalls.size(), 1u);

  // The replaced streamer's picture and stop are ignored; its sound still goes out.
  made(0).emitVideo(videoPacket(true));
  made(0).fireStop("old");
  made(0).emitAudio(AudioPacket{AudioEncoding::opus, 48000, 2, 0, Bytes(10, 1)});
  sim.runUntilIdle();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(sentFrames(FrameType::screenVideo), 0u);
  EXPECT_EQ(streaming->soundCounts().returnStream, 1);
}

TEST_F(ScreenStreamingTest, RestartStopsRateControlAndResetsTheScale) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  ASSERT_TRUE(quality->bitrate());
  // Holding the choice stops the second run before it can set up rate control again. What is read
  // below is therefore the state the restart itself leaves behind.
  holdDisplayChoice = true;
  streaming->startStreaming({});
  sim.runUntilIdle();
  EXPECT_FALSE(quality->bitrate());
  EXPECT_FALSE(quality->isQualityTimerRunning());
  EXPECT_EQ(quality->resolutionScale(), 1.0);
  EXPECT_EQ(made(0).stopCount, 1);
}

// Once a picture is refused, later ones build on something the device never got, so they are
// dropped until a keyframe is accepted. However many of the eight pictures are dropped, they lead
// to one keyframe request.
TEST_F(ScreenStreamingTest, RefusedFrameDropsUntilAKeyframeAndAsksOnce) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  // Fill the paced queue past its limit: nothing is paced before the first report beyond
  // 250,000 bytes in flight.
  for (int i = 0; i < 8; ++i)
    made(0).emitVideo(videoPacket(i == 0, 1'000'000));
  sim.runUntilIdle();
  EXPECT_TRUE(streaming->waitingForScreenKeyframe());
  EXPECT_EQ(made(0).keyframeRequests, 1);
  sim.advance(300ms);
  made(0).emitVideo(videoPacket(false, 1'000'000)); // dropped, no new request within 0.5 s
  sim.runUntilIdle();
  EXPECT_EQ(made(0).keyframeRequests, 1);
  EXPECT_FALSE(made(0).bitRates.empty()); // congestion lowered the rate

  // Empties the paced queue so that there is room again. With the big pictures still queued, the
  // new keyframe could be refused like the others and the wait would go on.
  link->dropPaced(FrameType::screenVideo);
  made(0).emitVideo(videoPacket(true, 1000));
  sim.runUntilIdle();
  EXPECT_FALSE(streaming->waitingForScreenKeyframe());
}

// The device refuses a frame above the frame limit and closes the connection: such a picture is
// never sent, and the host asks for a keyframe at a lower rate instead.
TEST_F(ScreenStreamingTest, APictureAboveTheFrameLimitIsDroppedAtALowerRate) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  // Sealing has to be on before the sizes are tried, because the seal's overhead counts towards
  // the frame limit.
  link->startSealing(SecretBytes(Bytes(32, 1)), SecretBytes(Bytes(32, 2)));
  // The largest picture whose sealed frame fits: 8 MiB less the packet header and the seal.
  const std::size_t header = videoPacket(true, 0).serialized().size();
  const std::size_t largest =
      static_cast<std::size_t>(FrameCodec::maxPayloadSize) - header - ChaChaPoly::overhead;
  struct Case {
    const char* name;
    std::size_t size;
    bool sent;
  } cases[] = {{"at the limit", largest, true}, {"one byte above", largest + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left in the queue; otherwise a full queue could cause the
    // refusal and hide the effect of the size.
    link->dropPaced(FrameType::screenVideo);
    sim.advance(1s); // past the keyframe request spacing
    const auto requests = made(0).keyframeRequests;
    const auto rates = made(0).bitRates.size();
    made(0).emitVideo(videoPacket(true, c.size));
    sim.runUntilIdle();
    // The oversized picture is itself a keyframe, yet the wait begins, because it never went out.
    EXPECT_EQ(streaming->waitingForScreenKeyframe(), !c.sent);
    EXPECT_EQ(made(0).keyframeRequests, requests + (c.sent ? 0 : 1));
    if (!c.sent) {
      EXPECT_GT(made(0).bitRates.size(), rates); // congestion lowered the rate
    }
  }
}

// Two requests in a row both get through: the half second spacing applies to the requests that
// dropped pictures cause, not to those the device makes. Pictures then wait for the keyframe as
// well.
TEST_F(ScreenStreamingTest, DeviceKeyframeRequestAlwaysReachesTheStreamer) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  streaming->requestKeyframe();
  streaming->requestKeyframe();
  EXPECT_EQ(made(0).keyframeRequests, 2);
  EXPECT_TRUE(streaming->waitingForScreenKeyframe());
}

TEST_F(ScreenStreamingTest, ComputerSoundOnlyWhenWantedAndOnTheStreamWithoutDatagrams) {
  streaming->startStreaming({});
  sim.runUntilIdle();
  const AudioPacket packet{AudioEncoding::opus, 48000, 2, 0, Bytes(10, 1)};
  // The hook is asked for each packet, so a change in the middle of a run takes effect with the
  // next sound, without a restart.
  returnAudio = false;
  made(0).emitAudio(packet);
  sim.runUntilIdle();
  EXPECT_EQ(sentFrames(FrameType::returnAudio), 0u);
  returnAudio = true;
  made(0).emitAudio(packet);
  sim.runUntilIdle();
  EXPECT_EQ(sentFrames(FrameType::returnAudio), 1u);
  EXPECT_EQ(streaming->soundCounts().returnStream, 1);
  // No datagram path was set up, so the sound falls back to the framed stream and is counted
  // there.
  EXPECT_EQ(streaming->soundCounts().returnDatagrams, 0);
}

TEST_F(ScreenStreamingTest, SessionEndStopsTheLastStreamerAfterItsRun) {
  holdDisplayChoice = true;
  streaming->startStreaming({});
  sim.runUntilIdle();
  // Stopping during the display choice only cancels the run. The streamer is left alone until the
  // pending answer comes back, hence the zero below.
  streaming->stop();
  EXPECT_EQ(made(0).stopCount, 0);
  // The late answer lets the cancelled run finish: its streamer is stopped and capture never
  // starts.
  pendingChoices[0](choice);
  sim.runUntilIdle();
  EXPECT_GE(made(0).stopCount, 1);
  EXPECT_TRUE(made(0).startCalls.empty());
  EXPECT_FALSE(streaming->isRunning());
}

// The session ends while a streamer is starting (here as its first configuration arrives, before
// the start has reported back), and the ended session drops its streaming runs: the capture that
// start began is stopped all the same, never left running with nobody to stop it.
TEST_F(ScreenStreamingTest, AStartFinishingAfterTheStreamingWentIsStopped) {
  // Both calls happen inside the onStreaming hook, so the fixture gives up its reference while the
  // start is still under way. What is left of that start has to find out that it is no longer
  // wanted and stop the capture it began.
  whenStreaming = [this] {
    streaming->stop();
    streaming.reset();
  };
  streaming->startStreaming({});
  sim.runUntilIdle();
  ASSERT_EQ(streamers.made.size(), 1u);
  EXPECT_EQ(made(0).startCalls.size(), 1u);
  EXPECT_FALSE(streaming);
  // The factory keeps the fake streamer after streaming is gone, so its state can still be read.
  EXPECT_FALSE(made(0).running);
}

} // namespace
} // namespace tamberlyn
