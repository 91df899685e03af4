/*
 * Two flags under one mutex settle a race: if `withdraw` gets the lock before `consume`, the
 * pairing is refused.
 */
#include "host/core/pairing_ticket.h"

namespace tamberlyn {

std::shared_ptr<PairingTicket> PairingTicket::make(SecretBytes token) {
  return std::make_shared<PairingTicket>(std::move(token));
}

PairingTicket::PairingTicket(SecretBytes token) : token_(std::move(token)) {}

bool PairingTicket::isOpen() const {
  std::lock_guard guard(lock_);
  return open_;
}

bool PairingTicket::isWithdrawn() const {
  std::lock_guard guard(lock_);
  return withdrawn_;
}

bool PairingTicket::consume() {
  std::lock_guard guard(lock_);
  if (!open_)
    return false;
  // Test and clear share one lock hold, so of two simultaneous callers only one gets true.
  open_ = false;
  return true;
}

void PairingTicket::withdraw() {
  std::lock_guard guard(lock_);
  open_ = false;
  withdrawn_ = true;
}

} // namespace tamberlyn
