#pragma once
// The one-shot ticket of an open pairing invitation. The host controller makes it when it opens
// an invitation and withdraws it when the invitation changes or ends; every connection accepted
// while the invitation was open holds the same ticket, and the first one whose hello proves the
// code consumes it, so one invitation pairs at most one device.
//
// The controller (main thread) and the sessions (network queue) share a ticket, so its two flags
// are read and written only under its own lock. Never hold this lock together with another
// object's lock.
#include "kit/runtime/secret_bytes.h"

#include <memory>
#include <mutex>

namespace tamberlyn {

class PairingTicket final {
public:
  // An open ticket for `token` (the invitation's 16 bytes).
  static std::shared_ptr<PairingTicket> make(SecretBytes token);
  explicit PairingTicket(SecretBytes token);
  PairingTicket(const PairingTicket&) = delete;
  PairingTicket& operator=(const PairingTicket&) = delete;

  const SecretBytes& token() const { return token_; }

  // The token has not been used and the invitation still stands.
  bool isOpen() const;
  // The invitation was replaced or ended.
  bool isWithdrawn() const;

  // Takes the ticket for one pairing: true, and the ticket is no longer open, when it was open;
  // false when it had been consumed or withdrawn meanwhile.
  bool consume();
  // The invitation changed or ended: the ticket can no longer be consumed.
  void withdraw();

private:
  const SecretBytes token_;
  mutable std::mutex lock_;
  bool open_ = true;
  bool withdrawn_ = false;
};

} // namespace tamberlyn
