/*
 * Checks the JSON store that keeps a list in one keychain item, against a fake keychain that
 * records its calls. The stores reach it through the operations they are given, so a test can
 * plant items, lock the keychain or make the next call of one kind fail, then compare the recorded
 * queries and the status left by the last load. A save tries an update and adds an item only when
 * none was found; other failures go to the caller and leave the stored list alone.
 */
#include "kit/stores/host_trust_stores.h"
#include "kit/stores/keychain_json_store.h"
#include "platform/sim/fake_keychain.h"

#include <gtest/gtest.h>

namespace tamberlyn {
namespace {

using Op = FakeKeychain::Operation;

TrustedDevice device(std::string id, std::uint8_t fill) {
  TrustedDevice d;
  d.id = std::move(id);
  d.name = "Ada's iPhone";
  d.model = "iPhone15,2";
  d.secret = SecretBytes(Bytes(32, fill));
  d.pairedAt = fromSecondsSinceReferenceDate(787654321.5);
  return d;
}

// Turns a thrown KeychainError into its status and a normal return into success. Other exceptions,
// such as JsonDecodeError, pass through and fail the test.
KeychainStatus statusOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const KeychainError& error) {
    return error.status();
  }
  return keychain_status::success;
}

TEST(KeychainJSONStore, QueriesHoldExactlyTheKeysTheStoreDescribes) {
  FakeKeychain keychain;
  auto legacy = makeLegacyTrustStore(keychain.operations());
  KeychainDictionary base;
  base.itemClass = KeychainItemClass::genericPassword;
  base.service = "com.vellacourt.tamberlyn.host";
  base.account = "trusted-devices";
  EXPECT_EQ(legacy->baseQuery(), base);
  EXPECT_EQ(legacy->query(true), base);
  // Passing false adds a default authentication context, which rules out prompts; passing true
  // adds nothing to the base query.
  auto nonInteractive = base;
  nonInteractive.authenticationContext = KeychainAuthenticationContext{};
  EXPECT_EQ(legacy->query(false), nonInteractive);

  auto secure = makeSecureTrustStore(keychain.operations());
  auto secureBase = base;
  secureBase.service = "com.vellacourt.tamberlyn.host.devices";
  secureBase.useDataProtectionKeychain = true;
  secureBase.accessGroup = "Q7KWZ3RX5N.com.vellacourt.tamberlyn.host";
  EXPECT_EQ(secure->baseQuery(), secureBase);

  // A lookup asks for the data of one item, without interaction.
  EXPECT_EQ(secure->loadChecked(false), std::nullopt);
  auto lookup = secureBase;
  lookup.authenticationContext = KeychainAuthenticationContext{};
  lookup.returnData = true;
  lookup.matchLimit = KeychainMatchLimit::one;
  // Making the stores and building queries did not touch the keychain, so the lookup is the one
  // recorded call.
  ASSERT_EQ(keychain.calls().size(), 1u);
  EXPECT_EQ(keychain.calls()[0].operation, Op::copy);
  EXPECT_EQ(keychain.calls()[0].query, lookup);
}

TEST(KeychainJSONStore, MissingItemIsNothingAndNoFailure) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  EXPECT_EQ(store->loadChecked(false), std::nullopt);
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::itemNotFound);
  EXPECT_FALSE(store->lastLoadFailed());
}

TEST(KeychainJSONStore, SaveCreatesThenReplacesAndRoundTrips) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  TrustedDeviceList devices{device("A", 1), device("B", 2)};
  devices[0].installID = "install-A";
  store->save(devices, true);

  // Update first, then the raw add with the default accessibility class.
  auto calls = keychain.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, Op::update);
  ASSERT_TRUE(calls[0].attributes.has_value());
  // Updates of this store leave the accessibility unset, so an existing item keeps its own; the
  // store with an explicit class in the next but one test sends it with the update too.
  EXPECT_FALSE(calls[0].attributes->accessible.has_value());
  EXPECT_EQ(calls[1].operation, Op::add);
  auto expectedAdd = store->query(true);
  // The value is taken from the call itself, so this comparison covers the other keys; the load
  // below checks the stored bytes.
  expectedAdd.valueData = calls[1].query.valueData;
  expectedAdd.accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
  EXPECT_EQ(calls[1].query, expectedAdd);

  EXPECT_EQ(store->loadChecked(false), devices);
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::success);

  devices.erase(devices.begin());
  keychain.clearCalls();
  store->save(devices, true);
  ASSERT_EQ(keychain.calls().size(), 1u); // the update alone
  EXPECT_EQ(store->loadChecked(false), devices);
  EXPECT_EQ(keychain.itemCount(), 1u);
}

TEST(KeychainJSONStore, AccessibilityRuleOfNewItemsAndUpdates) {
  FakeKeychain keychain;
  KeychainJSONStore<TrustedDeviceList> store("svc", "acct", true, std::nullopt,
                                             KeychainAccessibility::whenUnlockedThisDeviceOnly,
                                             keychain.operations());
  store.create({}, false);
  EXPECT_EQ(keychain.item(true, "svc", "acct")->accessible,
            KeychainAccessibility::whenUnlockedThisDeviceOnly);
  store.updateExisting({device("A", 1)}, false);
  EXPECT_EQ(keychain.calls().back().attributes->accessible,
            KeychainAccessibility::whenUnlockedThisDeviceOnly);
  // Unlike save, create does not fall back to an update, so a second one for the same service and
  // account is refused.
  EXPECT_EQ(statusOf([&] { store.create({}, false); }), keychain_status::duplicateItem);
}

TEST(KeychainJSONStore, UpdateExistingOfAMissingItemFails) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  EXPECT_EQ(statusOf([&] { store->updateExisting({}, true); }), keychain_status::itemNotFound);
  // The missing item is reported and nothing is added, where save would have created it.
  EXPECT_EQ(keychain.itemCount(), 0u);
}

TEST(KeychainJSONStore, LockedKeychainIsAFailureAndASaveNeverOverwritesWhatItCouldNotRead) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  const TrustedDeviceList devices{device("A", 1)};
  store->save(devices, true);
  keychain.setLocked(true);

  EXPECT_EQ(statusOf([&] { store->loadChecked(false); }), keychain_status::interactionNotAllowed);
  EXPECT_TRUE(store->lastLoadFailed());
  // `load` swallows the failure, and the status still tells it apart from a missing item.
  EXPECT_EQ(store->load(false), std::nullopt);
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::interactionNotAllowed);
  EXPECT_TRUE(store->lastLoadFailed());

  // A save while locked fails instead of creating an empty replacement.
  EXPECT_EQ(statusOf([&] { store->save({}, false); }), keychain_status::interactionNotAllowed);
  // Whether prompts are allowed decides the status: without them the locked keychain answers
  // interactionNotAllowed, with them the fake answers userCanceled. Neither is itemNotFound, so no
  // add follows.
  EXPECT_EQ(statusOf([&] { store->save({}, true); }), keychain_status::userCanceled);
  keychain.setLocked(false);
  EXPECT_EQ(store->loadChecked(false), devices);
}

TEST(KeychainJSONStore, DecodeErrorsAndMissingBytesAreNotMissingItems) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  // Planted under the service, account and access group of the secure store, so the lookup finds
  // the item and it is the decoding that fails.
  keychain.putItem(true, std::string(secureTrustStoreService), std::string(trustStoreAccount),
                   asBytes("{\"not\":\"a list\"}"), std::string(trustStoreAccessGroup));
  EXPECT_THROW(store->loadChecked(false), JsonDecodeError);
  // The keychain did its part, so the status stays success even though decoding threw. Code that
  // has to notice a damaged value must use loadChecked, because load turns this case into an
  // absent list too.
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::success);
  EXPECT_EQ(store->load(false), std::nullopt);

  // The fake reports success but hands over no bytes. The store raises its own decode status for
  // that, while the recorded status stays what the keychain answered.
  keychain.copyReturnsNoDataNext();
  EXPECT_EQ(statusOf([&] { store->loadChecked(false); }), keychain_status::decode);
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::success);
}

TEST(KeychainJSONStore, FailedStatusesPassThrough) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  keychain.failNext(Op::copy, keychain_status::notAvailable);
  EXPECT_EQ(statusOf([&] { store->loadChecked(true); }), keychain_status::notAvailable);
  EXPECT_TRUE(store->lastLoadFailed());

  keychain.failNext(Op::update, keychain_status::io);
  EXPECT_EQ(statusOf([&] { store->save({}, true); }), keychain_status::io);
  EXPECT_EQ(keychain.itemCount(), 0u); // no add after a real failure

  // The store is still empty here, so the update first answers itemNotFound, and the failure
  // waiting for the add is then reached and passed on.
  keychain.failNext(Op::add, keychain_status::noDefaultKeychain);
  EXPECT_EQ(statusOf([&] { store->save({}, true); }), keychain_status::noDefaultKeychain);
}

TEST(KeychainJSONStore, DeleteCheckedAcceptsAMissingItemAndDeleteIgnoresEverything) {
  FakeKeychain keychain;
  auto store = makeSecureTrustStore(keychain.operations());
  EXPECT_NO_THROW(store->deleteChecked(false));
  store->save({device("A", 1)}, true);
  store->deleteChecked(false);
  EXPECT_EQ(keychain.itemCount(), 0u);

  keychain.failNext(Op::remove, keychain_status::interactionNotAllowed);
  EXPECT_EQ(statusOf([&] { store->deleteChecked(false); }), keychain_status::interactionNotAllowed);
  keychain.failNext(Op::remove, keychain_status::io);
  EXPECT_NO_THROW(store->remove());
  // remove uses the bare base query, with no authentication context in it.
  EXPECT_EQ(keychain.calls().back().query, store->baseQuery());
}

} // namespace
} // namespace tamberlyn
