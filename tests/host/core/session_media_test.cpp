/*
 * Checks SessionMedia, which handles a session's camera, microphone, files, restart requests and
 * sign-in at the login window. make() builds it over a framed link on a memory stream; hooks and
 * sinks record what comes out locally, while answers to the device are decoded from the frames
 * sent. Time is simulated, so limits and delays are tested to the millisecond by advancing the
 * clock. Flags such as authorized and ended are read through hooks and can change under a living
 * object. The stream outlives repeated make() calls, so counts of sent messages add up across
 * them.
 */
#include "host/core/session_media.h"
#include "kit/protocol/control_message.h"
#include "kit/protocol/file_chunk.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/memory_stream.h"
#include "kit/transport/sound_listener.h"
#include "tests/host/core/support/fake_host_services.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own under the test's temporary directory, removed afterwards.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "session-media-XXXXXX").string();
    // mkdtemp fills in the X's of this buffer and returns a pointer into it, so pattern must be a
    // writable string that is still alive when path copies the name.
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // A failure to remove is ignored, since a destructor must not throw.
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Only the timestamp differs between packets, because the microphone tests look at order alone.
AudioPacket audioAt(std::int64_t micros) {
  return AudioPacket{AudioEncoding::opus, 48000, 1, micros, Bytes(8, 1)};
}

// Plays the sealed password the device would send: the test "opens" by dropping a prefix byte.
Bytes sealed(std::string_view text) {
  Bytes box{0xAA};
  box.insert(box.end(), text.begin(), text.end());
  return box;
}

class SessionMediaTest : public ::testing::Test {
protected:
  SessionMediaTest() {
    link->start();
    sim.runUntilIdle();
  }

  // Kept apart from the constructor so that a test can set flags or makeScreenSharing first, and
  // can build a fresh SessionMedia for each case. At the login window no camera renderer is given,
  // but the sink still is.
  void make(bool atLoginWindow = false) {
    SessionMedia::Configuration configuration;
    configuration.sessionID = sessionID;
    configuration.atLoginWindow = atLoginWindow;
    if (!atLoginWindow)
      configuration.cameraRenderer = renderer;
    // The returned flag tells SessionMedia whether the sink still needs a keyframe, which is one
    // of two reasons to ask the device for one.
    configuration.cameraSink = [this](const VideoPacket&) {
      ++cameraFed;
      return sinkWaitsForKeyframe;
    };
    configuration.microphoneSink = [this](const AudioPacket& p) {
      microphone.push_back(p.presentationMicros);
    };
    configuration.makeSoundListener = [this](SecretBytes send, SecretBytes receive) {
      // The fake listener reports port 50123, the number the sound channel message must then
      // carry.
      return SoundListener::create(std::make_shared<FakeDatagramListener>(*net, 50123), *net,
                                   std::move(send), std::move(receive));
    };
    configuration.makeFileReceiver = [this] {
      return std::make_unique<FileReceiver>(downloads.path,
                                            [](const fs::path&) { return std::int64_t{1} << 40; });
    };
    configuration.makeScreenSharingClient =
        makeScreenSharing ? *makeScreenSharing : screenSharing.factory();
    SessionMedia::Hooks hooks;
    hooks.authorized = [this] { return authorized; };
    hooks.ended = [this] { return ended; };
    hooks.restartAllowed = [this] { return restartAllowed; };
    // A box that does not open is reported by an exception, so callers have to catch it and turn
    // it into an answer for the device. An empty box is tested first, before its first byte is
    // read.
    hooks.openSealed = [](ByteView box) -> Bytes {
      if (box.empty() || box[0] != 0xAA)
        throw std::runtime_error("unreadable box");
      return Bytes(box.begin() + 1, box.end());
    };
    hooks.onFile = [this](SessionFileEvent event) { files.push_back(std::move(event)); };
    hooks.onRestartRequested = [this](std::optional<SecretBytes> password) {
      // Nothing stands for a plain restart and a text for one that unlocks, so the two kinds stay
      // apart in one list.
      restarts.push_back(password ? std::optional<std::string>(std::string(password->view().begin(),
                                                                           password->view().end()))
                                  : std::nullopt);
    };
    media = SessionMedia::create(net, link, sim.now(), std::move(configuration), std::move(hooks));
  }

  // The first byte of a frame is its type and the message begins at offset 5; frames without a
  // payload are left out. The whole history is decoded on each call, so results run from the first
  // message of the test.
  std::vector<ControlMessage> sentControls() const {
    std::vector<ControlMessage> found;
    for (const auto& bytes : stream->sentMessages())
      if (bytes.size() > 5 && bytes[0] == static_cast<std::uint8_t>(FrameType::control))
        found.push_back(ControlCoding::decode(ByteView(bytes).subspan(5)));
    return found;
  }
  // Keeps the messages of one kind in the order they were sent. They are copies, so a result taken
  // earlier does not grow when more is sent.
  template <typename Case> std::vector<Case> sent() const {
    std::vector<Case> found;
    for (const auto& m : sentControls())
      if (const auto* c = m.get<Case>())
        found.push_back(*c);
    return found;
  }
  // The same filter for the file events that the onFile hook collected.
  template <typename Case> std::vector<Case> fileEvents() const {
    std::vector<Case> found;
    for (const auto& e : files)
      if (const auto* c = std::get_if<Case>(&e.value))
        found.push_back(*c);
    return found;
  }

  SimScheduler sim;
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<MemoryStream> stream = MemoryStream::create(net);
  std::shared_ptr<FramedConnection> link = FramedConnection::create(stream);
  std::shared_ptr<fakes::FakeCameraRenderer> renderer =
      std::make_shared<fakes::FakeCameraRenderer>();
  fakes::FakeScreenSharingClientFactory screenSharing;
  // Declared before media and so destroyed after it: SessionMedia has let go of its files by the
  // time the folder is removed.
  TempFolder downloads;
  Uuid sessionID{};
  bool authorized = true;
  bool ended = false;
  bool restartAllowed = true;
  int cameraFed = 0;
  bool sinkWaitsForKeyframe = false;
  std::vector<std::int64_t> microphone;
  std::vector<SessionFileEvent> files;
  std::vector<std::optional<std::string>> restarts;
  std::shared_ptr<SessionMedia> media;
  // Replaces the recording Screen Sharing factory when set (an empty one: none at all).
  std::optional<ScreenSharingClientFactory> makeScreenSharing;
};

TEST_F(SessionMediaTest, CameraFramesFeedPreviewAndSinkAndAskForKeyframesAtMostTwiceASecond) {
  make();
  const Bytes frame = VideoPacket{VideoCodec::hevc, true, 0, {}, Bytes(20, 3)}.serialized();
  // A preview that cannot show the frame is the other reason to ask for a keyframe. Frames come at
  // 0, 300 and 600 ms; the first and the last ask, the middle one is too soon.
  renderer->renderSucceeds = false;
  media->cameraVideo(frame);
  sim.advance(300ms);
  media->cameraVideo(frame);
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>().size(), 1u);
  sim.advance(300ms);
  media->cameraVideo(frame);
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>().size(), 2u);
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>()[0].value, VideoStreamKind::camera);
  // The sink gets each frame even though the preview fails, so one consumer in trouble does not
  // starve the other.
  EXPECT_EQ(cameraFed, 3);
  EXPECT_EQ(renderer->renderCount, 3);

  media->cameraVideo(Bytes{1, 2}); // does not decode: dropped
  EXPECT_EQ(cameraFed, 3);
}

TEST_F(SessionMediaTest, AVirtualCameraWaitingForAKeyframeGetsOneAtMostTwiceASecond) {
  make();
  const Bytes frame = VideoPacket{VideoCodec::hevc, false, 0, {}, Bytes(20, 3)}.serialized();
  // The preview shows the stream; the virtual camera started late or fell behind.
  renderer->renderSucceeds = true;
  sinkWaitsForKeyframe = true;
  // Frames go in at 0, 100 and so on up to 500 ms and only the first asks, so a gap of exactly 500
  // ms is still too short. The next frame, at 600 ms, asks again.
  for (int i = 0; i < 6; ++i) {
    media->cameraVideo(frame);
    sim.advance(100ms);
  }
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>().size(), 1u);
  media->cameraVideo(frame);
  ASSERT_EQ(sent<ControlMessage::RequestKeyframe>().size(), 2u);
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>()[1].value, VideoStreamKind::camera);
  // Once the feed has its keyframe, nothing more is asked.
  sinkWaitsForKeyframe = false;
  // A full second passes, so the spacing cannot be what keeps the next frame quiet.
  sim.advance(1s);
  media->cameraVideo(frame);
  EXPECT_EQ(sent<ControlMessage::RequestKeyframe>().size(), 2u);
}

TEST_F(SessionMediaTest, CameraFramesAtTheLoginWindowAreDropped) {
  make(true);
  media->cameraVideo(VideoPacket{}.serialized());
  // The sink is configured at the login window too, so zero means that the frame was dropped
  // before reaching it.
  EXPECT_EQ(cameraFed, 0);
}

TEST_F(SessionMediaTest, CameraDeliveryIsReportedEveryFiftyMillisecondsOnlyWhenItGrew) {
  make();
  media->mediaArrived(FrameType::screenVideo, 999); // other kinds are not counted
  media->mediaArrived(FrameType::cameraVideo, 1000);
  media->mediaArrived(FrameType::cameraVideo, 500);
  // One millisecond short of the period: both arrivals are held back and later go out in a single
  // report.
  sim.advance(49ms);
  EXPECT_TRUE(sent<ControlMessage::CameraDelivered>().empty());
  sim.advance(1ms);
  ASSERT_EQ(sent<ControlMessage::CameraDelivered>().size(), 1u);
  EXPECT_EQ(sent<ControlMessage::CameraDelivered>()[0].bytes, 1500);
  sim.advance(200ms);
  EXPECT_EQ(sent<ControlMessage::CameraDelivered>().size(), 1u); // nothing new, nothing sent
  media->mediaArrived(FrameType::cameraVideo, 10);
  sim.advance(50ms);
  ASSERT_EQ(sent<ControlMessage::CameraDelivered>().size(), 2u);
  // Reports carry a running total, not the growth: 1000 + 500 gives 1500, and 10 more give 1510.
  EXPECT_EQ(sent<ControlMessage::CameraDelivered>()[1].bytes, 1510);
}

// Sound may come as datagrams or on the stream, and both feed one sink that must never go back in
// time. After 40,000 the stream's 30,000 is dropped; after 60,000 so is the datagram's 50,000.
TEST_F(SessionMediaTest, MicrophoneFromBothPathsPassesOneOrder) {
  make();
  media->startSoundListener(SecretBytes(Bytes(32, 1)), SecretBytes(Bytes(32, 2)));
  ASSERT_TRUE(media->sound());
  media->sound()->onAudio({audioAt(20'000), audioAt(40'000)});
  media->microphoneAudio(audioAt(30'000).serialized()); // older than the last admitted
  media->microphoneAudio(audioAt(60'000).serialized());
  media->sound()->onAudio({audioAt(50'000)}); // late datagram
  media->microphoneAudio(Bytes{9});           // undecodable
  EXPECT_EQ(microphone, (std::vector<std::int64_t>{20'000, 40'000, 60'000}));
  // Counted on arrival, before the order is checked: three packets by datagram, and two on the
  // stream, where the undecodable one does not count.
  EXPECT_EQ(media->soundCounts().microphoneDatagrams, 3);
  EXPECT_EQ(media->soundCounts().microphoneStream, 2);
}

TEST_F(SessionMediaTest, SoundChannelIsAnnouncedOnlyForALiveSession) {
  make();
  media->startSoundListener(SecretBytes(Bytes(32, 1)), SecretBytes(Bytes(32, 2)));
  sim.runUntilIdle();
  ASSERT_EQ(sent<ControlMessage::SoundChannel>().size(), 1u);
  EXPECT_EQ(sent<ControlMessage::SoundChannel>()[0].port, 50123);

  auto listener = media->sound();
  ended = true;
  // A listener can report ready after the session has ended. Its new port must then not be
  // announced.
  listener->onReady(50124);
  EXPECT_EQ(sent<ControlMessage::SoundChannel>().size(), 1u);
}

TEST_F(SessionMediaTest, OutgoingFilesPumpEveryTenMillisecondsWithThrottledProgress) {
  make();
  const fs::path file = downloads.path / "out" / "report.bin";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(2'000'000, 'x');
  media->sendFiles({file});
  EXPECT_TRUE(media->isFilePumpRunning());
  // The bound keeps a stuck pump from hanging the test: 2000 rounds are 20 simulated seconds.
  for (int i = 0; i < 2000 && media->isFilePumpRunning(); ++i) {
    sim.advance(10ms);
    // The far end takes what was written, so the send window opens again.
    stream->completeHeldSends();
  }
  EXPECT_FALSE(media->isFilePumpRunning());
  ASSERT_EQ(fileEvents<SessionFileEvent::Sent>().size(), 1u);
  EXPECT_EQ(fileEvents<SessionFileEvent::Sent>()[0].name, "report.bin");
  const auto progress = fileEvents<SessionFileEvent::Sending>();
  ASSERT_FALSE(progress.empty());
  // The last progress is exactly 1.0 even though reports are throttled, so a display of it does
  // not stop short of the end.
  EXPECT_EQ(progress.back().fraction, 1.0);
  EXPECT_EQ(sent<ControlMessage::FileStart>().size(), 1u);
  EXPECT_EQ(sent<ControlMessage::FileEnd>().size(), 1u);
}

TEST_F(SessionMediaTest, OutgoingFilesGoOnAsSoonAsTheLinkTakesTheirChunks) {
  make();
  // Wired as the session wires it: every chunk the stream takes pumps the queue again.
  link->onMediaSent = [this](FrameType type) { media->mediaSent(type); };
  const fs::path file = downloads.path / "out" / "movie.bin";
  fs::create_directories(file.parent_path());
  // This makes 787,666 bytes: twelve full chunks of 65,536 and a tail of 1,234.
  constexpr std::int64_t size = 3 * 65536 * 4 + 1234; // several windows and a short tail
  std::ofstream(file, std::ios::binary) << std::string(size, 'm');
  // Completions are held so that the link's queue fills up and chunks count as taken only when the
  // loop lets them go.
  stream->holdSendCompletions(true);
  const Duration started = sim.now();
  media->sendFiles({file});
  std::int64_t mostQueued = 0;
  for (int i = 0; i < 1000 && media->isFilePumpRunning(); ++i) {
    // Runs the work that is due without moving the clock, so the 10 ms timer cannot be what sends
    // the next chunks.
    sim.runUntilIdle();
    mostQueued = std::max(mostQueued, link->queuedBytes(FrameType::fileData));
    stream->completeHeldSends();
  }
  sim.runUntilIdle();
  // No timer period passed: the whole file went out on send completions alone.
  EXPECT_EQ(sim.now(), started);
  EXPECT_FALSE(media->isFilePumpRunning());
  ASSERT_EQ(fileEvents<SessionFileEvent::Sent>().size(), 1u);
  // The queue may pass its window by no more than one chunk and 64 bytes; a pump that ignored the
  // window would put far more of the file into memory.
  EXPECT_LE(mostQueued, FileSendQueue::defaultWindow + 65536 + 64);

  // next is where the following chunk has to start, so a gap, a repeat or a swap fails at once.
  // Each chunk must be full except the last: at 786,432 the smaller of 65,536 and 1,234 is
  // expected.
  std::int64_t next = 0;
  for (const auto& bytes : stream->sentMessages()) {
    if (bytes.empty() || bytes[0] != static_cast<std::uint8_t>(FrameType::fileData))
      continue;
    const auto chunk = FileChunk::decode(ByteView(bytes).subspan(5));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, next);
    const auto length = static_cast<std::int64_t>(chunk->data.size());
    EXPECT_EQ(length, std::min<std::int64_t>(65536, size - next));
    next += length;
  }
  EXPECT_EQ(next, size);
  EXPECT_EQ(sent<ControlMessage::FileEnd>().size(), 1u);
}

TEST_F(SessionMediaTest, TheEndCancelsFilesBothWaysAndStopsTheTimers) {
  make();
  const fs::path file = downloads.path / "out" / "big.bin";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(1'000'000, 'x');
  media->sendFiles({file});
  sim.advance(10ms);
  FileOffer offer{"3E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "in.bin", 100};
  media->fileMessage(ControlMessage::FileStart{offer});
  // A file being received lies in the downloads folder under a hidden name made from its id, not
  // under the offered name.
  const fs::path partial =
      downloads.path / ".3E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11.tamberlyn-partial";
  EXPECT_TRUE(fs::exists(partial));
  // Leaves a camera report due, so the silence checked after stop() means something: a timer still
  // running would have bytes to tell.
  media->mediaArrived(FrameType::cameraVideo, 10);

  media->stop();
  EXPECT_FALSE(media->isFilePumpRunning());
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(sent<ControlMessage::FileCancel>().size(), 1u);
  // Taken after stop(), because stop() itself sends the file cancel.
  const auto before = stream->sentMessages().size();
  sim.advance(1s);
  EXPECT_EQ(stream->sentMessages().size(), before); // no camera report, no file data
}

TEST_F(SessionMediaTest, IncomingFileReportsAtOnceThenAtMostEveryQuarterSecond) {
  make();
  FileOffer offer{"0E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "photo.jpg", 30};
  EXPECT_TRUE(media->fileMessage(ControlMessage::FileStart{offer}));
  const auto chunk = [&](std::int64_t offset) {
    // Each chunk is 10 bytes, so offsets 0, 10 and 20 fill the 30 bytes of the offer exactly.
    return FileChunk::encode(*Uuid::parse(offer.id), offset, Bytes(10, 7));
  };
  // The chunks arrive at 0, 100 and 300 ms. The first two fall within a quarter second of the
  // opening report and stay silent; the third completes the file.
  media->fileData(chunk(0));
  sim.advance(100ms);
  media->fileData(chunk(10));
  sim.advance(200ms);
  media->fileData(chunk(20));
  EXPECT_TRUE(media->fileMessage(ControlMessage::FileEnd{offer.id}));
  const auto progress = fileEvents<SessionFileEvent::Receiving>();
  ASSERT_EQ(progress.size(), 2u); // at 0 bytes, then at completion
  EXPECT_EQ(progress[0].fraction, 0.0);
  EXPECT_EQ(progress[1].fraction, 1.0);
  ASSERT_EQ(fileEvents<SessionFileEvent::Received>().size(), 1u);
  EXPECT_EQ(fileEvents<SessionFileEvent::Received>()[0].name, "photo.jpg");
  EXPECT_TRUE(fs::exists(downloads.path / "photo.jpg"));
}

// With a size of 0 the fraction cannot be worked out by dividing, so an empty file counts as
// complete from its start message on.
TEST_F(SessionMediaTest, EmptyIncomingFileReportsCompletionAtOnce) {
  make();
  FileOffer offer{"1E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "empty.txt", 0};
  media->fileMessage(ControlMessage::FileStart{offer});
  const auto progress = fileEvents<SessionFileEvent::Receiving>();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].fraction, 1.0);
}

TEST_F(SessionMediaTest, AtTheLoginWindowOnlyCancelsReachFiles) {
  make(true);
  FileOffer offer{"2E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11", "x.txt", 5};
  // The result says that the message was one about files, not that it was acted on: the offer is
  // taken and ignored without an event or a partial file, while a Ping is left to others.
  EXPECT_TRUE(media->fileMessage(ControlMessage::FileStart{offer}));
  EXPECT_TRUE(files.empty());
  EXPECT_FALSE(
      fs::exists(downloads.path / ".2E1C4D3A-7F0B-4F57-9A51-0C2F6F1E2B11.tamberlyn-partial"));
  EXPECT_FALSE(media->fileMessage(ControlMessage::Ping{1}));
}

// Both the session's authorization and the restart setting are needed. Each case tries the plain
// and the unlocking request, hence twice the count, and a refusal reaches the hook with neither.
TEST_F(SessionMediaTest, RestartIsRefusedUnlessAllowedAndAuthorized) {
  struct Case {
    bool authorized, allowed;
    std::size_t restarts;
  };
  for (const auto& c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    restarts.clear();
    authorized = c.authorized;
    restartAllowed = c.allowed;
    make();
    media->restartMac();
    media->restartMacUnlocking(sealed("disk pass"));
    EXPECT_EQ(restarts.size(), c.restarts * 2) << c.authorized << c.allowed;
  }
  // The last case was a refusal, so the list is empty and the next request can be counted from
  // zero.
  ASSERT_EQ(restarts.size(), 0u);
  authorized = true;
  restartAllowed = true;
  make();
  media->restartMacUnlocking(sealed("disk pass"));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0], "disk pass");

  // Two ways for a password to be unusable: the first box does not open, the second opens to bytes
  // that are not text. Both get the same answer, and neither restarts anything.
  media->restartMacUnlocking(Bytes{0x01, 0x02});       // does not open
  media->restartMacUnlocking(Bytes{0xAA, 0xFF, 0xFE}); // not UTF-8
  ASSERT_EQ(sent<ControlMessage::RestartFailed>().size(), 2u);
  EXPECT_EQ(sent<ControlMessage::RestartFailed>()[0].value,
            "The password didn't arrive intact. Try again.");
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(SessionMediaTest, SignInTypesThePasswordAndReturnFromEightHundredMilliseconds) {
  make(true);
  media->signIn("ada", sealed("pé"), true);
  sim.runUntilIdle();
  ASSERT_EQ(screenSharing.made.size(), 1u);
  auto& client = *screenSharing.made[0];
  EXPECT_EQ(client.port, 5900);
  EXPECT_EQ(client.usernames, std::vector<std::string>{"ada"});
  // The password is counted in UTF-8 bytes: one for p and two for é.
  EXPECT_EQ(client.passwordSizes, std::vector<std::size_t>{3});
  ASSERT_EQ(sent<ControlMessage::LoginWindowSignInResult>().size(), 1u);
  EXPECT_TRUE(sent<ControlMessage::LoginWindowSignInResult>()[0].ok);
  EXPECT_EQ(media->screenSharing().get(), &client);

  // Typing starts 800 ms after the sign-in succeeded and goes on every 20 ms: p at 800, é at 820,
  // Return at 840. Each step is a press followed by its release.
  sim.advance(799ms);
  EXPECT_TRUE(client.keys.empty());
  sim.advance(1ms);
  ASSERT_EQ(client.keys.size(), 2u);
  EXPECT_EQ(client.keys[0], (std::pair<std::uint32_t, bool>{'p', true}));
  EXPECT_EQ(client.keys[1], (std::pair<std::uint32_t, bool>{'p', false}));
  sim.advance(20ms);
  ASSERT_EQ(client.keys.size(), 4u);
  // Characters up to 0xFF use their own code as key symbol, so é is 0xE9. Return has the symbol
  // 0xFF0D.
  EXPECT_EQ(client.keys[2].first, 0xE9u);
  sim.advance(20ms);
  ASSERT_EQ(client.keys.size(), 6u);
  EXPECT_EQ(client.keys[4], (std::pair<std::uint32_t, bool>{0xFF0D, true}));
  // Return ends the sequence: a further second brings no more keys.
  sim.advance(1s);
  EXPECT_EQ(client.keys.size(), 6u);
}

// Without a Screen Sharing client to sign in through, both requests still get an answer.
TEST_F(SessionMediaTest, SignInWithoutAScreenSharingClientIsAnsweredAsUnavailable) {
  // A client can be lacking in two ways, no factory at all or a factory that returns null. Both
  // must lead to the same answer, whether or not the password was to be typed.
  struct Case {
    const char* name;
    ScreenSharingClientFactory factory;
    bool typesPassword;
  } cases[] = {{"no client factory, sign in", nullptr, true},
               {"no client factory, connect", nullptr, false},
               {"the factory makes none", [](std::uint16_t) { return nullptr; }, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeScreenSharing = c.factory;
    make(true);
    // Answers from earlier cases are still in the stream, so only the increase counts.
    const auto before = sent<ControlMessage::LoginWindowSignInResult>().size();
    media->signIn("ada", sealed("secret"), c.typesPassword);
    sim.advance(2s);
    const auto results = sent<ControlMessage::LoginWindowSignInResult>();
    ASSERT_EQ(results.size(), before + 1);
    EXPECT_FALSE(results.back().ok);
    EXPECT_EQ(results.back().message,
              "Signing in isn't available at this computer's login window right now.");
  }
  EXPECT_TRUE(screenSharing.made.empty());
}

TEST_F(SessionMediaTest, ConnectDoesNotTypeAndFailuresAreReported) {
  make(true);
  media->signIn("ada", sealed("secret"), false);
  // Well past the 800 ms at which typing would begin, so an empty key list shows that connecting
  // alone types nothing.
  sim.advance(2s);
  ASSERT_EQ(screenSharing.made.size(), 1u);
  EXPECT_TRUE(screenSharing.made[0]->keys.empty());

  // Applies to clients made from here on; the first one keeps its good connection until the next
  // sign-in closes it.
  screenSharing.prepare = [](fakes::FakeScreenSharingClient& c) {
    c.connectError = "This computer didn't accept that name and password.";
  };
  media->signIn("ada", sealed("wrong"), true);
  sim.advance(2s);
  ASSERT_EQ(screenSharing.made.size(), 2u);
  EXPECT_EQ(screenSharing.made[0]->closeCount, 1); // the earlier client is closed first
  EXPECT_GE(screenSharing.made[1]->closeCount, 1);
  // The password is typed only after a successful connection, even though this request asked for
  // typing.
  EXPECT_TRUE(screenSharing.made[1]->keys.empty());
  const auto results = sent<ControlMessage::LoginWindowSignInResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].message, "This computer didn't accept that name and password.");

  media->signIn("ada", Bytes{0x00}, true); // does not open
  // The box is opened before a client is made, so an unreadable password costs no connection, and
  // the answer is there without running the scheduler.
  EXPECT_EQ(screenSharing.made.size(), 2u);
  EXPECT_EQ(sent<ControlMessage::LoginWindowSignInResult>().back().message,
            "The password didn't arrive intact. Try again.");
}

// A service that never answers: after 30 s the device hears that the connection closed, and a
// late answer changes nothing.
TEST_F(SessionMediaTest, ASignInThatNeverEndsIsClosedAfterThirtySeconds) {
  make(true);
  screenSharing.prepare = [](fakes::FakeScreenSharingClient& c) { c.holdCompletion = true; };
  media->signIn("ada", sealed("secret"), true);
  // One millisecond before the limit nothing has been sent or closed, so the next step shows that
  // the limit alone ends the attempt.
  sim.advance(29999ms);
  ASSERT_EQ(screenSharing.made.size(), 1u);
  auto& client = *screenSharing.made[0];
  EXPECT_TRUE(sent<ControlMessage::LoginWindowSignInResult>().empty());
  EXPECT_EQ(client.closeCount, 0);
  sim.advance(1ms);
  auto results = sent<ControlMessage::LoginWindowSignInResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].message, "Screen sharing on this computer closed the connection.");
  EXPECT_EQ(client.closeCount, 1);
  ASSERT_TRUE(client.heldCompletion);
  // An empty optional means success. Coming after the limit, it must neither send a second answer
  // nor start typing the password.
  client.heldCompletion(std::nullopt);
  sim.advance(2s);
  EXPECT_EQ(sent<ControlMessage::LoginWindowSignInResult>().size(), 1u);
  EXPECT_TRUE(client.keys.empty());
}

// An answer in time stops the limit.
TEST_F(SessionMediaTest, AnAnswerInTimeStopsTheSignInLimit) {
  make(true);
  screenSharing.prepare = [](fakes::FakeScreenSharingClient& c) { c.holdCompletion = true; };
  media->signIn("ada", sealed("secret"), false);
  sim.advance(29s);
  screenSharing.made[0]->heldCompletion(std::nullopt);
  // Runs far past the 30 second mark. A limit that was still armed would close the working client
  // and send a second, failing answer.
  sim.advance(60s);
  const auto results = sent<ControlMessage::LoginWindowSignInResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(screenSharing.made[0]->closeCount, 0);
}

TEST_F(SessionMediaTest, ANewSignInOrTheEndStopsTypingTheOldPassword) {
  make(true);
  media->signIn("ada", sealed("abcdef"), true);
  // By 820 ms a and b have been typed, which makes four key events. The letters c to f are still
  // waiting and must not follow once the session stops.
  sim.advance(820ms);
  auto first = screenSharing.made[0];
  EXPECT_EQ(first->keys.size(), 4u);
  media->stop();
  sim.advance(1s);
  EXPECT_EQ(first->keys.size(), 4u);
  EXPECT_EQ(first->closeCount, 1);
}

TEST_F(SessionMediaTest, InputGoesThroughTheSignedInClient) {
  make(true);
  // Before a sign-in there is no client to take input, and false tells the caller so.
  EXPECT_FALSE(media->sendToScreenSharing(InputEvent::PointerMove{0.1, 0.2}));
  media->signIn("ada", sealed("x"), false);
  sim.runUntilIdle();
  auto& client = *screenSharing.made.at(0);

  EXPECT_TRUE(
      media->sendToScreenSharing(InputEvent::PointerButton{MouseButton::right, true, 0.3, 0.4, 1}));
  media->sendToScreenSharing(InputEvent::PointerButton{MouseButton::left, true, 0.3, 0.4, 1});
  media->sendToScreenSharing(InputEvent::PointerButton{MouseButton::right, false, 0.5, 0.6, 1});
  ASSERT_EQ(client.pointers.size(), 3u);
  // Each event carries all buttons held, with left as 1 and right as 4: right gives 4, left on top
  // gives 5, and releasing right leaves 1.
  EXPECT_EQ(client.pointers[0].buttons, 4);
  EXPECT_EQ(client.pointers[1].buttons, 5);
  EXPECT_EQ(client.pointers[2].buttons, 1);

  struct Case {
    double dx, dy;
    std::size_t steps;
  };
  // Scrolling becomes single steps: a move of 3 still gives one, 25 gives two and 120 gives five.
  // A purely sideways move gives none, and the sign of dy sets the direction.
  for (const auto& c : {Case{0, 3, 1}, Case{0, -120, 5}, Case{40, 0, 0}, Case{0, 25, 2}}) {
    client.scrolls.clear();
    media->sendToScreenSharing(InputEvent::Scroll{c.dx, c.dy});
    EXPECT_EQ(client.scrolls.size(), c.steps) << c.dy;
    for (const auto& step : client.scrolls) {
      EXPECT_EQ(step.up, c.dy > 0);
      // The x of the last button event, which is where the pointer was left.
      EXPECT_EQ(step.x, 0.5);
    }
  }

  // Left is still held here, so there is something to clear: the remembered buttons go from 1 to
  // 0, and no pointer event is sent for it.
  media->sendToScreenSharing(InputEvent::ReleaseAll{});
  EXPECT_EQ(media->screenSharingButtons(), 0);
  EXPECT_EQ(client.pointers.size(), 3u);

  media->sendToScreenSharing(InputEvent::Text{"a\x01"}); // a control character: its Unicode form
  EXPECT_EQ(client.keys, (std::vector<std::pair<std::uint32_t, bool>>{
                             {'a', true}, {'a', false}, {0x1000001, true}, {0x1000001, false}}));
}

TEST_F(SessionMediaTest, KeysAndTextAtTheLoginWindowReachScreenSharingAsKeySymbols) {
  using Keys = std::vector<std::pair<std::uint32_t, bool>>;
  make(true);
  media->signIn("ada", sealed("e\u0301x\r\n"), true);
  sim.advance(2s);
  auto& client = *screenSharing.made.at(0);
  // A letter with a separate accent and a carriage return with its line feed are one character
  // each, with no key of their own: only x and the closing Return are typed.
  EXPECT_EQ(client.keys, (Keys{{'x', true}, {'x', false}, {0xFF0D, true}, {0xFF0D, false}}));

  struct KeyCase {
    std::uint16_t keyCode;
    KeyModifiers modifiers;
    Keys sent;
  };
  // Key codes are turned into symbols as on a US keyboard. Shift goes into the symbol instead of
  // being sent as a key, so code 0 gives 0x61 (a) or 0x41 (A), and code 19 gives 0x40 (@). Command
  // changes nothing, and Return stays the same with Shift.
  const KeyCase keyCases[] = {
      {0, {}, {{0x61, true}, {0x61, false}}},
      {0, KeyModifiers::shift, {{0x41, true}, {0x41, false}}},
      {0, KeyModifiers{KeyModifiers::shift, KeyModifiers::command}, {{0x41, true}, {0x41, false}}},
      {19, KeyModifiers::shift, {{0x40, true}, {0x40, false}}},
      {36, KeyModifiers::shift, {{0xFF0D, true}, {0xFF0D, false}}},
      {123, {}, {{0xFF51, true}, {0xFF51, false}}},
      {52, {}, {}}, // no such key
  };
  for (const auto& c : keyCases) {
    client.keys.clear();
    media->sendToScreenSharing(InputEvent::Key{c.keyCode, true, c.modifiers});
    media->sendToScreenSharing(InputEvent::Key{c.keyCode, false, c.modifiers});
    EXPECT_EQ(client.keys, c.sent) << c.keyCode;
  }

  struct TextCase {
    std::string text;
    std::vector<std::uint32_t> typed;
  };
  // Codes up to 0xFF are sent as they are, and higher ones as 0x1000000 plus the code: the euro
  // sign 0x20AC becomes 0x10020AC. Line feed and tab map to the Return and Tab keys. A character
  // made of several code points is skipped whole, so the last text types only z.
  const TextCase textCases[] = {
      {"a\u00e9", {0x61, 0xE9}},
      {"\u20ac\U0001F600", {0x10020AC, 0x101F600}},
      {"\n\t", {0xFF0D, 0xFF09}},
      {"e\u0301\r\n\U0001F469\u200D\U0001F4BBz", {'z'}},
  };
  for (const auto& c : textCases) {
    client.keys.clear();
    media->sendToScreenSharing(InputEvent::Text{c.text});
    Keys expected;
    // A press is followed at once by its release, so no key stays down between two characters.
    for (auto keysym : c.typed)
      expected.insert(expected.end(), {{keysym, true}, {keysym, false}});
    EXPECT_EQ(client.keys, expected) << c.text;
  }
}

TEST_F(SessionMediaTest, SignInOutsideTheLoginWindowIsIgnored) {
  make(false);
  media->signIn("ada", sealed("x"), true);
  sim.runUntilIdle();
  EXPECT_TRUE(screenSharing.made.empty());
  // Not even a refusal is sent: outside the login window the request goes unanswered, unlike the
  // one that finds no client there.
  EXPECT_TRUE(sent<ControlMessage::LoginWindowSignInResult>().empty());
}

} // namespace
} // namespace tamberlyn
