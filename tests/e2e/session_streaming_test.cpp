// A whole session over loopback TLS, from the real host controller to tamberlyn-device's client:
// screen video made by a scripted capture reaches the device byte for byte, sealed and cut into
// fragments, the device's delivery reports come back as quality messages, the computer's sound
// travels in the stream, and files of several chunks and clipboard items go both ways, through the
// client and through the command.
#include "kit/crypto/hash.h"
#include "platform/sim/sim_pasteboard.h"
#include "tests/e2e/support/loopback_host.h"
#include "tests/e2e/support/scripted_streamer.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>

namespace tamberlyn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

VideoPacket videoPacket(std::size_t size, bool keyframe, std::int64_t at) {
  VideoPacket packet;
  packet.codec = VideoCodec::hevc;
  packet.isKeyframe = keyframe;
  packet.presentationMicros = at;
  if (keyframe)
    packet.parameterSets = {patternBytes(24, 1), patternBytes(42, 2), patternBytes(7, 3)};
  packet.data = patternBytes(size, static_cast<std::uint32_t>(at));
  return packet;
}

AudioPacket soundPacket(std::int64_t at) {
  AudioPacket packet;
  packet.encoding = AudioEncoding::opus;
  packet.sampleRate = 48000;
  packet.channels = 2;
  packet.presentationMicros = at;
  packet.samples = patternBytes(160, static_cast<std::uint32_t>(at));
  return packet;
}

// Runs a device's session on a thread of its own, as a device app runs beside the host.
class DeviceThread {
public:
  DeviceThread(LoopbackHost& host, DevicePairing pairing, SessionOptions options) {
    thread_ = std::thread(
        [this, &host, pairing = std::move(pairing), options = std::move(options)]() mutable {
          MainLoop loop;
          auto device = host.client(loop, "Tablet");
          result_.set_value(device.connect(pairing, 8s, 5s, std::move(options)));
        });
  }
  ~DeviceThread() {
    if (thread_.joinable())
      thread_.join();
  }
  // Waits for the session's end, which the device's own deadline bounds.
  DeviceClient::Result result() {
    thread_.join();
    return result_.get_future().get();
  }

private:
  std::promise<DeviceClient::Result> result_;
  std::thread thread_;
};

class SessionStreamingTest : public ::testing::Test {
protected:
  SessionStreamingTest()
      : host([this](HostController::Setup& setup) {
          setup.services.makeScreenStreamer = streamers.factory();
          setup.downloadsFolder = downloads;
          setup.desktop.pasteboard = pasteboard;
        }) {
    fs::create_directories(downloads);
  }

  DevicePairing pair() {
    MainLoop loop;
    auto pairing = host.pairDevice(loop, "Tablet");
    if (!pairing)
      throw std::runtime_error("the device did not pair");
    return *pairing;
  }

  TempFolder folder;
  const fs::path downloads = folder.path() / "Downloads";
  ScriptedStreamers streamers;
  // Used on the host's main queue only.
  const std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  LoopbackHost host;
};

TEST_F(SessionStreamingTest, VideoAndSoundArriveIntactAndReportsBringQuality) {
  // A keyframe far above the largest piece, deltas that still need several, and a small one.
  std::vector<VideoPacket> video{videoPacket(200'000, true, 0)};
  for (int i = 1; i <= 6; ++i)
    video.push_back(videoPacket(i == 6 ? 900 : 40'000, false, i * 33'333));
  video.push_back(videoPacket(120'000, true, 7 * 33'333));
  constexpr int soundCount = 12;

  std::atomic<int> hostQualityReports{0};
  auto watching = host.onMain([&] {
    return host.controller->quality.observe([&](const std::optional<StreamQuality>& quality) {
      if (quality)
        ++hostQualityReports;
    });
  });
  SessionOptions options;
  options.media.returnAudio = true;
  // The device stays until the host has shown the quality too: the host no longer takes the
  // events of a session the device has left.
  options.until = [&](const SessionRecord& r) {
    return r.videoPackets >= static_cast<std::int64_t>(video.size()) &&
           r.soundPackets >= soundCount && !r.quality.empty() && hostQualityReports.load() > 0;
  };
  DeviceThread device(host, pair(), options);

  std::shared_ptr<ScriptedStreamer> streamer;
  ASSERT_TRUE(eventually([&] { return (streamer = streamers.running()) != nullptr; }));
  for (const auto& packet : video)
    streamer->emitVideo(packet);
  for (int i = 0; i < soundCount; ++i)
    streamer->emitAudio(soundPacket(i * 20'000));

  const auto result = device.result();
  ASSERT_TRUE(result.ok) << result.summary;
  const auto& record = result.session;
  // Every packet arrived whole and byte-identical, in order.
  ASSERT_EQ(record.videoPackets, static_cast<std::int64_t>(video.size()));
  EXPECT_EQ(record.keyframes, 2);
  EXPECT_EQ(record.undecodableVideo, 0);
  ASSERT_EQ(record.recentVideo.size(), video.size());
  for (std::size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes sent = video[i].serialized();
    EXPECT_EQ(record.recentVideo[i].digest, sha256(sent));
    EXPECT_EQ(record.recentVideo[i].size, static_cast<std::int64_t>(sent.size()));
  }
  // Sealed, and the large packets came as fragment frames: at least the keyframes' pieces.
  EXPECT_EQ(record.unsealedMedia, 0);
  EXPECT_GE(record.fragmentFrames, 200'000 / 16'384 + 120'000 / 16'384);
  EXPECT_EQ(result.framesByType.at(FrameType::screenVideo), record.videoPackets);
  EXPECT_EQ(record.keyframeRequests, 0);
  ASSERT_EQ(record.streamConfigs.size(), 1u);
  EXPECT_EQ(record.streamConfigs[0].width, 640);
  // The device reported what arrived, and the host answered with its view of the stream.
  EXPECT_GT(record.deliveryReports, 0);
  ASSERT_FALSE(record.quality.empty());
  EXPECT_GT(record.quality.back().bitRate, 0);
  EXPECT_GT(hostQualityReports.load(), 0); // the host's own view showed it too
  // The computer's sound, in the stream since the device asked for no datagrams.
  EXPECT_EQ(record.soundPackets, soundCount);
  EXPECT_EQ(record.soundBytes, soundCount * 160);
}

TEST_F(SessionStreamingTest, FilesOfSeveralChunksGoBothWaysAndCopiesReachTheDevice) {
  const Bytes fromDevice = patternBytes(300 * 1024 + 17, 5);
  const Bytes fromHost = patternBytes(450 * 1024 + 3, 6);
  const fs::path deviceFile = folder.path() / "device" / "photo.bin";
  const fs::path hostFile = folder.path() / "host" / "report.bin";
  const fs::path deviceInbox = folder.path() / "device-inbox";
  fs::create_directories(deviceFile.parent_path());
  fs::create_directories(hostFile.parent_path());
  TempFolder::writeFile(deviceFile, fromDevice);
  TempFolder::writeFile(hostFile, fromHost);

  SessionOptions options;
  options.sendFiles = {deviceFile};
  options.receiveInto = deviceInbox;
  options.until = [](const SessionRecord& r) {
    return !r.filesSent.empty() && !r.filesReceived.empty() && !r.clipboard.empty();
  };
  DeviceThread device(host, pair(), options);
  ASSERT_TRUE(eventually([&] { return host.hasActiveSession(); }));
  host.onMain([&] {
    host.controller->sendFiles({hostFile});
    pasteboard->copy(PasteboardContents{"copied on the computer", std::nullopt, false});
    return 0;
  });

  const auto result = device.result();
  ASSERT_TRUE(result.ok) << result.summary;
  // The host's file, whole, in the device's folder.
  ASSERT_EQ(result.session.filesReceived.size(), 1u);
  const auto& received = result.session.filesReceived[0];
  ASSERT_FALSE(received.error) << *received.error;
  EXPECT_EQ(received.name, "report.bin");
  ASSERT_TRUE(received.path);
  EXPECT_EQ(TempFolder::readFile(*received.path), fromHost);
  EXPECT_GT(result.framesByType.at(FrameType::fileData), 4); // several chunks
  // The device's file, whole, in the host's downloads folder.
  ASSERT_EQ(result.session.filesSent.size(), 1u);
  EXPECT_FALSE(result.session.filesSent[0].error);
  ASSERT_TRUE(eventually([&] { return fs::exists(downloads / "photo.bin"); }));
  EXPECT_EQ(TempFolder::readFile(downloads / "photo.bin"), fromDevice);
  EXPECT_EQ(TempFolder::entries(downloads), std::set<std::string>{"photo.bin"});
  // What was copied on the computer meanwhile reached the device.
  ASSERT_EQ(result.session.clipboard.size(), 1u);
  EXPECT_EQ(result.session.clipboard[0].text, "copied on the computer");
}

TEST_F(SessionStreamingTest, ADeviceAsksForTheKeyframeItMissedAndDeclinesFilesItCannotKeep) {
  const fs::path hostFile = folder.path() / "report.bin";
  TempFolder::writeFile(hostFile, patternBytes(2 * 1024 * 1024, 7));
  std::mutex mutex;
  std::vector<std::string> problems;
  auto watching = host.onMain([&] {
    return host.controller->fileNote.observe(
        [&](const std::optional<HostController::FileNote>& note) {
          std::lock_guard lock(mutex);
          if (note && note->isProblem)
            problems.push_back(note->text);
        });
  });

  SessionOptions options; // no folder for files
  // Stays until the host has shown the refusal: it no longer takes the events of a session the
  // device has left.
  options.until = [&](const SessionRecord& r) {
    std::lock_guard lock(mutex);
    return r.keyframes >= 1 && !r.filesReceived.empty() && !problems.empty();
  };
  DeviceThread device(host, pair(), options);
  std::shared_ptr<ScriptedStreamer> streamer;
  ASSERT_TRUE(eventually([&] { return (streamer = streamers.running()) != nullptr; }));
  // The first picture needs one the device never had: it asks for a keyframe, and the host
  // holds back pictures until one comes.
  streamer->emitVideo(videoPacket(3000, false, 1));
  ASSERT_TRUE(eventually([&] { return streamer->keyframeRequests() == 1; }));
  streamer->emitVideo(videoPacket(3000, false, 2));
  streamer->emitVideo(videoPacket(50'000, true, 3));
  host.onMain([&] {
    host.controller->sendFiles({hostFile});
    return 0;
  });

  const auto result = device.result();
  ASSERT_TRUE(result.ok) << result.summary;
  EXPECT_EQ(result.session.keyframeRequests, 1);
  ASSERT_EQ(result.session.videoPackets, 2);
  EXPECT_EQ(result.session.recentVideo.back().presentationMicros, 3);
  ASSERT_EQ(result.session.filesReceived.size(), 1u);
  EXPECT_EQ(result.session.filesReceived[0].error, DeviceSession::noFolderReason);
  // The host heard the refusal and stopped sending.
  std::lock_guard lock(mutex);
  EXPECT_EQ(problems, std::vector<std::string>{
                          "report.bin didn't arrive: The file didn't arrive completely."});
}

testing::CommandRun runTool(const std::string& arguments) {
  return testing::runCommand(std::string(TAMBERLYN_DEVICE_TOOL) + " " + arguments);
}

TEST_F(SessionStreamingTest, TheDeviceCommandSendsFilesAndSaysWhatArrived) {
  const fs::path state = folder.path() / "device" / "pairing.json";
  const fs::path outgoing = folder.path() / "notes.txt";
  TempFolder::writeFile(outgoing, patternBytes(150'000, 9));
  const std::string common =
      "--port " + std::to_string(host.port) + " --state '" + state.string() + "' --timeout 5";
  ASSERT_EQ(runTool("pair --code " + host.openInvitation(false) + " " + common).status, 0);
  ASSERT_TRUE(host.waitForKeys(2));

  auto connected = runTool("connect --seconds 0 --send '" + outgoing.string() +
                           "' --receive-into '" + (folder.path() / "inbox").string() +
                           "' --clipboard 'hello from the tablet' --return-audio " + common);
  EXPECT_EQ(connected.status, 0) << connected.output;
  EXPECT_NE(connected.output.find("sent notes.txt (150000 bytes)\n"), std::string::npos)
      << connected.output;
  EXPECT_NE(connected.output.find("video: 0 packets"), std::string::npos) << connected.output;
  ASSERT_TRUE(eventually([&] { return fs::exists(downloads / "notes.txt"); }));
  EXPECT_EQ(TempFolder::readFile(downloads / "notes.txt"), patternBytes(150'000, 9));
  EXPECT_TRUE(eventually([&] {
    return host.onMain([&] { return pasteboard->contents().text; }) == "hello from the tablet";
  }));

  // Options the command cannot use are refused before anything is sent.
  EXPECT_EQ(
      runTool("connect --send '" + (folder.path() / "missing").string() + "' " + common).status, 2);
}

} // namespace
} // namespace tamberlyn::testing
