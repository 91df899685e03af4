/*
 * Runs a remote-desktop session and the screen cast tied to it over the user's bus: streams, input
 * and clipboard. open() creates both and starts the bus thread; streams are recorded next, and
 * start() then waits for their nodes. runBus() dispatches signals and answers to the handlers in
 * Signals, while other threads use call(), which waits for its reply, or send(), which does not.
 * lock_ guards the bus and the shared state; handlers and nested calls take it again on the same
 * thread, so it must be recursive. Once closed_ is set, it stays set.
 */
#include "platform/linux/mutter_remote_session.h"

#include "kit/runtime/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("mutter");
  return instance;
}

constexpr char remoteDesktopService[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char remoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char remoteDesktopInterface[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char remoteSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char screenCastService[] = "org.gnome.Mutter.ScreenCast";
constexpr char screenCastPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char screenCastInterface[] = "org.gnome.Mutter.ScreenCast";
constexpr char castSessionInterface[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr char streamInterface[] = "org.gnome.Mutter.ScreenCast.Stream";

std::uint64_t microseconds(std::chrono::milliseconds value) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(value).count());
}

// Decides by prefix: "org.gnome.Mutter.ScreenCast.Session" begins with the screen-cast name and
// goes to that service, while "org.gnome.Mutter.RemoteDesktop.Session" does not and goes to the
// other. An interface outside both names would go to the remote-desktop service too.
const char* serviceOf(const char* interface) {
  return std::strncmp(interface, screenCastInterface, std::strlen(screenCastInterface)) == 0
             ? screenCastService
             : remoteDesktopService;
}

// The strings of an "as" entry in an a{sv} the compositor sent; skips every other entry.
int readOptions(sd_bus_message* message, std::vector<std::string>* mimeTypes, int* owner) {
  // Either output may be null, and its entry is then skipped like an unknown one. A negative
  // return is an errno, and the outputs may be partly filled by then.
  int result = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (result < 0)
    return result;
  while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((result = sd_bus_message_read(message, "s", &key)) < 0)
      return result;
    const std::string_view name = key ? key : "";
    const char* contents = nullptr;
    // The type is peeked before entering, so a list in another shape falls through to the skip
    // below instead of failing the whole message.
    if (name == "mime-types" && mimeTypes &&
        sd_bus_message_peek_type(message, nullptr, &contents) > 0 && contents &&
        std::string_view(contents) == "(as)") {
      // The compositor wraps the list in a structure.
      if ((result = sd_bus_message_enter_container(message, 'v', "(as)")) < 0 ||
          (result = sd_bus_message_enter_container(message, 'r', "as")) < 0 ||
          (result = sd_bus_message_enter_container(message, 'a', "s")) < 0)
        return result;
      const char* type = nullptr;
      while ((result = sd_bus_message_read(message, "s", &type)) > 0)
        mimeTypes->emplace_back(type ? type : "");
      if (result < 0)
        return result;
      for (int level = 0; level < 3; ++level)
        if ((result = sd_bus_message_exit_container(message)) < 0)
          return result;
    } else if (name == "session-is-owner" && owner &&
               sd_bus_message_enter_container(message, 'v', "b") > 0) {
      if ((result = sd_bus_message_read(message, "b", owner)) < 0)
        return result;
      sd_bus_message_exit_container(message);
    } else if ((result = sd_bus_message_skip(message, "v")) < 0) {
      return result;
    }
    if ((result = sd_bus_message_exit_container(message)) < 0)
      return result;
  }
  if (result < 0)
    return result;
  return sd_bus_message_exit_container(message);
}

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, not a negative number, which poll() would take as waiting without
// end. Parts of a millisecond are cut: 1.9 ms left gives 1.
int millisecondsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads everything from `fd` up to `limit` bytes, all of it before `end`.
std::optional<std::string> readAll(int fd, std::size_t limit, Clock::time_point end) {
  // The data ends when the writer closes its side, seen as a read of 0 bytes. A writer that sends
  // nothing gives an empty string, not nullopt; data gathered before a failure is dropped.
  std::string data;
  char buffer[16384];
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, millisecondsLeft(end));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      return data;
    // Exactly `limit` bytes still pass. With a limit of 20000, a first read of 16384 leaves room
    // for 3616, and one byte more gives nullopt, not a shortened text.
    if (data.size() + static_cast<std::size_t>(got) > limit)
      return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// Writes all of `data` to the non-blocking `fd` before `end`; false when the reader went away or
// stopped taking it. A reader gone makes the write fail with EPIPE (the signal is ignored).
bool writeAll(int fd, const std::string& data, Clock::time_point end) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t put = ::write(fd, data.data() + at, data.size() - at);
    if (put > 0) {
      at += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0 && errno != EAGAIN)
      return false;
    // Nothing was written, typically because the pipe is full: wait until the reader makes room,
    // then go on from `at`.
    pollfd watch{fd, POLLOUT, 0};
    const int ready = ::poll(&watch, 1, millisecondsLeft(end));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0 || (watch.revents & (POLLERR | POLLHUP)))
      return false;
  }
  return true;
}

} // namespace

// sd-bus wants plain function pointers, so these are static and find their session through `data`;
// being nested gives them its private members. They return 0, which lets sd-bus offer a message to
// other matches too.
struct MutterRemoteSession::Signals {
  static int streamAdded(sd_bus_message* message, void* data, sd_bus_error* error);
  static int sessionClosed(sd_bus_message* message, void* data, sd_bus_error* error);
  static int ownerChanged(sd_bus_message* message, void* data, sd_bus_error* error);
  static int transferAsked(sd_bus_message* message, void* data, sd_bus_error* error);
  static int inputAnswered(sd_bus_message* reply, void* data, sd_bus_error* error);
  static int motionAnswered(sd_bus_message* reply, void* data, sd_bus_error* error);
};

std::unique_ptr<MutterRemoteSession>
MutterRemoteSession::open(std::string& problem, const std::optional<std::string>& busAddress) {
  // Owned from the start: an early return destroys the half-built session, and the destructor
  // skips the thread, descriptors and bus that do not exist yet.
  std::unique_ptr<MutterRemoteSession> session(new MutterRemoteSession());
  int result = 0;
  if (busAddress) {
    result = sd_bus_new(&session->bus_);
    if (result >= 0)
      result = sd_bus_set_address(session->bus_, busAddress->c_str());
    // A connection to a given address must be told that a bus daemon is at the other end, so that
    // it introduces itself with Hello; sd_bus_open_user does this itself.
    if (result >= 0)
      result = sd_bus_set_bus_client(session->bus_, 1);
    if (result >= 0)
      result = sd_bus_start(session->bus_);
  } else {
    result = sd_bus_open_user(&session->bus_);
  }
  if (result < 0) {
    problem = std::string("no session bus: ") + std::strerror(-result);
    return nullptr;
  }
  // The property read below has no timeout argument and uses this one; call() passes its own.
  sd_bus_set_method_call_timeout(session->bus_, microseconds(callDeadline));

  std::string path;
  const auto readPath = [&path](sd_bus_message* reply) {
    const char* value = nullptr;
    const int read = sd_bus_message_read(reply, "o", &value);
    // The string lives in the reply, which call() releases, so it has to be copied here.
    if (read > 0 && value)
      path = value;
    return read;
  };
  if (!session->call(remoteDesktopPath, remoteDesktopInterface, "CreateSession", problem, {},
                     readPath))
    return nullptr;
  session->remotePath_ = path;
  // The id ties the screen cast to this remote-desktop session, which is why the remote-desktop
  // session is created first.
  char* id = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  result = sd_bus_get_property_string(session->bus_, remoteDesktopService, path.c_str(),
                                      remoteSessionInterface, "SessionId", &error, &id);
  sd_bus_error_free(&error);
  if (result < 0 || id == nullptr) {
    problem = "the remote-desktop session has no id";
    return nullptr;
  }
  const std::string sessionId = id;
  std::free(id);
  if (!session->call(
          screenCastPath, screenCastInterface, "CreateSession", problem,
          [&sessionId](sd_bus_message* m) {
            return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                         sessionId.c_str());
          },
          readPath))
    return nullptr;
  session->castPath_ = path;

  // The matches are added before the thread starts, while nothing else works on the bus. One that
  // fails adds no slot, and the session goes on without that signal.
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(session->bus_, &slot, remoteDesktopService, session->remotePath_.c_str(),
                          remoteSessionInterface, "Closed", &Signals::sessionClosed,
                          session.get()) >= 0)
    session->slots_.push_back(slot);
  if (sd_bus_match_signal(session->bus_, &slot, remoteDesktopService, session->remotePath_.c_str(),
                          remoteSessionInterface, "SelectionOwnerChanged", &Signals::ownerChanged,
                          session.get()) >= 0)
    session->slots_.push_back(slot);
  if (sd_bus_match_signal(session->bus_, &slot, remoteDesktopService, session->remotePath_.c_str(),
                          remoteSessionInterface, "SelectionTransfer", &Signals::transferAsked,
                          session.get()) >= 0)
    session->slots_.push_back(slot);
  // The compositor going away ends the session as its own Closed would.
  if (sd_bus_match_signal(
          session->bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "NameOwnerChanged",
          [](sd_bus_message* m, void* data, sd_bus_error*) {
            // This signal comes for any name on the bus, so the name is compared; an empty new
            // owner means it left.
            const char *name = nullptr, *before = nullptr, *after = nullptr;
            if (sd_bus_message_read(m, "sss", &name, &before, &after) > 0 && name &&
                std::string_view(name) == remoteDesktopService && after && *after == '\0')
              return Signals::sessionClosed(m, data, nullptr);
            return 0;
          },
          session.get()) >= 0)
    session->slots_.push_back(slot);

  // Non-blocking, so that neither signalling nor clearing them can hold up a thread. stopFd_ is
  // not read back, so it stays readable until the thread sees it.
  session->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  session->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->stopFd_ < 0 || session->wakeFd_ < 0) {
    problem = std::strerror(errno);
    return nullptr;
  }
  // Last, because the thread uses the bus and both descriptors at once. The raw pointer holds
  // because the destructor joins the thread before it releases anything.
  session->thread_ = std::thread([raw = session.get()] { raw->runBus(raw->stopFd_); });
  return session;
}

// The thread goes first, since it polls both descriptors and processes the bus. The session must
// not be destroyed from a callback on that thread, which would then have to join itself.
MutterRemoteSession::~MutterRemoteSession() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0)
    ::close(stopFd_);
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
  if (!bus_)
    return;
  std::lock_guard guard(lock_);
  if (!closed_ && !remotePath_.empty()) {
    std::string ignored;
    // Mutter also ends the session with this connection; stopping says so at once.
    (void)call(remotePath_.c_str(), remoteSessionInterface, "Stop", ignored);
  }
  // Slots hold a reference on the bus, so they are released before the connection is closed and
  // given up.
  for (auto& stream : streams_)
    sd_bus_slot_unref(stream.added);
  for (auto* slot : slots_)
    sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus_);
}

// The lock is held while messages are processed, handlers included, and released for the poll,
// which is when other threads get to the bus.
void MutterRemoteSession::runBus(int stopFd) {
  for (;;) {
    int fd = -1;
    short events = POLLIN;
    {
      std::lock_guard guard(lock_);
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      fd = sd_bus_get_fd(bus_);
      // Asked anew each round, because it includes POLLOUT while messages wait to be written.
      const int wanted = sd_bus_get_events(bus_);
      if (wanted > 0)
        events = static_cast<short>(wanted);
    }
    pollfd watch[3] = {{fd, events, 0}, {stopFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A call on another thread may have queued messages without the descriptor becoming
    // readable: look again soon in any case.
    const int ready = ::poll(watch, 3, 50);
    if (ready > 0 && (watch[1].revents & POLLIN))
      return;
    if (ready > 0 && (watch[2].revents & POLLIN)) {
      // Reading sets the counter back to 0; otherwise each later poll would return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
    }
    if (ready > 0 && (watch[0].revents & (POLLHUP | POLLERR))) {
      std::function<void()> closed;
      {
        std::lock_guard guard(lock_);
        // sessionClosed() may have come first; checking closed_ keeps onClosed_ from being called
        // a second time. The notification below ends a wait in start().
        if (!closed_) {
          closed_ = true;
          closed = onClosed_;
        }
        changed_.notify_all();
      }
      if (closed)
        closed();
      return;
    }
  }
}

// Sends one method call and waits for its answer, up to callDeadline, with lock_ held throughout,
// so the bus thread and other callers wait as well. Signals that arrive meanwhile are queued by
// sd-bus and dispatched by a later sd_bus_process(). `append` and `read` may be empty; a negative
// value from either fails the call. `problem` and `errorName` are written on failure and left
// alone on success.
bool MutterRemoteSession::call(const char* path, const char* interface, const char* member,
                               std::string& problem,
                               const std::function<int(sd_bus_message*)>& append,
                               const std::function<int(sd_bus_message*)>& read,
                               std::string* errorName) {
  std::lock_guard guard(lock_);
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int result =
      sd_bus_message_new_method_call(bus_, &message, serviceOf(interface), path, interface, member);
  if (result >= 0 && append)
    result = append(message);
  if (result >= 0)
    result = sd_bus_call(bus_, message, microseconds(callDeadline), &error, &reply);
  if (result >= 0 && read)
    result = read(reply);
  if (result < 0 && errorName)
    *errorName = error.name ? error.name : "";
  // The text sent with the error is preferred, then the error's name, then the errno's
  // description.
  if (result < 0)
    problem = std::string(member) + ": " +
              (error.message ? error.message
               : error.name  ? error.name
                             : std::strerror(-result));
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(message);
  return result >= 0;
}

// Streams can be added until start() has sent Start. The index returned counts from 0 and stays
// good, as an entry is removed just when its own match failed, before its index was handed out.
// `connector` is null for RecordVirtual, which takes the options without a leading string.
std::optional<std::size_t>
MutterRemoteSession::record(const char* member, const std::string* connector, CursorMode cursor) {
  std::lock_guard guard(lock_);
  if (started_ || closed_)
    return std::nullopt;
  std::string problem;
  std::string path;
  const auto mode = static_cast<std::uint32_t>(cursor);
  const bool made = call(
      castPath_.c_str(), castSessionInterface, member, problem,
      [&](sd_bus_message* m) {
        int result = connector ? sd_bus_message_append(m, "s", connector->c_str()) : 0;
        if (result >= 0)
          result = sd_bus_message_append(m, "a{sv}", 1, "cursor-mode", "u", mode);
        return result;
      },
      [&path](sd_bus_message* reply) {
        const char* value = nullptr;
        const int read = sd_bus_message_read(reply, "o", &value);
        if (read > 0 && value)
          path = value;
        return read;
      });
  if (!made || path.empty()) {
    log().error("the compositor refused a stream: {}", logPublic(problem));
    return std::nullopt;
  }
  Stream stream;
  stream.path = path;
  streams_.push_back(stream);
  // lock_ is still held, so start() cannot send Start before this match is in place, and the
  // signal with the stream's node is not missed. The session is passed and not the entry, whose
  // address can change when the vector grows.
  if (sd_bus_match_signal(bus_, &streams_.back().added, screenCastService, path.c_str(),
                          streamInterface, "PipeWireStreamAdded", &Signals::streamAdded,
                          this) < 0) {
    streams_.pop_back();
    return std::nullopt;
  }
  return streams_.size() - 1;
}

std::optional<std::size_t> MutterRemoteSession::recordMonitor(const std::string& connector,
                                                              CursorMode cursor) {
  return record("RecordMonitor", &connector, cursor);
}

std::optional<std::size_t> MutterRemoteSession::recordVirtual(CursorMode cursor) {
  return record("RecordVirtual", nullptr, cursor);
}

// Can be called again: once Start has succeeded, a later call just waits for the nodes. With no
// stream recorded it then succeeds without waiting.
bool MutterRemoteSession::start(std::string& problem) {
  std::unique_lock guard(lock_);
  if (closed_) {
    problem = "the session was closed";
    return false;
  }
  if (!started_) {
    if (!call(remotePath_.c_str(), remoteSessionInterface, "Start", problem))
      return false;
    started_ = true;
  }
  // The wait releases lock_, which lets the bus thread dispatch streamAdded(); a close ends it
  // early. Its time is counted apart from what Start took.
  const bool all = changed_.wait_for(guard, callDeadline, [this] {
    if (closed_)
      return true;
    for (const auto& stream : streams_)
      if (!stream.node)
        return false;
    return true;
  });
  if (closed_) {
    problem = "the session was closed";
    return false;
  }
  if (!all) {
    problem = "the compositor announced no stream in time";
    return false;
  }
  return true;
}

// An unknown index and a stream not yet announced both give nullopt.
std::optional<std::uint32_t> MutterRemoteSession::node(std::size_t stream) const {
  std::lock_guard guard(lock_);
  if (stream >= streams_.size())
    return std::nullopt;
  return streams_[stream].node;
}

bool MutterRemoteSession::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// Handlers, and the functions they call, run on the caller's thread here instead of the bus
// thread.
void MutterRemoteSession::dispatchPending() {
  std::lock_guard guard(lock_);
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

// A function set after the session has closed is not called: ask closed() once it is set.
void MutterRemoteSession::onClosed(std::function<void()> closed) {
  std::lock_guard guard(lock_);
  onClosed_ = std::move(closed);
}

// Finds the entry by the object path the signal came from and wakes start(), which checks again
// whether a stream still lacks its node.
int MutterRemoteSession::Signals::streamAdded(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  std::uint32_t node = 0;
  if (sd_bus_message_read(message, "u", &node) <= 0)
    return 0;
  const char* path = sd_bus_message_get_path(message);
  std::lock_guard guard(self->lock_);
  for (auto& stream : self->streams_)
    if (path && stream.path == path)
      stream.node = node;
  self->changed_.notify_all();
  return 0;
}

// Reached from Closed and from the service leaving the bus; if both happen, the second finds
// closed_ set and does nothing.
int MutterRemoteSession::Signals::sessionClosed(sd_bus_message*, void* data, sd_bus_error*) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  std::function<void()> closed;
  {
    std::lock_guard guard(self->lock_);
    if (self->closed_)
      return 0;
    self->closed_ = true;
    // A copy, so that the function survives if it replaces onClosed_ while running.
    closed = self->onClosed_;
    self->changed_.notify_all();
  }
  log().notice("the compositor ended the remote-desktop session");
  if (closed)
    closed();
  return 0;
}

// Passes on the offered types and whether this session owns the selection. Missing entries give an
// empty list and false; a malformed message calls nothing.
int MutterRemoteSession::Signals::ownerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  std::vector<std::string> types;
  int owner = 0;
  if (const int result = readOptions(message, &types, &owner); result < 0) {
    log().error("the compositor's clipboard change is malformed: {}", -result);
    return 0;
  }
  std::function<void(std::vector<std::string>, bool)> changed;
  {
    std::lock_guard guard(self->lock_);
    changed = self->onOwnerChanged_;
  }
  if (changed)
    changed(std::move(types), owner != 0);
  return 0;
}

// The serial names this one request and has to come back through selectionWrite().
int MutterRemoteSession::Signals::transferAsked(sd_bus_message* message, void* data,
                                                sd_bus_error*) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  const char* type = nullptr;
  std::uint32_t serial = 0;
  if (sd_bus_message_read(message, "su", &type, &serial) <= 0 || !type)
    return 0;
  std::function<void(std::string, std::uint32_t)> transfer;
  {
    std::lock_guard guard(self->lock_);
    transfer = self->onTransfer_;
  }
  if (transfer)
    transfer(type, serial);
  return 0;
}

// A successful answer needs nothing. A timeout arrives here as an error too, made by sd-bus
// itself.
int MutterRemoteSession::Signals::inputAnswered(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  if (!sd_bus_message_is_method_error(reply, nullptr))
    return 0;
  std::lock_guard guard(self->lock_);
  // One line per session: a refusing compositor refuses every event that follows.
  if (!self->inputRefusalLogged_) {
    self->inputRefusalLogged_ = true;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    log().error("the compositor refused input: {}",
                logPublic(std::string(error && error->message ? error->message
                                      : error && error->name  ? error->name
                                                              : "no reason")));
  }
  return 0;
}

// The flag is cleared for refusals and timeouts as well; otherwise one failed motion would leave
// later ones waiting. A place that came in meanwhile is sent now.
int MutterRemoteSession::Signals::motionAnswered(sd_bus_message* reply, void* data,
                                                 sd_bus_error* error) {
  auto* self = static_cast<MutterRemoteSession*>(data);
  inputAnswered(reply, data, error);
  std::lock_guard guard(self->lock_);
  self->motionInFlight_ = false;
  if (self->waitingMotion_ && !self->closed_)
    self->sendPendingMotion();
  return 0;
}

// Queues a call without waiting, so true means it is on its way, not that it was accepted. The
// caller holds lock_. `motion` picks the handler that lets the next motion go, and the in-flight
// flag is set once queueing has succeeded.
bool MutterRemoteSession::send(const char* member, bool motion,
                               const std::function<int(sd_bus_message*)>& append) {
  sd_bus_message* message = nullptr;
  int result = sd_bus_message_new_method_call(bus_, &message, remoteDesktopService,
                                              remotePath_.c_str(), remoteSessionInterface, member);
  if (result >= 0)
    result = append(message);
  // The slot is floating: it lives until the answer arrives or the connection goes.
  if (result >= 0)
    result = sd_bus_call_async(bus_, nullptr, message,
                               motion ? &Signals::motionAnswered : &Signals::inputAnswered, this,
                               microseconds(callDeadline));
  sd_bus_message_unref(message);
  if (result < 0) {
    if (!inputRefusalLogged_) {
      inputRefusalLogged_ = true;
      log().error("input could not be sent to the compositor: {}",
                  logPublic(std::string(std::strerror(-result))));
    }
    return false;
  }
  if (motion)
    motionInFlight_ = true;
  // The bus thread writes whatever the connection could not take at once.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto woke = ::write(wakeFd_, &one, sizeof one);
  return true;
}

// The caller holds lock_ and has checked that a motion waits. It is cleared before sending, so a
// failed send drops the place instead of trying it again.
bool MutterRemoteSession::sendPendingMotion() {
  auto motion = std::move(*waitingMotion_);
  waitingMotion_.reset();
  return send("NotifyPointerMotionAbsolute", true, [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sdd", motion.stream.c_str(), motion.x, motion.y);
  });
}

bool MutterRemoteSession::pointerMotionAbsolute(std::size_t stream, double x, double y) {
  std::lock_guard guard(lock_);
  if (stream >= streams_.size() || closed_)
    return false;
  // The latest place is all that matters: it replaces one not yet sent.
  waitingMotion_ = Motion{streams_[stream].path, x, y};
  // Places A, B and C in quick succession send A; B waits, C replaces it, and motionAnswered()
  // sends C once A is answered.
  if (motionInFlight_)
    return true;
  return sendPendingMotion();
}

// A waiting motion goes out first, even while another is unanswered, so that the press lands at
// the latest place; if that fails, the button is not sent. `pressed` reaches the variadic call as
// an int, which is what "b" expects.
bool MutterRemoteSession::pointerButton(std::int32_t button, bool pressed) {
  std::lock_guard guard(lock_);
  if (closed_ || (waitingMotion_ && !sendPendingMotion()))
    return false;
  return send("NotifyPointerButton", false,
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", button, pressed); });
}

// Sent after a waiting motion, like a button, so that the scroll applies at the latest place. The
// steps keep their sign.
bool MutterRemoteSession::pointerAxisDiscrete(Axis axis, std::int32_t steps) {
  std::lock_guard guard(lock_);
  if (closed_ || (waitingMotion_ && !sendPendingMotion()))
    return false;
  const auto value = static_cast<std::uint32_t>(axis);
  return send("NotifyPointerAxisDiscrete", false,
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ui", value, steps); });
}

// Takes a key symbol, not a key position. Press and release are separate calls, and a waiting
// motion goes out first here too, which keeps keys and pointer in the order given.
bool MutterRemoteSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
  std::lock_guard guard(lock_);
  if (closed_ || (waitingMotion_ && !sendPendingMotion()))
    return false;
  return send("NotifyKeyboardKeysym", false,
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", keysym, pressed); });
}

bool MutterRemoteSession::enableClipboard() {
  std::string problem;
  const bool enabled =
      !closed() && call(remotePath_.c_str(), remoteSessionInterface, "EnableClipboard", problem,
                        [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
  if (!enabled)
    log().error("the compositor refused the clipboard: {}", logPublic(problem));
  return enabled;
}

void MutterRemoteSession::onSelectionOwnerChanged(
    std::function<void(std::vector<std::string>, bool)> changed) {
  std::lock_guard guard(lock_);
  onOwnerChanged_ = std::move(changed);
}

bool MutterRemoteSession::setSelection(
    const std::vector<std::string>& mimeTypes,
    std::function<void(std::string mimeType, std::uint32_t serial)> transfer) {
  {
    // Set before the call, because a program may ask for the content as soon as the selection
    // stands, and the bus thread would then use the old function. It stays set if the call is
    // refused.
    std::lock_guard guard(lock_);
    onTransfer_ = std::move(transfer);
  }
  std::string problem;
  const bool set = !closed() && call(remotePath_.c_str(), remoteSessionInterface, "SetSelection",
                                     problem, [&](sd_bus_message* m) {
                                       // Each step runs just when those before it succeeded, so
                                       // the first error is the one returned. For one type the
                                       // result is {"mime-types": ["text/plain"]}.
                                       int result = sd_bus_message_open_container(m, 'a', "{sv}");
                                       if (result >= 0)
                                         result = sd_bus_message_open_container(m, 'e', "sv");
                                       if (result >= 0)
                                         result = sd_bus_message_append(m, "s", "mime-types");
                                       // A plain list here, though the compositor's own
                                       // change signal wraps it in a structure.
                                       if (result >= 0)
                                         result = sd_bus_message_open_container(m, 'v', "as");
                                       if (result >= 0)
                                         result = sd_bus_message_open_container(m, 'a', "s");
                                       for (const auto& type : mimeTypes)
                                         if (result >= 0)
                                           result = sd_bus_message_append(m, "s", type.c_str());
                                       // Closes from the inside out: the list, the variant, the
                                       // entry and the dictionary.
                                       for (int level = 0; level < 4 && result >= 0; ++level)
                                         result = sd_bus_message_close_container(m);
                                       return result;
                                     });
  if (!set)
    log().error("the compositor refused the clipboard's content: {}", logPublic(problem));
  return set;
}

// The caller owns the returned descriptor and closes it. `deadline` bounds the retries; a call
// under way keeps its own timeout.
std::optional<int> MutterRemoteSession::openSelectionRead(const std::string& mimeType,
                                                          std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  int fd = -1;
  std::string problem;
  std::string errorName;
  // The compositor finishes a read a moment after its data ended and refuses another until then:
  // short waits, within the transfer's deadline.
  for (;;) {
    if (closed())
      return std::nullopt;
    errorName.clear();
    if (call(
            remotePath_.c_str(), remoteSessionInterface, "SelectionRead", problem,
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mimeType.c_str()); },
            [&fd](sd_bus_message* reply) {
              int received = -1;
              const int read = sd_bus_message_read(reply, "h", &received);
              // The received descriptor belongs to the reply and is closed with it, so a duplicate
              // is kept. Starting at 3 keeps it off standard input, output and error.
              if (read > 0 && received >= 0)
                fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
              return read;
            },
            &errorName))
      break;
    // Another error ends the tries at once. With a deadline of 100 ms and quick refusals, tries
    // come at about 0, 25, 50 and 75 ms; the last finds 75 + 25 >= 100 and gives up.
    if (errorName != "org.freedesktop.DBus.Error.LimitsExceeded" ||
        Clock::now() + std::chrono::milliseconds(25) >= end) {
      log().notice("the desktop's clipboard cannot be read: {}", logPublic(problem));
      return std::nullopt;
    }
    // lock_ is not held here, so the bus thread goes on during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (fd < 0) {
    log().notice("the desktop's clipboard cannot be read: {}", logPublic(problem));
    return std::nullopt;
  }
  return fd;
}

std::optional<std::string> MutterRemoteSession::selectionRead(const std::string& mimeType,
                                                              std::size_t limit,
                                                              std::chrono::milliseconds deadline) {
  // Taken before opening, so that the waits there and the reading count against one deadline.
  const auto end = Clock::now() + deadline;
  const auto fd = openSelectionRead(mimeType, deadline);
  if (!fd)
    return std::nullopt;
  auto data = readAll(*fd, limit, end);
  if (!data)
    log().notice("the desktop's clipboard did not arrive in time or was too large");
  ::close(*fd);
  return data;
}

// Answers the request whose `serial` was handed to the `transfer` function. True means that the
// descriptor took the whole of `data`, not that the program has read it.
bool MutterRemoteSession::selectionWrite(std::uint32_t serial, const std::string& data,
                                         std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  int fd = -1;
  std::string problem;
  const bool opened =
      !closed() && call(
                       remotePath_.c_str(), remoteSessionInterface, "SelectionWrite", problem,
                       [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", serial); },
                       [&fd](sd_bus_message* reply) {
                         int received = -1;
                         const int read = sd_bus_message_read(reply, "h", &received);
                         if (read > 0 && received >= 0)
                           fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
                         return read;
                       });
  bool written = opened && fd >= 0;
  if (written) {
    // writeAll() needs a descriptor that does not block; otherwise a program that stops reading
    // would hold this thread past `end`.
    const int flags = ::fcntl(fd, F_GETFL);
    written =
        flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && writeAll(fd, data, end);
    if (!written)
      log().notice("a program pasting did not take the clipboard's content in time");
  }
  // Closed before the report below, since the reader sees the end of the data when the writing
  // side closes.
  if (fd >= 0)
    ::close(fd);
  // Sent after a failed write too, with `written` false, so that the compositor learns the
  // outcome; if SelectionWrite itself failed, there is no transfer to finish.
  if (opened)
    (void)call(remotePath_.c_str(), remoteSessionInterface, "SelectionWriteDone", problem,
               [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", serial, written); });
  return written;
}

} // namespace tamberlyn
