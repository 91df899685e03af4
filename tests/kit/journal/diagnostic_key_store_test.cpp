/*
 * Runs the diagnostic key store against an in-memory keychain and checks both the result of each
 * operation and the item left behind. Every store a test makes works on the fixture's one
 * keychain, so a key passes from one store to another only through the stored item. Tests plant an
 * item or arm a failure first, then call the store and compare the error or the item. Failures are
 * armed for the next matching call only, so they have to be set again for each operation.
 */
#include "kit/journal/diagnostic_key_store.h"
#include "platform/sim/fake_keychain.h"

#include <functional>
#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Error = DiagnosticKeyStoreError;
constexpr std::string_view service = "com.vellacourt.tamberlyn.host.diagnostics";
const std::string group(diagnosticKeyAccessGroup);

// An empty result means the operation did not throw. An exception of another type passes through
// and fails the test.
std::optional<Error> keyErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const DiagnosticKeyStoreException& error) {
    return error.error();
  }
  return std::nullopt;
}

// The members are public because the table's lambdas reach them through a reference to this base
// class, which protected access would not allow even from a derived test.
class DiagnosticKeyStoreTest : public ::testing::Test {
public:
  DiagnosticKeyStore store(DiagnosticKeyStore::Policy policy = protectedStoragePolicy(true)) {
    return DiagnosticKeyStore(std::string(service), policy, keychain.operations());
  }
  // Looks into the fake keychain directly, so a check does not depend on the store under test.
  std::optional<FakeKeychain::Item> item() const {
    return keychain.item(true, std::string(service), "diagnostic-key.v1", group);
  }
  void putItem(std::string_view json) {
    keychain.putItem(true, std::string(service), "diagnostic-key.v1", asBytes(json), group);
  }
  // Builds a key record in the store's own JSON form, with the schema and key length left to the
  // caller so that either can be wrong. The generation is random, so two records never pass for
  // the same key.
  static std::string record(int schema, std::size_t bytes) {
    Json json = Json::object();
    json["schema"] = schema;
    json["generation"] = Uuid::random().text();
    json["bytes"] = JsonCoding<Bytes>::encode(Bytes(bytes, 7));
    return toString(writeJson(json));
  }

  FakeKeychain keychain;
};

TEST_F(DiagnosticKeyStoreTest, CreatesOnceThenLoadsTheSameKeyWithoutAnyPrompt) {
  auto keys = store();
  // false permits creating a key when none is stored; the later call with true must find this one.
  const auto first = keys.loadOrCreate(false);
  const auto stored = item();
  ASSERT_TRUE(stored);
  const Json json = parseJson(stored->data.view());
  EXPECT_EQ(json.at("schema"), 1);
  EXPECT_EQ(json.at("generation"), first.generation().text());
  EXPECT_EQ(JsonCoding<Bytes>::decode(json.at("bytes")).size(), 32u);
  EXPECT_EQ(stored->accessible, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
  const auto second = keys.loadOrCreate(true);
  EXPECT_EQ(second.generation(), first.generation());
  EXPECT_TRUE(second.bytes() == first.bytes());
  // Covers the calls of both the creation and the load. An attribute missing from just one query
  // could bring up a prompt or look in another keychain.
  for (const auto& call : keychain.calls()) {
    EXPECT_TRUE(call.query.forbidsInteraction());
    EXPECT_EQ(call.query.useDataProtectionKeychain, true);
    EXPECT_EQ(call.query.accessGroup, group);
  }
}

TEST_F(DiagnosticKeyStoreTest, RotateReplacesTheKey) {
  auto keys = store();
  const auto old = keys.loadOrCreate(false);
  const auto rotated = keys.rotate();
  EXPECT_NE(rotated.generation(), old.generation());
  EXPECT_FALSE(rotated.bytes() == old.bytes());
  // Loading again shows that the rotated key was stored and not merely returned.
  const auto again = keys.loadOrCreate(true);
  EXPECT_EQ(again.generation(), rotated.generation());
  EXPECT_TRUE(again.bytes() == rotated.bytes());
}

TEST_F(DiagnosticKeyStoreTest, ErrorTableLeavesTheItemUnchanged) {
  // Each row gives the outcomes of three operations on the same arrangement. An empty error means
  // success, which occurs once: creating a key when there is none.
  struct Case {
    const char* name;
    std::function<void(DiagnosticKeyStoreTest&)> arrange;
    std::optional<Error> loadOrCreate; // with no archive on disk
    std::optional<Error> withArchive;  // requireExisting
    std::optional<Error> rotate;
  };
  const Case cases[] = {
      {"not found", [](auto&) {}, std::nullopt, Error::missingKey, Error::missingKey},
      {"locked",
       [](auto& t) {
         t.putItem(record(1, 32));
         // A locked keychain must not look like a missing key, or a load could try to create a new
         // one in place of a key that still exists.
         t.keychain.setLocked(true);
       },
       Error::unavailable, Error::unavailable, Error::unavailable},
      {"not JSON", [](auto& t) { t.putItem("not json"); }, Error::corruptKey, Error::corruptKey,
       Error::corruptKey},
      {"no data",
       [](auto& t) {
         t.putItem(record(1, 32));
         // The item is there but comes back without data. That counts as damage, not absence, so
         // no operation writes over it.
         t.keychain.copyReturnsNoDataNext();
       },
       Error::corruptKey, Error::corruptKey, Error::corruptKey},
      {"schema 2", [](auto& t) { t.putItem(record(2, 32)); }, Error::corruptKey, Error::corruptKey,
       Error::corruptKey},
      {"31 bytes", [](auto& t) { t.putItem(record(1, 31)); }, Error::corruptKey, Error::corruptKey,
       Error::corruptKey},
      {"33 bytes", [](auto& t) { t.putItem(record(1, 33)); }, Error::corruptKey, Error::corruptKey,
       Error::corruptKey},
      {"add refused", [](auto& t) { t.keychain.failNext(FakeKeychain::Operation::add, -36); },
       Error::unavailable, Error::missingKey, Error::missingKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    using Operation = std::function<void(DiagnosticKeyStore&)>;
    const std::pair<Operation, std::optional<Error>> operations[] = {
        {[](DiagnosticKeyStore& keys) { (void)keys.loadOrCreate(false); }, c.loadOrCreate},
        {[](DiagnosticKeyStore& keys) { (void)keys.loadOrCreate(true); }, c.withArchive},
        {[](DiagnosticKeyStore& keys) { (void)keys.rotate(); }, c.rotate},
    };
    int index = 0;
    for (const auto& entry : operations) {
      const auto& operation = entry.first; // named: clang 14 cannot capture a structured binding
      const auto& expected = entry.second;
      SCOPED_TRACE(index++);
      // Each operation starts from a new keychain and a new arrangement, because an armed failure
      // is used up by the first call that meets it.
      keychain = FakeKeychain();
      c.arrange(*this);
      const auto before = item();
      auto keys = store();
      EXPECT_EQ(keyErrorOf([&] { operation(keys); }), expected);
      // The one success adds an item, so only failed operations are held to leaving the keychain
      // as it was.
      if (expected) {
        const auto after = item();
        ASSERT_EQ(after.has_value(), before.has_value());
        if (after) {
          EXPECT_TRUE(after->data == before->data);
        }
      }
    }
  }
}

TEST_F(DiagnosticKeyStoreTest, LoserOfACreationRaceGetsTheWinnersKey) {
  // The first lookup finds nothing; by the time of the add another creator has stored its key.
  putItem(record(1, 32));
  const auto winner = item();
  // The planted item is really there, but the first lookup is told it is not. The store goes on to
  // add, meets the duplicate and reads again, this time finding the winner's key.
  keychain.failNext(FakeKeychain::Operation::copy, keychain_status::itemNotFound);
  auto keys = store();
  const auto key = keys.loadOrCreate(false);
  const Json json = parseJson(winner->data.view());
  EXPECT_EQ(key.generation().text(), json.at("generation"));
  EXPECT_TRUE(item()->data == winner->data);

  // A duplicate with nothing to read afterwards is not a key.
  keychain = FakeKeychain();
  // The keychain is empty, yet the add claims a duplicate. The second lookup finds nothing, and
  // the store gives up with an error instead of returning the key it failed to save.
  keychain.failNext(FakeKeychain::Operation::add, keychain_status::duplicateItem);
  auto other = store();
  EXPECT_EQ(keyErrorOf([&] { (void)other.loadOrCreate(false); }), Error::unavailable);
}

TEST_F(DiagnosticKeyStoreTest, UnavailablePolicyMakesNoCall) {
  // Two ways to a disabled store: the explicit unavailable policy, and protected storage asked for
  // with false.
  for (auto policy : {DiagnosticKeyStore::Policy::unavailable(), protectedStoragePolicy(false)}) {
    auto keys = store(policy);
    EXPECT_FALSE(keys.enabled());
    EXPECT_EQ(keyErrorOf([&] { (void)keys.loadOrCreate(false); }), Error::unsupportedBuild);
    EXPECT_EQ(keyErrorOf([&] { (void)keys.rotate(); }), Error::unsupportedBuild);
    EXPECT_EQ(keyErrorOf([&] { (void)keys.replaceWithNewKey(); }), Error::unsupportedBuild);
  }
  // Being disabled is decided before the keychain is touched, for all three operations and both
  // policies.
  EXPECT_TRUE(keychain.calls().empty());
}

TEST_F(DiagnosticKeyStoreTest, ReplaceWithNewKeyOverwritesADamagedItemOrAddsOne) {
  // rotate would answer corruptKey here and missingKey for the empty keychain below.
  // replaceWithNewKey accepts both, which lets a journal recover from a lost key.
  putItem("not json");
  auto keys = store();
  const auto fresh = keys.replaceWithNewKey();
  EXPECT_EQ(keys.loadOrCreate(true).generation(), fresh.generation());
  keychain = FakeKeychain();
  auto empty = store();
  const auto added = empty.replaceWithNewKey();
  EXPECT_EQ(empty.loadOrCreate(true).generation(), added.generation());
  keychain.setLocked(true);
  // An unreachable keychain still fails, since the new key could not be stored.
  EXPECT_EQ(keyErrorOf([&] { (void)empty.replaceWithNewKey(); }), Error::unavailable);
}

} // namespace
} // namespace tamberlyn
