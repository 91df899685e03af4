// The screen as a user feels it, on a private Xvfb of 1920 × 1080 (GNOME's: mutter_screen.cpp):
// - capture + convert + encode of a moving screen, per frame, H.264 and HEVC (an X client
//   scrolls a detailed picture, the capture grabs it through MIT-SHM, converts it to I420 and
//   the kit's encoder encodes it), beside the encoder alone on the same I420 frames, preloaded;
// - paint to decode: an X client paints a new colour on a still screen and the time until
//   tamberlyn-device's client, on loopback TLS against the real host controller, decodes a
//   picture of that colour; median and 90th percentile as counters, beside the frame interval at
//   60 fps, and the median of each stage of the way.
// The ratios: H.264 capture + convert + encode beside the bare libx264 API, and HEVC's beside
// the kit's encoder alone, each side timed once three frames went through it; paint to decode's
// median in frame intervals.
#include "bench/support/bench_host.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/noting_encoder.h"
#include "bench/support/paint_pictures.h"
#include "bench/support/ratio_report.h"
#include "bench/support/x11_streaming.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/screen_streamer.h"
#include "host/core/memory_policy.h"
#include "kit/crypto/chacha_poly.h"
#include "kit/media/video_encoder.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen_capture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <x264.h>
}

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;

BenchXvfb& server() {
  static BenchXvfb instance("1920x1080x24");
  return instance;
}

// An X client that scrolls a detailed picture (gradients with fine noise) over the screen. The
// picture is uploaded once into a pixmap of the server's, and each step copies from it there, as
// applications draw: the screen changes without 8 MB crossing the socket for every frame, so the
// painting does not bound what the capture behind it can do.
class Painter {
public:
  Painter() : x_(X11Connection::open(server().display())) {
    if (!x_)
      return;
    const int width = screenWidth * 2;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * screenHeight);
    std::uint32_t noise = 12345;
    for (int y = 0; y < screenHeight; ++y)
      for (int x = 0; x < width; ++x) {
        noise = noise * 1664525u + 1013904223u;
        const std::uint32_t red = static_cast<std::uint32_t>(x * 255 / width);
        const std::uint32_t green = static_cast<std::uint32_t>(y * 255 / screenHeight);
        const std::uint32_t blue = ((x / 32 + y / 32) % 2) ? 200 : 40;
        const std::uint32_t grain = (noise >> 28);
        pixels[static_cast<std::size_t>(y) * width + x] =
            (std::min(255u, red + grain) << 16) | (green << 8) | blue;
      }
    Display* d = x_->display();
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()),
                                 static_cast<unsigned>(width), screenHeight, 32, width * 4);
    if (!image)
      return;
    gc_ = XCreateGC(d, x_->rootWindow(), 0, nullptr);
    picture_ = XCreatePixmap(d, x_->rootWindow(), static_cast<unsigned>(width), screenHeight,
                             static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    XPutImage(d, picture_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(width), screenHeight);
    XSync(d, False);
    image->data = nullptr; // the vector's
    XDestroyImage(image);
  }
  ~Painter() {
    if (picture_)
      XFreePixmap(x_->display(), picture_);
    if (gc_)
      XFreeGC(x_->display(), gc_);
  }
  bool ready() const { return picture_ != 0; }

  // The next step of the scroll, on the screen when this returns.
  void scroll() {
    offset_ = (offset_ + 16) % screenWidth;
    XCopyArea(x_->display(), picture_, x_->rootWindow(), gc_, offset_, 0, screenWidth, screenHeight,
              0, 0);
    XSync(x_->display(), False);
  }
  void paint(unsigned long rgb) {
    XSetForeground(x_->display(), gc_, rgb);
    XFillRectangle(x_->display(), x_->rootWindow(), gc_, 0, 0, screenWidth, screenHeight);
    XSync(x_->display(), False);
  }

private:
  std::shared_ptr<X11Connection> x_;
  Pixmap picture_ = 0;
  GC gc_ = nullptr;
  int offset_ = 0;
};

VideoCodec codecOf(const benchmark::State& state) {
  return state.range(0) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
}

std::unique_ptr<FrameEncoder> makeEncoder(VideoCodec codec, std::atomic<std::int64_t>& packets,
                                          int width = screenWidth, int height = screenHeight) {
  return kitFrameEncoderFactory()(codec, width, height,
                                  CaptureScreenStreamer::initialBitRate(width, height, 60), 60, 60,
                                  [&packets](const VideoPacket&) { ++packets; });
}

// Frames from the capture, handed over on the capture's queue.
struct Frames {
  std::mutex mutex;
  std::condition_variable arrived;
  std::int64_t count = 0;
  std::shared_ptr<const CapturedFrame> last;
};

// Frames through a pipeline before its timing begins.
constexpr int pipelineFill = 3;

// Once the pipeline has filled (three frames), one iteration per frame that arrives; false, with
// the benchmark marked skipped, when it never fills. Frames that stop coming later end the
// timing, marked skipped too.
bool timeFrames(benchmark::State& state, Frames& frames) {
  auto waitForFrame = [&](std::int64_t after) {
    std::unique_lock lock(frames.mutex);
    return frames.arrived.wait_for(lock, 10s, [&] { return frames.count > after; });
  };
  if (!waitForFrame(pipelineFill)) {
    state.SkipWithError("no frame");
    return false;
  }
  for (auto _ : state) {
    std::int64_t before = 0;
    {
      std::lock_guard lock(frames.mutex);
      before = frames.count;
    }
    if (!waitForFrame(before)) {
      state.SkipWithError("no frame");
      break;
    }
  }
  return true;
}

// The screen moves once per frame: the painter scrolls as soon as the video queue takes a frame,
// so the next grab and conversion overlap the encode of the frame before, as in a stream of a
// moving screen. Each iteration is one more frame encoded.
void BM_CaptureConvertEncode(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Painter painter;
  ThreadExecutor queue("bench.capture.video");
  std::shared_ptr<Executor> video(&queue, [](Executor*) {});
  ThreadExecutor grabQueue("bench.capture.grab");
  std::shared_ptr<Executor> grab(&grabQueue, [](Executor*) {});
  ThreadExecutor paintQueue("bench.paint");
  auto capture = X11ScreenCapture::open(video, server().display(), grab);
  if (!capture || !painter.ready()) {
    state.SkipWithError("no capture");
    return;
  }
  std::atomic<std::int64_t> packets{0};
  auto encoder = makeEncoder(codecOf(state), packets);
  Frames frames;
  std::atomic<bool> painting{true};
  ScreenCaptureSource::Handlers handlers;
  handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
    if (painting)
      paintQueue.post([&] { painter.scroll(); });
    encoder->encode(*frame, 0);
    std::lock_guard lock(frames.mutex);
    ++frames.count;
    frames.arrived.notify_all();
  };
  auto target = capture->findDisplay(std::nullopt);
  // A 1 ms tick: the grab follows the paint at once.
  auto started = runOn(queue, [&] {
    return capture->start({target->displayID, screenWidth, screenHeight, 1000, false}, handlers);
  });
  if (started) {
    state.SkipWithError(started->c_str());
    return;
  }
  // The pipeline fills before timing. The capture stops also when it never did: frames it goes
  // on delivering would reach the encoder while it is destroyed.
  const bool timed = timeFrames(state, frames);
  painting = false;
  runOn(queue, [&] {
    capture->stop();
    return 0;
  });
  runOn(paintQueue, [] { return 0; });
  if (timed)
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureConvertEncode)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// I420 frames of the moving screen, captured once before any encoder-alone timing.
const std::vector<std::shared_ptr<const CapturedFrame>>& preloadedFrames() {
  static const auto frames = [] {
    std::vector<std::shared_ptr<const CapturedFrame>> result;
    Painter painter;
    ThreadExecutor queue("bench.capture");
    std::shared_ptr<Executor> video(&queue, [](Executor*) {});
    auto capture = X11ScreenCapture::open(video, server().display());
    if (!capture || !painter.ready())
      return result;
    Frames arrived;
    ScreenCaptureSource::Handlers handlers;
    handlers.frame = [&](std::shared_ptr<const CapturedFrame> frame) {
      std::lock_guard lock(arrived.mutex);
      ++arrived.count;
      arrived.last = std::move(frame);
      arrived.arrived.notify_all();
    };
    auto target = capture->findDisplay(std::nullopt);
    runOn(queue, [&] {
      return capture->start({target->displayID, screenWidth, screenHeight, 1000, false}, handlers);
    });
    for (int i = 0; i < 30; ++i) {
      std::int64_t before = 0;
      {
        std::lock_guard lock(arrived.mutex);
        before = arrived.count;
      }
      painter.scroll();
      std::unique_lock lock(arrived.mutex);
      arrived.arrived.wait_for(lock, 10s, [&] { return arrived.count > before; });
      if (arrived.last)
        result.push_back(arrived.last);
    }
    runOn(queue, [&] {
      capture->stop();
      return 0;
    });
    return result;
  }();
  return frames;
}

// The preloaded frames, or nothing with the benchmark marked skipped.
const std::vector<std::shared_ptr<const CapturedFrame>>* framesFor(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return nullptr;
  }
  if (preloadedFrames().empty()) {
    state.SkipWithError("no frames");
    return nullptr;
  }
  return &preloadedFrames();
}

// The kit's encoder alone on the preloaded frames.
void BM_EncoderAlone(benchmark::State& state) {
  const auto* frames = framesFor(state);
  if (!frames)
    return;
  const auto& preloaded = *frames;
  std::atomic<std::int64_t> packets{0};
  auto encoder = makeEncoder(codecOf(state), packets);
  std::size_t next = 0;
  auto encodeNext = [&] {
    encoder->encode(*preloaded[next], 0);
    next = (next + 1) % preloaded.size();
  };
  // The pipeline's timing begins once three frames went through it, its encoder's first ones
  // among them: so does this.
  for (int i = 0; i < pipelineFill; ++i)
    encodeNext();
  for (auto _ : state)
    encodeNext();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncoderAlone)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare libx264 API on the same frames, set up as a low-latency screen stream is, its rate
// control included: the baseline no capture pipeline can beat.
void BM_X264ApiAlone(benchmark::State& state) {
  const auto* frames = framesFor(state);
  if (!frames)
    return;
  const auto& preloaded = *frames;
  x264_param_t param;
  if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) {
    state.SkipWithError("no x264 preset");
    return;
  }
  param.i_log_level = X264_LOG_NONE;
  param.i_width = screenWidth;
  param.i_height = screenHeight;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_keyint_max = 60;
  param.i_bframe = 0;
  // As many slice threads as the kit's encoder gives the library.
  param.i_threads = VideoEncoder::h264SliceThreads();
  param.rc.i_rc_method = X264_RC_ABR;
  const auto bitRate = CaptureScreenStreamer::initialBitRate(screenWidth, screenHeight, 60);
  param.rc.i_bitrate = static_cast<int>(bitRate / 1000);
  // A stream's rate is capped over a short buffer, as the stream's encoder caps it, so that a
  // busy picture cannot hold up the ones after it: the library's own rate control, not ours.
  const auto buffer = VideoEncoder::rateBuffer(bitRate);
  param.rc.i_vbv_max_bitrate = static_cast<int>(buffer.maxKilobitsPerSecond);
  param.rc.i_vbv_buffer_size = static_cast<int>(buffer.bufferKilobits);
  param.b_vfr_input = 0;
  x264_param_apply_profile(&param, "high");
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) {
    state.SkipWithError("no x264 encoder");
    return;
  }
  std::size_t next = 0;
  std::int64_t pts = 0;
  std::int64_t bytes = 0;
  auto encodeNext = [&] {
    const CapturedFrame& frame = *preloaded[next];
    next = (next + 1) % preloaded.size();
    x264_picture_t picture;
    x264_picture_init(&picture);
    picture.img.i_csp = X264_CSP_I420;
    picture.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      picture.img.plane[i] = frame.planes[static_cast<std::size_t>(i)];
      picture.img.i_stride[i] = frame.strides[static_cast<std::size_t>(i)];
    }
    picture.i_pts = pts++;
    x264_nal_t* units = nullptr;
    int count = 0;
    x264_picture_t output;
    bytes += x264_encoder_encode(encoder, &units, &count, &picture, &output);
  };
  // As the pipeline, timed once three frames went through.
  for (int i = 0; i < pipelineFill; ++i)
    encodeNext();
  for (auto _ : state)
    encodeNext();
  x264_encoder_close(encoder);
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X264ApiAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// The way of the iteration's picture from the paint to the device, as each stage notes it: the
// first frame given to the encoder that shows the new colour carries it. (Its grab may begin
// before the painter hears that the server is done: the capture looks as soon as damage comes.)
class PicturePath {
public:
  using Time = std::chrono::steady_clock::time_point;
  struct Marks {
    Time start;   // the paint was asked for
    Time painted; // the server has drawn it
    std::optional<Time> damaged;
    std::optional<CapturedFrame::Times> frame;
    std::optional<Time> encodeStarted;
    std::optional<Time> encoded;
    std::optional<std::int64_t> presentationMicros;
    std::size_t packetBytes = 0;
    std::optional<Time> arrived;
  };

  void begin(Time start, const Rgb& colour) {
    const std::scoped_lock lock(mutex_);
    marks_ = Marks{};
    marks_.start = start;
    marks_.painted = Time::max();
    wanted_ = limitedI420(colour);
  }
  void painted(Time at) {
    const std::scoped_lock lock(mutex_);
    marks_.painted = at;
  }
  void damaged(Time at) {
    const std::scoped_lock lock(mutex_);
    if (!marks_.damaged && at >= marks_.start)
      marks_.damaged = at;
  }
  void encoding(const CapturedFrame& frame, std::int64_t presentationMicros, Time at) {
    const std::scoped_lock lock(mutex_);
    if (marks_.frame)
      return;
    if (!showsColour(frame, wanted_))
      return;
    marks_.frame = frame.times;
    marks_.encodeStarted = at;
    marks_.presentationMicros = presentationMicros;
  }
  void encoded(const VideoPacket& packet, Time at) {
    const std::scoped_lock lock(mutex_);
    if (!marks_.encoded && marks_.presentationMicros == packet.presentationMicros) {
      marks_.encoded = at;
      marks_.packetBytes = packet.data.size();
    }
  }
  void arrived(const VideoPacket& packet, Time at) {
    const std::scoped_lock lock(mutex_);
    if (!marks_.arrived && marks_.encoded && marks_.presentationMicros == packet.presentationMicros)
      marks_.arrived = at;
  }
  Marks marks() const {
    const std::scoped_lock lock(mutex_);
    return marks_;
  }

private:
  mutable std::mutex mutex_;
  Marks marks_;
  std::array<double, 3> wanted_{};
};

// The kit's encoder, its calls and packets noted on the path.
FrameEncoderFactory notedEncoders(std::shared_ptr<PicturePath> path) {
  return [path](VideoCodec codec, int width, int height, std::int64_t bitRate, int fps,
                int keyframeInterval, std::function<void(const VideoPacket&)> onPacket) {
    auto inner =
        kitFrameEncoderFactory()(codec, width, height, bitRate, fps, keyframeInterval,
                                 [path, onPacket = std::move(onPacket)](const VideoPacket& packet) {
                                   path->encoded(packet, std::chrono::steady_clock::now());
                                   onPacket(packet);
                                 });
    return std::make_unique<NotingEncoder>(
        std::move(inner), [path](const CapturedFrame& frame, std::int64_t presentationMicros) {
          path->encoding(frame, presentationMicros, std::chrono::steady_clock::now());
        });
  };
}

// Notes the moment the server reports damage on the screen, as the capture's own connection
// would see it, on a connection and thread of its own.
class DamageWatch {
public:
  explicit DamageWatch(std::shared_ptr<PicturePath> path)
      : path_(std::move(path)), x_(X11Connection::open(server().display())) {
    if (!x_)
      return;
    int error = 0;
    if (!XDamageQueryExtension(x_->display(), &eventBase_, &error))
      return;
    damage_ = XDamageCreate(x_->display(), x_->rootWindow(), XDamageReportNonEmpty);
    XSync(x_->display(), False);
    if (::pipe(stop_) != 0)
      return;
    thread_ = std::thread([this] { watch(); });
  }
  ~DamageWatch() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    if (stop_[0] >= 0) {
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    if (damage_)
      XDamageDestroy(x_->display(), damage_);
  }

private:
  void watch() {
    Display* d = x_->display();
    for (;;) {
      pollfd descriptors[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (XPending(d) == 0 && ::poll(descriptors, 2, -1) < 0)
        return;
      if (descriptors[1].revents != 0)
        return;
      bool damaged = false;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        damaged = damaged || event.type == eventBase_ + XDamageNotify;
      }
      if (damaged) {
        path_->damaged(std::chrono::steady_clock::now());
        // Armed again for the next paint.
        XDamageSubtract(d, damage_, 0, 0);
        XFlush(d);
      }
    }
  }

  std::shared_ptr<PicturePath> path_;
  std::shared_ptr<X11Connection> x_;
  int eventBase_ = 0;
  Damage damage_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The frame interval at the stream's 60 frames a second.
constexpr auto frameInterval = std::chrono::microseconds(16'667);

// Milliseconds from `from` to `to`.
double millis(PicturePath::Time from, PicturePath::Time to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The colours paint to decode paints, in turn.
const std::vector<Rgb> paintedColours = {
    {255, 0, 0}, {0, 160, 0}, {0, 0, 255}, {255, 255, 0}, {0, 200, 200}};

void BM_PaintPictureEncode(benchmark::State& state) {
  timePaintPictures(state, codecOf(state), screenWidth, screenHeight, paintedColours,
                    std::chrono::duration<double, std::milli>(frameInterval).count());
}
BENCHMARK(BM_PaintPictureEncode)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

// Paint to decode through the whole host: colour changes until the device shows each. Beside
// the whole way, each stage's median: the server's damage event, the wait until the capture
// looks, its grab and conversion, the wait until the encoder takes the frame, the encoding,
// sealing (the packet's bytes sealed here with the session's cipher), the rest of the way to
// the device (queues, pacing, TLS, loopback, opening), and the decoding until the picture shows.
void BM_PaintToDecode(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Painter painter;
  if (!painter.ready()) {
    state.SkipWithError("no painter");
    return;
  }
  const VideoCodec codec = codecOf(state);
  auto path = std::make_shared<PicturePath>();
  const X11Streaming streaming(notedEncoders(path));
  const DamageWatch damageWatch(path);
  BenchHost host(streaming.setup(server().display(), codec));
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<Rgb> wanted;
  bool shown = false;
  std::atomic<bool> finished{false};
  std::thread deviceThread([&] {
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", host.port}, device);
    SessionOptions options;
    options.keptVideo = 0;
    options.maxFramesPerSecond = 60;
    options.maxVideoDimension = 1920;
    options.screen = ScreenSize{1920, 1080, 1};
    options.videoArrived = [&path](const VideoPacket& packet) {
      path->arrived(packet, std::chrono::steady_clock::now());
    };
    options.until = [&](const SessionRecord& record) {
      if (record.lastPicture) {
        const auto colour = pixelAt(*record.lastPicture, 100, 100);
        std::lock_guard lock(mutex);
        if (colour && wanted && std::abs(colour->red - wanted->red) < 24 &&
            std::abs(colour->green - wanted->green) < 24 &&
            std::abs(colour->blue - wanted->blue) < 24 && !shown) {
          shown = true;
          seen.notify_all();
        }
      }
      return finished.load();
    };
    client.connect(*pairing, 1h, 10s, std::move(options));
  });
  // The first picture arrives before timing.
  {
    std::unique_lock lock(mutex);
    wanted = Rgb{0, 0, 0};
    seen.wait_for(lock, 15s, [&] { return shown; });
  }
  std::vector<double> latencies;
  std::map<std::string, std::vector<double>> stages;
  std::vector<std::size_t> packetBytes;
  std::size_t next = 0;
  for (auto _ : state) {
    const Rgb colour = paintedColours[next++ % paintedColours.size()];
    {
      std::lock_guard lock(mutex);
      wanted = colour;
      shown = false;
    }
    // Each change comes to a screen that has been still for two frame intervals, as a user's
    // next action does: changes back to back would each wait for the frame rate's limit behind
    // the last, whatever the path costs, and measure that limit instead.
    std::this_thread::sleep_for(2 * frameInterval);
    const auto start = std::chrono::steady_clock::now();
    path->begin(start, colour);
    painter.paint((static_cast<unsigned long>(colour.red) << 16) |
                  (static_cast<unsigned long>(colour.green) << 8) |
                  static_cast<unsigned long>(colour.blue));
    path->painted(std::chrono::steady_clock::now());
    std::unique_lock lock(mutex);
    if (!seen.wait_for(lock, 10s, [&] { return shown; })) {
      state.SkipWithError("the device never showed the colour");
      break;
    }
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1000);
    const auto m = path->marks();
    if (!m.damaged || !m.frame || !m.encoded || !m.arrived)
      continue; // a stage unseen (the colour came with an earlier frame): no breakdown
    stages["1_damage_ms"].push_back(millis(m.start, *m.damaged));
    stages["2_to_grab_ms"].push_back(millis(*m.damaged, m.frame->grabStarted));
    stages["3_grab_ms"].push_back(millis(m.frame->grabStarted, m.frame->grabbed));
    stages["4_convert_ms"].push_back(millis(m.frame->grabbed, m.frame->converted));
    stages["5_to_encode_ms"].push_back(millis(m.frame->converted, *m.encodeStarted));
    stages["6_encode_ms"].push_back(millis(*m.encodeStarted, *m.encoded));
    stages["8_send_ms"].push_back(millis(*m.encoded, *m.arrived));
    stages["9_decode_ms"].push_back(millis(*m.arrived, end));
    packetBytes.push_back(m.packetBytes);
  }
  finished.store(true);
  deviceThread.join();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
    const double interval = std::chrono::duration<double, std::milli>(frameInterval).count();
    state.counters["frame_interval_ms"] = interval;
    state.counters["median_frames"] = latencies[latencies.size() / 2] / interval;
  }
  for (const auto& [stage, values] : stages)
    state.counters[stage] = median(values);
  if (!packetBytes.empty()) {
    std::sort(packetBytes.begin(), packetBytes.end());
    const auto bytes = packetBytes[packetBytes.size() / 2];
    state.counters["7_seal_ms"] = sealMillis(bytes);
    state.counters["packet_kB"] = static_cast<double>(bytes) / 1000;
  }
}
BENCHMARK(BM_PaintToDecode)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  tamberlyn::startWithHostMemory();
  using tamberlyn::bench::counterLimit;
  // A counter printed beside the rows, with no target: where a stage alone sets a floor.
  const auto counterInformation = [](std::string label, std::string benchmark,
                                     std::string counter) {
    auto row = counterLimit(std::move(label), std::move(benchmark), std::move(counter), 0);
    row.informational = true;
    return row;
  };
  using tamberlyn::bench::timeRatio;
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {timeRatio("H.264 1080p capture + convert + encode / bare libx264 API",
                 "BM_CaptureConvertEncode/0/real_time", "BM_X264ApiAlone/real_time", 1.2),
       timeRatio("HEVC 1080p capture + convert + encode / its encoder alone",
                 "BM_CaptureConvertEncode/1/real_time", "BM_EncoderAlone/1/real_time", 1.2),
       counterLimit("X11 paint -> decode, H.264, median / frame interval",
                    "BM_PaintToDecode/0/iterations:60/manual_time", "median_frames", 1.0),
       counterLimit("X11 paint -> decode, HEVC, median / frame interval",
                    "BM_PaintToDecode/1/iterations:60/manual_time", "median_frames", 1.5),
       counterInformation("X11 paint's picture, H.264 encoder alone / frame interval",
                          "BM_PaintPictureEncode/0/iterations:60/manual_time", "median_frames"),
       counterInformation("X11 paint's picture, HEVC encoder alone / frame interval",
                          "BM_PaintPictureEncode/1/iterations:60/manual_time", "median_frames")});
}
