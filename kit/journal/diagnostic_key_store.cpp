/*
 * Keeps one secret key record in a keychain item and turns keychain results into the four key
 * store errors. The three ways to obtain a key differ in what they accept in the item:
 * loadOrCreate adds a record only where none is found, rotate changes only an existing valid one,
 * and replaceWithNewKey saves without looking. A record becomes a key only through validate,
 * whether it was read or has just been made.
 */
#include "kit/journal/diagnostic_key_store.h"

#include "kit/crypto/random.h"

namespace tamberlyn {

namespace {

using Error = DiagnosticKeyStoreError;

[[noreturn]] void fail(Error error) {
  throw DiagnosticKeyStoreException(error);
}

// Never interactive: the journal's key is not worth a prompt.
constexpr bool interactive = false;

} // namespace

const char* DiagnosticKeyStoreException::what() const noexcept {
  switch (error_) {
  case Error::unsupportedBuild:
    return "This build cannot keep the journal key.";
  case Error::unavailable:
    return "The journal key is not available.";
  case Error::missingKey:
    return "The journal key is missing.";
  case Error::corruptKey:
    break;
  }
  return "The journal key is damaged.";
}

// Checks form only: a generation that is not a UUID throws, while a wrong schema number or key
// length passes and is caught later by validate.
DiagnosticKeyStore::Record JsonCoding<DiagnosticKeyStore::Record>::decode(const Json& value) {
  requireObject(value, "key record");
  DiagnosticKeyStore::Record record;
  record.schema = readMember<std::uint8_t>(value, "schema");
  const auto generation = Uuid::parse(readMember<std::string>(value, "generation"));
  if (!generation) {
    throw JsonDecodeError("generation: Expected a UUID");
  }
  record.generation = *generation;
  record.bytes = readSecretMember(value, "bytes");
  return record;
}

Json JsonCoding<DiagnosticKeyStore::Record>::encode(const DiagnosticKeyStore::Record& record) {
  Json object = Json::object();
  writeMember(object, "schema", record.schema);
  writeMember(object, "generation", record.generation.text());
  writeSecretMember(object, "bytes", record.bytes);
  return object;
}

// Without data protection the access group is dropped and enabled_ is false, so the methods that
// hand out keys refuse before they use store_.
DiagnosticKeyStore::DiagnosticKeyStore(std::string service, Policy policy,
                                       KeychainOperations operations)
    : enabled_(policy.dataProtection),
      store_(std::move(service), std::string(account), true,
             policy.dataProtection ? policy.accessGroup : std::nullopt, std::nullopt,
             std::move(operations)) {}

std::optional<DiagnosticKeyStore::Record> DiagnosticKeyStore::load() {
  if (auto record = store_.load(interactive)) {
    return record;
  }
  // An empty result has several causes, and only the status of that same load tells them apart, so
  // it is read before store_ is used again.
  const KeychainStatus status = store_.lastLoadStatus();
  if (status == keychain_status::itemNotFound) {
    return std::nullopt;
  }
  // An item was read, but its data is not a record.
  if (status == keychain_status::success) {
    fail(Error::corruptKey);
  }
  fail(Error::unavailable);
}

DiagnosticJournalKey DiagnosticKeyStore::validate(const Record& record) {
  if (record.schema != 1 || record.bytes.size() != DiagnosticJournalKey::byteCount) {
    fail(Error::corruptKey);
  }
  return DiagnosticJournalKey(record.generation, record.bytes);
}

DiagnosticKeyStore::Record DiagnosticKeyStore::makeRecord() {
  Record record;
  record.schema = 1;
  record.generation = Uuid::random();
  record.bytes = randomSecret(DiagnosticJournalKey::byteCount);
  return record;
}

DiagnosticJournalKey DiagnosticKeyStore::loadOrCreate(bool requireExisting) {
  if (!enabled_) {
    fail(Error::unsupportedBuild);
  }
  // A stored but damaged record throws here and is not replaced, because a new key could not open
  // an archive sealed with the old one.
  if (auto existing = load()) {
    return validate(*existing);
  }
  if (requireExisting) {
    fail(Error::missingKey);
  }
  const Record record = makeRecord();
  try {
    store_.create(record, interactive);
  } catch (const KeychainError& error) {
    // Only a duplicate means that a usable key may be in the item by now; other statuses end the
    // attempt.
    if (error.status() != keychain_status::duplicateItem) {
      fail(Error::unavailable);
    }
    // Another creator won the race: its key is the one in the item.
    if (auto winner = load()) {
      return validate(*winner);
    }
    // The item that caused the duplicate was gone again when it was read. Creation is not tried a
    // second time.
    fail(Error::unavailable);
  } catch (const DiagnosticKeyStoreException&) {
    // Caught ahead of its base class std::exception, so that an error of this type keeps its own
    // code and is not turned into unavailable.
    throw;
  } catch (const std::exception&) {
    fail(Error::unavailable);
  }
  return validate(record);
}

DiagnosticJournalKey DiagnosticKeyStore::rotate() {
  if (!enabled_) {
    fail(Error::unsupportedBuild);
  }
  const auto existing = load();
  if (!existing) {
    fail(Error::missingKey);
  }
  (void)validate(*existing); // a damaged item is never rotated
  const Record record = makeRecord();
  try {
    store_.updateExisting(record, interactive);
  } catch (const KeychainError& error) {
    // The item can vanish between the load above and this update. Reporting missingKey lets
    // performClear go on to replaceWithNewKey, which it would not do for unavailable.
    fail(error.status() == keychain_status::itemNotFound ? Error::missingKey : Error::unavailable);
  } catch (const std::exception&) {
    fail(Error::unavailable);
  }
  return validate(record);
}

DiagnosticJournalKey DiagnosticKeyStore::replaceWithNewKey() {
  if (!enabled_) {
    fail(Error::unsupportedBuild);
  }
  const Record record = makeRecord();
  try {
    // Nothing is loaded first, so a damaged record cannot stop the replacement.
    store_.save(record, interactive);
  } catch (const std::exception&) {
    fail(Error::unavailable);
  }
  return validate(record);
}

DiagnosticKeyStore::Policy protectedStoragePolicy(bool keychainTrusted) {
  if (!keychainTrusted) {
    // This policy has data protection off, so enabled() is false and the journal's open reports
    // unsupportedBuild.
    return DiagnosticKeyStore::Policy::unavailable();
  }
  return DiagnosticKeyStore::Policy::protectedKeychain(std::string(diagnosticKeyAccessGroup));
}

} // namespace tamberlyn
