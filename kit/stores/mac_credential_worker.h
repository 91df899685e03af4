#pragma once
// Runs the keychain work of the remembered Mac accounts on a serial queue of its own and hands
// each result, as a value, to a callback on the caller's queue. Every keychain call forbids
// interaction, so a locked keychain fails at once instead of asking the user.
#include "kit/runtime/executor.h"
#include "kit/stores/keychain_json_store.h"
#include "kit/stores/mac_account.h"
#include "kit/stores/mac_credential_attempt.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// The worker's serial queue.
inline constexpr std::string_view macCredentialsQueueLabel =
    "com.vellacourt.tamberlyn.mac-credentials";

using MacAccountStore = KeychainJSONStore<MacAccount>;

// A failed keychain operation: the keychain's status when it answered with one.
struct MacCredentialFailure {
  std::optional<KeychainStatus> status;
  std::string description;
};

template <typename T> struct MacCredentialResult {
  std::optional<T> value; // set on success
  std::optional<MacCredentialFailure> failure;
  bool ok() const { return !failure.has_value(); }
};

class MacCredentialWorker {
public:
  // `queue` runs the keychain calls; `store` is used only there from now on.
  MacCredentialWorker(std::shared_ptr<Executor> queue, std::unique_ptr<MacAccountStore> store);

  // The stored account (the value holds nothing when there is no item).
  void read(std::shared_ptr<Executor> replyQueue,
            std::function<void(MacCredentialResult<std::optional<MacAccount>>)> done);
  // Reads the item first (a failed read fails the save), then saves the attempt's account when
  // the Mac accepted it for saving. The value tells whether an account was saved.
  void save(std::shared_ptr<MacCredentialAttempt> attempt, std::shared_ptr<Executor> replyQueue,
            std::function<void(MacCredentialResult<bool>)> done);
  // Removes the item; a missing item is fine.
  void remove(std::shared_ptr<Executor> replyQueue,
              std::function<void(MacCredentialResult<bool>)> done);

private:
  struct Shared;
  std::shared_ptr<Executor> queue_;
  std::shared_ptr<Shared> shared_;
};

} // namespace tamberlyn
