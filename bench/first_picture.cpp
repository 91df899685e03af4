// What a user waits for before seeing the computer's screen: from the device's TCP connect to the
// first picture of a 1920 × 1080 screen (a private Xvfb) decoded by tamberlyn-device's client,
// through the real host controller and its screen streamer, for H.264 and HEVC. The session's
// welcome and the first video packet's arrival are marked on the way, so the figure splits into
// the opening, welcome → first packet (the host's grab and keyframe) and first packet → decoded
// picture (the device's decoding). tamberlyn-device's client plays the device in a process of its
// own (this program, started again with --play-device), as a device is another machine.
// Beside it, in the same run, the floor under the whole path: a bare TLS-PSK handshake over the
// same loopback, one grab and conversion of the same screen, its keyframe and its decoding, each
// by a part made ready beforehand. Both rows show the keyframe's size.
#include "bench/support/bare_handshake.h"
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/device_process.h"
#include "bench/support/ratio_report.h"
#include "bench/support/x11_streaming.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "host/core/memory_policy.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_sample_builder.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"
#include "platform/linux/x11_screen_capture.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

BenchXvfb& server() {
  static BenchXvfb instance("1920x1080x24");
  return instance;
}

VideoCodec codecOf(const benchmark::State& state) {
  return state.range(0) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
}

constexpr std::string_view failedLine = "failed";

// What the device measured of one connection, in milliseconds but for the keyframe's size.
struct Measured {
  double picture = 0;
  double opening = 0;
  double welcomeToPacket = 0;
  double packetToPicture = 0;
  double keyframeBytes = 0;
};

// The device's side, in a process of its own, as a device is another machine: its decoder's
// memory and allocations are not the host's, and a device's app has decoded before. For each
// line on its standard input it connects with the pairing kept in `state`, leaves once it has its
// first picture and prints what it measured ("failed" when it had no picture).
int playDevice(std::uint16_t port, const std::filesystem::path& state) {
  const auto pairing = DevicePairingStore(state).load();
  if (!pairing)
    return 2;
  // A device's app keeps the memory it decoded with from one picture to the next; this process
  // would otherwise give its decoder's buffers back to the system after each connection and fault
  // them in again on the next, tens of milliseconds of this machine's page faults that are no
  // part of the host's way to the picture.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::string line;
  while (std::getline(std::cin, line)) {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", port},
                        DeviceInfo{pairing->deviceID, deviceName, deviceModel, "1.0"});
    std::optional<Clock::time_point> welcomed;
    std::optional<Clock::time_point> firstPacket;
    std::optional<Clock::time_point> pictured;
    double keyframeBytes = 0;
    client.onControl = [&](const ControlMessage& message) {
      if (!welcomed && message.is<ControlMessage::Welcome>())
        welcomed = Clock::now();
    };
    SessionOptions options;
    options.keptVideo = 0;
    options.maxFramesPerSecond = 60;
    options.maxVideoDimension = screenWidth;
    options.screen = ScreenSize{screenWidth, screenHeight, 1};
    // The first packet's arrival, before the device decodes it.
    options.videoArrived = [&](const VideoPacket& packet) {
      if (firstPacket)
        return;
      firstPacket = Clock::now();
      keyframeBytes = static_cast<double>(packet.serialized().size());
    };
    options.until = [&](const SessionRecord& record) {
      if (record.lastPicture && !pictured)
        pictured = Clock::now();
      return pictured.has_value();
    };
    const auto started = Clock::now();
    client.connect(*pairing, 15s, 10s, std::move(options));
    if (!welcomed || !firstPacket || !pictured) {
      std::printf("%s\n", failedLine.data());
    } else {
      const auto ms = [](Clock::duration span) {
        return std::chrono::duration<double, std::milli>(span).count();
      };
      std::printf("%.4f %.4f %.4f %.4f %.0f\n", ms(*pictured - started), ms(*welcomed - started),
                  ms(*firstPacket - *welcomed), ms(*pictured - *firstPacket), keyframeBytes);
    }
    std::fflush(stdout);
  }
  return 0;
}

std::optional<Measured> parseMeasured(const std::string& line) {
  Measured m;
  if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf", &m.picture, &m.opening, &m.welcomeToPacket,
                  &m.packetToPicture, &m.keyframeBytes) != 5)
    return std::nullopt;
  return m;
}

void BM_ConnectToFirstPicture(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const VideoCodec codec = codecOf(state);
  const X11Streaming streaming;
  BenchHost host(streaming.setup(server().display(), codec));
  const auto kept = pairAndKeep(host);
  if (!kept) {
    state.SkipWithError("pairing failed");
    return;
  }
  auto player = startDeviceProcess(host, *kept);
  if (!player) {
    state.SkipWithError("the device's process did not start");
    return;
  }
  // Each connection finds the host at rest, as a user's does: the ended session dropped, its
  // stream's encoder closed and the next one open ahead (bounded). One made the moment the last
  // closed would wait for that on the host's video queue: a reconnection, not this row.
  const auto atRest = [&] {
    return eventually([&] { return host.sessionCount() == 0; }, 30s) &&
           eventually([&] { return streaming.encoderReady(codec); }, 30s);
  };
  const auto connectOnce = [&]() -> std::optional<Measured> {
    player->write("connect\n");
    const auto line = player->readLine(30s);
    return line ? parseMeasured(*line) : std::nullopt;
  };
  // The device's app has shown a picture before, as a user's has; the host is at rest after it.
  if (!connectOnce() || !atRest()) {
    state.SkipWithError("the device had no picture before timing");
    return;
  }
  Measured sum;
  for (auto _ : state) {
    const auto measured = connectOnce();
    if (!measured) {
      state.SkipWithError("the device had no picture");
      break;
    }
    state.SetIterationTime(measured->picture / 1000.0);
    sum.picture += measured->picture;
    sum.opening += measured->opening;
    sum.welcomeToPacket += measured->welcomeToPacket;
    sum.packetToPicture += measured->packetToPicture;
    sum.keyframeBytes += measured->keyframeBytes;
    if (!atRest()) {
      state.SkipWithError("the host did not come to rest after the session");
      break;
    }
  }
  player->closeInput();
  player->stop();
  const auto average = [](double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
  };
  state.counters["picture_ms"] = average(sum.picture);
  state.counters["opening_ms"] = average(sum.opening);
  state.counters["welcome_to_packet_ms"] = average(sum.welcomeToPacket);
  state.counters["packet_to_picture_ms"] = average(sum.packetToPicture);
  state.counters["keyframe_bytes"] = average(sum.keyframeBytes);
}
BENCHMARK(BM_ConnectToFirstPicture)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor: a bare TLS-PSK handshake, then the steps the first picture cannot skip or overlap,
// each with what it needs made ready beforehand, as the encoder pool readies the encoder: one
// grab and conversion of the same 1080p screen by a capture already running, its keyframe from an
// encoder already open, and that keyframe decoded by a decoder already open. (The capture grabs
// on its 1 ms tick, so a grab may start up to 1 ms after it is asked for.) Of the server's plain
// screen, that encoder's keyframes are a few kilobytes, as a stream's first is; of a busy screen,
// an encoder that has sent several makes them a third of the size of a stream's first, and the
// floor would then need a fresh encoder for each keyframe.
void BM_HandshakeGrabKeyframeDecode(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  BareHandshakes handshakes;
  ThreadExecutor videoQueue("bench.floor.video");
  ThreadExecutor grabQueue("bench.floor.grab");
  std::shared_ptr<Executor> video(&videoQueue, [](Executor*) {});
  std::shared_ptr<Executor> grab(&grabQueue, [](Executor*) {});
  auto capture = X11ScreenCapture::open(video, server().display(), grab);
  if (!capture) {
    state.SkipWithError("no capture");
    return;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::shared_ptr<const CapturedFrame> grabbed;
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
    std::lock_guard lock(mutex);
    grabbed = std::move(frame);
    arrived.notify_all();
  };
  // Each grab is asked for with an unchanged size, which makes the capture take the next frame.
  auto grabOne = [&]() -> std::shared_ptr<const CapturedFrame> {
    {
      std::lock_guard lock(mutex);
      grabbed.reset();
    }
    runOn(videoQueue, [&] {
      capture->update(screenWidth, screenHeight);
      return 0;
    });
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return grabbed != nullptr; });
    return grabbed;
  };
  const auto target = capture->findDisplay(std::nullopt);
  const auto started = runOn(videoQueue, [&]() -> std::optional<std::string> {
    if (!target)
      return std::string("no display");
    return capture->start({target->displayID, screenWidth, screenHeight, 1000, true}, handlers);
  });
  std::optional<VideoPacket> keyframe;
  auto encoder = kitFrameEncoderFactory()(
      codecOf(state), screenWidth, screenHeight,
      CaptureScreenStreamer::initialBitRate(screenWidth, screenHeight, 60), 60, 60,
      [&keyframe](const VideoPacket& packet) { keyframe = packet; });
  VideoSampleBuilder samples;
  int pictures = 0;
  VideoDecoder decoder([&pictures](const Picture&, MediaTime) { ++pictures; });
  // Everything is ready, and warm, before timing: one frame through all of it.
  auto firstFrame = started ? nullptr : grabOne();
  if (firstFrame) {
    encoder->encode(*firstFrame, 0);
    if (keyframe)
      if (auto sample = samples.sampleBuffer(*keyframe))
        (void)decoder.decode(*sample);
  }
  if (!firstFrame || pictures == 0) {
    state.SkipWithError(started ? started->c_str() : "no picture before timing");
    runOn(videoQueue, [&] {
      capture->stop();
      return 0;
    });
    return;
  }
  double keyframeBytes = 0;
  for (auto _ : state) {
    const auto begun = Clock::now();
    auto stream = handshakes.handshake();
    const auto frame = grabOne();
    keyframe.reset();
    const int before = pictures;
    if (frame) {
      encoder->requestKeyframe();
      encoder->encode(*frame, 0);
    }
    if (keyframe && keyframe->isKeyframe)
      if (auto sample = samples.sampleBuffer(*keyframe))
        (void)decoder.decode(*sample);
    if (pictures == before) {
      state.SkipWithError("no decoded keyframe");
      handshakes.close(stream);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    keyframeBytes += static_cast<double>(keyframe->serialized().size());
    handshakes.close(stream);
  }
  state.counters["keyframe_bytes"] =
      benchmark::Counter(keyframeBytes, benchmark::Counter::kAvgIterations);
  runOn(videoQueue, [&] {
    capture->stop();
    return 0;
  });
}
BENCHMARK(BM_HandshakeGrabKeyframeDecode)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  if (const auto played = tamberlyn::bench::playDeviceIfAsked(argc, argv, playDevice))
    return *played;
  tamberlyn::startWithHostMemory();
  using tamberlyn::bench::counterLimit;
  using tamberlyn::bench::timeRatio;
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {timeRatio("H.264 connect to first 1080p picture / its floor",
                 "BM_ConnectToFirstPicture/0/iterations:12/manual_time",
                 "BM_HandshakeGrabKeyframeDecode/0/iterations:12/manual_time", 2.0),
       timeRatio("HEVC connect to first 1080p picture / its floor",
                 "BM_ConnectToFirstPicture/1/iterations:12/manual_time",
                 "BM_HandshakeGrabKeyframeDecode/1/iterations:12/manual_time", 2.0),
       counterLimit("H.264 connect to first 1080p picture, ms (absolute)",
                    "BM_ConnectToFirstPicture/0/iterations:12/manual_time", "picture_ms", 100),
       counterLimit("HEVC connect to first 1080p picture, ms (absolute)",
                    "BM_ConnectToFirstPicture/1/iterations:12/manual_time", "picture_ms", 100)});
}
