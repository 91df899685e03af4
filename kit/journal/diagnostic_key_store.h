#pragma once
// The one key that seals the journal, kept in a keychain item (service given at creation,
// account "diagnostic-key.v1") as the JSON record
// {"schema":1,"generation":"<UUID>","bytes":"<b64>"}. The key is made at run time from the system's
// random source the first time an empty journal is opened, replaced when the journal is cleared,
// and never handed out by a build that may not keep it. No call ever asks the user anything: a
// locked keychain is `unavailable`.
//
// The store keeps no key between calls and has no lock of its own: the journal uses it from its
// own queue. Two creators racing are settled by the keychain: the loser reads the winner's key.
#include "kit/journal/diagnostic_archive.h"
#include "kit/stores/keychain_json_store.h"

#include <exception>
#include <optional>
#include <string>

namespace tamberlyn {

enum class DiagnosticKeyStoreError { unsupportedBuild, unavailable, missingKey, corruptKey };

class DiagnosticKeyStoreException : public std::exception {
public:
  explicit DiagnosticKeyStoreException(DiagnosticKeyStoreError error) : error_(error) {}
  DiagnosticKeyStoreError error() const { return error_; }
  const char* what() const noexcept override;

private:
  DiagnosticKeyStoreError error_;
};

// Where the journal gets its key. Throws DiagnosticKeyStoreException.
class DiagnosticKeyProviding {
public:
  virtual ~DiagnosticKeyProviding() = default;
  // Whether keys can be had at all in this build.
  virtual bool enabled() const = 0;
  // The stored key; with none stored, a new one unless `requireExisting` (an archive exists, and
  // a fresh key would never open it).
  virtual DiagnosticJournalKey loadOrCreate(bool requireExisting) = 0;
  // Replaces the stored key with a new one of a new generation.
  virtual DiagnosticJournalKey rotate() = 0;
  // A new key whatever is stored: adds the item or replaces a missing or damaged one. Only a clear
  // (the user's consent to discard the journal) calls it.
  virtual DiagnosticJournalKey replaceWithNewKey() = 0;
};

class DiagnosticKeyStore final : public DiagnosticKeyProviding {
public:
  // What this build may do with keys.
  struct Policy {
    bool dataProtection = false;
    std::optional<std::string> accessGroup;

    static Policy protectedKeychain(std::optional<std::string> group) { return {true, group}; }
    static Policy unavailable() { return {}; }
  };

  struct Record {
    std::uint8_t schema = 1;
    Uuid generation;
    SecretBytes bytes;
  };

  static constexpr std::string_view account = "diagnostic-key.v1";

  DiagnosticKeyStore(std::string service, Policy policy,
                     KeychainOperations operations);

  bool enabled() const override { return enabled_; }
  DiagnosticJournalKey loadOrCreate(bool requireExisting) override;
  DiagnosticJournalKey rotate() override;
  DiagnosticJournalKey replaceWithNewKey() override;

  // The stored record, or nothing when there is no item.
  std::optional<Record> load();
  // The record as a key; `corruptKey` unless schema 1 and 32 bytes.
  static DiagnosticJournalKey validate(const Record& record);

private:
  static Record makeRecord();

  bool enabled_;
  KeychainJSONStore<Record> store_;
};

TAMBERLYN_JSON_CODING(DiagnosticKeyStore::Record);

// The access group the journal key lives in; uninstalling deletes the item by it.
inline constexpr std::string_view diagnosticKeyAccessGroup =
    "Q7KWZ3RX5N.com.vellacourt.tamberlyn.host";

// The policy this process's own signature allows: the protected keychain in the app's access group
// when the build is trusted with the keychain, otherwise none.
DiagnosticKeyStore::Policy protectedStoragePolicy(bool keychainTrusted);

} // namespace tamberlyn
