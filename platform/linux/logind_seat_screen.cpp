/*
 * Follows seat0's active session on a watcher thread and posts the screen's owner to the caller's
 * queue when it differs from the last one posted. watch() loops through connecting, subscribing,
 * asking, reporting and draining the bus, then sleeps until the bus stirs, the interval passes or
 * the stop descriptor fires. A change signal merely raises a flag; the owner itself comes from
 * asking logind again. The thread and the posted reports share one Delivery, which can therefore
 * outlive the LogindSeatScreen.
 */
#include "platform/linux/logind_seat_screen.h"

#include "kit/runtime/log.h"
#include "platform/linux/logind_bus.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

struct LogindSeatScreen::Delivery {
  std::shared_ptr<Executor> queue;
  Handler changed;
  // Set on the queue when the watch goes, so that reports already on their way are dropped.
  std::atomic<bool> stopped{false};
};

namespace {

using Delivery = LogindSeatScreen::Delivery;

const Log& log() {
  static const Log instance("login-screen");
  return instance;
}

constexpr char seatPath[] = "/org/freedesktop/login1/seat/seat0";
constexpr char seatInterface[] = "org.freedesktop.login1.Seat";
constexpr char activeSessionProperty[] = "ActiveSession";
constexpr char classProperty[] = "Class";
constexpr std::string_view greeterClass = "greeter";
constexpr std::string_view userClass = "user";

// The handler runs on the queue, not on the watch thread. `stopped` is tested when the task runs,
// so a report posted before the stop is still dropped.
void deliver(const std::shared_ptr<Delivery>& delivery, ScreenOwner owner) {
  delivery->queue->post([delivery, owner] {
    if (!delivery->stopped.load() && delivery->changed)
      delivery->changed(owner);
  });
}

// Frees the error on each way out of askOwner(). text() expects a negative errno-style result for
// when the error has no name.
struct BusError {
  sd_bus_error error{}; // all empty, as SD_BUS_ERROR_NULL
  ~BusError() { sd_bus_error_free(&error); }
  std::string text(int result) const {
    if (error.name)
      return error.name;
    return std::strerror(-result);
  }
};

// The seat's owner, or nothing with `problem` set when logind cannot be asked. Everything read
// comes from outside and is checked as read.
std::optional<ScreenOwner> askOwner(sd_bus* bus, std::string& problem) {
  BusError seatError;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_get_property(bus, login1::service, seatPath, seatInterface,
                                   activeSessionProperty, &seatError.error, &reply, "(so)");
  if (result < 0) {
    problem = "cannot read seat0's active session: " + seatError.text(result);
    return std::nullopt;
  }
  const char* id = nullptr;
  const char* path = nullptr;
  result = sd_bus_message_read(reply, "(so)", &id, &path);
  // Both strings point into the reply, so the path is copied before the unref. A seat without an
  // active session answers with an empty id and the path "/".
  const std::string sessionPath = result > 0 && path ? path : "";
  const bool hasSession = result > 0 && id && *id && sessionPath != "/";
  sd_bus_message_unref(reply);
  if (result < 0) {
    problem = "seat0's active session is malformed";
    return std::nullopt;
  }
  // `other` is an answer here, whereas nothing would make watch() drop a working connection.
  if (!hasSession)
    return ScreenOwner::other;
  BusError classError;
  char* sessionClass = nullptr;
  result = sd_bus_get_property_string(bus, login1::service, sessionPath.c_str(),
                                      login1::sessionInterface, classProperty, &classError.error,
                                      &sessionClass);
  // The session may have ended between the two questions: nobody's screen for this moment.
  if (result < 0)
    return ScreenOwner::other;
  // The view borrows sessionClass, so the comparisons come before the free.
  const std::string_view text(sessionClass);
  const ScreenOwner owner = text == greeterClass ? ScreenOwner::loginScreen
                            : text == userClass  ? ScreenOwner::user
                                                 : ScreenOwner::other;
  std::free(sessionClass);
  return owner;
}

// Runs inside sd_bus_process() on the watch thread, so a plain bool is enough. Returning 0 lets
// further handlers see the signal.
int onSeatChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

void watch(LogindSeatScreen::Options options, std::shared_ptr<Delivery> delivery, int stopFd) {
  SdBus bus;
  bool seatChanged = false;
  std::optional<ScreenOwner> reported;
  std::string lastProblem;
  for (;;) {
    std::string problem;
    if (!bus) {
      bus = connectBus(BusKind::system, options.busAddress, problem);
      if (bus) {
        // Subscribed before the first question, so a change between the two is not lost. With no
        // slot requested the match lasts as long as the connection, and seatChanged must stay
        // valid for that time.
        const int result =
            sd_bus_match_signal(bus.get(), nullptr, login1::service, seatPath, propertiesInterface,
                                "PropertiesChanged", &onSeatChanged, &seatChanged);
        if (result < 0) {
          problem = std::string("cannot follow seat0: ") + std::strerror(-result);
          bus.reset();
        }
      } else {
        problem = "no system bus: " + problem;
      }
    }
    std::optional<ScreenOwner> owner;
    if (bus)
      owner = askOwner(bus.get(), problem);
    if (!owner) {
      // Asked again on a fresh connection next time.
      bus.reset();
      if (problem != lastProblem)
        log().notice("who has the screen is unknown: {}", logPublic(problem));
    }
    // An unchanged problem is logged once, not at every retry; a successful pass clears the text,
    // so the same failure is logged again if it returns.
    lastProblem = problem;
    const ScreenOwner now = owner.value_or(ScreenOwner::other);
    // `reported` starts empty, so the first pass posts even `other`. After that user, user, other
    // posts just user and other.
    if (reported != now) {
      reported = now;
      deliver(delivery, now);
    }
    // Cleared before the drain: signals that came in during askOwner() are still queued, and
    // dispatching them below raises the flag again.
    seatChanged = false;
    int events = 0;
    if (bus) {
      // Messages already read into memory do not make the socket readable, so sleeping without
      // draining them could delay a change until the interval ends.
      while (sd_bus_process(bus.get(), nullptr) > 0) {
      }
      events = sd_bus_get_events(bus.get());
    }
    if (seatChanged)
      continue;
    // poll() skips a descriptor of -1, so without a usable bus the wait covers the stop descriptor
    // alone and the interval paces the reconnecting.
    pollfd descriptors[2] = {{stopFd, POLLIN, 0},
                             {bus && events > 0 ? sd_bus_get_fd(bus.get()) : -1,
                              static_cast<short>(events > 0 ? events : 0), 0}};
    if (::poll(descriptors, 2, static_cast<int>(options.interval.count())) < 0 && errno != EINTR)
      break;
    if (descriptors[0].revents != 0)
      break;
  }
  bus.reset();
}

} // namespace

LogindSeatScreen::LogindSeatScreen(Options options) : options_(std::move(options)) {}

// The flag goes up first, so a report posted while the thread is being stopped does nothing when
// its turn comes.
LogindSeatScreen::~LogindSeatScreen() {
  if (delivery_)
    delivery_->stopped = true;
  watcher_.stop();
}

// Only the first call counts; later ones leave its queue and handler in place.
void LogindSeatScreen::start(std::shared_ptr<Executor> queue, Handler changed) {
  if (delivery_)
    return;
  delivery_ = std::make_shared<Delivery>();
  delivery_->queue = std::move(queue);
  delivery_->changed = std::move(changed);
  std::string problem;
  // The thread gets its own copies of the options and the Delivery pointer and touches no member
  // of this object.
  if (!watcher_.start([options = options_,
                       delivery = delivery_](int stopFd) { watch(options, delivery, stopFd); },
                      problem))
    log().error("cannot watch who has the screen: {}", logPublic(problem));
}

} // namespace tamberlyn
