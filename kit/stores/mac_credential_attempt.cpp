/*
 * Ends an attempt and releases its account at most once: `finish` decides whether the account is
 * kept, `takeAccountForSave` moves it out, and `revoke` drops it at any time before that. All
 * three check for the send callback's thread before locking, since the mutex is not recursive.
 */
#include "kit/stores/mac_credential_attempt.h"

#include <stdexcept>

namespace tamberlyn {

MacCredentialAttempt::MacCredentialAttempt(MacAccount account, bool remember)
    : id_(Uuid::random()), remember_(remember), account_(std::move(account)) {}

void MacCredentialAttempt::checkNotSending() const {
  if (sendingThread_.load() == std::this_thread::get_id()) {
    throw std::logic_error("a credential attempt was used from inside its own send callback");
  }
}

MacCredentialAttempt::Finish MacCredentialAttempt::finish(bool accepted) {
  checkNotSending();
  std::lock_guard lock(lock_);
  if (!active_)
    return {};
  active_ = false;
  // For example, `finish(true)` gives {false, false} when nothing was sent, and {false, true} when
  // sent without `remember`.
  if (accepted && sent_) {
    acceptedForSave_ = remember_;
    if (acceptedForSave_)
      return {true, true};
  }
  acceptedForSave_ = false;
  account_.reset();
  return {false, sent_};
}

void MacCredentialAttempt::revoke() {
  checkNotSending();
  std::lock_guard lock(lock_);
  active_ = false;
  acceptedForSave_ = false;
  account_.reset();
}

std::optional<MacAccount> MacCredentialAttempt::takeAccountForSave() {
  checkNotSending();
  std::lock_guard lock(lock_);
  if (!acceptedForSave_)
    return std::nullopt;
  acceptedForSave_ = false;
  return std::exchange(account_, std::nullopt);
}

} // namespace tamberlyn
