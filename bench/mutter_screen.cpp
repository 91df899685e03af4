// The screen as a user feels it on GNOME's Wayland session: a private headless compositor with one
// 1280 × 720 monitor at 60 Hz, the tests' Wayland client filling it.
// - The compositor's stream alone: the client scrolls a detailed picture every frame the
//   compositor asks for, read through PipeWire with nothing done to the frames: the rate the
//   compositor itself delivers, with its own CPU time a frame. No machine here has a GPU: the
//   compositor draws with Mesa's software renderer, so its rate is the ceiling of every row.
// - Capture + convert + encode: the same stream through the host's capture (the picture kept,
//   converted to I420) and the kit's encoder, H.264 and HEVC: its frames a second, and the CPU
//   time of this whole process (every thread) a frame.
// - The kit's encoder alone on thirty frames of that stream, captured before timing: its CPU time
//   a frame.
// - Paint to decode: the client fills its window with a new colour; the time until
//   tamberlyn-device's client, on loopback TLS against the real host controller reading the
//   compositor, decodes a picture of that colour; beside it the time until the compositor's
//   stream alone shows the colour, the compositor's own share of it.
// The ratios: the pipeline's CPU a frame beside its encoder alone's, its rate beside the
// compositor's own stream, and paint to decode from the compositor's buffer of the paint reaching
// the host (what the host can change) beside the frame interval.
#include "bench/support/bench_host.h"
#include "bench/support/noting_encoder.h"
#include "bench/support/paint_pictures.h"
#include "bench/support/ratio_report.h"
#include "host/capture/encoder_pool.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "host/core/memory_policy.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/media/video_picture_colour.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_remote_session.h"
#include "platform/linux/mutter_screen_capture.h"
#include "platform/linux/pipewire_video_stream.h"
#include "tests/platform/support/mutter_compositor.h"
#include "tests/platform/support/wayland_test_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

// The private compositor's monitor.
constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;
constexpr double refreshRate = 60;
constexpr double frameIntervalMs = 1000 / refreshRate;

// The compositor, started once, and the client on it: scrolling for the capture's rows, a still
// colour for paint to decode.
struct MutterDesktop {
  std::unique_ptr<test::MutterCompositor> compositor;
  std::unique_ptr<test::WaylandTestClient> client;
  bool scrolling = false;
  std::string problem;
};

// The desktop with a client that scrolls (or shows a still colour); nothing, with the benchmark
// marked skipped, when it cannot be had.
MutterDesktop* desktopFor(benchmark::State& state, bool scrolling) {
  static MutterDesktop desktop = [] {
    MutterDesktop d;
    d.compositor = test::MutterCompositor::start(d.problem);
    return d;
  }();
  if (desktop.compositor && (!desktop.client || desktop.scrolling != scrolling)) {
    desktop.client.reset();
    desktop.client =
        test::WaylandTestClient::start(*desktop.compositor, 0x000000, desktop.problem, scrolling);
    desktop.scrolling = scrolling;
  }
  if (!desktop.client) {
    state.SkipWithError(("no GNOME compositor: " + desktop.problem).c_str());
    return nullptr;
  }
  return &desktop;
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The CPU time process `pid` has used, from /proc; 0 when it cannot be read.
double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(stat, line))
    return 0;
  // The name in parentheses may hold spaces: the fields are counted after it, from the third.
  const auto nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos)
    return 0;
  std::istringstream fields(line.substr(nameEnd + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number)
    if (number >= 14) // user and system time
      ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Frames handed over by a stream or a capture.
struct Frames {
  std::mutex mutex;
  std::condition_variable arrived;
  std::int64_t count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
    arrived.notify_all();
  }
};

// Frames through a pipeline before its timing begins: the stream's buffers are mapped as they
// first come, and the encoder's first pictures cost more than the rest.
constexpr int pipelineFill = 10;

// Once the pipeline has filled, one iteration per frame that arrives; then the counters: frames a
// second, this process's CPU time a frame and, with `compositor`, the compositor's. `delivered`,
// where given, counts what the compositor sent so far: "kept" is then the share of it that came
// out as frames. False, with the benchmark marked skipped, when frames never came or stopped.
bool timeFrames(benchmark::State& state, Frames& frames, pid_t compositor = -1,
                const std::function<std::int64_t()>& delivered = {}) {
  auto count = [&] {
    std::lock_guard lock(frames.mutex);
    return frames.count;
  };
  auto waitForFrame = [&](std::int64_t after) {
    std::unique_lock lock(frames.mutex);
    return frames.arrived.wait_for(lock, 10s, [&] { return frames.count > after; });
  };
  if (!waitForFrame(pipelineFill)) {
    state.SkipWithError("no frame");
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  const double cpu = processCpuSeconds();
  const double compositorCpu = cpuSecondsOf(compositor);
  const std::int64_t firstFrame = count();
  const std::int64_t firstDelivered = delivered ? delivered() : 0;
  for (auto _ : state)
    if (!waitForFrame(count())) {
      state.SkipWithError("no frame");
      return false;
    }
  const auto made = static_cast<double>(count() - firstFrame);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["fps"] = made / seconds;
  state.counters["cpu_ms"] = (processCpuSeconds() - cpu) * 1000 / made;
  if (compositor > 0)
    state.counters["compositor_cpu_ms"] = (cpuSecondsOf(compositor) - compositorCpu) * 1000 / made;
  if (delivered)
    state.counters["kept"] =
        made / static_cast<double>(std::max<std::int64_t>(1, delivered() - firstDelivered));
  state.SetItemsProcessed(state.iterations());
  return true;
}

VideoCodec codecOf(const benchmark::State& state) {
  return state.range(0) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
}

std::unique_ptr<FrameEncoder> makeEncoder(VideoCodec codec, std::atomic<std::int64_t>& packets) {
  return kitFrameEncoderFactory()(
      codec, screenWidth, screenHeight,
      CaptureScreenStreamer::initialBitRate(screenWidth, screenHeight, 60), 60, 60,
      [&packets](const VideoPacket&) { ++packets; });
}

// The compositor's monitor as a bare PipeWire stream of a remote-desktop session of its own.
struct BareStream {
  std::unique_ptr<MutterRemoteSession> session;
  std::unique_ptr<PipeWireVideoStream> stream;
  std::string problem;

  BareStream(const std::string& bus, std::function<void(const PipeWirePicture&)> picture) {
    auto displays = MutterDisplayConfig::open(bus);
    const auto main = displays ? displays->mainDisplay() : std::nullopt;
    const auto monitor = main ? displays->monitor(*main) : std::nullopt;
    if (!monitor) {
      problem = "no monitor";
      return;
    }
    session = MutterRemoteSession::open(problem, bus);
    const auto index = session ? session->recordMonitor(monitor->connector,
                                                        MutterRemoteSession::CursorMode::metadata)
                               : std::nullopt;
    if (!index || !session->start(problem))
      return;
    PipeWireVideoStream::Handlers handlers;
    handlers.picture = std::move(picture);
    stream = PipeWireVideoStream::open(*session->node(*index), std::nullopt,
                                       static_cast<std::uint32_t>(refreshRate), std::move(handlers),
                                       problem);
  }
  ~BareStream() {
    // The stream's thread first: its handler refers to the caller's state.
    stream.reset();
  }
};

// The compositor's frames with nothing done to them.
void BM_MutterStreamAlone(benchmark::State& state) {
  auto* desktop = desktopFor(state, true);
  if (!desktop)
    return;
  Frames frames;
  BareStream bare(desktop->compositor->busAddress(), [&](const PipeWirePicture& picture) {
    if (picture.pixels)
      frames.add();
  });
  if (!bare.stream) {
    state.SkipWithError(bare.problem.c_str());
    return;
  }
  if (timeFrames(state, frames, desktop->compositor->compositorProcess()))
    state.counters["monitor_hz"] = refreshRate;
}
// Each capture row runs for seconds: a frame every few tens of milliseconds, its CPU time taken
// over many of them.
BENCHMARK(BM_MutterStreamAlone)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);

// The frames the pipeline encoded last, by codec: its encoder alone is timed on the same ones.
// Where the encoder cannot keep up, the pipeline skips pictures and each frame it encodes holds
// more change than the compositor's next picture would, which costs the encoder more.
constexpr std::size_t keptFrames = 60;
std::map<VideoCodec, std::vector<std::shared_ptr<const CapturedFrame>>>& encodedFrames() {
  static std::map<VideoCodec, std::vector<std::shared_ptr<const CapturedFrame>>> frames;
  return frames;
}

// Each iteration is one more frame captured, converted and encoded as the compositor sends it.
void BM_MutterCaptureConvertEncode(benchmark::State& state) {
  auto* desktop = desktopFor(state, true);
  if (!desktop)
    return;
  ThreadExecutor queue("bench.capture.video");
  std::shared_ptr<Executor> video(&queue, [](Executor*) {});
  auto capture = MutterScreenCapture::open(video, desktop->compositor->busAddress());
  if (!capture) {
    state.SkipWithError("no capture");
    return;
  }
  std::atomic<std::int64_t> packets{0};
  auto encoder = makeEncoder(codecOf(state), packets);
  Frames frames;
  ScreenCaptureSource::Handlers handlers;
  // Frames kept for the encoder alone once timing is over: a frame held during it would be
  // missing from the capture's pool, which would then make a new one for every frame.
  std::atomic<bool> keeping{false};
  std::vector<std::shared_ptr<const CapturedFrame>> kept;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
    encoder->encode(*frame, 0);
    if (keeping && kept.size() < keptFrames)
      kept.push_back(std::move(frame));
    frames.add();
  };
  const auto target = capture->findDisplay(std::nullopt);
  auto started = runOn(queue, [&]() -> std::optional<std::string> {
    if (!target)
      return std::string("no monitor");
    return capture->start({target->displayID, screenWidth, screenHeight, 60, false}, handlers);
  });
  if (started) {
    state.SkipWithError(started->c_str());
    return;
  }
  // Stopped also when the pipeline never filled: frames it goes on delivering would reach the
  // encoder while it is destroyed.
  if (timeFrames(state, frames, -1,
                 [&] { return runOn(queue, [&] { return capture->picturesTaken(); }); })) {
    keeping = true;
    std::unique_lock lock(frames.mutex);
    const auto now = frames.count;
    frames.arrived.wait_for(
        lock, 20s, [&] { return frames.count >= now + static_cast<std::int64_t>(keptFrames); });
  }
  runOn(queue, [&] {
    capture->stop();
    return 0;
  });
  encodedFrames()[codecOf(state)] = std::move(kept);
}
BENCHMARK(BM_MutterCaptureConvertEncode)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

// The kit's encoder alone on the frames the pipeline encoded last, or where it did not run on
// thirty frames of the compositor's stream, captured before timing.
void BM_MutterEncoderAlone(benchmark::State& state) {
  auto* desktop = desktopFor(state, true);
  if (!desktop)
    return;
  std::vector<std::shared_ptr<const CapturedFrame>> preloaded = encodedFrames()[codecOf(state)];
  // Fewer than twenty would make the loop's jump back to its first frame a large part of it.
  if (preloaded.size() < 20) {
    preloaded.clear();
    ThreadExecutor queue("bench.capture.video");
    std::shared_ptr<Executor> video(&queue, [](Executor*) {});
    auto capture = MutterScreenCapture::open(video, desktop->compositor->busAddress());
    Frames frames;
    ScreenCaptureSource::Handlers handlers;
    handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
      std::lock_guard lock(frames.mutex);
      if (preloaded.size() < 30)
        preloaded.push_back(std::move(frame));
      frames.arrived.notify_all();
    };
    const auto target = capture ? capture->findDisplay(std::nullopt) : std::nullopt;
    if (target) {
      runOn(queue, [&] {
        return capture->start({target->displayID, screenWidth, screenHeight, 60, false}, handlers);
      });
      std::unique_lock lock(frames.mutex);
      frames.arrived.wait_for(lock, 30s, [&] { return preloaded.size() >= 30; });
    }
    if (capture)
      runOn(queue, [&] {
        capture->stop();
        return 0;
      });
    std::lock_guard lock(frames.mutex);
    if (preloaded.empty()) {
      state.SkipWithError("no frames");
      return;
    }
  }
  std::atomic<std::int64_t> packets{0};
  auto encoder = makeEncoder(codecOf(state), packets);
  std::size_t next = 0;
  auto encodeNext = [&] {
    encoder->encode(*preloaded[next], 0);
    next = (next + 1) % preloaded.size();
  };
  // As the pipeline, timed once three frames went through.
  for (int i = 0; i < pipelineFill; ++i)
    encodeNext();
  const double cpu = processCpuSeconds();
  for (auto _ : state)
    encodeNext();
  state.counters["cpu_ms"] =
      (processCpuSeconds() - cpu) * 1000 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutterEncoderAlone)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// When each stage of the way from a paint to the device's picture was first reached: the
// capture hands the streamer the first frame that shows the colour painted, the encoder starts
// on it, its packet comes out, the device has it. Each mark waits for the one before, so an
// earlier picture's frame or packet is never taken for this one's.
class Stages {
public:
  using Clock = std::chrono::steady_clock;
  enum Mark { framed, encoding, encoded, arrived, marks };

  void begin(const Rgb& colour) {
    std::lock_guard lock(mutex_);
    wanted_ = limitedI420(colour);
    painted_ = Clock::now();
    reached_.fill(Clock::time_point{});
    frameTimes_ = {};
    packetBytes_ = 0;
    active_ = true;
  }
  // A frame the capture hands on: the first mark when it shows the colour.
  void frame(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    if (!showsColour(frame, wanted_))
      return;
    if (active_ && reached_[framed] == Clock::time_point{}) {
      reached_[framed] = Clock::now();
      frameTimes_ = frame.times;
    }
  }
  void reach(Mark mark) {
    std::lock_guard lock(mutex_);
    if (active_ && mark != framed && reached_[mark] == Clock::time_point{} &&
        reached_[mark - 1] != Clock::time_point{})
      reached_[mark] = Clock::now();
  }
  // Each stage's milliseconds, once every mark was reached: the paint to the compositor's buffer,
  // from there to the conversion (the copy kept and any wait for the frame interval), the
  // conversion, the hand-over to the video queue, the wait there until the encoder takes the
  // frame, the encoding, and on to the device's receiving. What follows (decoding) is the
  // caller's.
  static constexpr const char* stageNames[] = {
      "1_frame_event_ms", "2_to_convert_ms", "3_convert_ms", "4_to_queue_ms",
      "5_to_encode_ms",   "6_encode_ms",     "8_send_ms"};
  static constexpr int stages = static_cast<int>(std::size(stageNames));
  std::optional<std::array<double, stages>> end() {
    std::lock_guard lock(mutex_);
    active_ = false;
    for (int mark = 0; mark < marks; ++mark)
      if (reached_[mark] == Clock::time_point{})
        return std::nullopt;
    if (frameTimes_.grabStarted == Clock::time_point{})
      return std::nullopt;
    const Clock::time_point points[] = {
        painted_,         frameTimes_.grabStarted, frameTimes_.grabbed, frameTimes_.converted,
        reached_[framed], reached_[encoding],      reached_[encoded],   reached_[arrived]};
    std::array<double, stages> spans{};
    for (int stage = 0; stage < stages; ++stage)
      spans[stage] =
          std::chrono::duration<double, std::milli>(points[stage + 1] - points[stage]).count();
    return spans;
  }
  // The device has the picture: its decoding began where the last mark was reached.
  Clock::time_point lastMark() {
    std::lock_guard lock(mutex_);
    return reached_[arrived];
  }
  std::size_t packetBytes() {
    std::lock_guard lock(mutex_);
    return packetBytes_;
  }
  void packet(const VideoPacket& packet) {
    std::lock_guard lock(mutex_);
    if (active_ && reached_[encoding] != Clock::time_point{} &&
        reached_[encoded] == Clock::time_point{})
      packetBytes_ = packet.data.size();
  }

private:
  std::mutex mutex_;
  Clock::time_point painted_;
  std::array<Clock::time_point, marks> reached_{};
  CapturedFrame::Times frameTimes_{};
  std::size_t packetBytes_ = 0;
  std::array<double, 3> wanted_{};
  bool active_ = false;
};

// Colours painted in turn, each far from the one before.
constexpr std::uint32_t paintedColours[] = {0xFF0000, 0x00A000, 0x0000FF, 0xFFFF00, 0x00C8C8};

Rgb rgbOf(std::uint32_t rgb) {
  return Rgb{static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
             static_cast<int>(rgb & 0xFF)};
}

bool near(const Rgb& seen, const Rgb& wanted) {
  return std::abs(seen.red - wanted.red) < 24 && std::abs(seen.green - wanted.green) < 24 &&
         std::abs(seen.blue - wanted.blue) < 24;
}

// What a paint-to-picture benchmark waits for: the colour last painted, seen.
struct Awaited {
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<Rgb> wanted;
  bool shown = false;

  // On the side that looks: `colour` was seen.
  void saw(const Rgb& colour) {
    std::lock_guard lock(mutex);
    if (wanted && !shown && near(colour, *wanted)) {
      shown = true;
      seen.notify_all();
    }
  }
  bool waitFor(const Rgb& colour, std::chrono::seconds within) {
    std::unique_lock lock(mutex);
    wanted = colour;
    return seen.wait_for(lock, within, [&] { return shown; });
  }
  void expect(const Rgb& colour) {
    std::lock_guard lock(mutex);
    wanted = colour;
    shown = false;
  }
};

// The median of `values` (not empty).
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_MutterPaintPictureEncode(benchmark::State& state) {
  std::vector<Rgb> colours;
  for (const std::uint32_t colour : paintedColours)
    colours.push_back(rgbOf(colour));
  timePaintPictures(state, codecOf(state), screenWidth, screenHeight, colours, frameIntervalMs);
}
BENCHMARK(BM_MutterPaintPictureEncode)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// Paints each colour in turn until `awaited` sees it: one iteration each; median and 90th
// percentile as counters beside the frame interval, and with `stages` the median of each stage.
void timePaints(benchmark::State& state, test::WaylandTestClient& client, Awaited& awaited,
                Stages* stages = nullptr) {
  // The first picture arrives before timing.
  awaited.expect(Rgb{0, 0, 0});
  client.paint(0x000000);
  if (!awaited.waitFor(Rgb{0, 0, 0}, 20s)) {
    state.SkipWithError("the black window was never seen");
    return;
  }
  std::vector<double> latencies;
  std::array<std::vector<double>, Stages::stages> spans;
  std::vector<double> decoding;
  std::vector<std::size_t> packetBytes;
  // From the capture's frame of the colour to the device's picture of it: the host's own part.
  std::vector<double> afterFrame;
  // The same from the compositor's buffer, the capture's conversion included.
  std::vector<double> afterBuffer;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::uint32_t colour = paintedColours[next++ % std::size(paintedColours)];
    // Each change comes to a screen that has been still for two frame intervals, as a user's
    // next action does (and as on X11): a change right behind the last would wait for the frame
    // rate's limit behind it, whatever the way costs, and measure that limit instead.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(2 * frameIntervalMs));
    awaited.expect(rgbOf(colour));
    if (stages)
      stages->begin(rgbOf(colour));
    const auto start = std::chrono::steady_clock::now();
    client.paint(colour);
    if (!awaited.waitFor(rgbOf(colour), 10s)) {
      state.SkipWithError("the colour was never seen");
      return;
    }
    const auto shown = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(shown - start).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
    if (const auto reached = stages ? stages->end() : std::nullopt) {
      double toFrame = 0;
      for (int stage = 0; stage < Stages::stages; ++stage) {
        spans[stage].push_back((*reached)[stage]);
        if (stage < 4)
          toFrame += (*reached)[stage];
      }
      afterFrame.push_back(seconds * 1000 - toFrame);
      afterBuffer.push_back(seconds * 1000 - (*reached)[0]);
      decoding.push_back(
          std::chrono::duration<double, std::milli>(shown - stages->lastMark()).count());
      packetBytes.push_back(stages->packetBytes());
    }
  }
  state.counters["median_ms"] = medianOf(latencies);
  std::sort(latencies.begin(), latencies.end());
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["frame_interval_ms"] = frameIntervalMs;
  // Each stage's median, as the names say; sealing is the packet's bytes sealed here with the
  // session's cipher, and decoding runs from the packet's arrival at the device to its picture.
  for (int stage = 0; stage < Stages::stages; ++stage)
    if (!spans[stage].empty())
      state.counters[Stages::stageNames[stage]] = medianOf(spans[stage]);
  if (!decoding.empty())
    state.counters["9_decode_ms"] = medianOf(decoding);
  if (!packetBytes.empty()) {
    std::sort(packetBytes.begin(), packetBytes.end());
    const auto bytes = packetBytes[packetBytes.size() / 2];
    state.counters["7_seal_ms"] = sealMillis(bytes);
    state.counters["packet_kB"] = static_cast<double>(bytes) / 1000;
  }
  if (!afterFrame.empty()) {
    state.counters["frame_to_picture_ms"] = medianOf(afterFrame);
    state.counters["buffer_to_picture_ms"] = medianOf(afterBuffer);
  }
}

// The compositor's share: a colour painted until its stream alone shows it.
void BM_MutterPaintToStream(benchmark::State& state) {
  auto* desktop = desktopFor(state, false);
  if (!desktop)
    return;
  Awaited awaited;
  BareStream bare(desktop->compositor->busAddress(), [&](const PipeWirePicture& picture) {
    if (!picture.pixels)
      return;
    const std::uint8_t* pixel = picture.pixels + 100 * picture.stride + 100 * 4;
    const bool rgb = picture.order == PipeWirePicture::Order::rgbx;
    awaited.saw(Rgb{pixel[rgb ? 0 : 2], pixel[1], pixel[rgb ? 2 : 0]});
  });
  if (!bare.stream) {
    state.SkipWithError(bare.problem.c_str());
    return;
  }
  timePaints(state, *desktop->client, awaited);
}
BENCHMARK(BM_MutterPaintToStream)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// The capture as it is, marking each frame it hands on.
class MarkingCapture final : public ScreenCaptureSource {
public:
  MarkingCapture(std::shared_ptr<ScreenCaptureSource> inner, std::shared_ptr<Stages> stages)
      : inner_(std::move(inner)), stages_(std::move(stages)) {}
  std::optional<Target> findDisplay(std::optional<std::uint32_t> display) override {
    return inner_->findDisplay(display);
  }
  std::optional<std::string> start(const Configuration& configuration, Handlers handlers) override {
    handlers.frame = [stages = stages_,
                      frame = std::move(handlers.frame)](std::shared_ptr<const CapturedFrame> f) {
      stages->frame(*f);
      frame(std::move(f));
    };
    return inner_->start(configuration, std::move(handlers));
  }
  void update(std::int64_t width, std::int64_t height) override { inner_->update(width, height); }
  void stop() override { inner_->stop(); }

private:
  std::shared_ptr<ScreenCaptureSource> inner_;
  std::shared_ptr<Stages> stages_;
};

// The host's screen streamer on the compositor, as the app makes it on GNOME: the real capture and
// the kit's encoder from a pool that opens the next one ahead, the video on a queue of its own
// that outlives the host; both marked on their way for `stages`.
class MutterStreaming {
public:
  std::function<void(HostController::Setup&)> setup(std::string bus, VideoCodec codec,
                                                    std::shared_ptr<Stages> stages) const {
    return [video = video_, encoders = encoders_, bus = std::move(bus), codec,
            stages](HostController::Setup& setup) {
      setup.services.makeScreenStreamer = [video, encoders, bus, codec, stages] {
        CaptureScreenStreamer::Dependencies deps;
        deps.videoQueue = video;
        if (auto capture = MutterScreenCapture::open(video, bus))
          deps.capture = std::make_shared<MarkingCapture>(std::move(capture), stages);
        deps.makeEncoder =
            [make = encoders->factory(), stages](
                VideoCodec encoded, int width, int height, std::int64_t bitRate,
                int framesPerSecond, int keyframeInterval,
                std::function<void(const VideoPacket&)> onPacket) -> std::unique_ptr<FrameEncoder> {
          auto encoder = make(encoded, width, height, bitRate, framesPerSecond, keyframeInterval,
                              [stages, onPacket = std::move(onPacket)](const VideoPacket& packet) {
                                stages->packet(packet);
                                stages->reach(Stages::encoded);
                                onPacket(packet);
                              });
          if (!encoder)
            return nullptr;
          return std::make_unique<bench::NotingEncoder>(
              std::move(encoder),
              [stages](const CapturedFrame&, std::int64_t) { stages->reach(Stages::encoding); });
        };
        deps.codec = codec;
        return CaptureScreenStreamer::create(std::move(deps));
      };
    };
  }

private:
  ThreadExecutor videoQueue_{"bench.capture.video"};
  std::shared_ptr<Executor> video_{&videoQueue_, [](Executor*) {}};
  std::shared_ptr<EncoderPool> encoders_{EncoderPool::create(video_, kitFrameEncoderFactory())};
};

// Paint to decode through the whole host: colour changes until the device shows each.
void BM_MutterPaintToDecode(benchmark::State& state) {
  auto* desktop = desktopFor(state, false);
  if (!desktop)
    return;
  const MutterStreaming streaming;
  const auto stages = std::make_shared<Stages>();
  BenchHost host(streaming.setup(desktop->compositor->busAddress(), codecOf(state), stages));
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  Awaited awaited;
  std::atomic<bool> finished{false};
  std::thread deviceThread([&] {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    SessionOptions options;
    options.keptVideo = 0;
    options.maxFramesPerSecond = 60;
    options.maxVideoDimension = screenWidth;
    options.screen = ScreenSize{screenWidth, screenHeight, 1};
    options.videoArrived = [&](const VideoPacket&) { stages->reach(Stages::arrived); };
    options.until = [&](const SessionRecord& record) {
      if (record.lastPicture)
        if (const auto colour = pixelAt(*record.lastPicture, 100, 100))
          awaited.saw(*colour);
      return finished.load();
    };
    client.connect(*pairing, 1h, 10s, std::move(options));
  });
  timePaints(state, *desktop->client, awaited, stages.get());
  finished.store(true);
  deviceThread.join();
}
BENCHMARK(BM_MutterPaintToDecode)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// A counter of a benchmark, when it ran.
std::optional<double> counterOf(const Results& results, const std::string& benchmark,
                                const std::string& counter) {
  const auto found = results.find(benchmark);
  if (found == results.end())
    return std::nullopt;
  const auto value = found->second.counters.find(counter);
  if (value == found->second.counters.end())
    return std::nullopt;
  return value->second;
}

// `counter` of `measured` over `baselineCounter` of `baseline`.
Ratio counterRatio(std::string label, std::string measured, std::string counter,
                   std::string baseline, std::string baselineCounter, double target,
                   bool atLeast = false) {
  return Ratio{std::move(label),
               [=](const Results& results) -> std::optional<double> {
                 const auto m = counterOf(results, measured, counter);
                 const auto b = counterOf(results, baseline, baselineCounter);
                 if (!m || !b || *b <= 0)
                   return std::nullopt;
                 return *m / *b;
               },
               target, atLeast};
}

} // namespace

int main(int argc, char** argv) {
  tamberlyn::startWithHostMemory();
  const std::string pipeline = "BM_MutterCaptureConvertEncode/";
  const std::string alone = "BM_MutterEncoderAlone/";
  const std::string toDecode = "BM_MutterPaintToDecode/";
  const std::string manual = "/iterations:60/manual_time";
  const std::string seconds = "/min_time:3.000/real_time";
  // Printed beside the rows, with no target: where one stage alone sets a floor under them.
  const auto information = [](std::string label, const std::string& benchmark, std::string counter,
                              std::string baselineCounter) {
    auto row = counterRatio(std::move(label), benchmark, std::move(counter), benchmark,
                            std::move(baselineCounter), 0);
    row.informational = true;
    return row;
  };
  return runWithRatios(
      argc, argv,
      {counterRatio("GNOME H.264 720p capture+convert+encode CPU / encoder",
                    pipeline + "0" + seconds, "cpu_ms", alone + "0/real_time", "cpu_ms", 1.3),
       counterRatio("GNOME HEVC 720p capture+convert+encode CPU / encoder",
                    pipeline + "1" + seconds, "cpu_ms", alone + "1/real_time", "cpu_ms", 1.3),
       Ratio{"GNOME H.264 720p frames / the compositor's pictures",
             [=](const Results& results) {
               return counterOf(results, pipeline + "0" + seconds, "kept");
             },
             0.95, true},
       // The compositor draws in software here and alone takes more than a frame interval from a
       // paint to its stream (the row for information below), as it does to the host's stream:
       // paint to decode is judged from the compositor's buffer of the paint reaching the host,
       // paint by paint, and the whole way is printed beside it.
       counterRatio("GNOME H.264 paint to decode beyond compositor / interval",
                    toDecode + "0" + manual, "buffer_to_picture_ms", toDecode + "0" + manual,
                    "frame_interval_ms", 1.0),
       counterRatio("GNOME HEVC paint to decode beyond compositor / interval",
                    toDecode + "1" + manual, "buffer_to_picture_ms", toDecode + "1" + manual,
                    "frame_interval_ms", 1.5),
       information("GNOME paint to decode H.264, median / frame interval", toDecode + "0" + manual,
                   "median_ms", "frame_interval_ms"),
       information("GNOME paint to decode HEVC, median / frame interval", toDecode + "1" + manual,
                   "median_ms", "frame_interval_ms"),
       information("GNOME paint to compositor's buffer at host / interval", toDecode + "0" + manual,
                   "1_frame_event_ms", "frame_interval_ms"),
       counterRatio("GNOME H.264 capture's frame to picture / frame interval",
                    toDecode + "0" + manual, "frame_to_picture_ms", toDecode + "0" + manual,
                    "frame_interval_ms", 1.0),
       counterRatio("GNOME HEVC capture's frame to picture / frame interval",
                    toDecode + "1" + manual, "frame_to_picture_ms", toDecode + "1" + manual,
                    "frame_interval_ms", 1.5),
       information("GNOME compositor alone, paint to its stream / frame interval",
                   "BM_MutterPaintToStream" + manual, "median_ms", "frame_interval_ms"),
       information("GNOME paint's picture, H.264 encoder alone / frame interval",
                   "BM_MutterPaintPictureEncode/0" + manual, "median_ms", "frame_interval_ms"),
       information("GNOME paint's picture, HEVC encoder alone / frame interval",
                   "BM_MutterPaintPictureEncode/1" + manual, "median_ms", "frame_interval_ms")});
}
