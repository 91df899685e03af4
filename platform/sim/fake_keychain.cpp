/*
 * Answers keychain calls from a map in memory. The functions handed out by operations() share one
 * State with the FakeKeychain; each takes the mutex, records the call, asks admit whether it may
 * go on, and only then looks at the items. Tests steer the outcome through the same State, by
 * queuing failures, setting the lock or placing items, and read back what was called and stored.
 */
#include "platform/sim/fake_keychain.h"

#include <utility>

namespace tamberlyn {

namespace {
// Primary key of a generic password: keychain, service, account, access group ("" for none).
using ItemKey = std::tuple<bool, std::string, std::string, std::string>;
} // namespace

struct FakeKeychain::State {
  mutable std::mutex mutex;
  std::map<ItemKey, Item> items;
  std::vector<Call> calls;
  std::map<Operation, std::deque<KeychainStatus>> failures;
  bool copyWithoutData = false;
  bool locked = false;
  bool unlockOnPrompt = false;

  // A field the query leaves out matches any value, except the keychain flag, where absent means
  // false. A query with only a service finds that service's items for every account and group, but
  // only outside the data protection keychain.
  static bool matches(const ItemKey& key, const KeychainDictionary& query) {
    const auto& [dataProtection, service, account, group] = key;
    if (query.useDataProtectionKeychain.value_or(false) != dataProtection)
      return false;
    if (query.service && *query.service != service)
      return false;
    if (query.account && *query.account != account)
      return false;
    if (query.accessGroup && *query.accessGroup != group)
      return false;
    return true;
  }

  // Call with the mutex held. Matches come in key order, and each iterator stays good until its
  // own item is erased.
  std::vector<std::map<ItemKey, Item>::iterator> find(const KeychainDictionary& query) {
    std::vector<std::map<ItemKey, Item>::iterator> found;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (matches(it->first, query))
        found.push_back(it);
    }
    return found;
  }

  // The status a call starts with: an injected failure, the lock, or success to go on.
  KeychainStatus admit(Operation operation, const KeychainDictionary& query) {
    // Injected failures come before the lock, so one queued for this operation is used up even
    // while locked and leaves the lock as it is. They go first in, first out: after two failNext
    // calls for copy, the first copy gets the first status and the third goes on to the lock
    // check.
    auto& queue = failures[operation];
    if (!queue.empty()) {
      const auto status = queue.front();
      queue.pop_front();
      return status;
    }
    if (locked) {
      if (query.forbidsInteraction())
        return keychain_status::interactionNotAllowed;
      if (!unlockOnPrompt)
        return keychain_status::userCanceled;
      // The unlock lasts: later calls pass, with or without interaction, until setLocked locks
      // again.
      locked = false;
    }
    return keychain_status::success;
  }

  KeychainCopyResult copy(const KeychainDictionary& query) {
    std::lock_guard lock(mutex);
    // Recorded before admit, so refused calls show up in the record too.
    calls.push_back({Operation::copy, query, std::nullopt});
    if (auto status = admit(Operation::copy, query); status != keychain_status::success) {
      return {status, std::nullopt};
    }
    auto found = find(query);
    if (found.empty())
      return {keychain_status::itemNotFound, std::nullopt};
    // The exchange stands first so that the one-shot flag is spent by the first copy that finds an
    // item, even one that did not ask for data. A copy that is refused or finds nothing leaves it
    // set.
    if (std::exchange(copyWithoutData, false) || !query.returnData.value_or(false)) {
      return {keychain_status::success, std::nullopt};
    }
    return {keychain_status::success, found.front()->second.data};
  }

  KeychainStatus update(const KeychainDictionary& query, const KeychainDictionary& attributes) {
    std::lock_guard lock(mutex);
    calls.push_back({Operation::update, query, attributes});
    if (auto status = admit(Operation::update, query); status != keychain_status::success) {
      return status;
    }
    auto found = find(query);
    if (found.empty())
      return keychain_status::itemNotFound;
    // Every match changes, not just the first. An attribute left out keeps its old value, and the
    // key fields are not touched, so no item moves in the map.
    for (auto it : found) {
      if (attributes.valueData)
        it->second.data = *attributes.valueData;
      if (attributes.accessible)
        it->second.accessible = attributes.accessible;
    }
    return keychain_status::success;
  }

  KeychainStatus add(const KeychainDictionary& attributes) {
    std::lock_guard lock(mutex);
    calls.push_back({Operation::add, attributes, std::nullopt});
    if (auto status = admit(Operation::add, attributes); status != keychain_status::success) {
      return status;
    }
    if (!find(attributes).empty())
      return keychain_status::duplicateItem;
    // Fields left out are stored as empty strings. No item has this key by now, since the
    // attributes would have matched it above.
    ItemKey key{attributes.useDataProtectionKeychain.value_or(false),
                attributes.service.value_or(""), attributes.account.value_or(""),
                attributes.accessGroup.value_or("")};
    items[key] = Item{attributes.valueData.value_or(SecretBytes()), attributes.accessible};
    return keychain_status::success;
  }

  KeychainStatus remove(const KeychainDictionary& query) {
    std::lock_guard lock(mutex);
    calls.push_back({Operation::remove, query, std::nullopt});
    if (auto status = admit(Operation::remove, query); status != keychain_status::success) {
      return status;
    }
    auto found = find(query);
    if (found.empty())
      return keychain_status::itemNotFound;
    // Erasing from a map leaves iterators to other items valid, so the collected ones can be
    // erased in turn.
    for (auto it : found)
      items.erase(it);
    return keychain_status::success;
  }
};

FakeKeychain::FakeKeychain() : state_(std::make_shared<State>()) {}

KeychainOperations FakeKeychain::operations() const {
  auto state = state_;
  return KeychainOperations{
      .copy = [state](const KeychainDictionary& q) { return state->copy(q); },
      .update = [state](const KeychainDictionary& q,
                        const KeychainDictionary& a) { return state->update(q, a); },
      .add = [state](const KeychainDictionary& a) { return state->add(a); },
      .remove = [state](const KeychainDictionary& q) { return state->remove(q); },
  };
}

void FakeKeychain::failNext(Operation operation, KeychainStatus status) {
  std::lock_guard lock(state_->mutex);
  state_->failures[operation].push_back(status);
}

void FakeKeychain::copyReturnsNoDataNext() {
  std::lock_guard lock(state_->mutex);
  state_->copyWithoutData = true;
}

// Both fields are replaced each time, so setLocked(true) after setLocked(true, true) makes prompts
// fail again.
void FakeKeychain::setLocked(bool locked, bool unlockOnPrompt) {
  std::lock_guard lock(state_->mutex);
  state_->locked = locked;
  state_->unlockOnPrompt = unlockOnPrompt;
}

bool FakeKeychain::isLocked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::vector<FakeKeychain::Call> FakeKeychain::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Forgets the record only; items, queued failures and the lock stay.
void FakeKeychain::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

std::size_t FakeKeychain::itemCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

std::optional<FakeKeychain::Item>
FakeKeychain::item(bool dataProtection, const std::string& service, const std::string& account,
                   const std::optional<std::string>& accessGroup) const {
  // No group here means the item stored without one, whereas a query without a group matches every
  // group.
  std::lock_guard lock(state_->mutex);
  auto it = state_->items.find(ItemKey{dataProtection, service, account, accessGroup.value_or("")});
  if (it == state_->items.end())
    return std::nullopt;
  return it->second;
}

void FakeKeychain::putItem(bool dataProtection, const std::string& service,
                           const std::string& account, ByteView data,
                           const std::optional<std::string>& accessGroup) {
  // Works while locked, spends no injected failure, and replaces an item already under this key,
  // dropping its accessibility.
  std::lock_guard lock(state_->mutex);
  state_->items[ItemKey{dataProtection, service, account, accessGroup.value_or("")}] =
      Item{SecretBytes(data), std::nullopt};
}

} // namespace tamberlyn
