#pragma once
// The Mac sign-in account a device remembers for one Mac, with the user's consent to reuse it
// bound to one pairing: {"username", "password", "reuseConsent"?: {"version", "binding"}}.
#include "kit/protocol/json.h"
#include "kit/stores/saved_host.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlyn {

// The user's consent to reuse an account, bound to one pairing by a SHA-256 over it.
struct MacCredentialConsent {
  std::int64_t version = 1;
  Bytes binding; // 32 bytes

  // The consent for `host` as paired with the device app installation `installID`.
  static MacCredentialConsent make(const SavedHost& host, std::string_view installID);

  friend bool operator==(const MacCredentialConsent&, const MacCredentialConsent&) = default;
};

struct MacAccount {
  std::string username;
  std::string password;
  std::optional<MacCredentialConsent> reuseConsent;

  MacAccount() = default;
  MacAccount(std::string username, std::string password,
             std::optional<MacCredentialConsent> reuseConsent = std::nullopt);
  MacAccount(const MacAccount& other) = default;
  MacAccount(MacAccount&& other) noexcept = default;
  MacAccount& operator=(const MacAccount& other) = default;
  MacAccount& operator=(MacAccount&& other) noexcept = default;
  // The password is wiped from memory when the account goes.
  ~MacAccount();

  friend bool operator==(const MacAccount& a, const MacAccount& b) {
    return a.username == b.username && a.password == b.password && a.reuseConsent == b.reuseConsent;
  }
};

template <> struct JsonCoding<MacCredentialConsent> {
  static MacCredentialConsent decode(const Json& value);
  static Json encode(const MacCredentialConsent& consent);
};

template <> struct JsonCoding<MacAccount> {
  static MacAccount decode(const Json& value);
  static Json encode(const MacAccount& account);
};

} // namespace tamberlyn
