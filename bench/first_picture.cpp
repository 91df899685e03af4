// What a user waits for before seeing the computer's screen: from the device's TCP connect to the
// first picture of a 1920 × 1080 screen (a private Xvfb) decoded by tamberlyn-device's client,
// through the real host controller and its screen streamer, for H.264 and HEVC. The session's
// welcome and the first video packet are marked on the way, so the figure splits into the
// opening, welcome → first packet and first packet → decoded picture.
// Beside it, in the same run: a bare TLS-PSK handshake over the same loopback plus one keyframe
// of a 1080p screen from an encoder already open, the floor under the whole path.
#include "bench/support/bare_handshake.h"
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"
#include "bench/support/x11_streaming.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "kit/runtime/asio_executor.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"
#include "platform/linux/x11_screen_capture.h"

#include <benchmark/benchmark.h>
#include <future>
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
    options.until = [&](const SessionRecord& record) {
      if (record.videoPackets > 0 && !firstPacket)
        firstPacket = Clock::now();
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
    // The host drops the ended session before the next connection (bounded).
    if (!eventually([&] { return host.sessionCount() == 0; }, 30s)) {
      state.SkipWithError("the ended session stayed");
      break;
    }
  }
  state.counters["picture_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  state.counters["opening_ms"] = benchmark::Counter(opening, benchmark::Counter::kAvgIterations);
  state.counters["welcome_to_packet_ms"] =
      benchmark::Counter(activationToPacket, benchmark::Counter::kAvgIterations);
  state.counters["packet_to_picture_ms"] =
      benchmark::Counter(packetToPicture, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ConnectToFirstPicture)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A detailed 1080p screen in I420 (gradients with fine grain), as the capture hands it over.
std::shared_ptr<CapturedFrame> detailedScreen() {
  auto frame = CapturedFrame::make(screenWidth, screenHeight);
  std::uint32_t noise = 12345;
  for (int y = 0; y < screenHeight; ++y)
    for (int x = 0; x < screenWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      frame->planes[0][y * frame->strides[0] + x] =
          static_cast<std::uint8_t>(x * 200 / screenWidth + (y / 32 % 2) * 30 + (noise >> 29));
    }
  for (int plane = 1; plane < 3; ++plane)
    for (int y = 0; y < screenHeight / 2; ++y)
      for (int x = 0; x < screenWidth / 2; ++x)
        frame->planes[plane][y * frame->strides[plane] + x] =
            static_cast<std::uint8_t>(96 + plane * 20 + x % 64);
  return frame;
}

// The floor: a bare TLS-PSK handshake, then one keyframe from an encoder opened beforehand.
void BM_HandshakePlusKeyframe(benchmark::State& state) {
  BareHandshakes handshakes;
  static const auto screen = detailedScreen();
  std::atomic<std::int64_t> packets{0};
  auto encoder =
      kitFrameEncoderFactory()(codecOf(state), screenWidth, screenHeight,
                               CaptureScreenStreamer::initialBitRate(screenWidth, screenHeight, 60),
                               60, 60, [&packets](const VideoPacket&) { ++packets; });
  for (auto _ : state) {
    const auto started = Clock::now();
    auto stream = handshakes.handshake();
    encoder->requestKeyframe();
    const auto before = packets.load();
    encoder->encode(*screen, 0);
    if (packets.load() == before) {
      state.SkipWithError("the encoder gave no keyframe");
      handshakes.close(stream);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    handshakes.close(stream);
  }
}
BENCHMARK(BM_HandshakePlusKeyframe)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  using tamberlyn::bench::counterLimit;
  using tamberlyn::bench::timeRatio;
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {timeRatio("H.264 connect to first 1080p picture / handshake + keyframe",
                 "BM_ConnectToFirstPicture/0/iterations:12/manual_time",
                 "BM_HandshakePlusKeyframe/0/iterations:12/manual_time", 2.0),
       timeRatio("HEVC connect to first 1080p picture / handshake + keyframe",
                 "BM_ConnectToFirstPicture/1/iterations:12/manual_time",
                 "BM_HandshakePlusKeyframe/1/iterations:12/manual_time", 2.0),
       counterLimit("H.264 connect to first 1080p picture, ms (absolute)",
                    "BM_ConnectToFirstPicture/0/iterations:12/manual_time", "picture_ms", 100),
       counterLimit("HEVC connect to first 1080p picture, ms (absolute)",
                    "BM_ConnectToFirstPicture/1/iterations:12/manual_time", "picture_ms", 100)});
}
