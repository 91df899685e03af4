#pragma once
// The grant that lets one device connection act on this computer. It is made when the connection
// is accepted, with the paired devices' secrets of that moment; bound once to the device whose
// hello proves its pairing; and revoked for good when the session ends or its device is removed
// or re-keyed. Revocation tells registered observers so that work for the session waiting on
// other queues is cancelled.
//
// The main thread, the network queue and helper-call queues share a grant, so every field is
// read and written under one lock, and observers always run after it is released: an observer
// may call back into the same grant. Never hold this lock together with another object's lock.
#include "kit/runtime/secret_bytes.h"
#include "kit/runtime/task.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamberlyn {

class HostSessionAccess : public std::enable_shared_from_this<HostSessionAccess> {
public:
  // Paired device id to that device's secret.
  using Secrets = std::map<std::string, SecretBytes, std::less<>>;
  // Names one stored revocation observer.
  using ObserverID = std::uint64_t;

  // Ends one observation; holds the grant weakly, so it neither keeps the grant alive nor fails
  // once the grant is gone.
  class Remover {
  public:
    Remover(std::weak_ptr<HostSessionAccess> access, ObserverID id)
        : access_(std::move(access)), id_(id) {}
    void operator()() const;
    ObserverID id() const { return id_; }

  private:
    std::weak_ptr<HostSessionAccess> access_;
    ObserverID id_;
  };

  // Open and unbound, with no observers.
  static std::shared_ptr<HostSessionAccess> make(Secrets acceptedSecrets);

  bool isOpen() const;
  // The paired device the grant is bound to, if any.
  std::optional<std::string> deviceID() const;

  // Binds the grant to `deviceID` when it is open, not yet bound and the device was paired when
  // the connection was accepted. False otherwise, also for a second call with the same id; the
  // grant is then left as it was.
  bool authorize(const std::string& deviceID);

  // Whether the grant may stay after the paired-device list became `newSecrets`; false means it
  // has just been revoked. A bound grant stays while its own device keeps the same secret; an
  // unbound one only while the whole list is unchanged.
  bool trustedDevicesChanged(const Secrets& newSecrets);

  // Closes the grant and runs the observers once, on the calling thread. Repeating it does
  // nothing.
  void revoke();

  // Stores `observer` to run at revocation, when the grant is open and bound. Otherwise stores
  // nothing and answers nothing: the caller treats the grant as revoked at once.
  std::optional<Remover> observeRevocation(Task observer);
  void removeObserver(ObserverID id);

private:
  explicit HostSessionAccess(Secrets acceptedSecrets);
  // Closes under the held lock and hands back the observers to run after it is released.
  std::map<ObserverID, Task> closeLocked();

  mutable std::mutex lock_;
  const Secrets acceptedSecrets_;
  bool open_ = true;
  std::optional<std::string> deviceID_;
  std::map<ObserverID, Task> revocationObservers_;
  ObserverID nextObserverID_ = 1;
};

} // namespace tamberlyn
