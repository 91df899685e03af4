#pragma once
// An in-memory keychain behind the keychain seam, for tests: items keyed like generic passwords,
// every call recorded with its dictionaries, statuses injectable per operation, and a lock that
// behaves like a locked keyring (refused without interaction, unlocked or refused with it).
#include "platform/keychain.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tamberlyn {

class FakeKeychain {
public:
  enum class Operation { copy, update, add, remove };

  struct Call {
    Operation operation;
    KeychainDictionary query;                     // the attributes, for add
    std::optional<KeychainDictionary> attributes; // update only
  };

  struct Item {
    SecretBytes data;
    std::optional<KeychainAccessibility> accessible;
  };

  FakeKeychain();

  // Operations bound to this keychain; they keep its state alive.
  KeychainOperations operations() const;

  // The next call of `operation` answers `status` and changes nothing. Queued per operation.
  void failNext(Operation operation, KeychainStatus status);
  // A successful copy that returns no bytes (a lookup answering something other than data).
  void copyReturnsNoDataNext();
  // While locked, calls that forbid interaction answer `interactionNotAllowed`; calls that allow
  // it unlock the keychain when `unlockOnPrompt`, else answer `userCanceled`.
  void setLocked(bool locked, bool unlockOnPrompt = false);
  bool isLocked() const;

  std::vector<Call> calls() const;
  void clearCalls();
  std::size_t itemCount() const;
  // The item stored under exactly this key, if any.
  std::optional<Item> item(bool dataProtection, const std::string& service,
                           const std::string& account,
                           const std::optional<std::string>& accessGroup = std::nullopt) const;
  // Places an item directly, bypassing the operations and the call record.
  void putItem(bool dataProtection, const std::string& service, const std::string& account,
               ByteView data, const std::optional<std::string>& accessGroup = std::nullopt);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace tamberlyn
