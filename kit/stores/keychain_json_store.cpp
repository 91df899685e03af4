/*
 * Turns each store operation into a query dictionary, hands it to the injected keychain operations
 * and maps the returned status to a value or a KeychainError. Queries all start from `baseQuery`,
 * so lookups, writes and removals address the same item. Saving tries an update first and falls
 * back to an add.
 */
#include "kit/stores/keychain_json_store.h"

namespace tamberlyn {

namespace {
std::string describe(KeychainStatus status) {
  return "The keychain answered with status " + std::to_string(status);
}
} // namespace

KeychainError::KeychainError(KeychainStatus status)
    : std::runtime_error(describe(status)), status_(status) {}

KeychainItemStore::KeychainItemStore(std::string service, std::string account, bool dataProtection,
                                     std::optional<std::string> accessGroup,
                                     std::optional<KeychainAccessibility> accessibility,
                                     KeychainOperations operations)
    : service_(std::move(service)), account_(std::move(account)), dataProtection_(dataProtection),
      accessGroup_(std::move(accessGroup)), accessibility_(accessibility),
      operations_(std::move(operations)) {}

KeychainDictionary KeychainItemStore::baseQuery() const {
  KeychainDictionary query;
  query.itemClass = KeychainItemClass::genericPassword;
  query.service = service_;
  query.account = account_;
  // Set only when true; otherwise the field keeps its default and the query does not mention the
  // data-protection keychain.
  if (dataProtection_)
    query.useDataProtectionKeychain = true;
  if (accessGroup_)
    query.accessGroup = accessGroup_;
  return query;
}

KeychainDictionary KeychainItemStore::query(bool interactive) const {
  auto dictionary = baseQuery();
  if (!interactive)
    dictionary.authenticationContext = KeychainAuthenticationContext{};
  return dictionary;
}

std::optional<SecretBytes> KeychainItemStore::loadBytes(bool interactive) {
  auto lookup = query(interactive);
  lookup.returnData = true;
  lookup.matchLimit = KeychainMatchLimit::one;
  auto result = operations_.copy(lookup);
  // Recorded before the throws below, so the status survives when `load` swallows the exception.
  lastLoadStatus_ = result.status;
  if (result.status == keychain_status::itemNotFound)
    return std::nullopt;
  if (result.status != keychain_status::success)
    throw KeychainError(result.status);
  // Success without data is an error of its own, so it cannot be mistaken for a missing item.
  if (!result.data)
    throw KeychainError(keychain_status::decode);
  return std::move(result.data);
}

KeychainDictionary KeychainItemStore::updateAttributes(const SecretBytes& bytes) const {
  KeychainDictionary attributes;
  attributes.valueData = bytes;
  // Without a configured accessibility the update carries the data alone.
  if (accessibility_)
    attributes.accessible = accessibility_;
  return attributes;
}

void KeychainItemStore::updateExistingBytes(const SecretBytes& bytes, bool interactive) {
  const auto status = operations_.update(query(interactive), updateAttributes(bytes));
  if (status != keychain_status::success)
    throw KeychainError(status);
}

void KeychainItemStore::saveBytes(const SecretBytes& bytes, bool interactive) {
  const auto status = operations_.update(query(interactive), updateAttributes(bytes));
  if (status == keychain_status::success)
    return;
  // Only a missing item may lead to an add. A locked or refused keychain has to surface here,
  // because it says nothing about whether the item exists.
  if (status != keychain_status::itemNotFound)
    throw KeychainError(status);
  add(bytes, interactive);
}

void KeychainItemStore::createBytes(const SecretBytes& bytes, bool interactive) {
  add(bytes, interactive);
}

void KeychainItemStore::add(const SecretBytes& bytes, bool interactive) {
  auto attributes = query(interactive);
  attributes.valueData = bytes;
  // An add names an accessibility in every case: an unset `accessibility_` compares unequal to
  // `whenUnlockedThisDeviceOnly` and so takes the second branch.
  attributes.accessible = accessibility_ == KeychainAccessibility::whenUnlockedThisDeviceOnly
                              ? KeychainAccessibility::whenUnlockedThisDeviceOnly
                              : KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
  const auto status = operations_.add(attributes);
  if (status != keychain_status::success)
    throw KeychainError(status);
}

void KeychainItemStore::deleteChecked(bool interactive) {
  const auto status = operations_.remove(query(interactive));
  if (status != keychain_status::success && status != keychain_status::itemNotFound) {
    throw KeychainError(status);
  }
}

void KeychainItemStore::remove() {
  // Uses `baseQuery`, not `query(false)`, so no context forbidding interaction is attached.
  operations_.remove(baseQuery());
}

} // namespace tamberlyn
