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
#include "tests/support/bus_name.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto startDeadline = 5s;

bool requiredToRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A child process with its standard input fed once and its standard output captured.
class Child {
public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& environment,
        const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    std::vector<char*> env;
    for (auto& e : envCopy)
      env.push_back(e.data());
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) {
      [[maybe_unused]] auto n = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool started() const { return pid_ > 0; }

  // The first line the child prints, within the deadline.
  std::optional<std::string> readLine(std::chrono::milliseconds within) {
    std::string line;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        break;
      char c;
      if (::read(out_, &c, 1) != 1)
        break;
      if (c == '\n')
        return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 3s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    if (out_ >= 0)
      ::close(std::exchange(out_, -1));
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::optional<std::string> findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0)
      return path.string();
  }
  return std::nullopt;
}

// Set once a test of this process has talked to a private bus.
bool busUsedInThisProcess = false;

class SecretServiceKeychain : public ::testing::Test {
protected:
  void SetUp() override {
    if (busUsedInThisProcess) {
      if (requiredToRun())
        FAIL() << "needs a process of its own: run it through ctest, which runs each test alone";
      GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
    }
    auto dbus = findProgram("dbus-daemon");
    auto keyring = findProgram("gnome-keyring-daemon");
    if (!dbus || !keyring) {
      if (requiredToRun())
        FAIL() << "dbus-daemon and gnome-keyring-daemon are required in CI";
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }
    char pattern[] = "/tmp/tamberlyn-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;

    // A bus that activates nothing: only the daemon started here can answer.
    const auto config = folder_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC "
                             "\"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (folder_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::vector<std::string> environment{
        "PATH=/usr/bin:/bin",
        "HOME=" + folder_.string(),
        "XDG_DATA_HOME=" + (folder_ / "data").string(),
        "XDG_RUNTIME_DIR=" + folder_.string(),
        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
    };
    bus_.emplace(std::vector<std::string>{*dbus, "--config-file=" + config.string(),
                                          "--print-address=1", "--nofork", "--nopidfile"},
                 environment, "");
    ASSERT_TRUE(bus_->started());
    auto address =
        bus_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(startDeadline));
    ASSERT_TRUE(address.has_value()) << "the private bus did not start";
    address_ = *address;

    auto keyringEnvironment = environment;
    keyringEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    keyring_.emplace(
        std::vector<std::string>{*keyring, "--unlock", "--components=secrets", "--foreground"},
        keyringEnvironment, "test-password");
    ASSERT_TRUE(keyring_->started());
    const auto deadline = Clock::now() + startDeadline;
    while (!testing::nameHasOwner(address_, "org.freedesktop.secrets")) {
      ASSERT_LT(Clock::now(), deadline) << "the keyring daemon did not reach the bus";
      std::this_thread::sleep_for(20ms);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    busUsedInThisProcess = true;
    operations_ = secretServiceKeychainOperations();
  }

  void TearDown() override {
    // Drop libsecret's shared connection before its bus goes away.
    secret_service_disconnect();
    if (keyring_)
      keyring_->stop();
    if (bus_)
      bus_->stop();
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
  std::string address_;
  std::optional<Child> bus_;
  std::optional<Child> keyring_;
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
    if (requiredToRun())
      FAIL() << "needs a process of its own: run it through ctest, which runs each test alone";
    GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
  }
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tamberlyn-bus", 1);
  secret_service_disconnect();
  auto operations = secretServiceKeychainOperations();
  KeychainDictionary q;
  q.service = "com.vellacourt.tamberlyn.test";
  q.account = "devices";
  q.returnData = true;
  EXPECT_EQ(operations.copy(q).status, keychain_status::notAvailable);
  EXPECT_EQ(operations.remove(q), keychain_status::notAvailable);
  if (previous) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

} // namespace
} // namespace tamberlyn
