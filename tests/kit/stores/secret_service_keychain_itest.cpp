// The Secret Service backend against a real keyring: the test starts a private D-Bus session bus
// (no service activation) and gnome-keyring-daemon unlocked with a test password, points libsecret
// at it, and stops both by PID afterwards.
//
// GLib keeps one session-bus connection per process and never reconnects it, so one process can
// only ever talk to one private bus. ctest runs every test in a process of its own; when the
// program runs whole, a test that needs a fresh bus after another one used it is skipped, and
// fails under CI=true, where nothing may skip.
#include "kit/stores/host_trust_stores.h"
#include "platform/linux/secret_service_keychain.h"
#include "tests/support/ci.h"
#include "tests/support/private_keyring.h"
#include "tests/support/scoped_state.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// Set once a test of this process has talked to a private bus.
bool busUsedInThisProcess = false;

class SecretServiceKeychain : public ::testing::Test {
protected:
  void SetUp() override {
    if (busUsedInThisProcess) {
      if (testing::runningInCI())
        FAIL() << "needs a process of its own: run it through ctest, which runs each test alone";
      GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    }
    if (!testing::PrivateKeyring::available()) {
      if (testing::runningInCI())
        FAIL() << "dbus-daemon and gnome-keyring-daemon are required in CI";
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }
    char pattern[] = "/tmp/tamberlyn-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    keyring_.emplace();
    const std::string problem = keyring_->start(folder_);
    ASSERT_EQ(problem, "");
    busUsedInThisProcess = true;
    operations_ = secretServiceKeychainOperations();
  }

  void TearDown() override {
    // Drop libsecret's shared connection before its bus goes away.
    secret_service_disconnect();
    keyring_.reset();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Locks the collection new items go to, as a screen lock or the user would.
  void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    const int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1);
  }

  static KeychainDictionary query(std::string account, bool interactive = false) {
    KeychainDictionary q;
    q.itemClass = KeychainItemClass::genericPassword;
    q.service = "com.vellacourt.tamberlyn.test";
    q.account = std::move(account);
    q.useDataProtectionKeychain = true;
    if (!interactive)
      q.authenticationContext = KeychainAuthenticationContext{};
    return q;
  }
  static KeychainDictionary withData(KeychainDictionary q, std::string_view data) {
    q.valueData = SecretBytes(asBytes(data));
    return q;
  }
  static KeychainDictionary lookup(KeychainDictionary q) {
    q.returnData = true;
    q.matchLimit = KeychainMatchLimit::one;
    return q;
  }

  std::filesystem::path folder_;
  std::optional<testing::PrivateKeyring> keyring_;
  KeychainOperations operations_;
};

TEST_F(SecretServiceKeychain, AddsCopiesUpdatesAndDeletesItems) {
  auto missing = operations_.copy(lookup(query("devices")));
  EXPECT_EQ(missing.status, keychain_status::itemNotFound);

  ASSERT_EQ(operations_.add(withData(query("devices"), "[1]")), keychain_status::success);
  EXPECT_EQ(operations_.add(withData(query("devices"), "[2]")), keychain_status::duplicateItem);
  auto found = operations_.copy(lookup(query("devices")));
  ASSERT_EQ(found.status, keychain_status::success);
  ASSERT_TRUE(found.data.has_value());
  EXPECT_EQ(toString(found.data->view()), "[1]");

  KeychainDictionary change;
  change.valueData = SecretBytes(asBytes("[3]"));
  EXPECT_EQ(operations_.update(query("devices"), change), keychain_status::success);
  EXPECT_EQ(toString(operations_.copy(lookup(query("devices"))).data->view()), "[3]");
  EXPECT_EQ(operations_.update(query("other"), change), keychain_status::itemNotFound);

  EXPECT_EQ(operations_.remove(query("devices")), keychain_status::success);
  EXPECT_EQ(operations_.copy(lookup(query("devices"))).status, keychain_status::itemNotFound);
  EXPECT_EQ(operations_.remove(query("devices")), keychain_status::itemNotFound);
}

TEST_F(SecretServiceKeychain, KeychainsAndAccessGroupsKeepItemsApart) {
  auto group = query("devices");
  group.accessGroup = "Q7KWZ3RX5N.com.vellacourt.tamberlyn.host";
  ASSERT_EQ(operations_.add(withData(group, "grouped")), keychain_status::success);

  // The file-based keychain is another keychain: it does not see the item.
  auto legacy = query("devices");
  legacy.useDataProtectionKeychain.reset();
  EXPECT_EQ(operations_.copy(lookup(legacy)).status, keychain_status::itemNotFound);
  // A query without a group matches any group; another group matches nothing.
  EXPECT_EQ(toString(operations_.copy(lookup(query("devices"))).data->view()), "grouped");
  auto otherGroup = query("devices");
  otherGroup.accessGroup = "other.group";
  EXPECT_EQ(operations_.copy(lookup(otherGroup)).status, keychain_status::itemNotFound);
}

TEST_F(SecretServiceKeychain, LockedKeyringIsAnErrorNeverAMissingItem) {
  ASSERT_EQ(operations_.add(withData(query("devices"), "[1]")), keychain_status::success);
  lockDefaultCollection();

  // Non-interactive calls fail at once, for an existing item and for one that may be hidden.
  EXPECT_EQ(operations_.copy(lookup(query("devices"))).status,
            keychain_status::interactionNotAllowed);
  EXPECT_EQ(operations_.copy(lookup(query("absent"))).status,
            keychain_status::interactionNotAllowed);
  KeychainDictionary change;
  change.valueData = SecretBytes(asBytes("[]"));
  EXPECT_EQ(operations_.update(query("devices"), change), keychain_status::interactionNotAllowed);
  EXPECT_EQ(operations_.add(withData(query("new"), "x")), keychain_status::interactionNotAllowed);
  EXPECT_EQ(operations_.remove(query("devices")), keychain_status::interactionNotAllowed);

  // Allowed to ask, but nobody can answer the unlock prompt here: still an error.
  const auto interactive = operations_.copy(lookup(query("devices", true)));
  EXPECT_NE(interactive.status, keychain_status::success);
  EXPECT_NE(interactive.status, keychain_status::itemNotFound);
}

TEST_F(SecretServiceKeychain, PairedDevicesSurviveSavesAndReloadsAndALockIsAnError) {
  auto store = makeSecureTrustStore(secretServiceKeychainOperations());
  EXPECT_EQ(store->loadChecked(false), std::nullopt);
  EXPECT_EQ(store->lastLoadStatus(), keychain_status::itemNotFound);

  TrustedDevice device;
  device.id = "8F0C2C1E-6B1A-4C55-9D1E-2B7F3A9C0D11";
  device.name = "Ada's iPad";
  device.model = "iPad13,1";
  device.secret = SecretBytes(Bytes(32, 0xA5));
  device.pairedAt = fromSecondsSinceReferenceDate(787654321.125);
  device.installID = "install-1";
  TrustedDeviceList devices{device};
  store->save(devices, true);
  EXPECT_EQ(store->loadChecked(false), devices);

  device.id = "second";
  device.installID.reset();
  devices.push_back(device);
  store->save(devices, true);
  EXPECT_EQ(makeSecureTrustStore(secretServiceKeychainOperations())->loadChecked(false), devices);
  // The legacy item is another item in another keychain.
  EXPECT_EQ(makeLegacyTrustStore(secretServiceKeychainOperations())->loadChecked(false),
            std::nullopt);

  lockDefaultCollection();
  try {
    store->loadChecked(false);
    ADD_FAILURE() << "a locked keyring read as a value or a missing item";
  } catch (const KeychainError& error) {
    EXPECT_EQ(error.status(), keychain_status::interactionNotAllowed);
  }
  EXPECT_TRUE(store->lastLoadFailed());
  EXPECT_THROW(store->save({}, false), KeychainError);
}

TEST(SecretServiceKeychainWithoutService, AnUnreachableServiceIsNotAvailable) {
  // A bus address where nothing listens: the calls fail as unavailable, not as missing items.
  if (busUsedInThisProcess) {
    if (testing::runningInCI())
      FAIL() << "needs a process of its own: run it through ctest, which runs each test alone";
    GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
  }
  testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS",
                                         "unix:path=/nonexistent/tamberlyn-bus");
  secret_service_disconnect();
  auto operations = secretServiceKeychainOperations();
  KeychainDictionary q;
  q.service = "com.vellacourt.tamberlyn.test";
  q.account = "devices";
  q.returnData = true;
  EXPECT_EQ(operations.copy(q).status, keychain_status::notAvailable);
  EXPECT_EQ(operations.remove(q), keychain_status::notAvailable);
}

} // namespace
} // namespace tamberlyn
