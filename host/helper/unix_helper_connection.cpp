/*
 * Carries framed requests to the helper daemon over a Unix socket and hands each reply to the
 * handler that was queued with its request. `send` only queues; after `resume`, a detached thread
 * checks and connects the socket, then does all reading and writing. The caller and that thread
 * meet in `Shared`, whose mutex guards the queues and flags and whose eventfd interrupts the
 * thread's `poll`. Handlers are called without the mutex held, so they may call back into the
 * connection. `invalidate` silences the connection, while any other end goes once to the failure
 * handler.
 */
#include "host/helper/unix_helper_connection.h"

#include "kit/protocol/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {

// Owned jointly by the connection and its thread, so it outlives whichever ends first. `options`
// is set before the thread starts and isn't changed afterwards, so it is read without the lock.
struct UnixHelperConnection::Shared {
  Options options;
  std::mutex mutex;
  FailureHandler failureHandler;
  bool resumed = false;
  bool invalidated = false;
  // Frames waiting for the connection's thread, and the replies still owed, oldest first.
  std::deque<SecretBytes> outgoing;
  std::deque<ReplyHandler> awaiting;
  // The eventfd keeps its count until read, so a signal sent before the thread reaches `poll`
  // still wakes it.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }

  // Reports the connection's end once; nothing after `invalidate`.
  void fail(HelperCallFailure failure) {
    FailureHandler handler;
    // Released outside the lock: a handler may hold the last reference to its call.
    std::deque<ReplyHandler> replies;
    std::deque<SecretBytes> frames;
    {
      std::lock_guard guard(mutex);
      if (invalidated)
        return;
      // Taking the handler out is what limits the report to one: a second call finds it empty. The
      // pending reply handlers are dropped without being called.
      handler = std::exchange(failureHandler, nullptr);
      replies = std::move(awaiting);
      frames = std::move(outgoing);
    }
    if (handler)
      handler(failure);
  }

  void run();
  std::optional<HelperCallFailure> connectChecked(UniqueFd& socket) const;
};

namespace {

// Mode 0755 passes; 0775 fails, since its group write bit would let others replace entries in the
// folder.
bool ownedAndProtected(const struct stat& info, uid_t owner) {
  return info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// Checks the path before connecting and the peer after it, and leaves `socket` non-blocking on
// success. `lstat` is used so that a symbolic link is judged as a link and refused.
std::optional<HelperCallFailure>
UnixHelperConnection::Shared::connectChecked(UniqueFd& socket) const {
  const auto& path = options.socketPath;
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  struct stat info {};
  // A missing folder or socket is a daemon that is not installed; a socket someone else could
  // have put there is not the daemon at all.
  if (::lstat(folder.c_str(), &info) != 0)
    return HelperCallFailure::unavailable;
  if (!S_ISDIR(info.st_mode) || !ownedAndProtected(info, options.owner))
    return HelperCallFailure::identity;
  if (::lstat(path.c_str(), &info) != 0)
    return HelperCallFailure::unavailable;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != options.owner)
    return HelperCallFailure::identity;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, leaving room for the terminating zero that the zeroed structure
  // provides.
  if (path.native().size() >= sizeof address.sun_path)
    return HelperCallFailure::unavailable;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket)
    return HelperCallFailure::unavailable;
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return HelperCallFailure::unavailable; // ENOENT, ECONNREFUSED, EACCES and the rest
  // The kernel names the peer's user, which also covers a socket swapped between the checks above
  // and the connect.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof peer)
    return HelperCallFailure::unavailable;
  if (peer.uid != options.owner)
    return HelperCallFailure::identity;
  // Set only now, so that the connect itself could simply block until done.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return HelperCallFailure::unavailable;
  return std::nullopt;
}

void UnixHelperConnection::Shared::run() {
  UniqueFd socket;
  // No frame has been taken from the queue yet, so a daemon that fails the checks receives none of
  // them.
  if (auto failure = connectChecked(socket)) {
    fail(*failure);
    return;
  }
  HelperFrameReader reader(maximumHelperReplySize);
  SecretBytes sending;
  std::size_t sendingDone = 0;
  bool anyReply = false;
  // The daemon refuses a caller by closing; after it answered, a close means it went away.
  const auto closed = [&] {
    return anyReply ? HelperCallFailure::interrupted : HelperCallFailure::invalidated;
  };
  std::uint8_t buffer[4096];
  for (;;) {
    {
      std::lock_guard guard(mutex);
      if (invalidated)
        return;
      // One frame is in progress at a time; the next is taken only when `sending` is empty, which
      // keeps frames whole and in order.
      if (sending.empty() && !outgoing.empty()) {
        sending = std::move(outgoing.front());
        outgoing.pop_front();
        sendingDone = 0;
      }
    }
    // POLLOUT is requested only while something is left to send. An idle socket is nearly always
    // writable, and asking for it then would make the loop spin.
    pollfd fds[2] = {
        {socket.get(), static_cast<short>(POLLIN | (sending.empty() ? 0 : POLLOUT)), 0},
        {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      fail(HelperCallFailure::unavailable);
      return;
    }
    // One read resets the counter, so several signals may merge into one wake-up. None is lost,
    // because the next round looks at the flag and the queue again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
    }
    if (!sending.empty() && (fds[0].revents & POLLOUT)) {
      const auto written = ::send(socket.get(), sending.data() + sendingDone,
                                  sending.size() - sendingDone, MSG_NOSIGNAL);
      if (written < 0 && errno != EAGAIN && errno != EINTR) {
        fail(closed());
        return;
      }
      // The socket may accept just part of a frame; `sendingDone` marks where the next send
      // continues.
      if (written > 0) {
        sendingDone += static_cast<std::size_t>(written);
        if (sendingDone == sending.size())
          sending = SecretBytes(); // wiped as soon as it is out
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto received = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (received < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (received <= 0) {
        fail(closed());
        return;
      }
      ByteView input(buffer, static_cast<std::size_t>(received));
      // One read can hold the end of one frame and the start of another, so the loop goes on with
      // the bytes that `feed` left over.
      while (!input.empty()) {
        input = input.subspan(reader.feed(input));
        if (reader.state() == HelperFrameReader::State::needMore)
          continue;
        if (reader.state() != HelperFrameReader::State::frame) {
          fail(HelperCallFailure::invalidReply);
          return;
        }
        const auto frame = reader.takeFrame();
        auto reply = decodeHelperReply(frame.view());
        ReplyHandler handler;
        {
          // Replies carry no identifier here: the oldest waiting handler gets the first reply. If
          // A and B were sent in that order, the first frame goes to A's handler.
          std::lock_guard guard(mutex);
          if (invalidated)
            return;
          if (!awaiting.empty()) {
            handler = std::move(awaiting.front());
            awaiting.pop_front();
          }
        }
        // A reply nobody asked for, or one that is not a reply, is an invalid reply.
        if (!reply || !handler) {
          fail(HelperCallFailure::invalidReply);
          return;
        }
        anyReply = true;
        handler(std::move(*reply));
      }
    }
  }
}

UnixHelperConnection::UnixHelperConnection(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

UnixHelperConnection::~UnixHelperConnection() {
  invalidate();
}

// Set this before `resume`: a failure that occurs while no handler is set goes unreported.
void UnixHelperConnection::setFailureHandler(FailureHandler handler) {
  std::lock_guard guard(shared_->mutex);
  if (!shared_->invalidated)
    shared_->failureHandler = std::move(handler);
}

void UnixHelperConnection::resume() {
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->resumed || shared_->invalidated)
      return;
    // Marked under the lock, so concurrent or repeated calls start a single thread.
    shared_->resumed = true;
  }
  // Without the eventfd the thread couldn't be woken, so none is started and the failure handler
  // runs on the caller's thread.
  if (!shared_->wake) {
    shared_->fail(HelperCallFailure::unavailable);
    return;
  }
  ignoreBrokenPipeSignals();
  // The thread holds the shared state, never the connection: it ends soon after `invalidate`.
  std::thread([shared = shared_] { shared->run(); }).detach();
}

void UnixHelperConnection::send(SecretBytes frame, ReplyHandler onReply) {
  {
    // The frame and its handler are queued under one lock, which keeps both queues in the same
    // order when several threads send. Before `resume` they simply wait; after `invalidate` both
    // are dropped without a call.
    std::lock_guard guard(shared_->mutex);
    if (shared_->invalidated)
      return;
    shared_->outgoing.push_back(std::move(frame));
    shared_->awaiting.push_back(std::move(onReply));
  }
  shared_->signal();
}

// Doesn't wait for the thread: a handler that it has already taken out of the queue may still run
// after this returns.
void UnixHelperConnection::invalidate() {
  FailureHandler handler;
  std::deque<ReplyHandler> replies;
  std::deque<SecretBytes> frames;
  {
    std::lock_guard guard(shared_->mutex);
    if (shared_->invalidated)
      return;
    shared_->invalidated = true;
    handler = std::exchange(shared_->failureHandler, nullptr);
    replies = std::move(shared_->awaiting);
    frames = std::move(shared_->outgoing);
  }
  // Wakes a thread blocked in `poll`, which then sees `invalidated` and returns.
  shared_->signal();
  // Released outside the lock: they may hold the last reference to the call.
}

HelperConnectionFactory UnixHelperConnection::factory(Options options) {
  // The lambda holds its own copy of the options, so it can be called again for a fresh
  // connection.
  return [options] { return std::make_shared<UnixHelperConnection>(options); };
}

void ignoreBrokenPipeSignals() {
  // The static initialiser runs once even with concurrent callers. The setting is process-wide; a
  // write to a closed pipe then fails with EPIPE, which `runTool` takes as the tool having stopped
  // reading.
  static const bool done = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    return true;
  }();
  (void)done;
}

} // namespace tamberlyn
