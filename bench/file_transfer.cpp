// A 256 MiB file over loopback in both directions, between the real host controller and
// tamberlyn-device's client: from the device into the host's downloads folder, and from the host
// (the user's "send files") into the device's folder. Beside it, in the same run: scp of the same
// file to and from a private ssh server (Debian's openssh-server, its own host and client keys in
// a temporary folder, a loopback port, stopped by process id). Each direction is printed at the
// end as a ratio to scp in the same direction.
//
// The host's transfer is timed from the moment files may start (the device's session is complete,
// or the host is asked to send) to the moment the whole file stands under its final name.
#include "bench/support/bench_host.h"
#include "bench/support/ratio_report.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace tamberlyn;
using namespace tamberlyn::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t fileSize = std::int64_t{256} << 20;
constexpr const char* fileName = "sample.bin";

class TempFolder {
public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "bench-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The same file for every transfer, made once.
const fs::path& sampleFile() {
  static TempFolder folder;
  static const fs::path file = [] {
    const fs::path made = folder.path / fileName;
    std::ofstream out(made, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::int64_t written = 0; written < fileSize;
         written += static_cast<std::int64_t>(block.size())) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((written >> 20) * 31 + static_cast<std::int64_t>(i) * 7);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return made;
  }();
  return file;
}

// Starts a program with its output discarded; its process id, or -1.
pid_t spawn(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool waitSucceeded(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run(const std::vector<std::string>& arguments) {
  const pid_t pid = spawn(arguments);
  return pid > 0 && waitSucceeded(pid);
}

// A loopback port free at the moment of asking. sshd cannot be told to take port 0 and report the
// one it got, so the server is started on such a port and started again on another when something
// took it in between (the server then leaves at once instead of listening).
std::uint16_t unusedLoopbackPort() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether the process `pid` has ended (and is reaped); false while it runs.
bool hasEnded(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// An ssh server of the benchmark's own on a loopback port, with its own keys and settings.
class PrivateSshServer {
public:
  PrivateSshServer() {
    const fs::path dir = folder_.path;
    if (!run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}) ||
        !run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "client_key").string()}))
      return;
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt)
      start(unusedLoopbackPort());
  }

  ~PrivateSshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitSucceeded(pid_);
    }
  }

  bool ready() const { return ready_; }

  // Copies with scp, `remote` naming a path on the server's side.
  bool upload(const fs::path& local, const fs::path& remote) {
    return run(scp(local.string(), target(remote)));
  }
  bool download(const fs::path& remote, const fs::path& local) {
    return run(scp(target(remote), local.string()));
  }

private:
  void start(std::uint16_t port) {
    const fs::path dir = folder_.path;
    port_ = port;
    std::ofstream config(dir / "sshd_config", std::ios::trunc);
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
           << "HostKey " << (dir / "host_key").string() << "\n"
           << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
           << "PidFile " << (dir / "sshd.pid").string() << "\n"
           << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
           << "Subsystem sftp /usr/lib/openssh/sftp-server\nLogLevel ERROR\n";
    config.close();
    const std::string sshd = "/usr/sbin/sshd -D -e -f '" + (dir / "sshd_config").string() + "'";
    // As root the server wants its privilege-separation folder under /run: it gets one in a
    // mount namespace of its own, so nothing of the machine's /run is touched.
    pid_ = ::geteuid() == 0
               ? spawn({"unshare", "--mount", "sh", "-c",
                        "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec " + sshd})
               : spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()});
    if (pid_ <= 0)
      return;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && !ready_) {
      if (hasEnded(pid_)) { // it could not listen there
        pid_ = -1;
        return;
      }
      asio::io_context context;
      asio::ip::tcp::socket socket(context);
      std::error_code error;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, error);
      ready_ = !error;
      if (!ready_)
        std::this_thread::sleep_for(10ms); // polling a condition, bounded by the deadline
    }
  }

  std::string target(const fs::path& remote) const {
    const passwd* user = ::getpwuid(::geteuid());
    return std::string(user ? user->pw_name : "root") + "@127.0.0.1:" + remote.string();
  }
  std::vector<std::string> scp(std::string from, std::string to) const {
    return {"scp",
            "-q",
            "-F",
            "/dev/null",
            "-P",
            std::to_string(port_),
            "-i",
            (folder_.path / "client_key").string(),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            std::move(from),
            std::move(to)};
  }

  TempFolder folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// scp of the sample file to the private server (`upload`) or from it.
void timeScp(benchmark::State& state, bool upload) {
  PrivateSshServer server;
  if (!server.ready()) {
    state.SkipWithError("no private ssh server could be started");
    return;
  }
  TempFolder into;
  const fs::path copy = into.path / fileName;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!(upload ? server.upload(sampleFile(), copy) : server.download(sampleFile(), copy))) {
      state.SkipWithError("scp failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    fs::remove(copy);
  }
  state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_ScpToServer(benchmark::State& state) {
  timeScp(state, true);
}

void BM_ScpFromServer(benchmark::State& state) {
  timeScp(state, false);
}

// The host with a downloads folder of its own, and one paired device.
struct FileBench {
  TempFolder downloads;
  TempFolder deviceInbox;
  BenchHost host{[this](HostController::Setup& setup) { setup.downloadsFolder = downloads.path; }};
  DeviceInfo device{Uuid::random().text(), "Bench tablet", "Tablet7,1", "1.0"};
  std::optional<DevicePairing> pairing = host.pairDevice(device);
};

void BM_FileDeviceToHost(benchmark::State& state) {
  FileBench bench;
  if (!bench.pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  const fs::path arrived = bench.downloads.path / fileName;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::atomic<bool> stop = false;
    std::optional<Clock::time_point> started;
    Clock::time_point finished;
    // The host writes under a hidden name and moves the whole file to its own name at the end.
    std::thread watcher([&] {
      while (!fs::exists(arrived) && !stop)
        std::this_thread::sleep_for(1ms);
      finished = Clock::now();
      done = true;
    });
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", bench.host.port}, bench.device);
    client.onSessionReady = [&](const DeviceClient::ControlSender&) { started = Clock::now(); };
    SessionOptions options;
    options.sendFiles = {sampleFile()};
    options.until = [&](const SessionRecord&) { return done.load(); };
    const auto result = client.connect(*bench.pairing, 120s, 5s, options);
    stop = true;
    watcher.join();
    if (!result.ok || !started || !fs::exists(arrived)) {
      state.SkipWithError("the file did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(finished - *started).count());
    fs::remove(arrived);
    while (bench.host.sessionCount() != 0)
      std::this_thread::sleep_for(1ms);
  }
  state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_FileHostToDevice(benchmark::State& state) {
  FileBench bench;
  if (!bench.pairing) {
    state.SkipWithError("pairing failed");
    return;
  }
  for (auto _ : state) {
    std::optional<Clock::time_point> started;
    std::optional<Clock::time_point> finished;
    std::optional<fs::path> landed;
    MainLoop loop;
    DeviceClient client(loop, {"127.0.0.1", bench.host.port}, bench.device);
    SessionOptions options;
    options.receiveInto = bench.deviceInbox.path;
    options.until = [&](const SessionRecord& record) {
      if (!record.filesReceived.empty() && !finished) {
        finished = Clock::now();
        landed = record.filesReceived.front().path;
      }
      return finished.has_value();
    };
    client.onSessionReady = [&](const DeviceClient::ControlSender&) {
      started = Clock::now();
      bench.host.sendFiles({sampleFile()});
    };
    const auto result = client.connect(*bench.pairing, 120s, 5s, options);
    if (!result.ok || !started || !finished || !landed || !fs::exists(*landed) ||
        static_cast<std::int64_t>(fs::file_size(*landed)) != fileSize) {
      state.SkipWithError("the file did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*finished - *started).count());
    fs::remove(*landed);
    while (bench.host.sessionCount() != 0)
      std::this_thread::sleep_for(1ms);
  }
  state.SetBytesProcessed(state.iterations() * fileSize);
}

} // namespace

BENCHMARK(BM_ScpToServer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDeviceToHost)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScpFromServer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileHostToDevice)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  auto share = [](std::string measured, std::string baseline) {
    return [measured, baseline](const Results& results) -> std::optional<double> {
      const auto m = results.find(measured);
      const auto b = results.find(baseline);
      if (m == results.end() || b == results.end() || b->second.bytesPerSecond <= 0)
        return std::nullopt;
      return m->second.bytesPerSecond / b->second.bytesPerSecond;
    };
  };
  return runWithRatios(argc, argv,
                       {Ratio{"256 MiB file, device to host / scp to the server",
                              share("BM_FileDeviceToHost/iterations:2/manual_time",
                                    "BM_ScpToServer/iterations:2/manual_time"),
                              1.0, true},
                        Ratio{"256 MiB file, host to device / scp from the server",
                              share("BM_FileHostToDevice/iterations:2/manual_time",
                                    "BM_ScpFromServer/iterations:2/manual_time"),
                              1.0, true}});
}
