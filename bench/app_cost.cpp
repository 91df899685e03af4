// What the app costs a computer while it sits there: the release tamberlyn-host started in its app
// role (from an Applications folder of a private home) with its window open on a private Xvfb,
// paired with nothing and the onboarding seen, so the window shows the dashboard. Once the window
// is up and has settled, the app's resident memory and the processor time it used over 30 s are
// read from /proc. Nothing changes on screen but the pairing panel's countdown, once a second.
//
// The app runs in a process of its own with a home, configuration, runtime folder and display of
// its own, in a network namespace of its own (it listens and would advertise itself otherwise);
// it is stopped by its process id.
#include "bench/support/bench_xvfb.h"
#include "bench/support/ratio_report.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tamberlyn::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto settle = 5s;
constexpr auto watched = 30s;
constexpr std::string_view runningLine = "host app running on Qt's loop";

BenchXvfb& server() {
  static BenchXvfb instance("1280x800x24");
  return instance;
}

// A private home for the app, removed at the end.
class AppHome {
public:
  AppHome() {
    std::string pattern = (fs::temp_directory_path() / "tamberlyn-bench-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return;
    path = pattern;
    const fs::path bundle = path / "Applications" / "Tamberlyn Host";
    fs::create_directories(bundle);
    std::error_code error;
    fs::copy_file(TAMBERLYN_HOST_EXECUTABLE, bundle / "tamberlyn-host", error);
    if (error) {
      path.clear();
      return;
    }
    fs::copy_file(fs::path(TAMBERLYN_HOST_EXECUTABLE).parent_path() / "Info.json",
                  bundle / "Info.json", error);
    executable = bundle / "tamberlyn-host";
    fs::create_directories(path / ".config" / "tamberlyn");
    std::ofstream(path / ".config" / "tamberlyn" / "com.vellacourt.tamberlyn.host.json")
        << "{\"hasSeenHostOnboarding\": true}\n";
    fs::create_directories(path / "run");
    fs::permissions(path / "run", fs::perms::owner_all);
  }
  ~AppHome() {
    std::error_code ignored;
    if (!path.empty())
      fs::remove_all(path, ignored);
  }
  bool ready() const { return !path.empty(); }

  fs::path path;
  fs::path executable;
};

// The app started in `home` on `display`; its output goes to a log in the home.
pid_t startApp(const AppHome& home, const std::string& display) {
  // The user's own settings for these stay out: the app sees only its private ones.
  constexpr std::string_view dropped[] = {
      "HOME=",           "XDG_",      "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_", "QT_QPA_PLATFORM=",
      "GLIBC_TUNABLES=", "TAMBERLYN_"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (std::none_of(std::begin(dropped), std::end(dropped),
                     [&](std::string_view name) { return text.starts_with(name); }))
      environment.emplace_back(text);
  }
  environment.push_back("HOME=" + home.path.string());
  environment.push_back("XDG_CONFIG_HOME=" + (home.path / ".config").string());
  environment.push_back("XDG_DATA_HOME=" + (home.path / ".local" / "share").string());
  environment.push_back("XDG_CACHE_HOME=" + (home.path / ".cache").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (home.path / "run").string());
  environment.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  // unshare makes the namespace and then becomes the app, keeping its process id.
  std::string unshare = "/usr/bin/unshare";
  std::string net = "--net";
  std::string end = "--";
  std::string program = home.executable.string();
  char* argv[] = {unshare.data(), net.data(), end.data(), program.data(), nullptr};
  const std::string log = (home.path / "app.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

void stopApp(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(20ms); // polling its end, bounded by the deadline
  }
}

bool logSays(const AppHome& home, std::string_view line) {
  std::ifstream log(home.path / "app.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str().find(line) != std::string::npos;
}

// User and system processor time of `pid` in seconds, or a negative number.
double processorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Fields after the command's closing parenthesis: state is the 3rd; utime and stime the 14th
  // and 15th.
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14)
      user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in MB (VmRSS, VmHWM), or a negative number.
double statusMegabytes(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

void BM_AppIdleWithWindow(benchmark::State& state) {
  if (!server().running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) {
    AppHome home;
    if (!home.ready()) {
      state.SkipWithError("the app could not be put in a private Applications folder");
      return;
    }
    const pid_t pid = startApp(home, server().display());
    if (pid <= 0) {
      state.SkipWithError("the app did not start");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool up = false;
    while (!(up = logSays(home, runningLine)) && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(50ms); // polling its log, bounded by the deadline
    if (!up) {
      stopApp(pid);
      state.SkipWithError("the app's window never came up on Qt's loop");
      return;
    }
    std::this_thread::sleep_for(settle); // the window shows and draws, then nothing happens
    const double before = processorSeconds(pid);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(watched); // the watched stretch itself
    const double after = processorSeconds(pid);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double resident = statusMegabytes(pid, "VmRSS");
    const double peak = statusMegabytes(pid, "VmHWM");
    stopApp(pid);
    if (before < 0 || after < 0 || resident < 0) {
      state.SkipWithError("the app's figures could not be read");
      return;
    }
    state.counters["resident_MB"] = resident;
    state.counters["peak_MB"] = peak;
    state.counters["cpu_percent_of_a_core"] = 100.0 * (after - before) / seconds;
  }
}
BENCHMARK(BM_AppIdleWithWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
  const std::string name = "BM_AppIdleWithWindow/iterations:1/real_time";
  return runWithRatios(
      argc, argv,
      {counterLimit("the app idle with its window, resident MB", name, "resident_MB", 120),
       counterLimit("the app idle with its window, % of a core", name, "cpu_percent_of_a_core",
                    1)});
}
