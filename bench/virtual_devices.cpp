// What a meeting app on the computer waits for, on a private PulseAudio server and the camera
// service's socket.
//
// Microphone: the device sends a 20 ms burst of 1 kHz in its Opus packets over loopback TLS to the
// real host controller, whose virtual-microphone feed plays it into the feed sink; a record
// stream on the virtual microphone (5 ms fragments) times its arrival. Beside it, the floor: the
// same burst written straight into the feed sink by a playback stream with the feed's buffer
// sizes (target 3 × 960 frames, minimum request 960 frames, float mono 48 kHz).
//
// Camera: an H.264 packet of the device's camera handed to the virtual-camera feed, decoded,
// scaled to 1280 × 720, sent to the camera service and served to a meeting app at the service's
// next tick. Beside it, the tick itself: the interval between frames the meeting app receives.
//
// Each reports the median and the 90th percentile of its iterations; the ratios at the end compare
// medians: the device's microphone against the floor plus 40 ms, the camera packet against one
// tick of the service.
#include "bench/support/bench_host.h"
#include "bench/support/bench_pulse.h"
#include "bench/support/ratio_report.h"
#include "camera-extension/camera_service.h"
#include "camera-extension/camera_service_client.h"
#include "camera-extension/timerfd_executor.h"
#include "host/audio/virtual_microphone_feed.h"
#include "host/camera/virtual_camera_sink_feed.h"
#include "host/core/meeting_devices_queue.h"
#include "kit/media/video_encoder.h"
#include "platform/linux/camera_service_devices.h"
#include "platform/linux/pulse_virtual_microphone.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <thread>

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int sampleRate = 48'000;
constexpr std::size_t framesPerPull = 960;
constexpr std::size_t recordChunk = 240; // 5 ms
constexpr float burstLevel = 0.5f;
constexpr float heardLevel = 0.1f;

float burstSample(std::int64_t frame) {
  return burstLevel * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 *
                                                  static_cast<double>(frame) / sampleRate));
}

// Each benchmark's median in seconds, by its function's name, for the ratios.
std::map<std::string, double>& medians() {
  static std::map<std::string, double> values;
  return values;
}

void report(benchmark::State& state, std::vector<double>& seconds, const char* name) {
  if (seconds.empty())
    return;
  std::sort(seconds.begin(), seconds.end());
  medians()[name] = seconds[seconds.size() / 2];
  state.counters["median_ms"] = seconds[seconds.size() / 2] * 1e3;
  state.counters["p90_ms"] = seconds[seconds.size() * 9 / 10] * 1e3;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the virtual microphone in 5 ms pieces and notes when sound starts after at least 50 ms of
// quiet.
class OnsetRecorder {
public:
  explicit OnsetRecorder(const std::string& server) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sampleRate, 1};
    pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(recordChunk * sizeof(float))};
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "bench", PA_STREAM_RECORD,
                            std::string(PulseVirtualMicrophone::microphoneUID).c_str(), "onsets",
                            &format, nullptr, &attributes, &error);
    if (stream_)
      reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
  }
  ~OnsetRecorder() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    if (stream_)
      pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }
  int onsets() {
    std::lock_guard guard(lock_);
    return onsets_;
  }
  // The time of the onset after `count`, waiting at most 2 s.
  std::optional<SteadyTime> onsetAfter(int count) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, 2s, [&] { return onsets_ > count; }))
      return std::nullopt;
    return lastOnset_;
  }

private:
  void read(std::stop_token stop) {
    std::vector<float> chunk(recordChunk);
    int quietChunks = 0;
    while (!stop.stop_requested()) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), chunk.size() * sizeof(float), &error) < 0)
        return;
      const auto now = std::chrono::steady_clock::now();
      float loudest = 0;
      for (const float sample : chunk)
        loudest = std::max(loudest, std::abs(sample));
      if (loudest < heardLevel) {
        ++quietChunks;
        continue;
      }
      if (quietChunks >= 10) {
        std::lock_guard guard(lock_);
        ++onsets_;
        lastOnset_ = now;
        changed_.notify_all();
      }
      quietChunks = 0;
    }
  }

  pa_simple* stream_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  int onsets_ = 0;
  SteadyTime lastOnset_;
  std::jthread reader_;
};

// A private server with the virtual microphone's two modules loaded.
struct MicrophoneServer {
  MicrophoneServer() {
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
  PulseAudioClient::Options options() const {
    PulseAudioClient::Options options;
    options.server = pulse.address();
    return options;
  }

  BenchPulse pulse;
  std::shared_ptr<PulseAudioClient> client;
  std::optional<PulseVirtualMicrophone::Modules> modules;
};

// A burst armed by the benchmark goes out in the next whole 20 ms of sound; when it went is kept.
struct BurstSignal {
  std::atomic<bool> armed{false};
  std::int64_t burstEnd = -1;
  std::mutex lock;
  SteadyTime sentAt;

  float sample(std::int64_t frame) {
    if (frame % static_cast<std::int64_t>(framesPerPull) == 0 && armed.exchange(false)) {
      burstEnd = frame + static_cast<std::int64_t>(framesPerPull);
      std::lock_guard guard(lock);
      sentAt = std::chrono::steady_clock::now();
    }
    return frame < burstEnd ? burstSample(frame) : 0.0f;
  }
  SteadyTime sent() {
    std::lock_guard guard(lock);
    return sentAt;
  }
};

// Arms the burst, waits for its onset and notes the time between; false when none was heard.
bool measureBurst(OnsetRecorder& recorder, BurstSignal& signal, std::vector<double>& seconds,
                  benchmark::State& state) {
  const int before = recorder.onsets();
  signal.armed = true;
  const auto heard = recorder.onsetAfter(before);
  if (!heard) {
    state.SkipWithError("the burst was not heard at the virtual microphone");
    return false;
  }
  const double took = std::chrono::duration<double>(*heard - signal.sent()).count();
  seconds.push_back(took);
  state.SetIterationTime(std::max(took, 1e-6));
  // Quiet again before the next burst.
  std::this_thread::sleep_for(120ms);
  return true;
}

void BM_FeedSinkToVirtualMicrophone(benchmark::State& state) {
  MicrophoneServer server;
  if (!server.ok()) {
    state.SkipWithError("no private PulseAudio with the virtual microphone");
    return;
  }
  OnsetRecorder recorder(server.pulse.address());
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sampleRate, 1};
  const auto pullBytes = static_cast<std::uint32_t>(framesPerPull * sizeof(float));
  pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), 3 * pullBytes,
                            static_cast<std::uint32_t>(-1), pullBytes,
                            static_cast<std::uint32_t>(-1)};
  int error = 0;
  pa_simple* playback = pa_simple_new(server.pulse.address().c_str(), "bench", PA_STREAM_PLAYBACK,
                                      std::string(PulseVirtualMicrophone::feedSinkName).c_str(),
                                      "floor", &format, nullptr, &attributes, &error);
  if (!recorder.ok() || !playback) {
    state.SkipWithError("the feed sink or the virtual microphone would not open");
    if (playback)
      pa_simple_free(playback);
    return;
  }
  BurstSignal signal;
  std::jthread writer([&](std::stop_token stop) {
    std::vector<float> pull(framesPerPull);
    std::int64_t frame = 0;
    while (!stop.stop_requested()) {
      for (auto& sample : pull)
        sample = signal.sample(frame++);
      int writeError = 0;
      if (pa_simple_write(playback, pull.data(), pull.size() * sizeof(float), &writeError) < 0)
        return;
    }
  });
  std::this_thread::sleep_for(300ms);
  std::vector<double> seconds;
  for (auto _ : state) {
    if (!measureBurst(recorder, signal, seconds, state))
      break;
  }
  writer.request_stop();
  writer.join();
  pa_simple_free(playback);
  report(state, seconds, "BM_FeedSinkToVirtualMicrophone");
}
BENCHMARK(BM_FeedSinkToVirtualMicrophone)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

void BM_DeviceMicrophoneToVirtualMicrophone(benchmark::State& state) {
  MicrophoneServer server;
  if (!server.ok()) {
    state.SkipWithError("no private PulseAudio with the virtual microphone");
    return;
  }
  OnsetRecorder recorder(server.pulse.address());
  if (!recorder.ok()) {
    state.SkipWithError("the virtual microphone would not record");
    return;
  }
  const auto options = server.options();
  BenchHost host([options](HostController::Setup& setup) {
    setup.services.virtualMicrophone = AudioVirtualMicrophoneFeed::create(
        meetingDevicesQueue(), std::make_shared<PulseVirtualMicrophone>(options));
  });
  const DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  const auto pairing = host.pairDevice(device);
  if (!pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  BurstSignal signal;
  MainLoop loop;
  DeviceClient client(loop, {"127.0.0.1", host.port}, device);
  std::atomic<bool> finished = false;
  std::promise<void> ready;
  client.onInputReady = [&](const DeviceClient::InputSender&) { ready.set_value(); };
  SessionOptions session;
  session.media.microphone = true;
  session.decodeVideo = false;
  session.microphoneSignal = [&signal](std::int64_t frame) { return signal.sample(frame); };
  session.until = [&](const SessionRecord&) { return finished.load(); };
  std::thread running([&] { client.connect(*pairing, 600s, 600s, std::move(session)); });
  if (ready.get_future().wait_for(10s) != std::future_status::ready) {
    state.SkipWithError("no session");
    finished = true;
    running.join();
    return;
  }
  // The feed's watchdog opens its output within its first period.
  std::this_thread::sleep_for(1s);
  std::vector<double> seconds;
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  for (auto _ : state) {
    if (!measureBurst(recorder, signal, seconds, state))
      break;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // Host and device side together, in this one process.
  state.counters["cpu_percent_of_core"] = (cpuSeconds() - cpuStart) / wall * 100;
  finished = true;
  running.join();
  report(state, seconds, "BM_DeviceMicrophoneToVirtualMicrophone");
}
BENCHMARK(BM_DeviceMicrophoneToVirtualMicrophone)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// The camera service on its own queue, and a meeting app that notes when each frame came and its
// middle pixel's luma.
class CameraBench {
public:
  struct Served {
    SteadyTime at;
    int luma = 0;
  };

  CameraBench() {
    CameraService::Setup setup;
    setup.queue = &serviceQueue_;
    setup.timerQueue = std::make_shared<TimerfdExecutor>(serviceQueue_);
    setup.socketPath = folder_ / "tamberlyn" / "camera.sock";
    setup.feedPolicy.uid = ::geteuid();
    // This program stands for the installed host.
    setup.feedPolicy.hostExecutables = {std::filesystem::read_symlink("/proc/self/exe")};
    std::filesystem::create_directories(folder_);
    service_ = runOn(serviceQueue_, [&] {
      std::string problem;
      return CameraService::start(setup, problem);
    });
    if (!service_)
      return;
    CameraServiceClient::Handlers handlers;
    handlers.onSourceFrame = [this](CameraFrameMessage frame) {
      const auto& image = frame.image;
      const auto middle =
          static_cast<std::size_t>(image.height / 2) * static_cast<std::size_t>(image.bytesPerRow) +
          static_cast<std::size_t>(image.width / 2);
      std::lock_guard guard(lock_);
      served_.push_back({std::chrono::steady_clock::now(), image.bytes[middle]});
      changed_.notify_all();
    };
    meetingApp_ = CameraServiceClient::connect(setup.socketPath, handlers);
    if (meetingApp_)
      meetingApp_->startStream(CameraService::sourceStreamObject);
  }
  ~CameraBench() {
    meetingApp_.reset();
    if (service_)
      runOn(serviceQueue_, [this] {
        service_->stop();
        return 0;
      });
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  bool ok() const { return service_ && meetingApp_; }
  std::filesystem::path socket() const { return folder_ / "tamberlyn" / "camera.sock"; }

  std::size_t servedCount() {
    std::lock_guard guard(lock_);
    return served_.size();
  }
  // The first frame after `from` whose luma is near `luma`, waiting at most 2 s.
  std::optional<SteadyTime> servedWith(std::size_t from, int luma) {
    std::unique_lock guard(lock_);
    std::optional<SteadyTime> found;
    changed_.wait_for(guard, 2s, [&] {
      for (std::size_t i = from; i < served_.size(); ++i) {
        if (std::abs(served_[i].luma - luma) <= 12) {
          found = served_[i].at;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The frame after `from`, waiting at most 1 s.
  std::optional<SteadyTime> servedAt(std::size_t index) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, 1s, [&] { return served_.size() > index; }))
      return std::nullopt;
    return served_[index].at;
  }

private:
  const std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("bench-camera-" + Uuid::random().text());
  ThreadExecutor serviceQueue_{"camera service"};
  std::shared_ptr<CameraService> service_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Served> served_;
  std::unique_ptr<CameraServiceClient> meetingApp_;
};

void BM_CameraServiceTick(benchmark::State& state) {
  CameraBench camera;
  if (!camera.ok()) {
    state.SkipWithError("the camera service did not start");
    return;
  }
  std::vector<double> seconds;
  std::size_t next = camera.servedCount() + 1;
  auto previous = camera.servedAt(next - 1);
  for (auto _ : state) {
    const auto at = camera.servedAt(next++);
    if (!previous || !at) {
      state.SkipWithError("the service stopped serving");
      break;
    }
    const double took = std::chrono::duration<double>(*at - *previous).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
    previous = at;
  }
  report(state, seconds, "BM_CameraServiceTick");
}
BENCHMARK(BM_CameraServiceTick)->UseManualTime()->Iterations(90)->Unit(benchmark::kMillisecond);

void BM_CameraPacketToServedFrame(benchmark::State& state) {
  CameraBench camera;
  if (!camera.ok()) {
    state.SkipWithError("the camera service did not start");
    return;
  }
  // The device's camera as it sends it: 640 × 360 H.264; solid pictures, dark and light in turn.
  constexpr int width = 640;
  constexpr int height = 360;
  std::vector<VideoPacket> packets;
  {
    VideoEncoder encoder(VideoCodec::h264, width, height, 1'000'000, 30, 600,
                         [&](const VideoPacket& packet) { packets.push_back(packet); });
    Picture picture(PixelFormat::i420, width, height);
    for (int k = 0; k < 200; ++k) {
      for (int plane = 0; plane < 3; ++plane) {
        const auto value = static_cast<std::uint8_t>(plane == 0 ? (k % 2 ? 180 : 60) : 128);
        for (int y = 0; y < picture.planeHeight(plane); ++y)
          std::fill_n(picture.plane(plane) + static_cast<std::ptrdiff_t>(y) * picture.stride(plane),
                      plane == 0 ? width : width / 2, value);
      }
      encoder.encode(picture.view(), MediaTime::micros(k * 33'333));
    }
  }
  auto devices = std::make_shared<CameraServiceDevices>(camera.socket());
  ThreadExecutor feedQueue{std::string(VirtualCameraSinkFeed::queueLabel)};
  auto feed = VirtualCameraSinkFeed::create(std::shared_ptr<Executor>(&feedQueue, [](Executor*) {}),
                                            meetingDevicesQueue(), devices);
  feed->start();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!feed->isStarted() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (!feed->isStarted() || packets.empty() || !packets.front().isKeyframe) {
    state.SkipWithError("the feed did not start");
    return;
  }
  std::vector<double> seconds;
  std::size_t index = 0;
  for (auto _ : state) {
    if (index >= packets.size()) {
      state.SkipWithError("out of packets");
      break;
    }
    const auto& packet = packets[index++];
    const int frame = static_cast<int>((packet.presentationMicros + 1'000) / 33'333);
    const int luma = frame % 2 ? 180 : 60;
    const auto from = camera.servedCount();
    const auto started = std::chrono::steady_clock::now();
    feed->feed(packet);
    const auto served = camera.servedWith(from, luma);
    if (!served) {
      state.SkipWithError("the frame was not served");
      break;
    }
    const double took = std::chrono::duration<double>(*served - started).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
    // Past the half-second freshness of this frame would not matter; one tick apart is enough
    // to tell frames apart.
    std::this_thread::sleep_for(40ms);
  }
  feed->stop();
  report(state, seconds, "BM_CameraPacketToServedFrame");
}
BENCHMARK(BM_CameraPacketToServedFrame)
    ->UseManualTime()
    ->Iterations(90)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  const auto medianRatio = [](std::string label, std::string measured, std::string baseline,
                              double baselineExtra, double target) {
    return bench::Ratio{
        std::move(label),
        [measured, baseline, baselineExtra](const bench::Results&) -> std::optional<double> {
          const auto m = medians().find(measured);
          const auto b = medians().find(baseline);
          if (m == medians().end() || b == medians().end() || b->second <= 0)
            return std::nullopt;
          return m->second / (b->second + baselineExtra);
        },
        target, false};
  };
  return bench::runWithRatios(
      argc, argv,
      {medianRatio("device microphone to heard / (feed sink floor + 40 ms), medians",
                   "BM_DeviceMicrophoneToVirtualMicrophone", "BM_FeedSinkToVirtualMicrophone",
                   0.040, 1.0),
       medianRatio("camera packet to served frame / the service's tick, medians",
                   "BM_CameraPacketToServedFrame", "BM_CameraServiceTick", 0, 1.5)});
}
