/*
 * Signs in to a screen sharing service on the loopback address and then sends it key and pointer
 * events. One thread per client runs a poll loop that alone uses the socket and the sign-in
 * object. Callers append bytes to `outbound` under the mutex and wake the loop through an eventfd;
 * the sign-in's own answers take the same queue. The completion hears the outcome of the sign-in
 * once, on that thread, and the loop then goes on carrying input until the connection ends or
 * close is called. A client connects only once.
 */
#include "kit/screensharing/rfb_screen_sharing_client.h"

#include "kit/screensharing/screen_sharing_sign_in.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tamberlyn {

namespace {

constexpr std::size_t chunkLength = 65536;
// Input the service has not taken yet; a service this far behind is treated as gone.
constexpr std::size_t maximumUnsent = 1024 * 1024;
constexpr std::uint8_t keyEventType = 4;
constexpr std::uint8_t pointerEventType = 5;
constexpr std::string_view tracePrefix = "screensharing: ";

void trace(std::string_view text) {
  // Being set is enough, even to an empty value. getenv reads up to a zero byte, so the text
  // behind traceVariable must end in one.
  if (std::getenv(RfbScreenSharingClient::traceVariable.data()) == nullptr)
    return;
  std::string line(tracePrefix);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// x·(size−1) rounded half away from zero, kept within 0...size−1.
std::uint16_t scaled(double fraction, int size) {
  // With a size of 1920, 0.5 gives 959.5 and so 960, 1.0 gives 1919, 1.5 is cut back to 1919 and
  // -0.2 becomes 0. The size must be at least 1, which sendPointer checks.
  const double value = std::round(fraction * static_cast<double>(size - 1));
  if (!(value >= 0)) // also NaN
    return 0;
  return static_cast<std::uint16_t>(std::min(value, static_cast<double>(size - 1)));
}

} // namespace

// Held by the client and by its thread, so it outlives a client that is destroyed inside its own
// completion.
struct RfbScreenSharingClient::Core {
  using Completion = std::function<void(std::optional<std::string>)>;

  explicit Core(Options options) : options(std::move(options)) {
    // Non-blocking, so neither a signal nor the read that drains it can hold up its caller.
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Core() {
    if (wake >= 0)
      ::close(wake);
  }

  Options options;
  int wake = -1;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  std::atomic<int> width{0};
  std::atomic<int> height{0};

  std::mutex mutex; // guards `outbound` and `open`
  Bytes outbound;
  bool open = true;

  // Only on the client's thread.
  int socket = -1;
  std::unique_ptr<ScreenSharingSignIn> signIn;
  Completion completion;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  void signal() {
    // Signals that arrive before the loop reads add up in the counter and cause one wake-up; the
    // loop then looks at `cancelled` and `outbound` itself, so nothing is lost by merging them.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
  }

  // Callable from any thread, including the client's own through hooks.send. The mutex is not
  // recursive, so it must not be held while calling into `signIn`.
  void enqueue(Bytes bytes) {
    {
      const std::lock_guard lock(mutex);
      if (!open)
        return;
      // A queue filled exactly to the limit is still accepted. With 1048570 bytes waiting, an
      // 8-byte key event would make 1048578, over 1048576, so the event is dropped and the
      // connection is given up.
      if (outbound.size() + bytes.size() > maximumUnsent) {
        open = false;
        cancelled = true;
      } else {
        outbound.insert(outbound.end(), bytes.begin(), bytes.end());
      }
    }
    signal();
  }

  void report(std::optional<std::string> error) {
    if (!completion)
      return;
    // Emptied before the call, so the completion runs at most once and later reports do nothing.
    // run and broke rely on this.
    auto done = std::move(completion);
    completion = nullptr;
    done(std::move(error));
  }

  // The outcome of a sign-in that has just finished.
  void reportSignIn() {
    if (const auto& failure = signIn->failure()) {
      report(std::string(failure->description()));
      return;
    }
    // Stored before the report, so the completion can already read the size and send pointer
    // events.
    width = signIn->width();
    height = signIn->height();
    report(std::nullopt);
  }

  // The connection broke or ended (an empty code: ended or cancelled).
  void broke(std::error_code error) {
    // Once a sign-in has finished its completion is used up, so losing the connection later is not
    // announced.
    if (!signIn || signIn->finished())
      return report(std::string(Failure::closed().description()));
    signIn->fail(Failure::closed());
    // A refusal whose reason could not be read stays a refusal; otherwise a network error is
    // shown as it is.
    if (error && signIn->failure()->kind() == Failure::Kind::closed)
      return report(error.message());
    reportSignIn();
  }

  // Milliseconds until `deadline`, for poll (-1: none).
  int millisecondsLeft() const {
    if (!deadline)
      return -1;
    // Rounded up so that 0.4 ms left waits 1 ms instead of polling in a tight loop with 0. A
    // deadline that has passed gives 0, and poll then returns at once.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  void run(std::string username, SecretBytes password);
  bool connectSocket();
  bool flush();
};

// Reports its own failures before it returns false. The wait for the connection counts against the
// sign-in deadline.
bool RfbScreenSharingClient::Core::connectSocket() {
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    report(std::error_code(errno, std::generic_category()).message());
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // The eventfd is watched as well, so that close can end the wait. After an interrupted poll
      // the time left is worked out anew, so signals do not stretch the deadline.
      pollfd fds[2] = {{socket, POLLOUT, 0}, {wake, POLLIN, 0}};
      int ready = 0;
      while ((ready = ::poll(fds, 2, millisecondsLeft())) < 0 && errno == EINTR) {
      }
      if (ready == 0) {
        report(std::string(Failure::closed().description()));
        return false;
      }
      if (cancelled) {
        report(std::string(Failure::closed().description()));
        return false;
      }
      socklen_t length = sizeof error;
      if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  // On the loopback address this means nothing listens on the port, which gets its own wording
  // instead of the system's text.
  if (error == ECONNREFUSED) {
    report(std::string(Failure::notAvailable().description()));
    return false;
  }
  if (error != 0) {
    report(std::error_code(error, std::generic_category()).message());
    return false;
  }
  return true;
}

// Sends what the socket takes now; false when the connection broke.
bool RfbScreenSharingClient::Core::flush() {
  const std::lock_guard lock(mutex);
  while (!outbound.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error code; otherwise SIGPIPE could end the whole
    // process.
    const ssize_t sent = ::send(socket, outbound.data(), outbound.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      // What is left stays queued: if 6 of 10 bytes went out, 4 remain and the loop asks for
      // POLLOUT again.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return true;
      open = false;
      return false;
    }
    outbound.erase(outbound.begin(), outbound.begin() + sent);
  }
  // Typed passwords pass through here as key events: nothing sent stays behind in memory.
  secureWipe(outbound.data(), outbound.capacity());
  return true;
}

void RfbScreenSharingClient::Core::run(std::string username, SecretBytes password) {
  // A service that takes the connection and then says nothing holds no one forever.
  deadline = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 options.signInDeadline);
  if (cancelled || !connectSocket()) {
    // Takes effect only when the client was cancelled before connecting; connectSocket has already
    // used up the completion otherwise.
    report(std::string(Failure::closed().description()));
    return;
  }
  ScreenSharingSignIn::Hooks hooks;
  hooks.send = [this](Bytes bytes) { enqueue(std::move(bytes)); };
  hooks.trace = trace;
  // With no peerIsTrusted callback set, the answer is no.
  hooks.mayAnswer = [this] { return options.peerIsTrusted && options.peerIsTrusted(socket); };
  hooks.awaitingResult = [this] {
    // The wait for the result gets its own full time from this moment, in place of what was left
    // of the sign-in deadline.
    deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.resultDeadline);
  };
  // Can be moved out of the options because `started` lets run happen only once.
  hooks.privateKey = std::move(options.privateKey);
  signIn = std::make_unique<ScreenSharingSignIn>(std::move(username), std::move(password),
                                                 std::move(hooks));
  std::vector<std::uint8_t> chunk(chunkLength);
  for (;;) {
    if (cancelled)
      return broke({});
    bool wantsOut = false;
    {
      // POLLOUT is requested only while bytes wait. An idle socket is nearly always writable, and
      // asking every time would make the loop spin.
      const std::lock_guard lock(mutex);
      wantsOut = !outbound.empty();
    }
    pollfd fds[2] = {{socket, static_cast<short>(POLLIN | (wantsOut ? POLLOUT : 0)), 0},
                     {wake, POLLIN, 0}};
    // A finished sign-in has no time limit: the loop then sleeps until the socket or the eventfd
    // has something.
    const int ready = ::poll(fds, 2, signIn->finished() ? -1 : millisecondsLeft());
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return broke(std::error_code(errno, std::generic_category()));
    }
    if (ready == 0) {
      if (signIn->awaitingResult())
        signIn->resultDeadlinePassed();
      else
        signIn->fail(Failure::closed());
      if (signIn->finished())
        return reportSignIn();
      continue;
    }
    // Resets the counter to 0, without which every later poll would return at once. A signal that
    // comes after this read wakes the next poll.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake, &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) {
      if (!flush())
        return broke(std::error_code(errno, std::generic_category()));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Hang-ups and errors come here too, because recv tells an orderly end (0) from a failure
      // (-1). Reading goes on after the sign-in so that the end of the connection is noticed.
      const ssize_t got = ::recv(socket, chunk.data(), chunk.size(), 0);
      if (got == 0)
        return broke({});
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
          continue;
        return broke(std::error_code(errno, std::generic_category()));
      }
      // After the sign-in nothing the service sends is kept.
      if (!signIn->finished()) {
        signIn->receive(ByteView(chunk.data(), static_cast<std::size_t>(got)));
        if (signIn->finished()) {
          // The last answers of the sign-in (ClientInit) go out before anyone hears of it.
          flush();
          reportSignIn();
          // A failed sign-in ends the thread, while a successful one stays in the loop to carry
          // input.
          if (signIn->failure())
            return;
        }
      }
    }
  }
}

RfbScreenSharingClient::RfbScreenSharingClient(Options options)
    : core_(std::make_shared<Core>(std::move(options))) {}

RfbScreenSharingClient::~RfbScreenSharingClient() {
  // Must come before the join: a signed-in thread polls without a time limit and would not end by
  // itself.
  close();
  if (!thread_.joinable())
    return;
  // Destroyed from its own completion: the thread ends by itself, holding what it uses.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void RfbScreenSharingClient::connect(
    std::string username, SecretBytes password,
    std::function<void(std::optional<std::string> error)> completion) {
  // Only the first call gets through. A later one, even after close, is answered at once on the
  // caller's thread.
  if (core_->started.exchange(true)) {
    if (completion)
      completion(std::string(Failure::closed().description()));
    return;
  }
  // Set before the thread starts, so the thread can read it without a lock.
  core_->completion = std::move(completion);
  thread_ = std::thread(
      [core = core_, username = std::move(username), password = std::move(password)]() mutable {
        core->run(std::move(username), std::move(password));
        core->signIn.reset();
        {
          const std::lock_guard lock(core->mutex);
          // From here on input is dropped instead of piling up in a queue that no thread empties.
          core->open = false;
          secureWipe(core->outbound.data(), core->outbound.capacity());
          core->outbound.clear();
        }
        if (core->socket >= 0) {
          ::close(core->socket);
          core->socket = -1;
        }
        core->completion = nullptr;
      });
}

void RfbScreenSharingClient::close() {
  {
    const std::lock_guard lock(core_->mutex);
    core_->open = false;
  }
  // Set before the signal, so the thread finds it on waking. close does not wait for the thread,
  // and bytes still queued may go unsent. Called before connect, it makes run report the closed
  // description without opening a socket.
  core_->cancelled = true;
  core_->signal();
}

void RfbScreenSharingClient::sendKey(std::uint32_t keysym, bool pressed) {
  // Eight bytes: type, pressed flag, two of padding, then the keysym with its high byte first.
  // Pressing 0xFF0D sends 4, 1, 0, 0, 0, 0, 255, 13.
  core_->enqueue(Bytes{keyEventType, static_cast<std::uint8_t>(pressed ? 1 : 0), 0, 0,
                       static_cast<std::uint8_t>(keysym >> 24),
                       static_cast<std::uint8_t>(keysym >> 16),
                       static_cast<std::uint8_t>(keysym >> 8), static_cast<std::uint8_t>(keysym)});
}

void RfbScreenSharingClient::sendPointer(std::uint8_t buttons, double x, double y) {
  const int w = width();
  const int h = height();
  // Both sizes are 0 until the sign-in succeeds, so earlier pointer events are dropped and
  // `buttons_` keeps its value.
  if (w < 1 || h < 1)
    return;
  buttons_ = buttons;
  const std::uint16_t px = scaled(x, w);
  const std::uint16_t py = scaled(y, h);
  // Positions go high byte first: x = 0.5 on a width of 1920 is 960, sent as 3 and 192.
  core_->enqueue(Bytes{pointerEventType, buttons, static_cast<std::uint8_t>(px >> 8),
                       static_cast<std::uint8_t>(px), static_cast<std::uint8_t>(py >> 8),
                       static_cast<std::uint8_t>(py)});
}

void RfbScreenSharingClient::scroll(double x, double y, bool up) {
  const std::uint8_t wheel = up ? scrollUpButton : scrollDownButton;
  // Read before the first sendPointer, which stores the wheel bit in `buttons_`. One wheel step is
  // a press and a release of that bit; the second call clears it again, and other held buttons
  // stay down, so a drag survives scrolling.
  const std::uint8_t held = buttons_;
  sendPointer(static_cast<std::uint8_t>(held | wheel), x, y);
  sendPointer(static_cast<std::uint8_t>(held & ~wheel), x, y);
}

int RfbScreenSharingClient::width() const {
  return core_->width.load();
}
int RfbScreenSharingClient::height() const {
  return core_->height.load();
}

} // namespace tamberlyn
