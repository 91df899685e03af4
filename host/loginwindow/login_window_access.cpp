#include "host/loginwindow/login_window_access.h"

#include "host/core/helper_call_cancellation.h"
#include "host/core/roles.h"
#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unistd.h>
#include <vector>

namespace tamberlyn {

namespace {

// How many snapshots of the threads the sample takes over its window, after the first.
constexpr int sampleSteps = 3;

// One probe cycle's answer: set by the probe on the watched queue, read by the watchdog.
class Probe {
public:
  void answer() {
    std::lock_guard guard(lock_);
    answered_ = true;
  }
  bool isAnswered() const {
    std::lock_guard guard(lock_);
    return answered_;
  }

private:
  mutable std::mutex lock_;
  bool answered_ = false;
};

// The number of user-perceived characters; code points when the Unicode data cannot be had.
std::size_t characterCount(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext =
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status))
    ubrk_setUText(breaks, utext, &status);
  std::size_t count = 0;
  if (U_SUCCESS(status)) {
    ubrk_first(breaks);
    while (ubrk_next(breaks) != UBRK_DONE)
      ++count;
  } else {
    for (const char byte : text)
      if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
        ++count;
  }
  if (breaks)
    ubrk_close(breaks);
  if (utext)
    utext_close(utext);
  return count;
}

std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// Each thread of this process as procfs shows it: id, name, scheduler state and the kernel
// function it waits in. Reading these files never blocks.
std::string threadSnapshot() {
  std::string out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto& task = entry.path();
    const std::string stat = readSmallFile(task / "stat");
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last.
    std::string state = "?";
    if (const auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
      state = stat.substr(close + 2, 1);
    std::string wchan = readSmallFile(task / "wchan");
    if (wchan.empty() || wchan == "0")
      wchan = "-";
    out += "  " + task.filename().string() + "  " + state + "  " + wchan + "  " +
           readSmallFile(task / "comm") + "\n";
  }
  if (error)
    out += "  (threads unreadable: " + error.message() + ")\n";
  return out;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string isoTime(WallTime time, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

// Ends the process at once. Its other threads still run (one of them is stuck), so nothing may
// be destroyed under them: no static destructors, no exit handlers.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

} // namespace

struct LoginWindowAccess::Shared {
  explicit Shared(Options o) : options(std::move(o)) {}

  const Options options;

  std::mutex mutex; // guards the fields below
  std::condition_variable wake;
  bool stopping = false;
  struct Watch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watch> watches;

  std::atomic<std::size_t> running{0};
  std::atomic<std::uint64_t> answered{0};

  std::mutex sampleLock;
  bool sampled = false;

  // Waits `duration`; false when the service is stopping.
  bool sleepFor(Duration duration) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, duration, [this] { return stopping; });
  }
  bool isStopping() {
    std::lock_guard guard(mutex);
    return stopping;
  }

  void watch(const std::weak_ptr<Executor>& weakQueue, const std::string& name);
  void sample(const std::string& name, const std::string& stage);
};

void LoginWindowAccess::Shared::watch(const std::weak_ptr<Executor>& weakQueue,
                                      const std::string& name) {
  const auto& log = loginAccessLog();
  for (;;) {
    auto probe = std::make_shared<Probe>();
    {
      auto queue = weakQueue.lock();
      if (!queue)
        return;
      queue->post([probe] { probe->answer(); });
    }
    if (!sleepFor(options.probeInterval))
      return;
    if (probe->isAnswered()) {
      ++answered;
      continue;
    }
    const std::string stage = watchdogStage();
    log.error(stuckMessage, logPublic(name), logPublic(stage));
    sample(name, stage);
    if (isStopping())
      return;
    if (!probe->isAnswered()) {
      log.error(stillStuckMessage, logPublic(name));
      endProcess(stuckExitStatus);
    }
    Duration waited = options.probeInterval;
    do {
      if (!sleepFor(options.recheckInterval))
        return;
      waited += options.recheckInterval;
    } while (!probe->isAnswered());
    log.error(freeAgainMessage, logPublic(name),
              static_cast<std::int64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
  }
}

void LoginWindowAccess::Shared::sample(const std::string& name, const std::string& stage) {
  {
    std::lock_guard guard(sampleLock);
    if (std::exchange(sampled, true))
      return;
  }
  const auto& log = loginAccessLog();
  std::error_code ignored;
  std::filesystem::create_directories(options.stuckLogFolder, ignored);
  const WallTime now = std::chrono::system_clock::now();
  const auto path = options.stuckLogFolder / stuckLogFileName(now);
  // A new file only: an existing name or a planted link is refused, never followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log.error(sampleFailedMessage, logPublic(std::system_category().message(errno)));
    return;
  }
  log.error(samplingMessage, logPublic(path.string()));
  std::string header = "Tamberlyn login-window agent, process " + std::to_string(::getpid()) +
                       "\nqueue: " + name + "\nstage: " + stage +
                       "\ntime: " + isoTime(now, "%Y-%m-%dT%H:%M:%SZ") +
                       "\n\nthreads (id, state, waiting in, name):\n" + threadSnapshot();
  bool writable = writeAll(fd, header);
  // Watch the threads over the sampling window, as a sampling tool would.
  const Duration step = options.sampleDuration / sampleSteps;
  for (int i = 1; i <= sampleSteps && writable; ++i) {
    if (!sleepFor(step))
      break;
    std::ostringstream elapsed;
    elapsed << "\nafter " << std::chrono::duration_cast<std::chrono::milliseconds>(step * i).count()
            << " ms:\n";
    writable = writeAll(fd, elapsed.str() + threadSnapshot());
  }
  ::close(fd);
}

std::filesystem::path LoginWindowAccess::defaultStuckLogFolder() {
  return Paths::localLogs() / stuckLogFolderName;
}

LoginWindowAccess::LoginWindowAccess(Options options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

LoginWindowAccess::~LoginWindowAccess() {
  stopWatchdogs();
}

void LoginWindowAccess::stopWatchdogs() {
  std::vector<Shared::Watch> watches;
  {
    std::lock_guard guard(shared_->mutex);
    shared_->stopping = true;
    watches = std::move(shared_->watches);
  }
  shared_->wake.notify_all();
  for (auto& watch : watches)
    watch.thread.join();
}

std::optional<std::string> LoginWindowAccess::installedVersion() const {
  if (!shared_->options.readInstalledVersion)
    return std::nullopt;
  return shared_->options.readInstalledVersion();
}

void LoginWindowAccess::startWatchdog(std::weak_ptr<Executor> queue, std::string name) {
  if (!shared_->options.loginWindowAgent)
    return;
  std::lock_guard guard(shared_->mutex);
  if (shared_->stopping)
    return;
  // Threads whose queue went away are joined here, so they never pile up.
  auto& watches = shared_->watches;
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watches.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++shared_->running;
  watches.push_back(
      {std::thread([shared = shared_, queue = std::move(queue), name = std::move(name), done] {
         shared->watch(queue, name);
         --shared->running;
         done->store(true);
       }),
       done});
}

void LoginWindowAccess::logLoginWindowInput(const InputEvent& event) {
  if (!shared_->options.loginWindowAgent)
    return;
  std::size_t logged = loggedInputs_.load();
  do {
    if (logged >= loggedInputLimit)
      return;
  } while (!loggedInputs_.compare_exchange_weak(logged, logged + 1));
  const auto& log = loginAccessLog();
  if (logged == 0) {
    // On this desktop both answers come from whether the server lets programs post input.
    const auto& permissions = shared_->options.permissions;
    using Service = PrivacyPermissions::Service;
    const bool postEvents = permissions && permissions->allowed(Service::accessibility);
    const bool accessibility = permissions && permissions->allowed(Service::accessibility);
    log.notice(firstInputMessage, postEvents, accessibility);
    if (!postEvents && permissions)
      permissions->request(Service::accessibility);
  }
  log.notice(inputMessage, logPublic(describe(event)));
}

std::optional<std::string> LoginWindowAccess::lastUserName() const {
  if (!shared_->options.readLastUserName)
    return std::nullopt;
  auto name = shared_->options.readLastUserName();
  if (!name || name->empty())
    return std::nullopt;
  return name;
}

void LoginWindowAccess::setWatchdogStage(std::string stage) {
  LoginWindowStage::shared().set(std::move(stage));
}

std::string LoginWindowAccess::watchdogStage() {
  auto stage = LoginWindowStage::shared().current();
  return stage.empty() ? std::string(initialStage) : stage;
}

std::string LoginWindowAccess::describe(const InputEvent& event) {
  struct Describe {
    std::string operator()(const InputEvent::PointerMove&) const { return "pointer move"; }
    std::string operator()(const InputEvent::PointerButton& e) const {
      return e.down ? "button down" : "button up";
    }
    std::string operator()(const InputEvent::Scroll&) const { return "scroll"; }
    std::string operator()(const InputEvent::Key& e) const {
      return e.down ? "key down" : "key up";
    }
    std::string operator()(const InputEvent::Text& e) const {
      return "text (" + std::to_string(characterCount(e.value)) + " characters)";
    }
    std::string operator()(const InputEvent::Pencil&) const { return "pencil"; }
    std::string operator()(const InputEvent::ReleaseAll&) const { return "release all"; }
  };
  return std::visit(Describe{}, event.value);
}

std::string LoginWindowAccess::stuckLogFileName(WallTime time) {
  return "login-window-stuck-" + isoTime(time, "%Y-%m-%dT%H-%M-%SZ") + ".txt";
}

std::size_t LoginWindowAccess::runningWatchdogs() const {
  return shared_->running.load();
}

std::uint64_t LoginWindowAccess::answeredProbes() const {
  return shared_->answered.load();
}

} // namespace tamberlyn
