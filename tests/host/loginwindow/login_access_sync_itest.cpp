// Login-window access end to end on a layout under a temporary root, as root: the install script
// runs for real (with a stub systemctl), the helper daemon serves on its socket, the app is a
// separate signed program with the real helper client, and the login-window agent runs here with
// a device connected. Saving paired devices in the app rewrites the access file through the
// helper; the agent notices a reordered list, ignores an identical rewrite and ends the session of
// a device that was removed.
#include "host/core/bundle_info.h"
#include "host/core/host_trust_mode.h"
#include "host/loginwindow/login_access_install.h"
#include "host/loginwindow/login_window_agent.h"
#include "kit/protocol/json.h"
#include "platform/bundle_signature.h"
#include "platform/linux/pkexec_administrator_runner.h"
#include "tests/host/loginwindow/account_files.h"
#include "tests/support/child_process.h"
#include "tests/support/listening_port.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"
#include "tools/tamberlyn-device/device_client.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// What happens to the access file in the support folder: its replacements and its openings
// (only the agent opens it; the helper writes a new file and renames it into place).
class AccessFileEvents {
public:
  explicit AccessFileEvents(const fs::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO);
  }
  ~AccessFileEvents() { ::close(fd_); }
  AccessFileEvents(const AccessFileEvents&) = delete;
  AccessFileEvents& operator=(const AccessFileEvents&) = delete;

  // Waits until the file was replaced and then read twice: the first reading after the
  // replacement has then been acted on (the agent reads on one queue, one reading at a time).
  bool replacedThenReadTwice(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool replaced = false;
    int reads = 0;
    while (reads < 2) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        return false;
      alignas(inotify_event) char buffer[4096];
      const auto got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || std::string_view(event->name) != LoginAccess::accessFileName)
          continue;
        if (event->mask & IN_MOVED_TO)
          replaced = true;
        else if (replaced && (event->mask & IN_OPEN))
          ++reads;
      }
    }
    return true;
  }

private:
  int fd_;
};

TrustedDevice device(const std::string& id, std::uint8_t secret) {
  return TrustedDevice{id,
                       "Tablet " + id,
                       "Tablet7,1",
                       SecretBytes(Bytes(32, secret)),
                       SystemTime{} + std::chrono::seconds(800'000'000),
                       "install-" + id};
}

std::string line(const TrustedDeviceList& devices) {
  Json list = Json::array();
  for (const auto& entry : devices)
    list.push_back(JsonCoding<TrustedDevice>::encode(entry));
  return list.dump() + "\n";
}

class LoginAccessSync : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the scripts and the helper run as root";
    root = temp.path() / "it's the root";
    layout = LoginAccess::Layout::under(root);
    testing::makeAccountFiles(root);
    fs::create_directories(layout.systemctl.parent_path());
    std::ofstream(layout.systemctl) << "#!/bin/sh\nexit 0\n";
    fs::permissions(layout.systemctl, fs::perms::owner_all);
    fs::create_directories(temp.path() / "run");
    ::chmod((temp.path() / "run").c_str(), 0755);

    // The app: the test program in a signed bundle.
    const auto key = temp.path() / "key.pem";
    team = generateBundleSigningKey(key);
    bundle = temp.path() / "Apps" / "Tamberlyn Host";
    fs::create_directories(bundle);
    fs::copy_file(TAMBERLYN_LOGIN_ACCESS_APP_PROGRAM, bundle / "tamberlyn-host");
    std::ofstream(bundle / std::string(bundleInfoFileName))
        << R"({"CFBundleShortVersionString":"2.1","CFBundleVersion":"57"})";
    signBundle(bundle, key, hostCodeIdentifier);
  }

  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      testing::waitForExit(daemon, 30s);
    }
  }

  fs::path socket() const { return temp.path() / "run" / "helper.socket"; }

  LoginWindowAgentOptions agentOptions() const {
    LoginWindowAgentOptions options;
    options.appVersion = "2.1";
    options.accessFile = layout.accessFile();
    options.accessFileOwner = 0;
    options.port = 0;
    options.listenAddress = "127.0.0.1";
    options.advertise = false;
    options.settingsFolder = temp.path() / "agent-settings";
    options.access.loginWindowAgent = true;
    options.access.stuckLogFolder = temp.path() / "logs";
    options.processController = false;
    return options;
  }

  testing::TempFolder temp;
  fs::path root;
  LoginAccess::Layout layout;
  std::string team;
  fs::path bundle;
  pid_t daemon = -1;
};

TEST_F(LoginAccessSync, SavedDevicesReachTheAgentThroughTheHelper) {
  const auto kept = device("A", 0x11);
  const auto other = device("B", 0x22);
  // Set-up, for real.
  PkexecAdministratorRunner runner({"/nonexistent/pkexec", "/bin/sh", true});
  ASSERT_NO_THROW(
      LoginAccess::install(layout, runner, {"HOST-1", "Ada's computer", {kept, other}}, bundle, 0));
  const auto started = testing::startSocketActivated(
      {TAMBERLYN_HELPER_DAEMON_PROGRAM, "--support", layout.supportDirectory.string(), "--socket",
       socket().string(), "--bundle", layout.installedCopy().string(), "--shutdown",
       "/nonexistent/shutdown", "--own-team", team,
       // The system's authority stand-in says yes to every question.
       "--restart-authority", "/bin/true", "--namespace-reference", std::to_string(::getpid())},
      socket(), temp.path() / "daemon.log");
  ASSERT_TRUE(started);
  daemon = *started;

  // The agent, with the device it was set up with connected.
  const testing::ListeningPortLog log;
  AccessFileEvents events(layout.supportDirectory);
  MainLoop agentLoop;
  std::thread agent([&, options = agentOptions()] { runLoginWindowAgent(agentLoop, options); });
  std::thread deviceThread;
  // Ending the agent ends the device's session, whatever the test's outcome.
  const testing::OnScopeExit stopAgentThenDevice([&] {
    agentLoop.quit();
    agent.join();
    if (deviceThread.joinable())
      deviceThread.join();
  });
  ASSERT_TRUE(eventually([&] { return log.port().has_value(); }, 10s));
  std::atomic<bool> sessionUp{false};
  std::promise<DeviceClient::Result> ended;
  auto result = ended.get_future();
  deviceThread = std::thread([&, port = *log.port()] {
    MainLoop deviceLoop;
    DeviceClient client(deviceLoop, {"127.0.0.1", port},
                        DeviceInfo{kept.id, kept.name, kept.model, "1.0"});
    client.onSessionReady = [&](const DeviceClient::ControlSender&) { sessionUp = true; };
    ended.set_value(client.connect(
        {"HOST-1", "Ada's computer", kept.id, kept.secret, *kept.installID}, 90s, 100s));
  });
  ASSERT_TRUE(eventually([&] { return sessionUp.load(); }, 10s));

  // The app, fed device lists on its standard input.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const auto appOutput = temp.path() / "app.log";
  const pid_t app = testing::forkChild([&] {
    ::dup2(input[0], STDIN_FILENO);
    const int out = ::open(appOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    return testing::execArguments({(bundle / "tamberlyn-host").string(), "--root", root.string(),
                                   "--socket", socket().string()});
  });
  ::close(input[0]);
  auto send = [&](const TrustedDeviceList& devices) {
    const auto text = line(devices);
    return ::write(input[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  const auto changed = [&](int count) {
    return log.count("login window: paired devices changed (" + std::to_string(count) + ")");
  };

  // At start the app sends what it holds: the same file again, which is no change.
  ASSERT_TRUE(send({kept, other}));
  EXPECT_TRUE(events.replacedThenReadTwice(20s));
  EXPECT_EQ(changed(2), 0u);
  // Reordering is a change; the device stays.
  ASSERT_TRUE(send({other, kept}));
  EXPECT_TRUE(eventually([&] { return changed(2) == 1; }, 20s));
  // The same list saved again rewrites the file, and is no change.
  ASSERT_TRUE(send({other, kept}));
  EXPECT_TRUE(events.replacedThenReadTwice(20s));
  EXPECT_EQ(changed(2), 1u);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  // Removing the connected device ends its session.
  ASSERT_TRUE(send({other}));
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  const auto session = result.get();
  ASSERT_TRUE(session.error) << session.summary;
  EXPECT_EQ(session.error->code, SessionError::Code::notPaired);
  EXPECT_EQ(changed(1), 1u);

  ::close(input[1]);
  EXPECT_EQ(testing::waitForExit(app, 30s), 0);
  std::ifstream appLog(appOutput);
  const std::string appText((std::istreambuf_iterator<char>(appLog)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(appText.find("message: "), std::string::npos) << appText;
  const auto file = LoginAccess::readAccessFile(layout.accessFile(), 0);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->devices.size(), 1u);
  EXPECT_EQ(file->devices[0].id, other.id);
}

} // namespace
} // namespace tamberlyn
