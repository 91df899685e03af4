#pragma once
// A private PulseAudio server for integration tests (header-only, like x_server.h): its own
// configuration, HOME and XDG_RUNTIME_DIR in a temporary folder, an anonymous native socket there,
// a null sink "speakers" as the default output and a null source "builtin-mic" as the default
// input. PULSE_SERVER points at it while it runs; it is stopped by its process id. Under CI=true a
// missing pulseaudio is a failure, elsewhere the test is skipped.
#include "tests/platform/support/x_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace tamberlyn::test {

// Mono float at 48 kHz from one source, recorded from the moment it is made.
class PulseRecording {
public:
  static std::unique_ptr<PulseRecording> start(const std::string& server,
                                               const std::string& source);
  ~PulseRecording();
  PulseRecording(const PulseRecording&) = delete;
  PulseRecording& operator=(const PulseRecording&) = delete;
  // The next `frames` frames; nothing when the server refuses or goes away. A server that stops
  // sending ends the test program with a message after the frames' own length plus 30 s: the
  // blocking read cannot be abandoned while it still points at this stream.
  std::optional<std::vector<float>> read(std::size_t frames);

private:
  PulseRecording(pa_simple* stream, std::string source)
      : stream_(stream), source_(std::move(source)) {}
  pa_simple* stream_;
  std::string source_;
};

class PulseServer {
public:
  static constexpr const char* sinkName = "speakers";
  static constexpr const char* sourceName = "builtin-mic";

  // Starts the server and exports PULSE_SERVER; nothing (with `problem` set) when it cannot.
  // With `include`, the server also reads the start-up files in that folder, as Debian's default
  // script includes /etc/pulse/default.pa.d.
  static std::unique_ptr<PulseServer>
  start(std::string& problem, const std::optional<std::filesystem::path>& include = std::nullopt);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<folder>/native".
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Ends the server at once (SIGKILL), as a crash would.
  void kill();
  // Stops or continues the server's process (SIGSTOP, SIGCONT): a server that no longer answers.
  void freeze(bool frozen) {
    if (pid_ > 0)
      ::kill(pid_, frozen ? SIGSTOP : SIGCONT);
  }
  bool running() const { return pid_ > 0; }

  // Records `frames` mono float frames at 48 kHz from `source` (the sink's monitor by default);
  // nothing when the server refuses or goes away.
  std::unique_ptr<PulseRecording>
  startRecording(const std::string& source = "speakers.monitor") const {
    return PulseRecording::start(address_, source);
  }
  std::optional<std::vector<float>> record(std::size_t frames,
                                           const std::string& source = "speakers.monitor") const;

private:
  PulseServer() = default;
  pid_t pid_ = -1;
  std::filesystem::path folder_;
  std::string address_;
  std::string previousServer_;
  bool hadPreviousServer_ = false;
  std::unique_ptr<PulseRecording> monitorReader_;
};

// A fixture whose suite shares one private server; like XvfbTest.
template <typename Suite> class PulseTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string problem;
    server_ = PulseServer::start(problem);
    problem_ = problem;
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) {
      if (runningInCI())
        FAIL() << problem_;
      GTEST_SKIP() << problem_;
    }
  }
  static inline std::unique_ptr<PulseServer> server_;
  static inline std::string problem_;
};

// The level and pitch of recorded sound, as the medians over its 0.1 s windows that carry sound
// (gaps of silence, such as a lost packet or a start-up, leave both alone).
struct ToneMeasure {
  double rms = 0;
  double frequency = 0;     // from rising zero crossings
  double soundingShare = 0; // of the windows
};

inline ToneMeasure measureTone(const std::vector<float>& samples, double sampleRate = 48'000) {
  const auto window = static_cast<std::size_t>(sampleRate / 10);
  std::vector<double> levels;
  std::vector<double> pitches;
  std::size_t windows = 0;
  for (std::size_t start = 0; start + window <= samples.size(); start += window) {
    ++windows;
    double sum = 0;
    std::optional<std::size_t> first;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      sum += static_cast<double>(samples[i]) * samples[i];
      if (i > start && samples[i - 1] < 0 && samples[i] >= 0) {
        if (!first)
          first = i;
        else
          ++crossings;
        last = i;
      }
    }
    const double rms = std::sqrt(sum / static_cast<double>(window));
    if (rms < 0.02 || !first || last <= *first)
      continue;
    levels.push_back(rms);
    pitches.push_back(static_cast<double>(crossings) * sampleRate /
                      static_cast<double>(last - *first));
  }
  ToneMeasure measure;
  if (levels.empty())
    return measure;
  auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(),
                     values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  measure.rms = median(levels);
  measure.frequency = median(pitches);
  measure.soundingShare = static_cast<double>(levels.size()) / static_cast<double>(windows);
  return measure;
}

namespace detail {
inline bool socketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}
} // namespace detail

inline std::unique_ptr<PulseServer>
PulseServer::start(std::string& problem, const std::optional<std::filesystem::path>& include) {
  const std::string binary = "/usr/bin/pulseaudio";
  if (::access(binary.c_str(), X_OK) != 0) {
    problem = "pulseaudio is not installed (scripts/install-deps installs it)";
    return nullptr;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tamberlyn-pulse-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    problem = std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->folder_ = pattern;
  const auto socket = (server->folder_ / "native").string();
  const auto config = server->folder_ / "private.pa";
  {
    std::ofstream out(config);
    out << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=" << sinkName
        << " rate=48000 channels=2 sink_properties=device.description=Speakers\n"
        << "load-module module-null-source source_name=" << sourceName << " rate=48000 channels=1\n"
        << "set-default-sink " << sinkName << "\n"
        << "set-default-source " << sourceName << "\n";
    if (include)
      out << ".nofail\n.include " << include->string() << "\n";
  }
  // The daemon keeps its state and runtime files in the private folder, never the user's.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("HOME=") || text.starts_with("XDG_RUNTIME_DIR=") ||
        text.starts_with("PULSE_") || text.starts_with("XDG_CONFIG_HOME="))
      continue;
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + server->folder_.string());
  environment.push_back("XDG_RUNTIME_DIR=" + server->folder_.string());
  environment.push_back("XDG_CONFIG_HOME=" + (server->folder_ / "config").string());
  const std::vector<std::string> argv = {binary,
                                         "-n",
                                         "-F",
                                         config.string(),
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--disallow-exit",
                                         "--use-pid-file=no",
                                         "--enable-memfd=no",
                                         "--log-target=stderr"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto log = (server->folder_ / "pulseaudio.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto pointers = detail::argvPointers(argv);
  auto environmentPointers = detail::argvPointers(environment);
  const int spawned = posix_spawn(&server->pid_, binary.c_str(), &actions, nullptr, pointers.data(),
                                  environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    server->pid_ = -1;
    problem = std::strerror(spawned);
    return nullptr;
  }
  const bool ready = eventually(
      [&] {
        int status = 0;
        if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
          server->pid_ = -1;
          return true;
        }
        return detail::socketAccepts(socket);
      },
      std::chrono::seconds(20));
  if (!ready || server->pid_ < 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    problem = "pulseaudio did not start: " + text.substr(0, 2000);
    return nullptr;
  }
  server->address_ = "unix:" + socket;
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    server->hadPreviousServer_ = true;
    server->previousServer_ = previous;
  }
  ::setenv("PULSE_SERVER", server->address_.c_str(), 1);
  // A fresh null sink renders its first block at its longest latency (2 s) and sleeps through it:
  // the first stream would wait that long. A short-latency reader of its monitor, kept for the
  // server's life, holds the sink to short blocks, and a suspend and resume restarts its clock.
  server->monitorReader_ = PulseRecording::start(server->address_, "speakers.monitor");
  for (const char* suspend : {"1", "0"})
    runProcess({"pactl", "--server=" + server->address_, "suspend-sink", sinkName, suspend}, "",
               false);
  return server;
}

inline void PulseServer::kill() {
  if (pid_ > 0) {
    monitorReader_.reset();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

inline PulseServer::~PulseServer() {
  monitorReader_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    detail::stop(pid_);
  }
  if (hadPreviousServer_)
    ::setenv("PULSE_SERVER", previousServer_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  std::error_code ignored;
  if (!folder_.empty())
    std::filesystem::remove_all(folder_, ignored);
}

inline std::optional<std::vector<float>> PulseServer::record(std::size_t frames,
                                                             const std::string& source) const {
  auto recording = PulseRecording::start(address_, source);
  if (!recording)
    return std::nullopt;
  return recording->read(frames);
}

inline std::unique_ptr<PulseRecording> PulseRecording::start(const std::string& server,
                                                             const std::string& source) {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48'000, 1};
  // Small fragments, so the sound arrives as it plays.
  pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format))};
  int error = 0;
  pa_simple* stream =
      pa_simple_new(server.c_str(), "tamberlyn-test", PA_STREAM_RECORD, source.c_str(), "record",
                    &format, nullptr, &attributes, &error);
  if (!stream)
    return nullptr;
  return std::unique_ptr<PulseRecording>(new PulseRecording(stream, source));
}

inline std::optional<std::vector<float>> PulseRecording::read(std::size_t frames) {
  std::vector<float> samples(frames);
  const auto limit = std::chrono::seconds(30) + std::chrono::milliseconds(frames / 48);
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) {
      ADD_FAILURE() << "recording " << frames << " frames from \"" << source_
                    << "\" did not finish in time";
      std::abort();
    }
  });
  int error = 0;
  const bool read = pa_simple_read(stream_, samples.data(), frames * sizeof(float), &error) >= 0;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  if (!read)
    return std::nullopt;
  return samples;
}

inline PulseRecording::~PulseRecording() {
  pa_simple_free(stream_);
}

} // namespace tamberlyn::test
