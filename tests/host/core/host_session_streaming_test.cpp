// A whole session with its screen streaming, rate control and device media wired in, driven
// from the device's side: video from the fake streamer reaches the device sealed and in
// fragments, delivery reports turn into quality messages, a silent device is given up on, and
// files go both ways.
#include "kit/protocol/file_chunk.h"
#include "kit/security/pairing.h"
#include "tests/host/core/support/session_fixture.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace tamberlyn::testing {
namespace {

using Event = HostSession::Event;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own
    // and cannot work on a temporary.
    std::string pattern = (fs::temp_directory_path() / "host-session-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error code, remove_all reports a failed removal without throwing a filesystem_error.
    // An exception that left this destructor would end the test process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

VideoPacket videoPacket(std::size_t size, bool keyframe, std::int64_t at) {
  VideoPacket packet;
  packet.isKeyframe = keyframe;
  packet.presentationMicros = at;
  if (keyframe)
    packet.parameterSets = {Bytes{0x40, 0x01}, Bytes{0x42, 0x01}};
  // Fills the data with the low byte of the timestamp, so packets made for different times usually
  // differ in content too: 1000 gives 0xE8 and 2000 gives 0xD0.
  packet.data = Bytes(size, static_cast<std::uint8_t>(at & 0xFF));
  return packet;
}

class HostSessionStreaming : public SessionFixture {
public:
  // Watches the device's side: screen payloads as they were reassembled and opened, and the
  // screen bytes and pieces that arrived.
  void watchScreen() {
    // Keeps the handler already installed and calls it at the end of the new one. Without that the
    // simulator would no longer get its frames, and the checks on received messages would find
    // nothing.
    auto inner = device->link()->onFrame;
    device->link()->onFrame = [this, inner](Frame frame) {
      if (frame.type == FrameType::screenVideo)
        screenPayloads.push_back(frame.payload);
      inner(std::move(frame));
    };
    device->link()->onMediaArrived = [this](FrameType type, std::int64_t bytes) {
      if (type == FrameType::screenVideo) {
        ++screenPieces;
        screenBytes += bytes;
      }
    };
  }

  // The newest streamer, as each streaming run adds one to the list. A test that wants an older
  // one after a restart has to take it from the list by index. The list must not be empty.
  fakes::FakeScreenStreamer& streamer() { return *streamers.made.back(); }

  std::vector<Bytes> screenPayloads;
  int screenPieces = 0;
  // A running total since watchScreen(). The tests send it back as it is in Delivered, so watching
  // has to begin before the first video.
  std::int64_t screenBytes = 0;
};

TEST_F(HostSessionStreaming, ASessionStreamsSealedFragmentedVideoAndAnswersReportsWithQuality) {
  startActiveSession();
  watchScreen();
  ASSERT_EQ(streamers.made.size(), 1u);
  ASSERT_EQ(streamer().startCalls.size(), 1u);
  // A local device starts at the local cap below what the capture could take.
  EXPECT_EQ(streamer().startCalls[0].firstBitRate, SessionQuality::localStartCap);
  ASSERT_EQ(device->all<ControlMessage::StreamConfig>().size(), 1u);
  EXPECT_EQ(device->all<ControlMessage::StreamConfig>()[0].value.width, 1280);
  EXPECT_EQ(eventsOf<Event::Streaming>().size(), 1u);

  const auto big = videoPacket(100'000, true, 1000);
  const auto small = videoPacket(800, false, 2000);
  streamer().emitVideo(big);
  streamer().emitVideo(small);
  run();
  // Gives the pieces of the 100,000 byte keyframe simulated time to arrive. Two packets sent whole
  // would make two pieces, so a count above two proves the split.
  sim.advance(200ms);

  ASSERT_EQ(screenPayloads.size(), 2u);
  EXPECT_EQ(VideoPacket::parse(screenPayloads[0]), big);
  EXPECT_EQ(VideoPacket::parse(screenPayloads[1]), small);
  EXPECT_GT(screenPieces, 2); // the keyframe came in pieces
  for (const auto& r : device->received()) {
    if (r.type == FrameType::screenVideo) {
      EXPECT_TRUE(r.sealed);
    }
  }

  device->send(ControlMessage::Delivered{screenBytes});
  run();
  EXPECT_TRUE(session->quality()->delivery().hasReports());
  sim.advance(3s);
  const auto quality = device->all<ControlMessage::Quality>();
  ASSERT_FALSE(quality.empty());
  EXPECT_GT(quality.back().value.bitRate, 0);
  ASSERT_FALSE(eventsOf<Event::Quality>().empty());
  // The controller's event and the device's message must agree, so both are told of the same
  // quality.
  EXPECT_EQ(eventsOf<Event::Quality>().back().quality, quality.back().value);
  EXPECT_FALSE(device->isClosed());
}

TEST_F(HostSessionStreaming, RequestedKeyframeReachesTheStreamerAndVideoWaitsForIt) {
  startActiveSession();
  watchScreen();
  device->send(ControlMessage::RequestKeyframe{VideoStreamKind::screen});
  run();
  EXPECT_EQ(streamer().keyframeRequests, 1);
  streamer().emitVideo(videoPacket(500, false, 1000)); // not a keyframe: dropped
  streamer().emitVideo(videoPacket(500, true, 2000));
  run();
  sim.advance(100ms);
  ASSERT_EQ(screenPayloads.size(), 1u);
  EXPECT_TRUE(VideoPacket::parse(screenPayloads[0]).isKeyframe);
}

TEST_F(HostSessionStreaming, ANewDeviceScreenReplacesTheStreamerAndItsVideo) {
  std::vector<std::optional<ScreenSize>> asked;
  context.chooseDisplay = [&](std::optional<ScreenSize> screen, std::int64_t, bool,
                              std::function<void(DisplayManager::PrepareResult)> done) {
    asked.push_back(screen);
    done(std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{7, true}));
  };
  startActiveSession();
  watchScreen();
  device->send(ControlMessage::DisplayFit{true, ScreenSize{1024, 768}});
  run();
  ASSERT_EQ(streamers.made.size(), 2u);
  // Taken by index because streamer() already means the replacement. The copy keeps the old
  // streamer at hand, so that it can emit video after it was stopped.
  const auto first = streamers.made[0];
  EXPECT_EQ(first->stopCount, 1);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], (ScreenSize{1024, 768}));
  EXPECT_EQ(streamer().startCalls.at(0).display, 7u);
  EXPECT_EQ(injector->displayID, 7u);
  EXPECT_EQ(device->all<ControlMessage::HostStatus>().back().value.displayFitApplied, true);
  first->emitVideo(videoPacket(500, true, 1000)); // the replaced streamer is not heard
  streamer().emitVideo(videoPacket(600, true, 2000));
  run();
  sim.advance(100ms);
  ASSERT_EQ(screenPayloads.size(), 1u);
  // Both streamers emitted a keyframe, and the timestamp tells them apart: 2000 is the new one's,
  // 1000 would be the replaced one's.
  EXPECT_EQ(VideoPacket::parse(screenPayloads[0]).presentationMicros, 2000);
}

TEST_F(HostSessionStreaming, InputFollowsTheDisplayEachRunCapturesTheMainOneIncluded) {
  std::optional<DisplayID> next = 7;
  context.chooseDisplay = [&](std::optional<ScreenSize>, std::int64_t, bool,
                              std::function<void(DisplayManager::PrepareResult)> done) {
    done(std::optional<DisplayManager::PreparedDisplay>(DisplayManager::PreparedDisplay{next}));
  };
  startActiveSession();
  watchScreen();
  EXPECT_EQ(injector->displayID, 7u);
  // The callback holds next by reference, so the second run gets no display where the first got 7.
  // The change of fitting below is what starts that run.
  next.reset();
  device->send(ControlMessage::DisplayFit{true, ScreenSize{1024, 768}});
  run();
  ASSERT_EQ(streamers.made.size(), 2u);
  EXPECT_EQ(streamer().startCalls.at(0).display, std::nullopt);
  // No chosen display reaches the streamer as an empty value and the injector as 0. Had the
  // session skipped the injector in that case, the 7 of the first run would have stayed and input
  // would have gone to the wrong display.
  EXPECT_EQ(injector->displayID, 0u);
}

TEST_F(HostSessionStreaming, TheComputersSoundGoesOnlyToADeviceThatWantsIt) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    struct Run final : HostSessionStreaming {
      void TestBody() override {}
    } t;
    t.startSession();
    auto hello = t.device->hello(ClientIntent::Session{t.paired.id});
    // The wish for sound travels in the hello, so it is set before sending, and each round of the
    // loop needs a fresh session.
    hello.media.returnAudio = wanted;
    t.device->sendHello(hello, Pairing::sessionKey(t.paired.secret.view(), t.paired.id),
                        t.paired.id);
    t.run();
    AudioPacket sound;
    sound.sampleRate = 48000;
    sound.channels = 2;
    sound.samples = Bytes(40, 3);
    t.streamer().emitAudio(sound);
    t.run();
    int frames = 0;
    for (const auto& r : t.device->received())
      frames += r.type == FrameType::returnAudio ? 1 : 0;
    EXPECT_EQ(frames, wanted ? 1 : 0);
  }
}

TEST_F(HostSessionStreaming, CameraBytesFromTheDeviceAreReportedBack) {
  startActiveSession();
  VideoPacket camera = videoPacket(3000, true, 1000);
  device->sendFrame(Frame{FrameType::cameraVideo, camera.serialized()});
  run();
  sim.advance(60ms);
  const auto reports = device->all<ControlMessage::CameraDelivered>();
  ASSERT_EQ(reports.size(), 1u);
  // A lower bound, because the count may include more than the serialized packet, but never less.
  EXPECT_GE(reports[0].bytes, static_cast<std::int64_t>(camera.serialized().size()));
  EXPECT_EQ(renderer->renderCount, 1);
}

TEST_F(HostSessionStreaming, TheWatchdogEndsOnlyASessionWhoseDeviceStopsReporting) {
  for (const bool reports : {false, true}) {
    SCOPED_TRACE(reports);
    struct Run final : HostSessionStreaming {
      void TestBody() override {}
    } t;
    t.startActiveSession();
    t.watchScreen();
    // Thirty rounds of one simulated second each, 100 ms and then 900 ms. The silent device
    // reports in the first round only and is given up on within the remaining ones, while the
    // other keeps reporting and stays connected.
    for (int second = 0; second < 30; ++second) {
      t.streamer().emitVideo(videoPacket(2000, second == 0, second * 1'000'000));
      t.run();
      // Lets the packet arrive first, so that the report sent next already includes its bytes.
      t.sim.advance(100ms);
      // The watchdog measures from reports: a device that never reported is not timed.
      if (reports || second == 0)
        t.device->send(ControlMessage::Delivered{t.screenBytes});
      t.sim.advance(900ms);
    }
    const auto error = t.device->error();
    if (reports) {
      EXPECT_FALSE(error.has_value());
      EXPECT_EQ(t.endedCount(), 0u);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->code, SessionError::Code::networkTooSlow);
      EXPECT_TRUE(t.device->isClosed());
      EXPECT_EQ(t.endedCount(), 1u);
      EXPECT_FALSE(t.session->access()->isOpen());
      // The session's end stopped the streamer.
      EXPECT_GE(t.streamer().stopCount, 1);
    }
  }
}

TEST_F(HostSessionStreaming, FilesGoBothWays) {
  TempFolder folder;
  const fs::path downloads = folder.path / "Downloads";
  fs::create_directories(downloads);
  startActiveSession();
  session->makeFileReceiver = [downloads] {
    return std::make_unique<FileReceiver>(downloads,
                                          [](const fs::path&) { return std::int64_t{1} << 40; });
  };

  // To the device.
  const fs::path outgoing = folder.path / "report.bin";
  const std::string content(150'000, 'r');
  // The stream is a temporary and closes at the end of this statement, so the whole content is on
  // disk before the session is asked to send the file.
  std::ofstream(outgoing, std::ios::binary) << content;
  std::int64_t fileBytes = 0;
  // The captured handler is read before the assignment replaces it, so inner is the old one and
  // frames still reach the simulator.
  device->link()->onFrame = [&fileBytes, inner = device->link()->onFrame](Frame frame) {
    if (frame.type == FrameType::fileData) {
      if (auto chunk = FileChunk::decode(frame.payload))
        fileBytes += static_cast<std::int64_t>(chunk->data.size());
    }
    inner(std::move(frame));
  };
  session->sendFiles({outgoing});
  // Steps through at most 500 times 10 ms, five simulated seconds, and stops at the FileEnd. If it
  // never came, the loop would still finish and the checks below would fail.
  for (int i = 0; i < 500 && device->all<ControlMessage::FileEnd>().empty(); ++i)
    sim.advance(10ms);
  ASSERT_EQ(device->all<ControlMessage::FileStart>().size(), 1u);
  EXPECT_EQ(device->all<ControlMessage::FileStart>()[0].value.name, "report.bin");
  EXPECT_EQ(device->all<ControlMessage::FileEnd>().size(), 1u);
  EXPECT_EQ(fileBytes, static_cast<std::int64_t>(content.size()));
  ASSERT_FALSE(eventsOf<Event::File>().empty());
  EXPECT_TRUE(std::holds_alternative<HostSession::FileEvent::Sent>(
      eventsOf<Event::File>().back().event.value));

  // From the device.
  const FileOffer offer{"6A1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "photo.jpg", 6};
  device->send(ControlMessage::FileStart{offer});
  device->sendFrame(
      Frame{FrameType::fileData, FileChunk::encode(*Uuid::parse(offer.id), 0, toBytes("abcdef"))});
  device->send(ControlMessage::FileEnd{offer.id});
  run();
  const auto events = eventsOf<Event::File>();
  const auto* received = std::get_if<HostSession::FileEvent::Received>(&events.back().event.value);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->name, "photo.jpg");
  std::ifstream in(received->url, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");
}

TEST_F(HostSessionStreaming, RestartIsRequestedOnlyWhereAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    struct Run final : HostSessionStreaming {
      void TestBody() override {}
    } t;
    // Has to be set before the session starts, so each value gets a session of its own.
    t.context.restartAllowed = allowed;
    t.startActiveSession();
    t.device->send(ControlMessage::RestartMac{});
    t.run();
    EXPECT_EQ(t.eventsOf<Event::RestartRequested>().size(), allowed ? 1u : 0u);
  }
}

TEST_F(HostSessionStreaming, SignedInLoginWindowInputGoesThroughScreenSharing) {
  context.atLoginWindow = true;
  startActiveSession();
  device->send(
      ControlMessage::LoginWindowConnect{"robin", device->secrets().seal(toBytes("pässword"))});
  // The sign-in has to be finished before input is sent. From then on the pointer goes to the one
  // screen sharing connection that was made, and the injector must stay empty so that no event is
  // posted twice.
  run();
  ASSERT_EQ(screenSharing.made.size(), 1u);
  const auto results = device->all<ControlMessage::LoginWindowSignInResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  device->sendInput(InputEvent::PointerMove{0.25, 0.5});
  run();
  ASSERT_EQ(screenSharing.made[0]->pointers.size(), 1u);
  EXPECT_EQ(screenSharing.made[0]->pointers[0].x, 0.25);
  EXPECT_TRUE(injector->events.empty());
}

} // namespace
} // namespace tamberlyn::testing
