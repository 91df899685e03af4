/*
 * Answers whether the desktop's screen-cast and remote-desktop services are present, from two
 * flags kept in a Watch. Permission questions go through allowed(), which takes the mutex and lets
 * refresh() apply waiting owner changes or build a new connection before the flags are read. A
 * Watch is stored once its match and both first questions have succeeded, so a null watch_ means
 * nothing is known and the answer is no.
 */
#include "platform/linux/mutter_privacy_permissions.h"

#include <systemd/sd-bus.h>

namespace tamberlyn {
namespace {

// `answered` tells a failed call from a name without an owner, since both return false. `owned` is
// an int because sd-bus stores a "b" through an int pointer.
bool nameHasOwner(sd_bus* bus, const char* name, bool& answered) {
  sd_bus_message* reply = nullptr;
  int owned = 0;
  answered =
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s", name) >= 0 &&
      sd_bus_message_read(reply, "b", &owned) > 0;
  sd_bus_message_unref(reply);
  return owned != 0;
}

} // namespace

struct MutterPrivacyPermissions::Watch {
  SdBus bus;
  sd_bus_slot* slot = nullptr;
  bool screenCast = false;
  bool remoteDesktop = false;

  // The body runs before the members are destroyed, so the slot is released while its bus still
  // exists.
  ~Watch() { sd_bus_slot_unref(slot); }

  static int ownerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<Watch*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) <= 0 || !name || !after)
      return 0;
    const std::string_view changed = name;
    // An empty new owner means the service left the bus, so its flag turns false.
    if (changed == mutter::screenCastService)
      self->screenCast = *after != '\0';
    else if (changed == mutter::remoteDesktopService)
      self->remoteDesktop = *after != '\0';
    return 0;
  }
};

MutterPrivacyPermissions::MutterPrivacyPermissions(std::shared_ptr<DesktopLockWatch> lock,
                                                   std::optional<std::string> busAddress)
    : lock_(std::move(lock)), busAddress_(std::move(busAddress)) {}

MutterPrivacyPermissions::~MutterPrivacyPermissions() = default;

// Under `mutex_`.
void MutterPrivacyPermissions::refresh() {
  if (watch_) {
    sd_bus* bus = watch_->bus.get();
    // The owner changes that arrived since the last question; nothing waits.
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed >= 0 && sd_bus_is_open(bus) > 0)
      return;
    watch_.reset(); // the bus went away: connect anew below
  }
  std::string problem;
  auto bus = connectBus(BusKind::session, busAddress_, problem);
  if (!bus)
    return;
  // Counted as soon as the bus connects, even if a question below fails and the connection is
  // dropped; the next call then tries anew.
  ++connections_;
  auto watch = std::make_unique<Watch>();
  watch->bus = std::move(bus);
  sd_bus* raw = watch->bus.get();
  // The match first, so that no change falls between it and the questions.
  if (sd_bus_match_signal(raw, &watch->slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", &Watch::ownerChanged,
                          watch.get()) < 0)
    return;
  bool answered = false;
  watch->screenCast = nameHasOwner(raw, mutter::screenCastService, answered);
  if (!answered)
    return;
  watch->remoteDesktop = nameHasOwner(raw, mutter::remoteDesktopService, answered);
  if (!answered)
    return;
  // The match holds the Watch's address, which moving the unique_ptr leaves unchanged.
  watch_ = std::move(watch);
}

bool MutterPrivacyPermissions::allowed(Service service) {
  std::lock_guard guard(mutex_);
  refresh();
  if (!watch_)
    return false;
  return service == Service::screenCapture ? watch_->screenCast && watch_->remoteDesktop
                                           : watch_->remoteDesktop;
}

// Nothing is granted per program: without the compositor's services no consent could help, and
// while the screen is locked the compositor serves no program.
bool MutterPrivacyPermissions::available(Service service) {
  return !(lock_ && lock_->locked()) && allowed(service);
}

std::optional<std::string> MutterPrivacyPermissions::unavailableReason(Service) {
  if (lock_ && lock_->locked())
    return std::string(DesktopLockWatch::lockedReason);
  return std::nullopt;
}

// Services coming or going do not call `changed`; a caller learns of them by asking.
Subscription MutterPrivacyPermissions::observeAvailability(std::function<void()> changed) {
  if (!lock_)
    return {};
  return lock_->observe([changed = std::move(changed)](bool) { changed(); });
}

int MutterPrivacyPermissions::connections() const {
  std::lock_guard guard(mutex_);
  return connections_;
}

} // namespace tamberlyn
