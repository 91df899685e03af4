/*
 * Reports when the login session gains or loses the screen and when the machine wakes, by
 * following logind over the system bus. start hands a watcher thread a shared Delivery; the thread
 * itself connects, so start does not wait for the bus. SessionWatch then goes through asynchronous
 * calls: GetSessionByPID, or else GetUser and its Display property, to find the session, then a
 * match on property changes and a query of Active. Its callbacks run inside sd_bus_process on that
 * thread and post handlers to the caller's queue.
 */
#include "platform/linux/logind_console_session.h"

#include "kit/runtime/log.h"
#include "platform/linux/logind_bus.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

// Shared by the owner, the watcher thread and each posted task, so a task still queued after the
// owner has gone finds valid memory.
struct LogindConsoleSession::Delivery {
  std::shared_ptr<Executor> queue;
  Handlers handlers;
  // Set on the queue when the watcher goes, so that events already on their way are dropped.
  std::atomic<bool> stopped{false};
};

namespace {

using Delivery = LogindConsoleSession::Delivery;
using Handler = std::function<void()> ConsoleSession::Handlers::*;

const Log& log() {
  static const Log instance("console-session");
  return instance;
}

constexpr char activeProperty[] = "Active";
constexpr char displayProperty[] = "Display";

// The flag is read when the task runs, not when it is posted, so tasks still waiting when the
// destructor sets it do nothing. A handler left empty is skipped.
void deliver(const std::shared_ptr<Delivery>& delivery, Handler handler) {
  delivery->queue->post([delivery, handler] {
    if (delivery->stopped.load())
      return;
    if (const auto& call = delivery->handlers.*handler)
      call();
  });
}

std::string errorText(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error && error->name ? error->name : "malformed reply";
}

// The watch itself, confined to the watcher's thread: it finds this process's session (or, for
// a process outside any session, its user's display session), follows its "Active" property and
// the manager's sleep signal. Every message it reads comes from outside and is checked as read.
class SessionWatch {
public:
  // The callbacks get this object's address and no slot is kept, so they stay registered as long
  // as the bus lives: the object must outlive the connection.
  SessionWatch(sd_bus* bus, std::shared_ptr<Delivery> delivery)
      : bus_(bus), delivery_(std::move(delivery)) {}

  // True means only that the requests were queued; the answers arrive later through the callbacks.
  // The sleep signal needs no session, so waking is reported even when none is found.
  bool begin() {
    int result = sd_bus_match_signal_async(bus_, nullptr, login1::service, login1::managerPath,
                                           login1::managerInterface, "PrepareForSleep",
                                           &SessionWatch::onPrepareForSleep, nullptr, this);
    if (result >= 0)
      result = sd_bus_call_method_async(bus_, nullptr, login1::service, login1::managerPath,
                                        login1::managerInterface, "GetSessionByPID",
                                        &SessionWatch::onSessionByPID, this, "u",
                                        static_cast<std::uint32_t>(::getpid()));
    if (result < 0) {
      giveUp(std::string("cannot ask logind: ") + std::strerror(-result));
      return false;
    }
    return true;
  }

  // Logs why events are missing, once.
  void giveUp(std::string_view why) {
    if (std::exchange(gaveUp_, true))
      return;
    log().notice("fast user switching and wake are not followed: {}", logPublic(why));
  }

private:
  static SessionWatch& of(void* userdata) { return *static_cast<SessionWatch*>(userdata); }

  static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // sd-bus stores a boolean as an int, so reading into a bool would overrun it.
    int sleeping = 0;
    // The signal carries true before sleep and false after it; only the second means waking.
    if (sd_bus_message_read(message, "b", &sleeping) > 0 && !sleeping)
      deliver(of(userdata).delivery_, &ConsoleSession::Handlers::didWake);
    return 0;
  }

  static int onSessionByPID(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = of(userdata);
    const char* path = nullptr;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "o", &path) > 0) {
      self.watchSession(path);
      return 0;
    }
    // Outside any session (a user service): follow the session the user's display is in.
    const int result = sd_bus_call_method_async(
        self.bus_, nullptr, login1::service, login1::managerPath, login1::managerInterface,
        "GetUser", &SessionWatch::onUser, userdata, "u", static_cast<std::uint32_t>(::getuid()));
    if (result < 0)
      self.giveUp(std::strerror(-result));
    return 0;
  }

  static int onUser(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = of(userdata);
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "o", &path) <= 0) {
      self.giveUp("no session: " + errorText(reply));
      return 0;
    }
    const int result = sd_bus_call_method_async(
        self.bus_, nullptr, login1::service, path, propertiesInterface, "Get",
        &SessionWatch::onDisplay, userdata, "ss", login1::userInterface, displayProperty);
    if (result < 0)
      self.giveUp(std::strerror(-result));
    return 0;
  }

  static int onDisplay(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = of(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    // The value is a variant holding a pair of session id and object path; only the path is used.
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, 'v', "(so)") <= 0 ||
        sd_bus_message_read(reply, "(so)", &id, &path) <= 0) {
      self.giveUp("no display session: " + errorText(reply));
      return 0;
    }
    // logind names no session with the root path.
    if (std::string_view(path) == "/") {
      self.giveUp("the user has no display session");
      return 0;
    }
    self.watchSession(path);
    return 0;
  }

  void watchSession(const char* path) {
    // The string belongs to the reply and goes with it, while askActive may need it much later,
    // hence the copy.
    sessionPath_ = path;
    // The match comes before the query: a change between the two would otherwise bring no signal
    // and go unseen.
    int result = sd_bus_match_signal_async(bus_, nullptr, login1::service, sessionPath_.c_str(),
                                           propertiesInterface, "PropertiesChanged",
                                           &SessionWatch::onPropertiesChanged, nullptr, this);
    if (result >= 0)
      result = askActive();
    if (result < 0)
      giveUp(std::strerror(-result));
  }

  int askActive() {
    return sd_bus_call_method_async(bus_, nullptr, login1::service, sessionPath_.c_str(),
                                    propertiesInterface, "Get", &SessionWatch::onActive, this, "ss",
                                    login1::sessionInterface, activeProperty);
  }

  // A failed or malformed reply changes nothing: the last known state stands.
  static int onActive(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    int active = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_enter_container(reply, 'v', "b") > 0 &&
        sd_bus_message_read(reply, "b", &active) > 0)
      of(userdata).activeIs(active != 0);
    return 0;
  }

  // PropertiesChanged(interface, changed {name: value}, invalidated [name]).
  static int onPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& self = of(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) <= 0 ||
        std::string_view(interface) != login1::sessionInterface)
      return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0)
      return 0;
    std::optional<bool> active;
    // Each entry must be read or skipped in full, or leaving it fails. With {"IdleHint": true,
    // "Active": false} the first value is skipped and the second sets active to false.
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) <= 0)
        return 0;
      if (std::string_view(name) == activeProperty) {
        int value = 0;
        if (sd_bus_message_enter_container(message, 'v', "b") <= 0 ||
            sd_bus_message_read(message, "b", &value) <= 0 ||
            sd_bus_message_exit_container(message) < 0)
          return 0;
        active = value != 0;
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(message) < 0)
        return 0;
    }
    if (sd_bus_message_exit_container(message) < 0)
      return 0;
    if (active) {
      self.activeIs(*active);
      return 0;
    }
    // Only named as changed: ask for the value.
    if (sd_bus_message_enter_container(message, 'a', "s") <= 0)
      return 0;
    const char* name = nullptr;
    while (sd_bus_message_read(message, "s", &name) > 0) {
      if (std::string_view(name) == activeProperty) {
        self.askActive();
        break;
      }
    }
    return 0;
  }

  // Posts only on a change: the answers true, true, false, true give resigned and then
  // becameActive, since active_ starts as true.
  void activeIs(bool active) {
    if (active == active_)
      return;
    active_ = active;
    deliver(delivery_,
            active ? &ConsoleSession::Handlers::becameActive : &ConsoleSession::Handlers::resigned);
  }

  sd_bus* bus_;
  std::shared_ptr<Delivery> delivery_;
  std::string sessionPath_;
  // The host starts out as if its session had the screen; a session found inactive at start is
  // reported as resigned.
  bool active_ = true;
  bool gaveUp_ = false;
};

// Milliseconds until sd-bus wants to run again (an absolute monotonic time in microseconds), or
// -1 for no deadline.
int pollTimeout(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX)
    return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowMicros = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= nowMicros)
    return 0;
  // Rounded up, so 1500 microseconds wait 2 ms; rounding down would wake too early and poll again
  // with a zero timeout.
  const std::uint64_t millis = (until - nowMicros + 999u) / 1000u;
  // The cap keeps the value within int; waking early does no harm, as the loop computes the
  // timeout anew.
  return millis > 60'000u ? 60'000 : static_cast<int>(millis);
}

void watch(const std::optional<std::string>& address, std::shared_ptr<Delivery> delivery,
           int stopFd) {
  std::string problem;
  SdBus bus = connectBus(BusKind::system, address, problem);
  // Made even without a bus, so that giveUp can log the reason; begin is not reached then.
  SessionWatch session(bus.get(), std::move(delivery));
  if (!bus) {
    session.giveUp("no system bus: " + problem);
    return;
  }
  if (!session.begin())
    return;
  for (;;) {
    int result = 0;
    // Everything already read from the socket must be handled first: poll sees only the socket and
    // would sleep over messages waiting inside sd-bus.
    while ((result = sd_bus_process(bus.get(), nullptr)) > 0) {
    }
    if (result < 0) {
      session.giveUp(std::string("lost the system bus: ") + std::strerror(-result));
      break;
    }
    // sd-bus decides which events it needs, such as writability while output is queued, so they
    // are asked for in each round.
    const int events = sd_bus_get_events(bus.get());
    if (events < 0) {
      session.giveUp(std::string("lost the system bus: ") + std::strerror(-events));
      break;
    }
    pollfd descriptors[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(events), 0},
                             {stopFd, POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop goes round again.
    if (::poll(descriptors, 2, pollTimeout(bus.get())) < 0 && errno != EINTR)
      break;
    if (descriptors[1].revents != 0)
      break;
  }
  // Closed before the watch its callbacks point at goes.
  bus.reset();
}

} // namespace

LogindConsoleSession::LogindConsoleSession(Options options) : options_(std::move(options)) {}

// The flag goes up before the join, so tasks not yet run are dropped even while the watcher is
// still ending. Without a start both steps do nothing.
LogindConsoleSession::~LogindConsoleSession() {
  if (delivery_)
    delivery_->stopped = true;
  watcher_.stop();
}

void LogindConsoleSession::start(std::shared_ptr<Executor> queue, Handlers handlers) {
  // Only the first start counts, even if its watcher could not be made.
  if (delivery_)
    return;
  delivery_ = std::make_shared<Delivery>();
  delivery_->queue = std::move(queue);
  delivery_->handlers = std::move(handlers);
  std::string problem;
  // The thread gets its own copies of the address and the shared pointer, so it never touches this
  // object.
  if (!watcher_.start([options = options_.busAddress,
                       delivery = delivery_](int stopFd) { watch(options, delivery, stopFd); },
                      problem))
    log().error("cannot watch the console session: {}", logPublic(problem));
}

} // namespace tamberlyn
