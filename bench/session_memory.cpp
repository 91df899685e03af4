// The memory a user's computer lends to screen sessions and gets back, measured on the real host
// controller streaming a private 1920 × 1080 Xvfb.
//
// BM_SessionMemory (H.264, HEVC): resident memory idle (paired, no session), the highest during a
// session (the device has its first picture and the stream runs for 2 s), and after it ended.
// Beside it, in the same run, the encoder library alone: this program started again the same way
// (same allocator settings), opening libx264 or libx265 with exactly the settings the session's
// encoder was opened with and encoding as many frames as the session's encoder took; its highest
// memory above its own idle is the library's share, and the session's above idle is printed
// against it.
//
// BM_SessionSoak: 200 back-to-back HEVC sessions, each carrying the whole mix a device brings:
// screen video to its first picture, the computer's sound to the device and the device's
// microphone to the computer (a private PulseAudio with the virtual microphone), pointer and key
// input into the X server, and a 2 MiB file from the device. Resident memory after the first
// session is the baseline; the figures after 20, 50 and 200 and the slope from 20 to 200 say
// whether sessions leave anything behind. The allocator's statistics, open descriptors and
// threads are printed at the same points, so a rise shows where it lives.
//
// tamberlyn-device's client plays the device in a process of its own (this program, started
// again with --play-device), as a device is another machine: its decoder's memory is not the
// host's.
#include "bench/support/bench_host.h"
#include "bench/support/bench_pulse.h"
#include "bench/support/bench_xvfb.h"
#include "bench/support/device_process.h"
#include "bench/support/noting_encoder.h"
#include "bench/support/ratio_report.h"
#include "host/audio/virtual_microphone_feed.h"
#include "host/capture/deferred_system_audio.h"
#include "host/capture/encoder_pool.h"
#include "host/capture/kit_frame_encoder.h"
#include "host/capture/opus_sound_source.h"
#include "host/capture/screen_streamer.h"
#include "host/core/meeting_devices_queue.h"
#include "host/core/memory_policy.h"
#include "host/input/x11_input_injection.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_picture.h"
#include "kit/runtime/asio_executor.h"
#include "platform/linux/pulse_system_audio.h"
#include "platform/linux/pulse_virtual_microphone.h"
#include "platform/linux/x11_screen_capture.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <numbers>
#include <poll.h>
#include <pulse/simple.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>
#include <x264.h>
#include <x265.h>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double megabyte = 1024.0 * 1024.0;
// --soak-sessions=N runs fewer (or more), to look for what a session leaves behind with a heap
// profiler, which slows every session; the figures then stand for the last session run.
int soakSessions = 200;
constexpr std::string_view soakSessionsArgument = "--soak-sessions=";
// The session figures the soak prints besides its last; the slope starts at the second.
constexpr int soakMarks[] = {1, 20, 50};
constexpr std::int64_t soakFileBytes = std::int64_t{2} << 20;
constexpr std::string_view soakFileName = "soak-file.bin";
constexpr std::string_view encoderAloneArgument = "--encoder-alone";
constexpr std::string_view playSoundArgument = "--play-sound";

BenchXvfb& server() {
  static BenchXvfb instance("1920x1080x24");
  return instance;
}

// ---- this process's memory ----

// Resident memory in MB (from /proc/self/statm), or 0 when it cannot be read.
double residentMegabytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr)
    return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  if (read != 2)
    return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / megabyte;
}

// The kernel's highest resident figure starts again from the present one.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The highest resident memory since the last `resetPeak`, in MB (VmHWM), or 0.
double peakMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:"))
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::size_t entriesIn(const char* folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// ---- the library alone ----

// What the session's encoder was opened with, and how many frames it took.
struct EncoderSettings {
  VideoCodec codec = VideoCodec::hevc;
  int width = 0;
  int height = 0;
  std::int64_t bitRate = 0;
  int framesPerSecond = 0;
  int keyframeSeconds = 0;
};

// Opens libx264 or libx265 with the settings the kit gives it, encodes `frames` mid-grey frames
// and closes it; its highest memory above its idle, in MB. Run in a process of its own.
double libraryAlone(const EncoderSettings& s, int frames) {
  Picture picture(PixelFormat::i420, s.width, s.height);
  for (int plane = 0; plane < 3; ++plane)
    std::memset(picture.plane(plane), 0x80,
                static_cast<std::size_t>(picture.stride(plane)) *
                    static_cast<std::size_t>(plane == 0 ? s.height : s.height / 2));
  const auto buffer = VideoEncoder::rateBuffer(s.bitRate);
  const int keyint =
      static_cast<int>(VideoEncoder::keyframeIntervalFrames(s.framesPerSecond, s.keyframeSeconds));
  const PictureView view = picture.view();
  std::this_thread::sleep_for(200ms); // the process settles before its idle figure
  const double idle = residentMegabytes();
  resetPeak();
  if (s.codec == VideoCodec::h264) {
    x264_param_t param;
    x264_param_default_preset(&param, "superfast", "zerolatency");
    param.i_log_level = X264_LOG_NONE;
    param.i_width = s.width;
    param.i_height = s.height;
    param.i_csp = X264_CSP_I420;
    param.i_bitdepth = 8;
    param.i_fps_num = static_cast<std::uint32_t>(s.framesPerSecond);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = static_cast<std::uint32_t>(s.framesPerSecond);
    param.b_vfr_input = 0;
    param.i_keyint_max = keyint;
    param.i_bframe = 0;
    param.b_open_gop = 0;
    param.i_threads = VideoEncoder::h264SliceThreads();
    param.b_annexb = 1;
    param.b_repeat_headers = 1;
    param.b_aud = 0;
    param.vui.i_colorprim = param.vui.i_transfer = param.vui.i_colmatrix = 1;
    param.vui.b_fullrange = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(s.bitRate / 1000);
    param.rc.i_vbv_max_bitrate = static_cast<int>(buffer.maxKilobitsPerSecond);
    param.rc.i_vbv_buffer_size = static_cast<int>(buffer.bufferKilobits);
    x264_param_apply_profile(&param, "high");
    x264_t* encoder = x264_encoder_open(&param);
    if (encoder == nullptr)
      return -1;
    for (int i = 0; i < frames; ++i) {
      x264_picture_t in;
      x264_picture_init(&in);
      in.img.i_csp = X264_CSP_I420;
      in.img.i_plane = 3;
      for (std::size_t k = 0; k < 3; ++k) {
        in.img.plane[k] = const_cast<std::uint8_t*>(view.planes[k]);
        in.img.i_stride[k] = view.strides[k];
      }
      in.i_pts = i;
      x264_nal_t* units = nullptr;
      int count = 0;
      x264_picture_t out;
      x264_encoder_encode(encoder, &units, &count, &in, &out);
    }
    const double peak = peakMegabytes();
    x264_encoder_close(encoder);
    return peak - idle;
  }
  const x265_api* api = x265_api_get(8);
  x265_param* param = api->param_alloc();
  api->param_default_preset(param, "ultrafast", "zerolatency");
  param->logLevel = X265_LOG_NONE;
  param->sourceWidth = s.width;
  param->sourceHeight = s.height;
  param->internalCsp = X265_CSP_I420;
  param->fpsNum = static_cast<std::uint32_t>(s.framesPerSecond);
  param->fpsDenom = 1;
  param->frameNumThreads = 1;
  param->bEnableWavefront = 1;
  param->bEnableSAO = 1;
  param->selectiveSAO = 1;
  param->keyframeMax = keyint;
  param->bOpenGOP = 0;
  param->bframes = 0;
  param->bAnnexB = 1;
  param->bRepeatHeaders = 1;
  param->bEnableAccessUnitDelimiters = 0;
  param->bEmitInfoSEI = 0;
  param->bEmitHRDSEI = 0;
  param->vui.bEnableVideoSignalTypePresentFlag = 1;
  param->vui.videoFormat = 5;
  param->vui.bEnableVideoFullRangeFlag = 0;
  param->vui.bEnableColorDescriptionPresentFlag = 1;
  param->vui.colorPrimaries = param->vui.transferCharacteristics = param->vui.matrixCoeffs = 1;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = static_cast<int>(s.bitRate / 1000);
  param->rc.vbvMaxBitrate = static_cast<int>(buffer.maxKilobitsPerSecond);
  param->rc.vbvBufferSize = static_cast<int>(buffer.bufferKilobits);
  api->param_apply_profile(param, "main");
  x265_encoder* encoder = api->encoder_open(param);
  if (encoder == nullptr)
    return -1;
  for (int i = 0; i < frames; ++i) {
    x265_picture in;
    api->picture_init(param, &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    for (std::size_t k = 0; k < 3; ++k) {
      in.planes[k] = const_cast<std::uint8_t*>(view.planes[k]);
      in.stride[k] = view.strides[k];
    }
    in.pts = i;
    x265_nal* units = nullptr;
    std::uint32_t count = 0;
    api->encoder_encode(encoder, &units, &count, &in, nullptr);
  }
  const double peak = peakMegabytes();
  while (api->encoder_encode(encoder, nullptr, nullptr, nullptr, nullptr) > 0) {
  }
  api->encoder_close(encoder);
  api->param_free(param);
  return peak - idle;
}

// In the started-again process: the arguments after --encoder-alone are the settings and the
// frame count; prints the library's MB.
std::optional<int> encoderAloneIfAsked(int argc, char** argv) {
  if (argc != 9 || argv[1] != encoderAloneArgument)
    return std::nullopt;
  std::int64_t values[7] = {};
  for (int i = 0; i < 7; ++i) {
    const std::string_view text = argv[2 + i];
    if (std::from_chars(text.data(), text.data() + text.size(), values[i]).ec != std::errc())
      return 2;
  }
  const EncoderSettings settings{values[0] == 0 ? VideoCodec::h264 : VideoCodec::hevc,
                                 static_cast<int>(values[1]),
                                 static_cast<int>(values[2]),
                                 values[3],
                                 static_cast<int>(values[4]),
                                 static_cast<int>(values[5])};
  std::printf("%.3f\n",
              libraryAlone(settings, static_cast<int>(std::max<std::int64_t>(values[6], 1))));
  std::fflush(stdout);
  return 0;
}

// The library alone in this program started again; its MB, or nothing when it did not run.
std::optional<double> measureLibraryAlone(const EncoderSettings& s, int frames) {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return std::nullopt;
  auto child = testing::PipedChild::start(
      {self.string(), std::string(encoderAloneArgument), s.codec == VideoCodec::h264 ? "0" : "1",
       std::to_string(s.width), std::to_string(s.height), std::to_string(s.bitRate),
       std::to_string(s.framesPerSecond), std::to_string(s.keyframeSeconds),
       std::to_string(frames)});
  if (!child)
    return std::nullopt;
  const auto line = child->readLine(60s);
  child->stop();
  if (!line)
    return std::nullopt;
  double value = 0;
  if (std::from_chars(line->data(), line->data() + line->size(), value).ec != std::errc() ||
      value < 0)
    return std::nullopt;
  return value;
}

// ---- the computer's sound ----

// In the started-again process: plays a quiet 440 Hz tone on the sound server given after
// --play-sound until its standard input ends. The computer's sound comes from other programs:
// the host leaves its own process's playback out.
std::optional<int> playSoundIfAsked(int argc, char** argv) {
  if (argc != 3 || argv[1] != playSoundArgument)
    return std::nullopt;
  constexpr int rate = 48'000;
  constexpr std::size_t frames = 960; // 20 ms
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
  int error = 0;
  pa_simple* stream = pa_simple_new(argv[2], "bench", PA_STREAM_PLAYBACK, nullptr, "tone", &format,
                                    nullptr, nullptr, &error);
  if (stream == nullptr)
    return 2;
  std::printf("playing\n");
  std::fflush(stdout);
  std::vector<float> chunk(frames * 2);
  std::int64_t frame = 0;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 0) > 0)
      break;
    for (std::size_t i = 0; i < frames; ++i, ++frame)
      chunk[2 * i] = chunk[2 * i + 1] =
          0.1f * static_cast<float>(
                     std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(frame) / rate));
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0)
      break;
  }
  pa_simple_free(stream);
  return 0;
}

// A tone playing on `server` from a process of its own while this lives.
class PlayedTone {
public:
  explicit PlayedTone(const std::string& server) {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    if (error)
      return;
    child_ = testing::PipedChild::start({self.string(), std::string(playSoundArgument), server});
    if (child_ && child_->readLine(10s) != std::string("playing"))
      child_.reset();
  }
  ~PlayedTone() {
    if (child_) {
      child_->closeInput();
      child_->stop();
    }
  }
  bool playing() const { return child_ != nullptr; }

private:
  std::unique_ptr<testing::PipedChild> child_;
};

// ---- the host ----

// The host's screen streamer over the private X server, as the app makes it (the real capture,
// kept from one stream to the next, the kit's encoder from a pool that opens the next one ahead,
// the video and the grabs each on a queue of their own that outlives the host), with the computer's
// sound when asked; and the app's input injector for each session. The encoders it opens are
// watched: their settings and the frames they take, and whether each is gone.
class WatchedStreaming {
public:
  WatchedStreaming(std::string display, VideoCodec codec, bool sound)
      : display_(std::move(display)), codec_(codec), sound_(sound) {}

  std::function<void(HostController::Setup&)> setup() {
    return [this](HostController::Setup& setup) {
      setup.services.makeScreenStreamer = [this]() -> std::shared_ptr<ScreenStreamer> {
        CaptureScreenStreamer::Dependencies deps;
        deps.videoQueue = video_;
        deps.audioQueue = audio_;
        deps.capture = captures_->take();
        deps.makeEncoder = watchedFactory();
        deps.codec = codec_;
        if (sound_)
          deps.sound = OpusSoundSource::create(
              std::make_shared<DeferredSystemAudio>([]() -> std::shared_ptr<SystemAudioCapture> {
                return PulseSystemAudio::connect();
              }),
              audio_);
        auto streamer = CaptureScreenStreamer::create(std::move(deps));
        const std::lock_guard lock(mutex_);
        streamers_.push_back(streamer);
        return streamer;
      };
      setup.services.makeInputInjector = [display = display_] {
        return makeX11InputInjector(display);
      };
    };
  }

  // Every streamer made so far is gone, and with it its encoder.
  bool allGone() {
    const std::lock_guard lock(mutex_);
    return std::all_of(streamers_.begin(), streamers_.end(),
                       [](const auto& made) { return made.expired(); });
  }
  // The pool has opened the next session's encoder ahead again.
  bool nextEncoderReady() const { return encoders_->hasReady(codec_); }
  std::optional<EncoderSettings> lastSettings() {
    const std::lock_guard lock(mutex_);
    return settings_;
  }
  int framesEncoded() const { return frames_.load(); }

private:
  FrameEncoderFactory watchedFactory() {
    return [this, make = encoders_->factory()](
               VideoCodec codec, int width, int height, std::int64_t rate, int fps, int keyint,
               std::function<void(const VideoPacket&)> packets) -> std::unique_ptr<FrameEncoder> {
      auto made = make(codec, width, height, rate, fps, keyint, std::move(packets));
      if (!made)
        return nullptr;
      {
        const std::lock_guard lock(mutex_);
        settings_ = EncoderSettings{codec, width, height, rate, fps, keyint};
      }
      return std::make_unique<NotingEncoder>(
          std::move(made), [this](const CapturedFrame&, std::int64_t) { ++frames_; });
    };
  }

  std::string display_;
  VideoCodec codec_;
  bool sound_;
  // Lent, never owned by what runs on them: a queue must not be destroyed on its own thread.
  // The grab queue goes last: work left on the video queue may still hold the capture, which
  // lets its grab side go on the grab queue.
  ThreadExecutor grabQueue_{"bench.capture.grab"};
  ThreadExecutor audioQueue_{"bench.capture.audio"};
  ThreadExecutor videoQueue_{"bench.capture.video"};
  std::shared_ptr<Executor> video_{&videoQueue_, [](Executor*) {}};
  std::shared_ptr<Executor> audio_{&audioQueue_, [](Executor*) {}};
  std::shared_ptr<Executor> grab_{&grabQueue_, [](Executor*) {}};
  std::shared_ptr<EncoderPool> encoders_{EncoderPool::create(video_, kitFrameEncoderFactory())};
  // The last stream's capture, kept for the next as the app keeps it.
  std::shared_ptr<X11CaptureKeeper> captures_{X11CaptureKeeper::create(video_, display_, grab_)};
  std::mutex mutex_;
  std::vector<std::weak_ptr<ScreenStreamer>> streamers_;
  std::optional<EncoderSettings> settings_;
  std::atomic<int> frames_{0};
};

// ---- the device ----

constexpr std::string_view picturedLine = "pictured";
constexpr std::string_view mixedLine = "mixed";
constexpr std::string_view leftLine = "left";

// The device's side, in its own process: connects with the pairing kept in `state`, says
// "pictured" once it has its first picture and leaves once its standard input ends. When the soak
// file lies beside the pairing, it brings the whole mix (sound both ways, input, the file) and
// says "mixed" once every part of it has gone through.
int playDevice(std::uint16_t port, const fs::path& state) {
  DevicePairingStore store(state);
  const auto pairing = store.load();
  if (!pairing)
    return 2;
  const fs::path file = state.parent_path() / soakFileName;
  const bool mix = fs::exists(file);
  MainLoop loop;
  DeviceClient client(loop, {"127.0.0.1", port},
                      DeviceInfo{pairing->deviceID, deviceName, deviceModel, "1.0"});
  SessionOptions options;
  options.keptVideo = 0;
  options.maxFramesPerSecond = 60;
  options.maxVideoDimension = 1920;
  options.screen = ScreenSize{1920, 1080, 1};
  if (mix) {
    options.media.returnAudio = true;
    options.media.microphone = true;
    options.microphoneToneHz = 440;
    options.sendFiles = {file};
    for (int i = 0; i < 20; ++i)
      options.input.push_back(InputEvent{InputEvent::PointerMove{0.25 + i * 0.02, 0.5}});
    options.input.push_back(InputEvent{InputEvent::Key{0, true, {}}});
    options.input.push_back(InputEvent{InputEvent::Key{0, false, {}}});
  }
  const std::int64_t inputCount = static_cast<std::int64_t>(options.input.size());
  bool pictured = false;
  bool mixed = false;
  options.until = [&](const SessionRecord& record) {
    if (record.lastPicture && !pictured) {
      pictured = true;
      std::printf("%s\n", picturedLine.data());
      std::fflush(stdout);
    }
    if (mix && pictured && !mixed && record.soundPackets > 0 && record.microphonePackets > 0 &&
        record.inputEventsSent >= inputCount && !record.filesSent.empty()) {
      mixed = true;
      std::printf("%s\n", record.filesSent.front().error ? "file failed" : mixedLine.data());
      std::fflush(stdout);
    }
    // Readable input is the end of it (the host's side closes it): time to leave.
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;
  };
  client.connect(*pairing, 1h, 10s, std::move(options));
  std::printf("%s\n", leftLine.data());
  std::fflush(stdout);
  return 0;
}

// One session of the device: connects, waits for its first picture (and, with the whole mix,
// for every part of it), lets the stream run for `streaming`, then leaves; returns once the host
// has let the session and its streamer go. False when a part never came.
bool oneSession(BenchHost& host, WatchedStreaming& streaming, const fs::path& state, bool mix,
                std::chrono::milliseconds streaming_for) {
  auto device = startDeviceProcess(host, state);
  if (!device)
    return false;
  bool ok = device->readLine(15s) == std::string(picturedLine);
  if (ok && mix)
    ok = device->readLine(15s) == std::string(mixedLine);
  if (ok && streaming_for > 0ms)
    std::this_thread::sleep_for(streaming_for); // the stream runs; the kernel keeps the peak
  device->closeInput();
  (void)device->readLine(15s); // it has left, or given up
  device->stop();
  // The host has let the session and its streamer go before the next figure is taken.
  eventually([&] { return host.sessionCount() == 0 && streaming.allGone(); }, 10s);
  return ok;
}

void BM_SessionMemory(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const VideoCodec codec = state.range(0) == 0 ? VideoCodec::h264 : VideoCodec::hevc;
  for (auto _ : state) {
    WatchedStreaming streaming(server().display(), codec, false);
    BenchHost host(streaming.setup());
    const auto paired = pairAndKeep(host);
    if (!paired) {
      state.SkipWithError("pairing failed");
      return;
    }
    std::this_thread::sleep_for(500ms); // the paired host settles before its idle figure
    const double idle = residentMegabytes();
    resetPeak();
    const bool pictured = oneSession(host, streaming, *paired, false, 2000ms);
    const double during = peakMegabytes();
    std::this_thread::sleep_for(300ms); // the capture lets its pictures go on its grab queue
    const double after = residentMegabytes();
    const auto settings = streaming.lastSettings();
    if (!pictured || !settings) {
      state.SkipWithError("the session's device never had a picture");
      return;
    }
    const auto library = measureLibraryAlone(*settings, streaming.framesEncoded());
    if (!library) {
      state.SkipWithError("the encoder library alone did not run");
      return;
    }
    state.counters["idle_MB"] = idle;
    state.counters["during_MB"] = during;
    state.counters["after_MB"] = after;
    state.counters["library_MB"] = *library;
    state.counters["during_minus_idle_MB"] = during - idle;
    state.counters["beyond_library_MB"] = during - idle - *library;
    state.counters["after_minus_idle_MB"] = after - idle;
    state.counters["frames"] = streaming.framesEncoded();
  }
}
BENCHMARK(BM_SessionMemory)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The allocator's view, descriptors and threads, printed at a mark of the soak.
void printMark(int sessions, double resident) {
  const struct mallinfo2 info = ::mallinfo2();
  std::printf("soak after %3d sessions: resident %.1f MB; allocator: %.1f MB in use, %.1f MB free "
              "in its heaps, %.1f MB mapped alone, %zu heaps' free blocks; %zu descriptors, %zu "
              "threads\n",
              sessions, resident, static_cast<double>(info.uordblks) / megabyte,
              static_cast<double>(info.fordblks) / megabyte,
              static_cast<double>(info.hblkhd) / megabyte, info.ordblks, entriesIn("/proc/self/fd"),
              entriesIn("/proc/self/task"));
  std::fflush(stdout);
}

// A private sound server with the virtual microphone's two modules, for the soak's sound.
struct SoundServer {
  SoundServer() {
    if (!pulse.running())
      return;
    PulseAudioClient::Options options;
    options.server = pulse.address();
    try {
      client = PulseAudioClient::connect(options);
      modules = PulseVirtualMicrophone::install(*client);
    } catch (const std::exception&) {
      client.reset();
    }
  }
  bool ok() const { return client && modules; }

  BenchPulse pulse;
  std::shared_ptr<PulseAudioClient> client;
  std::optional<PulseVirtualMicrophone::Modules> modules;
};

void BM_SessionSoak(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  SoundServer sound;
  if (!sound.ok()) {
    state.SkipWithError("no private PulseAudio with the virtual microphone");
    return;
  }
  const PlayedTone tone(sound.pulse.address());
  if (!tone.playing()) {
    state.SkipWithError("no tone could be played as the computer's sound");
    return;
  }
  if (soakSessions < 3) {
    state.SkipWithError("the soak needs three sessions at least");
    return;
  }
  for (auto _ : state) {
    const fs::path downloads = fs::temp_directory_path() / ("bench-soak-" + Uuid::random().text());
    fs::create_directories(downloads);
    WatchedStreaming streaming(server().display(), VideoCodec::hevc, true);
    PulseAudioClient::Options options;
    options.server = sound.pulse.address();
    BenchHost host([&](HostController::Setup& setup) {
      streaming.setup()(setup);
      setup.downloadsFolder = downloads;
      setup.services.virtualMicrophone = AudioVirtualMicrophoneFeed::create(
          meetingDevicesQueue(), std::make_shared<PulseVirtualMicrophone>(options));
    });
    const auto paired = pairAndKeep(host);
    if (!paired) {
      state.SkipWithError("pairing failed");
      return;
    }
    {
      std::ofstream file(paired->parent_path() / soakFileName, std::ios::binary);
      std::vector<char> block(1 << 16);
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
      for (std::int64_t written = 0; written < soakFileBytes; written += 1 << 16)
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::vector<double> resident;
    const auto started = std::chrono::steady_clock::now();
    for (int session = 1; session <= soakSessions; ++session) {
      if (!oneSession(host, streaming, *paired, true, 0ms)) {
        state.SkipWithError("a session's mix did not go through");
        fs::remove_all(downloads);
        return;
      }
      // The device's file, as a user would move it away.
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(downloads, ignored))
        fs::remove_all(entry.path(), ignored);
      // Every figure is taken with the host at rest as after the first session: the encoder pool
      // has opened the next session's encoder ahead, whose megabytes would otherwise count in
      // some figures and not in others (it opens on the video queue a moment after a session).
      eventually([&] { return streaming.nextEncoderReady(); }, 10s);
      resident.push_back(residentMegabytes());
      if (std::find(std::begin(soakMarks), std::end(soakMarks), session) != std::end(soakMarks) ||
          session == soakSessions)
        printMark(session, resident.back());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fs::remove_all(downloads);
    // The least-squares slope of resident memory from session 20 to the last, per session.
    const std::size_t from = std::min<std::size_t>(soakMarks[1] - 1, resident.size() - 2);
    double meanX = 0;
    double meanY = 0;
    const double n = static_cast<double>(resident.size() - from);
    for (std::size_t i = from; i < resident.size(); ++i) {
      meanX += static_cast<double>(i) / n;
      meanY += resident[i] / n;
    }
    double covariance = 0;
    double variance = 0;
    for (std::size_t i = from; i < resident.size(); ++i) {
      covariance += (static_cast<double>(i) - meanX) * (resident[i] - meanY);
      variance += (static_cast<double>(i) - meanX) * (static_cast<double>(i) - meanX);
    }
    const double slope = covariance / variance;
    state.counters["after1_MB"] = resident[0];
    for (const int mark : soakMarks) {
      if (mark > 1 && mark <= soakSessions)
        state.counters["after" + std::to_string(mark) + "_minus_after1_MB"] =
            resident[static_cast<std::size_t>(mark - 1)] - resident[0];
    }
    state.counters["after_last_minus_after1_MB"] = resident.back() - resident[0];
    state.counters["slope_from20_MB_per_session"] = slope;
    state.counters["from20_to_200_by_slope_MB"] = slope * (n - 1);
    state.counters["seconds_per_session"] = seconds / soakSessions;
  }
}
BENCHMARK(BM_SessionSoak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A counter printed in the closing table with no target: a baseline beside the rows it explains.
Ratio information(std::string label, std::string benchmark, std::string counter) {
  auto ratio = counterLimit(std::move(label), std::move(benchmark), std::move(counter), 0);
  ratio.informational = true;
  return ratio;
}

} // namespace

int main(int argc, char** argv) {
  if (const auto played = tamberlyn::bench::playDeviceIfAsked(argc, argv, playDevice))
    return *played;
  if (const auto played = playSoundIfAsked(argc, argv))
    return *played;
  // The host's allocator settings, as the host's entry makes them before anything else runs; the
  // library alone runs under the same.
  tamberlyn::startWithHostMemory();
  if (const auto alone = encoderAloneIfAsked(argc, argv))
    return *alone;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(soakSessionsArgument))
      continue;
    const auto count = argument.substr(soakSessionsArgument.size());
    std::from_chars(count.data(), count.data() + count.size(), soakSessions);
    std::copy(argv + i + 1, argv + argc + 1, argv + i);
    --argc;
    break;
  }
  using tamberlyn::bench::counterLimit;
  std::vector<tamberlyn::bench::Ratio> limits;
  for (const char* codec : {"0", "1"}) {
    const std::string name = std::string("BM_SessionMemory/") + codec + "/iterations:1/real_time";
    const std::string which = codec[0] == '0' ? "H.264" : "HEVC";
    limits.push_back(counterLimit(which + " idle host, MB", name, "idle_MB", 40));
    // The baseline and the figure the row below compares, printed beside it.
    limits.push_back(
        information(which + " encoder library alone, session's settings, MB", name, "library_MB"));
    limits.push_back(
        information(which + " 1080p session above idle, MB", name, "during_minus_idle_MB"));
    limits.push_back(counterLimit(which + " 1080p session above idle, MB beyond the library's",
                                  name, "beyond_library_MB", 25));
    limits.push_back(
        counterLimit(which + " after the session, MB above idle", name, "after_minus_idle_MB", 10));
  }
  const std::string soak = "BM_SessionSoak/iterations:1/real_time";
  limits.push_back(
      information("HEVC full mix, host after its first session, MB", soak, "after1_MB"));
  limits.push_back(counterLimit("HEVC full mix, after 200 sessions, MB above after one", soak,
                                "after_last_minus_after1_MB", 10));
  limits.push_back(counterLimit("HEVC full mix, sessions 20 to 200 by the slope, MB", soak,
                                "from20_to_200_by_slope_MB", 2));
  return tamberlyn::bench::runWithRatios(argc, argv, std::move(limits));
}
