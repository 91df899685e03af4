#pragma once
// The keychain seam: the four item primitives (copy, update, add, delete) that the keychain
// stores call, described by plain dictionaries and answered with the platform's numeric status
// codes. The store logic stays the same whichever keychain answers: the Secret Service on Linux,
// or the in-memory fake in tests.
#include "kit/runtime/secret_bytes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamberlyn {

using KeychainStatus = std::int32_t;

// Status codes with a fixed meaning, numbered as the platform numbers them so that a status
// logged or carried in an error reads the same everywhere.
namespace keychain_status {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus userCanceled = -128;            // an unlock prompt was refused
inline constexpr KeychainStatus notAvailable = -25291;          // no keychain service to talk to
inline constexpr KeychainStatus duplicateItem = -25299;         // add of an item that exists
inline constexpr KeychainStatus itemNotFound = -25300;          // no such item
inline constexpr KeychainStatus noDefaultKeychain = -25307;     // nowhere to create a new item
inline constexpr KeychainStatus interactionNotAllowed = -25308; // locked, and asking is forbidden
inline constexpr KeychainStatus decode = -26275;                // a lookup returned no bytes
inline constexpr KeychainStatus io = -36;                       // the service failed otherwise
} // namespace keychain_status

// The accessibility classes of new data: readable after the first unlock since start-up, or
// only while the session is unlocked; neither migrates to another machine.
enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly, whenUnlockedThisDeviceOnly };

enum class KeychainItemClass { genericPassword };

enum class KeychainMatchLimit { one };

// Attached to a query that must not ask the user anything: a lookup that would need an unlock
// or a password fails at once instead.
struct KeychainAuthenticationContext {
  bool interactionNotAllowed = true;
  bool operator==(const KeychainAuthenticationContext&) const = default;
};

// One query or attribute dictionary. A field left empty is a key left out of the dictionary, so
// tests can check exactly which keys a store sends.
struct KeychainDictionary {
  std::optional<KeychainItemClass> itemClass;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<bool> useDataProtectionKeychain;
  std::optional<std::string> accessGroup;
  std::optional<KeychainAuthenticationContext> authenticationContext;
  std::optional<bool> returnData;
  std::optional<KeychainMatchLimit> matchLimit;
  std::optional<SecretBytes> valueData;
  std::optional<KeychainAccessibility> accessible;

  bool operator==(const KeychainDictionary&) const = default;

  // True when the caller forbade interaction (an authentication context that says so).
  bool forbidsInteraction() const {
    return authenticationContext && authenticationContext->interactionNotAllowed;
  }
};

struct KeychainCopyResult {
  KeychainStatus status = keychain_status::success;
  // The item's data, passed on only when the lookup returned a byte string.
  std::optional<SecretBytes> data;
};

// Four replaceable callbacks, so the stores can run against another keychain implementation.
// `remove` is the delete primitive (`delete` is a C++ keyword).
struct KeychainOperations {
  std::function<KeychainCopyResult(const KeychainDictionary& query)> copy;
  std::function<KeychainStatus(const KeychainDictionary& query,
                               const KeychainDictionary& attributes)>
      update;
  std::function<KeychainStatus(const KeychainDictionary& attributes)> add;
  std::function<KeychainStatus(const KeychainDictionary& query)> remove;
};

} // namespace tamberlyn
