#pragma once
// One JSON value kept as the data of one generic-password keychain item. The store knows only
// where the item lives and never caches the value. It takes no lock and makes no thread hop:
// callers confine one store to one thread or queue.
//
// Failures carry the keychain's status, so a caller can tell a locked or refused keychain from a
// missing item; `lastLoadStatus` keeps the last lookup's status even when `load` swallowed it.
#include "kit/stores/stored_value_coding.h"
#include "platform/keychain.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tamberlyn {

enum class KeychainErrorCode { unexpectedStatus };

class KeychainError : public std::runtime_error {
public:
  explicit KeychainError(KeychainStatus status);
  KeychainErrorCode code() const { return KeychainErrorCode::unexpectedStatus; }
  KeychainStatus status() const { return status_; }

private:
  KeychainStatus status_;
};

// The item logic on encoded bytes; `KeychainJSONStore<T>` adds the JSON coding.
class KeychainItemStore {
public:
  KeychainItemStore(std::string service, std::string account, bool dataProtection,
                    std::optional<std::string> accessGroup,
                    std::optional<KeychainAccessibility> accessibility,
                    KeychainOperations operations);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  bool dataProtection() const { return dataProtection_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  const std::optional<KeychainAccessibility>& accessibility() const { return accessibility_; }
  KeychainStatus lastLoadStatus() const { return lastLoadStatus_; }
  // The last lookup failed for another reason than a missing item.
  bool lastLoadFailed() const {
    return lastLoadStatus_ != keychain_status::success &&
           lastLoadStatus_ != keychain_status::itemNotFound;
  }

  // Class, service and account; the data-protection flag and access group when they apply.
  KeychainDictionary baseQuery() const;
  // `baseQuery`, plus a context that forbids interaction unless `interactive`.
  KeychainDictionary query(bool interactive) const;

  // The item's bytes, or nothing when there is no item. Throws KeychainError.
  std::optional<SecretBytes> loadBytes(bool interactive);
  void updateExistingBytes(const SecretBytes& bytes, bool interactive);
  void saveBytes(const SecretBytes& bytes, bool interactive);
  void createBytes(const SecretBytes& bytes, bool interactive);
  // Removes the item; a missing item is fine. Throws KeychainError.
  void deleteChecked(bool interactive);
  // Removes the item with the base query and ignores the outcome (`delete`).
  void remove();

private:
  KeychainDictionary updateAttributes(const SecretBytes& bytes) const;
  void add(const SecretBytes& bytes, bool interactive);

  std::string service_;
  std::string account_;
  bool dataProtection_;
  std::optional<std::string> accessGroup_;
  std::optional<KeychainAccessibility> accessibility_;
  KeychainOperations operations_;
  KeychainStatus lastLoadStatus_ = keychain_status::success;
};

template <typename T> class KeychainJSONStore : public KeychainItemStore {
public:
  using KeychainItemStore::KeychainItemStore;

  KeychainJSONStore(const KeychainJSONStore&) = delete;
  KeychainJSONStore& operator=(const KeychainJSONStore&) = delete;

  // Throws KeychainError for a lookup that failed, JsonDecodeError for data that does not
  // decode; nothing when there is no item.
  std::optional<T> loadChecked(bool interactive) {
    auto bytes = loadBytes(interactive);
    if (!bytes)
      return std::nullopt;
    return decodeStoredValue<T>(bytes->view());
  }

  // `loadChecked` with every failure turned into nothing; see `lastLoadStatus`.
  std::optional<T> load(bool interactive) {
    try {
      return loadChecked(interactive);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Replaces the data of an existing item; a missing item fails with its status.
  void updateExisting(const T& value, bool interactive) {
    updateExistingBytes(encode(value), interactive);
  }
  // Replaces the data, creating the item when it does not exist.
  void save(const T& value, bool interactive) { saveBytes(encode(value), interactive); }
  // Creates the item; fails when it exists.
  void create(const T& value, bool interactive) { createBytes(encode(value), interactive); }

private:
  static SecretBytes encode(const T& value) {
    Bytes bytes = encodeStoredValue(value);
    return SecretBytes::adopt(bytes);
  }
};

} // namespace tamberlyn
