/*
 * Merges two lock signs, one from each bus, into a single locked state and tells observers when
 * that state flips. Starting connects both buses, subscribes to their signals, reads the present
 * values and then hands the buses to a thread. That thread polls them and dispatches signals to
 * the static handlers, which go through one setter that compares the merged state before and
 * after. The flags are atomic because other threads may read them meanwhile; the mutex guards the
 * observer map.
 */
#include "platform/linux/desktop_lock_watch.h"

#include "kit/runtime/log.h"

#include <cstring>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("desktop");
  return instance;
}

constexpr char screenSaverService[] = "org.gnome.ScreenSaver";
constexpr char screenSaverPath[] = "/org/gnome/ScreenSaver";
constexpr char screenSaverInterface[] = "org.gnome.ScreenSaver";

// Reads a "b" property of the login session from an a{sv} of changed properties, or nothing.
std::optional<bool> lockedHintIn(sd_bus_message* message) {
  std::optional<bool> found;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
    return std::nullopt;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0)
      return found;
    // A LockedHint whose variant holds no boolean fails to enter here and falls through to the
    // skip below, so the walk goes on to the next entry.
    if (name && std::string_view(name) == "LockedHint" &&
        sd_bus_message_enter_container(message, 'v', "b") > 0) {
      int value = 0;
      if (sd_bus_message_read(message, "b", &value) > 0)
        found = value != 0;
      sd_bus_message_exit_container(message);
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return found;
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  return found;
}

} // namespace

struct DesktopLockWatch::Handlers {
  static int screenSaverChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<DesktopLockWatch*>(data);
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) > 0)
      self->set(self->screenSaver_, active != 0);
    return 0;
  }
  // The shell leaving the bus takes its lock screen with it (a crash, a restart).
  static int ownerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<DesktopLockWatch*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    // An empty new owner means the name is now free. A handover from one owner to another leaves
    // the flag alone, and the new owner's own signals correct it.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) > 0 && name &&
        std::string_view(name) == screenSaverService && after && *after == '\0')
      self->set(self->screenSaver_, false);
    return 0;
  }
  static int sessionChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<DesktopLockWatch*>(data);
    const char* interface = nullptr;
    // The signal covers the interfaces of the whole object, so changes to other ones are dropped
    // before their properties are read.
    if (sd_bus_message_read(message, "s", &interface) <= 0 || !interface ||
        std::string_view(interface) != login1::sessionInterface)
      return 0;
    if (const auto hint = lockedHintIn(message))
      self->set(self->lockedHint_, *hint);
    return 0;
  }
};

// The handlers and the thread get a raw pointer to the watch. A shared one held by the thread
// would keep the watch alive, and its destructor, which stops the thread, would not run.
std::shared_ptr<DesktopLockWatch> DesktopLockWatch::start(Options options) {
  std::shared_ptr<DesktopLockWatch> watch(new DesktopLockWatch());
  watch->options_ = std::move(options);
  std::string problem;
  watch->session_ = connectBus(BusKind::session, watch->options_.sessionBus, problem);
  if (watch->session_) {
    sd_bus* bus = watch->session_.get();
    sd_bus_match_signal(bus, nullptr, nullptr, screenSaverPath, screenSaverInterface,
                        "ActiveChanged", &Handlers::screenSaverChanged, watch.get());
    sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &Handlers::ownerChanged,
                        watch.get());
    // Asked after the match is in place, so no change falls between the two.
    sd_bus_message* reply = nullptr;
    // An int, not a bool: sd-bus writes a full int for type "b".
    int active = 0;
    if (sd_bus_call_method(bus, screenSaverService, screenSaverPath, screenSaverInterface,
                           "GetActive", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "b", &active) > 0)
      watch->screenSaver_ = active != 0;
    sd_bus_message_unref(reply);
  }
  watch->system_ = connectBus(BusKind::system, watch->options_.systemBus, problem);
  if (watch->system_) {
    sd_bus* bus = watch->system_.get();
    std::string path = watch->options_.sessionPath.value_or("");
    // Without a given path the session manager is asked which session this process belongs to. If
    // it names none, the path stays empty and the login session is not followed.
    if (path.empty()) {
      sd_bus_message* reply = nullptr;
      const char* found = nullptr;
      if (sd_bus_call_method(bus, login1::service, login1::managerPath, login1::managerInterface,
                             "GetSessionByPID", nullptr, &reply, "u",
                             static_cast<std::uint32_t>(::getpid())) >= 0 &&
          sd_bus_message_read(reply, "o", &found) > 0 && found)
        path = found;
      sd_bus_message_unref(reply);
    }
    watch->sessionPath_ = path;
    if (!path.empty()) {
      sd_bus_match_signal(bus, nullptr, login1::service, path.c_str(), propertiesInterface,
                          "PropertiesChanged", &Handlers::sessionChanged, watch.get());
      int hint = 0;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      if (sd_bus_get_property_trivial(bus, login1::service, path.c_str(), login1::sessionInterface,
                                      "LockedHint", &error, 'b', &hint) >= 0)
        watch->lockedHint_ = hint != 0;
      sd_bus_error_free(&error);
    }
  }
  if (watch->locked())
    log().notice("the computer is locked");
  // Started last, so the setup calls above have the buses to themselves. Signals that arrived
  // during those calls wait in sd-bus until the thread processes them.
  if (watch->session_ || watch->system_)
    watch->thread_.start([raw = watch.get()](int stopFd) { raw->run(stopFd); }, problem);
  return watch;
}

DesktopLockWatch::~DesktopLockWatch() {
  // Stopped before the members go, as the thread uses the buses and the handlers write the flags.
  thread_.stop();
}

Subscription DesktopLockWatch::observe(std::function<void(bool)> changed) {
  std::lock_guard guard(lock_);
  const int id = nextObserver_++;
  observers_[id] = std::make_shared<std::function<void(bool)>>(std::move(changed));
  // The subscription holds a weak pointer, so it neither keeps the watch alive nor touches it when
  // it outlives it.
  return Subscription([weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) {
      std::lock_guard inner(self->lock_);
      self->observers_.erase(id);
    }
  });
}

void DesktopLockWatch::set(std::atomic<bool>& which, bool value) {
  // Observers hear of the merged state, not of each flag. If the screen saver is already active
  // when the hint turns true, both values are true and nobody is called; unlocking is told once
  // both flags are false.
  const bool before = locked();
  which = value;
  const bool now = locked();
  if (before == now)
    return;
  if (now)
    log().notice("the computer is locked");
  else
    log().notice("the computer is unlocked");
  // Copied under the lock and called outside it, so an observer may subscribe or drop a
  // subscription without a deadlock. The shared pointers keep a function alive while it runs, even
  // if it is erased meanwhile.
  std::vector<std::shared_ptr<std::function<void(bool)>>> observers;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, observer] : observers_)
      observers.push_back(observer);
  }
  for (const auto& observer : observers)
    (*observer)(now);
}

void DesktopLockWatch::run(int stopFd) {
  sd_bus* buses[2] = {session_.get(), system_.get()};
  for (;;) {
    // Slot 0 is the stop descriptor, 1 the session bus, 2 the system bus; poll skips a slot whose
    // descriptor is -1.
    pollfd watch[3] = {{stopFd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    for (int i = 0; i < 2; ++i) {
      if (!buses[i])
        continue;
      // Drained before sleeping: sd-bus may already hold messages it has read from the socket, and
      // poll would not wake for those.
      while (sd_bus_process(buses[i], nullptr) > 0) {
      }
      watch[i + 1].fd = sd_bus_get_fd(buses[i]);
      const int events = sd_bus_get_events(buses[i]);
      watch[i + 1].events = static_cast<short>(events > 0 ? events : POLLIN);
    }
    const int ready = ::poll(watch, 3, 1000);
    if (ready > 0 && (watch[0].revents & POLLIN))
      return;
    for (int i = 0; i < 2; ++i)
      if (buses[i] && (watch[i + 1].revents & (POLLHUP | POLLERR)))
        buses[i] = nullptr; // that bus went away; the other is still followed
    // With no bus left, the thread sleeps until it is told to stop instead of waking each second.
    if (!buses[0] && !buses[1]) {
      pollfd stop{stopFd, POLLIN, 0};
      (void)::poll(&stop, 1, -1);
      return;
    }
  }
}

} // namespace tamberlyn
