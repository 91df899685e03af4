// What a user waits for before seeing the computer's screen: from the device's TCP connect to the
// first picture of a 1920 × 1080 screen (a private Xvfb) decoded by tamberlyn-device's client,
// through the real host controller and its screen streamer, for H.264 and HEVC. The session's
// welcome and the first video packet's arrival are marked on the way, so the figure splits into
// the opening, welcome → first packet (the host's grab and keyframe) and first packet → decoded
// picture (the device's decoding).
// Beside it, in the same run, the floor under the whole path: a bare TLS-PSK handshake over the
// same loopback, one grab and conversion of the same screen, its keyframe and its decoding, each
// by a part made ready beforehand. Both rows show the keyframe's size.
#include "bench/support/bare_handshake.h"
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"
#include "bench/support/x11_streaming.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_sample_builder.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"
#include "platform/linux/x11_screen_capture.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <future>
#include <mutex>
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

void BM_ConnectToFirstPicture(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const VideoCodec codec = codecOf(state);
  const X11Streaming streaming;
  BenchHost host(streaming.setup(server().display(), codec));
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  double total = 0;
  double opening = 0;
  double activationToPacket = 0;
  double packetToPicture = 0;
  double keyframeBytes = 0;
  for (auto _ : state) {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    std::optional<Clock::time_point> welcomed;
    std::optional<Clock::time_point> firstPacket;
    std::optional<Clock::time_point> pictured;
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
      keyframeBytes += static_cast<double>(packet.serialized().size());
    };
    options.until = [&](const SessionRecord& record) {
      if (record.lastPicture && !pictured)
        pictured = Clock::now();
      return pictured.has_value();
    };
    const auto started = Clock::now();
    client.connect(*pairing, 15s, 10s, std::move(options));
    if (!welcomed || !firstPacket || !pictured) {
      state.SkipWithError("the device had no picture");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*pictured - started).count());
    total += std::chrono::duration<double, std::milli>(*pictured - started).count();
    opening += std::chrono::duration<double, std::milli>(*welcomed - started).count();
    activationToPacket +=
        std::chrono::duration<double, std::milli>(*firstPacket - *welcomed).count();
    packetToPicture += std::chrono::duration<double, std::milli>(*pictured - *firstPacket).count();
    // Each connection finds the host at rest, as a user's does: the ended session dropped, its
    // stream's encoder closed and the next one open ahead (bounded). One made the moment the
    // last closed would wait for that on the host's video queue: a reconnection, not this row.
    if (!eventually([&] { return host.sessionCount() == 0; }, 30s)) {
      state.SkipWithError("the ended session stayed");
      break;
    }
    if (!eventually([&] { return streaming.encoderReady(codec); }, 30s)) {
      state.SkipWithError("no encoder was opened ahead for the next stream");
      break;
    }
  }
  state.counters["picture_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  state.counters["opening_ms"] = benchmark::Counter(opening, benchmark::Counter::kAvgIterations);
  state.counters["welcome_to_packet_ms"] =
      benchmark::Counter(activationToPacket, benchmark::Counter::kAvgIterations);
  state.counters["packet_to_picture_ms"] =
      benchmark::Counter(packetToPicture, benchmark::Counter::kAvgIterations);
  state.counters["keyframe_bytes"] =
      benchmark::Counter(keyframeBytes, benchmark::Counter::kAvgIterations);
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
  tamberlyn::bench::startAsTheHostDoes();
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
