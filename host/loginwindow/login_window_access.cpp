#include "host/loginwindow/login_window_access.h"

#include "host/core/helper_call_cancellation.h"
#include "host/core/roles.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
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
  void answer() { answered_.store(true); }
  bool isAnswered() const { return answered_.load(); }

private:
  std::atomic<bool> answered_{false};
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

// One watched queue. Confined to the watchdogs' queue.
struct LoginWindowAccess::Watch {
  Watch(std::weak_ptr<Executor> q, std::string n) : queue(std::move(q)), name(std::move(n)) {}
  ~Watch() {
    if (sampleFile >= 0)
      ::close(sampleFile);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const std::weak_ptr<Executor> queue;
  const std::string name;
  std::shared_ptr<Probe> probe;
  Duration waited{};
  TimerHandle timer;
  // The one-time sample while this watch takes it.
  int sampleFile = -1;
  int sampleStep = 0;
};

struct LoginWindowAccess::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(Options o) : options(std::move(o)) {}

  const Options options;

  mutable std::mutex mutex; // guards the three fields below
  bool stopping = false;
  std::size_t running = 0;
  // Set before the first watch is posted to it; lives as long as anything runs on it.
  Executor* queue = nullptr;

  std::atomic<std::uint64_t> answered{0};

  // Confined to the watchdogs' queue.
  std::vector<std::shared_ptr<Watch>> watches;
  bool sampled = false;

  bool isStopping() const {
    std::lock_guard guard(mutex);
    return stopping;
  }
  // Runs `step` for `watch` after `delay` on the watchdogs' queue, unless stopped meanwhile.
  void later(const std::shared_ptr<Watch>& watch, Duration delay,
             void (Shared::*step)(const std::shared_ptr<Watch>&)) {
    watch->timer = queue->after(delay, [self = shared_from_this(), watch, step] {
      if (!self->isStopping())
        (self.get()->*step)(watch);
    });
  }

  void probe(const std::shared_ptr<Watch>& watch);
  void check(const std::shared_ptr<Watch>& watch);
  void sampleStep(const std::shared_ptr<Watch>& watch);
  void finishSample(const std::shared_ptr<Watch>& watch);
  void decide(const std::shared_ptr<Watch>& watch);
  void recheck(const std::shared_ptr<Watch>& watch);
  void end(const std::shared_ptr<Watch>& watch);
  // A queue destroyed with the probe still waiting (a session's queue at its end) dropped the
  // probe unrun: that is not a stall. Ends the watch and answers true then.
  bool queueGone(const std::shared_ptr<Watch>& watch) {
    if (watch->probe->isAnswered() || !watch->queue.expired())
      return false;
    end(watch);
    return true;
  }
};

// A cycle: a probe to the watched queue, looked up anew each time, and a look after the interval.
void LoginWindowAccess::Shared::probe(const std::shared_ptr<Watch>& watch) {
  auto watched = watch->queue.lock();
  if (!watched) {
    end(watch);
    return;
  }
  watch->probe = std::make_shared<Probe>();
  watched->post([probe = watch->probe] { probe->answer(); });
  watched.reset(); // the watch never keeps its queue alive
  later(watch, options.probeInterval, &Shared::check);
}

void LoginWindowAccess::Shared::check(const std::shared_ptr<Watch>& watch) {
  if (queueGone(watch))
    return;
  if (watch->probe->isAnswered()) {
    ++answered;
    probe(watch);
    return;
  }
  const auto& log = loginAccessLog();
  const std::string stage = watchdogStage();
  log.error(stuckMessage, logPublic(watch->name), logPublic(stage));
  // One sample per process life; a later stall is decided at once.
  if (std::exchange(sampled, true)) {
    decide(watch);
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(options.stuckLogFolder, ignored);
  const WallTime now = queue->clock().wallNow();
  const auto path = options.stuckLogFolder / stuckLogFileName(now);
  // A new file only: an existing name or a planted link is refused, never followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log.error(sampleFailedMessage, logPublic(std::system_category().message(errno)));
    decide(watch);
    return;
  }
  watch->sampleFile = fd;
  log.error(samplingMessage, logPublic(path.string()));
  const std::string header = "Tamberlyn login-window agent, process " + std::to_string(::getpid()) +
                             "\nqueue: " + watch->name + "\nstage: " + stage +
                             "\ntime: " + isoTime(now, "%Y-%m-%dT%H:%M:%SZ") +
                             "\n\nthreads (id, state, waiting in, name):\n" + threadSnapshot();
  if (!writeAll(fd, header)) {
    finishSample(watch);
    return;
  }
  // Watch the threads over the sampling window, as a sampling tool would.
  later(watch, options.sampleDuration / sampleSteps, &Shared::sampleStep);
}

// One snapshot of the sampling window; the decision follows the last one, or a failed write.
void LoginWindowAccess::Shared::sampleStep(const std::shared_ptr<Watch>& watch) {
  const Duration step = options.sampleDuration / sampleSteps;
  const int done = ++watch->sampleStep;
  std::ostringstream elapsed;
  elapsed << "\nafter "
          << std::chrono::duration_cast<std::chrono::milliseconds>(step * done).count() << " ms:\n";
  if (writeAll(watch->sampleFile, elapsed.str() + threadSnapshot()) && done < sampleSteps) {
    later(watch, step, &Shared::sampleStep);
    return;
  }
  finishSample(watch);
}

void LoginWindowAccess::Shared::finishSample(const std::shared_ptr<Watch>& watch) {
  ::close(std::exchange(watch->sampleFile, -1));
  decide(watch);
}

void LoginWindowAccess::Shared::decide(const std::shared_ptr<Watch>& watch) {
  if (queueGone(watch))
    return;
  if (!watch->probe->isAnswered()) {
    loginAccessLog().error(stillStuckMessage, logPublic(watch->name));
    endProcess(stuckExitStatus);
  }
  watch->waited = options.probeInterval;
  later(watch, options.recheckInterval, &Shared::recheck);
}

void LoginWindowAccess::Shared::recheck(const std::shared_ptr<Watch>& watch) {
  if (queueGone(watch))
    return;
  watch->waited += options.recheckInterval;
  if (!watch->probe->isAnswered()) {
    later(watch, options.recheckInterval, &Shared::recheck);
    return;
  }
  loginAccessLog().error(
      freeAgainMessage, logPublic(watch->name),
      static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(watch->waited).count()));
  probe(watch);
}

void LoginWindowAccess::Shared::end(const std::shared_ptr<Watch>& watch) {
  std::erase(watches, watch);
  std::lock_guard guard(mutex);
  if (!stopping)
    --running;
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
  std::shared_ptr<Executor> queue;
  {
    std::lock_guard guard(shared_->mutex);
    shared_->stopping = true;
    shared_->running = 0;
    queue = std::move(queue_);
  }
  if (!queue)
    return;
  if (shared_->options.watchdogQueue) {
    // Someone else's queue: the watches end there, their timers cancelled on their own queue.
    queue->post([shared = shared_] { shared->watches.clear(); });
    return;
  }
  // The service's own thread: ending it waits for the task running now and drops the rest.
  queue.reset();
  shared_->watches.clear();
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
  if (!queue_) {
    queue_ = shared_->options.watchdogQueue
                 ? shared_->options.watchdogQueue
                 : std::make_shared<ThreadExecutor>("login-window watchdog");
    shared_->queue = queue_.get();
  }
  ++shared_->running;
  queue_->post([shared = shared_, queue = std::move(queue), name = std::move(name)]() mutable {
    if (shared->isStopping())
      return;
    auto watch = std::make_shared<Watch>(std::move(queue), std::move(name));
    shared->watches.push_back(watch);
    shared->probe(watch);
  });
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
  std::lock_guard guard(shared_->mutex);
  return shared_->running;
}

std::uint64_t LoginWindowAccess::answeredProbes() const {
  return shared_->answered.load();
}

} // namespace tamberlyn
