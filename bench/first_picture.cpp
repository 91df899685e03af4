// What a user waits for before seeing the computer's screen: from the device's TCP connect to the
// first picture of a 1920 × 1080 screen (a private Xvfb) decoded by tamberlyn-device's client,
// through the real host controller and its screen streamer, for H.264 and HEVC. The session's
// welcome and the first video packet's arrival are marked on the way, so the figure splits into
// the opening, welcome → first packet (the host's grab and keyframe) and first packet → decoded
// picture (the device's decoding). tamberlyn-device's client plays the device in a process of its
// own (this program, started again with --play-device), as a device is another machine.
// Beside it, in turns with it, the floor under the whole path: a bare TLS-PSK handshake over the
// same loopback, one grab of the same screen through a shared segment made beforehand and its
// conversion, its keyframe and its decoding, each by a part made ready beforehand. Both keyframes'
// sizes are shown.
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
#include "platform/linux/rgbx_to_i420.h"
#include "platform/linux/x11_connection.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <vector>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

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

// The screen read in one grab through a shared segment made and faulted in beforehand, and
// converted as the capture converts a frame of the monitor's own size: the least a capture can
// take for a picture of the whole screen.
class ReadyGrab {
public:
  ReadyGrab() : x_(X11Connection::open(server().display())) {
    if (!x_)
      return;
    Display* d = x_->display();
    const int screen = DefaultScreen(d);
    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                        ZPixmap, nullptr, &shm_, screenWidth, screenHeight);
    if (!image_ || image_->bits_per_pixel != 32)
      return;
    const auto size = static_cast<std::size_t>(image_->bytes_per_line) * screenHeight;
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid < 0)
      return;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1))
      return;
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    attached_ = XShmAttach(d, &shm_) != 0;
    XSync(d, False);
    // Both sides' pages faulted in before timing, as a kept segment's are.
    for (int i = 0; attached_ && i < 2; ++i)
      attached_ = grab() != nullptr;
  }
  ~ReadyGrab() {
    if (attached_)
      XShmDetach(x_->display(), &shm_);
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1))
      shmdt(shm_.shmaddr);
  }
  ReadyGrab(const ReadyGrab&) = delete;
  ReadyGrab& operator=(const ReadyGrab&) = delete;

  bool ready() const { return attached_; }

  // The screen now, or nothing when the server would not give it.
  std::shared_ptr<const CapturedFrame> grab() {
    Display* d = x_->display();
    if (!XShmGetImage(d, DefaultRootWindow(d), image_, 0, 0, AllPlanes))
      return nullptr;
    convertRgbxToI420({reinterpret_cast<const std::uint8_t*>(image_->data), image_->bytes_per_line,
                       screenWidth, screenHeight, 0, false},
                      {{frame_->planes[0], frame_->planes[1], frame_->planes[2]}, frame_->strides});
    return frame_;
  }

private:
  std::shared_ptr<X11Connection> x_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::shared_ptr<CapturedFrame> frame_ = CapturedFrame::make(screenWidth, screenHeight);
};

// The floor: a bare TLS-PSK handshake, then the steps the first picture cannot skip or overlap,
// each with what it needs made ready beforehand, as the encoder pool readies the encoder: one
// grab and conversion of the same 1080p screen (a `ReadyGrab`), its keyframe from an encoder
// already open and warm, and that keyframe decoded by a decoder already open. Of the server's
// plain screen, that encoder's keyframes are a few kilobytes, as a stream's first is.
class Floor {
public:
  explicit Floor(VideoCodec codec)
      : encoder_(kitFrameEncoderFactory()(
            codec, screenWidth, screenHeight,
            CaptureScreenStreamer::initialBitRate(screenWidth, screenHeight, 60), 60, 60,
            [this](const VideoPacket& packet) { keyframe_ = packet; })),
        decoder_([this](const Picture&, MediaTime) { ++pictures_; }) {
    if (!grab_.ready()) {
      problem_ = "no grab";
      return;
    }
    // Everything is ready, and warm, before timing: one frame through all of it.
    if (!once())
      problem_ = "no picture before timing";
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  const std::string& problem() const { return problem_; }

  // One handshake, grab, keyframe and decoding: its time in seconds, or nothing when no picture
  // came.
  std::optional<double> once() {
    const auto begun = Clock::now();
    auto stream = handshakes_.handshake();
    const auto frame = grab_.grab();
    keyframe_.reset();
    const int before = pictures_;
    if (frame) {
      encoder_->requestKeyframe();
      encoder_->encode(*frame, 0);
    }
    if (keyframe_ && keyframe_->isKeyframe)
      if (auto sample = samples_.sampleBuffer(*keyframe_))
        (void)decoder_.decode(*sample);
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    handshakes_.close(stream);
    if (pictures_ == before)
      return std::nullopt;
    keyframeBytes_ = static_cast<double>(keyframe_->serialized().size());
    return seconds;
  }
  double keyframeBytes() const { return keyframeBytes_; }

private:
  BareHandshakes handshakes_;
  ReadyGrab grab_;
  std::optional<VideoPacket> keyframe_;
  std::unique_ptr<FrameEncoder> encoder_;
  VideoSampleBuilder samples_;
  int pictures_ = 0;
  VideoDecoder decoder_;
  double keyframeBytes_ = 0;
  std::string problem_;
};

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A connection to its first picture and the floor under it, in turns, the first of a pair
// alternating: measured by separate benchmarks seconds apart, their ratio moved between 0.85
// and 2.8 from run to run on a loaded machine, as the load moved under one of them. Counters:
// the median of the pairs' ratios ("ratio"), each side's median in milliseconds, and the
// connection's averages split into the opening, welcome → first packet (the host's grab and
// keyframe) and first packet → decoded picture (the device's decoding), in milliseconds, and
// both keyframes' sizes.
void BM_FirstPictureBesideItsFloor(benchmark::State& state) {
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
  Floor floor(codec);
  if (!floor.problem().empty()) {
    state.SkipWithError(floor.problem().c_str());
    return;
  }
  Measured sum;
  double floorKeyframeBytes = 0;
  std::vector<double> ratios;
  std::vector<double> pictures;
  std::vector<double> floors;
  bool connectFirst = true;
  for (auto _ : state) {
    std::optional<Measured> measured;
    std::optional<double> bare;
    if (connectFirst) {
      measured = connectOnce();
      bare = measured && atRest() ? floor.once() : std::nullopt;
    } else {
      bare = floor.once();
      measured = bare ? connectOnce() : std::nullopt;
    }
    connectFirst = !connectFirst;
    if (!measured || !bare) {
      state.SkipWithError(!bare ? "the floor had no picture" : "the device had no picture");
      break;
    }
    state.SetIterationTime(measured->picture / 1000.0);
    ratios.push_back(measured->picture / (*bare * 1000.0));
    pictures.push_back(measured->picture);
    floors.push_back(*bare * 1000.0);
    sum.picture += measured->picture;
    sum.opening += measured->opening;
    sum.welcomeToPacket += measured->welcomeToPacket;
    sum.packetToPicture += measured->packetToPicture;
    sum.keyframeBytes += measured->keyframeBytes;
    floorKeyframeBytes += floor.keyframeBytes();
    if (!atRest()) {
      state.SkipWithError("the host did not come to rest after the session");
      break;
    }
  }
  player->closeInput();
  player->stop();
  if (ratios.empty())
    return;
  const auto average = [](double value) {
    return benchmark::Counter(value, benchmark::Counter::kAvgIterations);
  };
  state.counters["ratio"] = median(ratios);
  state.counters["picture_median_ms"] = median(pictures);
  state.counters["floor_median_ms"] = median(floors);
  state.counters["picture_ms"] = average(sum.picture);
  state.counters["opening_ms"] = average(sum.opening);
  state.counters["welcome_to_packet_ms"] = average(sum.welcomeToPacket);
  state.counters["packet_to_picture_ms"] = average(sum.packetToPicture);
  state.counters["keyframe_bytes"] = average(sum.keyframeBytes);
  state.counters["floor_keyframe_bytes"] = average(floorKeyframeBytes);
}
BENCHMARK(BM_FirstPictureBesideItsFloor)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  if (const auto played = tamberlyn::bench::playDeviceIfAsked(argc, argv, playDevice))
    return *played;
  tamberlyn::startWithHostMemory();
  using tamberlyn::bench::counterLimit;
  constexpr auto h264 = "BM_FirstPictureBesideItsFloor/0/iterations:15/manual_time";
  constexpr auto hevc = "BM_FirstPictureBesideItsFloor/1/iterations:15/manual_time";
  return tamberlyn::bench::runWithRatios(
      argc, argv,
      {counterLimit("H.264 connect to first 1080p picture / its floor", h264, "ratio", 2.0),
       counterLimit("HEVC connect to first 1080p picture / its floor", hevc, "ratio", 2.0),
       counterLimit("H.264 connect to first 1080p picture, ms (absolute)", h264, "picture_ms", 100),
       counterLimit("HEVC connect to first 1080p picture, ms (absolute)", hevc, "picture_ms",
                    100)});
}
