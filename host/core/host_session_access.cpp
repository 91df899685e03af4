/*
 * Moves the grant one way under a single mutex: open and unbound, then bound to one device, then
 * closed, with no path that reopens or rebinds it. Observers can register only between binding and
 * closing. Both closing paths take the observer map out under the lock and run it after unlocking,
 * so whichever closes first gets the observers and a later one finds none.
 */
#include "host/core/host_session_access.h"

namespace tamberlyn {

std::shared_ptr<HostSessionAccess> HostSessionAccess::make(Secrets acceptedSecrets) {
  return std::shared_ptr<HostSessionAccess>(new HostSessionAccess(std::move(acceptedSecrets)));
}

HostSessionAccess::HostSessionAccess(Secrets acceptedSecrets)
    : acceptedSecrets_(std::move(acceptedSecrets)) {}

bool HostSessionAccess::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

std::optional<std::string> HostSessionAccess::deviceID() const {
  std::lock_guard guard(lock_);
  return deviceID_;
}

bool HostSessionAccess::authorize(const std::string& deviceID) {
  bool bound = false;
  {
    std::lock_guard guard(lock_);
    // Checks the list from acceptance, so a device paired since then cannot bind here.
    if (open_ && !deviceID_ && acceptedSecrets_.contains(deviceID)) {
      deviceID_ = deviceID;
      bound = true;
    }
  }
  if (!bound)
    return false;
  // A revocation may have raced in since the binding; the answer is what holds now.
  std::lock_guard guard(lock_);
  return open_ && deviceID_.has_value();
}

bool HostSessionAccess::trustedDevicesChanged(const Secrets& newSecrets) {
  std::map<ObserverID, Task> observers;
  {
    std::lock_guard guard(lock_);
    if (!open_)
      return false;
    if (deviceID_) {
      // Bound to A, adding or dropping B changes nothing; A missing or holding another secret
      // falls through to the close.
      const auto accepted = acceptedSecrets_.find(*deviceID_);
      const auto now = newSecrets.find(*deviceID_);
      if (accepted != acceptedSecrets_.end() && now != newSecrets.end() &&
          accepted->second == now->second)
        return true;
    } else if (newSecrets == acceptedSecrets_) {
      return true;
    }
    observers = closeLocked();
  }
  for (auto& [id, observer] : observers)
    observer();
  return false;
}

void HostSessionAccess::revoke() {
  std::map<ObserverID, Task> observers;
  {
    std::lock_guard guard(lock_);
    observers = closeLocked();
  }
  for (auto& [id, observer] : observers)
    observer();
}

std::map<HostSessionAccess::ObserverID, Task> HostSessionAccess::closeLocked() {
  open_ = false;
  // The caller must hold the lock. Leaving an empty map behind is what makes a repeated revoke run
  // nothing.
  return std::exchange(revocationObservers_, {});
}

std::optional<HostSessionAccess::Remover> HostSessionAccess::observeRevocation(Task observer) {
  std::lock_guard guard(lock_);
  if (!open_ || !deviceID_)
    return std::nullopt;
  const ObserverID id = nextObserverID_++;
  revocationObservers_.emplace(id, std::move(observer));
  return Remover(weak_from_this(), id);
}

void HostSessionAccess::removeObserver(ObserverID id) {
  Task removed; // destroyed after the lock is released: its captures may call back in
  std::lock_guard guard(lock_);
  const auto it = revocationObservers_.find(id);
  // Revocation may already have taken the observer; removal then does nothing and cannot stop it
  // from running.
  if (it == revocationObservers_.end())
    return;
  removed = std::move(it->second);
  revocationObservers_.erase(it);
}

void HostSessionAccess::Remover::operator()() const {
  if (const auto access = access_.lock())
    access->removeObserver(id_);
}

} // namespace tamberlyn
