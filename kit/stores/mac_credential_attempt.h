#pragma once
// One offered use of a Mac account in one sign-in. The device app's connection code may use it
// from any thread; after the Mac answers, it decides whether the account may be saved. The
// account is released as soon as it is no longer needed.
#include "kit/protocol/json.h"
#include "kit/stores/mac_account.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tamberlyn {

class MacCredentialAttempt {
public:
  struct Finish {
    bool acceptedForSave = false;
    bool sent = false;
    bool operator==(const Finish&) const = default;
  };

  // `remember`: save the account once the Mac has accepted it.
  MacCredentialAttempt(MacAccount account, bool remember);
  MacCredentialAttempt(const MacCredentialAttempt&) = delete;
  MacCredentialAttempt& operator=(const MacCredentialAttempt&) = delete;

  const Uuid& id() const { return id_; }
  bool remember() const { return remember_; }

  // Hands the account to `send` once: only while active and not yet sent. `send` runs under the
  // attempt's lock, so sending and revoking cannot interleave; it must not call back into this
  // attempt (doing so throws std::logic_error instead of deadlocking). Without `remember` the
  // account is dropped right after. Returns whether `send` was called.
  template <typename Send> bool withCredentialsForSend(Send&& send) {
    std::lock_guard lock(lock_);
    if (!active_ || sent_ || !account_)
      return false;
    sent_ = true;
    {
      SendingScope scope(sendingThread_);
      std::forward<Send>(send)(static_cast<const MacAccount&>(*account_));
    }
    if (!remember_)
      account_.reset();
    return true;
  }

  // Ends the attempt with the Mac's answer. Keeps the account only when it was sent, accepted
  // and is to be remembered.
  Finish finish(bool accepted);
  // Ends the attempt without saving anything.
  void revoke();
  // The account once, when the Mac accepted it for saving; nothing otherwise.
  std::optional<MacAccount> takeAccountForSave();

private:
  class SendingScope {
  public:
    explicit SendingScope(std::atomic<std::thread::id>& slot) : slot_(slot) {
      slot_.store(std::this_thread::get_id());
    }
    ~SendingScope() { slot_.store(std::thread::id()); }
    SendingScope(const SendingScope&) = delete;
    SendingScope& operator=(const SendingScope&) = delete;

  private:
    std::atomic<std::thread::id>& slot_;
  };
  // Throws when called from inside the send callback on the same thread.
  void checkNotSending() const;

  const Uuid id_;
  const bool remember_;
  std::mutex lock_;
  std::optional<MacAccount> account_;
  bool active_ = true;
  bool sent_ = false;
  bool acceptedForSave_ = false;
  // The thread running the send callback, if any; read before taking the lock.
  std::atomic<std::thread::id> sendingThread_;
};

} // namespace tamberlyn
