/*
 * Takes idle and screen-saver inhibitions over D-Bus and gives them back. take() files each one as
 * a Held under a fresh id in held_; release() and the destructor pass it to unhold(), which undoes
 * whichever of the two forms it carries. Both bus connections open on first use and are replaced
 * once found broken. A screen-saver Held keeps its own handle to the connection it was taken on,
 * so replacing sessionBus_ does not disturb it. The members have no lock, so calls must not
 * overlap.
 */
#include "platform/linux/logind_power_assertions.h"

#include "kit/runtime/log.h"
#include "platform/linux/x11_connection.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("power");
  return instance;
}

// logind's lock of idle handling, blocking it for as long as the descriptor stays open.
constexpr char inhibitWhat[] = "idle";
constexpr char inhibitMode[] = "block";

constexpr char screenSaverService[] = "org.freedesktop.ScreenSaver";
constexpr char screenSaverPath[] = "/org/freedesktop/ScreenSaver";
constexpr char screenSaverInterface[] = "org.freedesktop.ScreenSaver";

// Falls back to the bare errno number when the bus gave no error name: a result of -2 reads "2".
std::string errorName(const sd_bus_error& error, int result) {
  if (error.name)
    return error.name;
  return std::to_string(-result);
}

} // namespace

LogindPowerAssertions::LogindPowerAssertions(Options options) : options_(std::move(options)) {}

LogindPowerAssertions::~LogindPowerAssertions() {
  for (auto& [id, held] : held_)
    unhold(held);
}

sd_bus* LogindPowerAssertions::bus(BusKind kind) {
  SdBus& slot = kind == BusKind::system ? systemBus_ : sessionBus_;
  // Zero means closed and a negative value an error; both drop the handle so that the next step
  // reconnects.
  if (slot && sd_bus_is_open(slot.get()) <= 0)
    slot.reset();
  if (!slot) {
    std::string problem;
    slot = connectBus(
        kind, kind == BusKind::system ? options_.systemBusAddress : options_.sessionBusAddress,
        problem);
    if (!slot)
      log().info("no {} bus: {}", logPublic(kind == BusKind::system ? "system" : "session"),
                 logPublic(problem));
  }
  // Borrowed: the slot keeps ownership, and a later call for the same kind may replace the
  // connection.
  return slot.get();
}

std::optional<LogindPowerAssertions::Held>
LogindPowerAssertions::inhibitIdle(std::string_view reason) {
  sd_bus* connection = bus(BusKind::system);
  if (!connection)
    return std::nullopt;
  // A string_view need not end in a null byte, which the C call relies on, hence the copies.
  const std::string who(holderName);
  const std::string why(reason);
  sd_bus_error error{}; // empty: no name, no message
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(connection, login1::service, login1::managerPath,
                                  login1::managerInterface, "Inhibit", &error, &reply, "ssss",
                                  inhibitWhat, who.c_str(), why.c_str(), inhibitMode);
  std::optional<Held> held;
  if (result >= 0) {
    int fd = -1;
    result = sd_bus_message_read(reply, "h", &fd);
    // The reply owns the descriptor it carries; the lock lives on in a copy of our own.
    if (result > 0) {
      // Takes the lowest free number from 3 up, clear of the standard streams. Close-on-exec keeps
      // a program started later from inheriting the lock and holding it past release. The copy has
      // to be made before the reply is unreferenced below, which closes the original.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own >= 0)
        held = Held{own, nullptr, 0};
    }
  }
  if (!held)
    log().info("logind refused an idle inhibitor: {}", logPublic(errorName(error, result)));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  discardPendingMessages(connection);
  return held;
}

std::optional<LogindPowerAssertions::Held>
LogindPowerAssertions::inhibitScreenSaver(std::string_view reason) {
  sd_bus* connection = bus(BusKind::session);
  if (!connection)
    return std::nullopt;
  const std::string application(holderName);
  const std::string why(reason);
  sd_bus_error error{}; // empty: no name, no message
  sd_bus_message* reply = nullptr;
  int result =
      sd_bus_call_method(connection, screenSaverService, screenSaverPath, screenSaverInterface,
                         "Inhibit", &error, &reply, "ss", application.c_str(), why.c_str());
  // The -1 descriptor marks this as the screen-saver form for unhold(), and the copied bus handle
  // keeps the connection that the cookie belongs to.
  std::optional<Held> held;
  if (result >= 0) {
    std::uint32_t cookie = 0;
    result = sd_bus_message_read(reply, "u", &cookie);
    if (result > 0)
      held = Held{-1, sessionBus_, cookie};
  }
  if (!held)
    log().info("no screen saver inhibition: {}", logPublic(errorName(error, result)));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  discardPendingMessages(connection);
  return held;
}

std::optional<PowerAssertions::AssertionID> LogindPowerAssertions::take(Kind kind,
                                                                        std::string_view reason) {
  // A display request tries the screen saver first and falls back to the logind lock when that
  // yields nothing; other kinds go straight to the lock. Only when the lock fails too does the
  // caller get no id.
  std::optional<Held> held;
  if (kind == Kind::preventUserIdleDisplaySleep)
    held = inhibitScreenSaver(reason);
  if (!held)
    held = inhibitIdle(reason);
  if (!held)
    return std::nullopt;
  // Ids start at 1, skip 0 when they wrap and never name two held assertions.
  while (nextID_ == 0 || held_.contains(nextID_))
    ++nextID_;
  // With nextID_ wrapped to 0 while 1 and 2 are held, the loop steps to 3; that is returned and 4
  // is tried next.
  const AssertionID id = nextID_++;
  held_.emplace(id, std::move(*held));
  return id;
}

// An id that is unknown or already released is ignored.
void LogindPowerAssertions::release(AssertionID assertion) {
  const auto found = held_.find(assertion);
  if (found == held_.end())
    return;
  // Undone before the erase, since the reference points into the map entry.
  unhold(found->second);
  held_.erase(found);
}

// Leaves the Held empty (descriptor -1, no bus), so a second call on it does nothing.
void LogindPowerAssertions::unhold(Held& held) {
  if (held.lockFd >= 0)
    ::close(std::exchange(held.lockFd, -1));
  if (!held.bus)
    return;
  // A connection that broke took its inhibition with it.
  if (sd_bus_is_open(held.bus.get()) > 0) {
    sd_bus_error error{}; // empty: no name, no message
    const int result =
        sd_bus_call_method(held.bus.get(), screenSaverService, screenSaverPath,
                           screenSaverInterface, "UnInhibit", &error, nullptr, "u", held.cookie);
    if (result < 0)
      log().info("screen saver kept an inhibition: {}", logPublic(errorName(error, result)));
    sd_bus_error_free(&error);
    discardPendingMessages(held.bus.get());
  }
  held.bus.reset();
}

void LogindPowerAssertions::declareUserActivity() {
  if (!options_.resetXScreenSaver)
    return;
  if (!x11_) {
    // $DISPLAY matters only when the options name no display, and an empty value counts as unset.
    // The connection is kept once open; after a failure the next call tries again.
    const char* display = std::getenv("DISPLAY");
    if (!options_.xDisplay && (display == nullptr || *display == '\0'))
      return;
    x11_ = X11Connection::open(options_.xDisplay);
    if (!x11_)
      return;
  }
  // Counts as input: the screen saver restarts its wait and a blanked display comes back.
  XForceScreenSaver(x11_->display(), ScreenSaverReset);
  // Xlib buffers requests, so without the flush the reset could sit unsent until later traffic.
  XFlush(x11_->display());
}

} // namespace tamberlyn
