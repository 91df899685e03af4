// The login-window agent in-process on loopback: a device listed in the access file connects and
// hears it is at the login window; rewriting the file without it ends its session; SIGTERM ends
// the agent with status 0.
#include "host/core/host_controller.h"
#include "host/loginwindow/login_window_agent.h"
#include "kit/protocol/input_event.h"
#include "kit/protocol/json.h"
#include "kit/runtime/asio_executor.h"
#include "kit/screensharing/rfb_screen_sharing_client.h"
#include "platform/linux/logind_seat_screen.h"
#include "platform/linux/loopback_listener.h"
#include "tests/kit/screensharing/support/rfb_test_server.h"
#include "tests/platform/support/fake_logind.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/listening_port.h"
#include "tests/support/temp_folder.h"
#include "tests/support/waiting.h"
#include "tools/tamberlyn-device/device_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view hostID = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
constexpr std::string_view hostName = "Front desk";

bool accepts(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  std::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

using testing::eventually;

class LoginWindowAgentTest : public ::testing::Test {
protected:
  LoginWindowAgentOptions agentOptions() const {
    LoginWindowAgentOptions options;
    options.appVersion = "7.1";
    options.accessFile = accessFile();
    options.accessFileOwner = ::getuid();
    options.port = 0; // the agent binds a free port itself and logs which
    options.listenAddress = "127.0.0.1";
    options.advertise = false;
    options.settingsFolder = folder.path() / "settings";
    options.access.loginWindowAgent = true;
    options.access.stuckLogFolder = folder.path() / "logs";
    options.processController = false;
    return options;
  }

  // As the helper writes it: a new protected file put in place in one step.
  void writeAccessFile(const TrustedDeviceList& devices) const {
    Json list = Json::array();
    for (const auto& device : devices)
      list.push_back(JsonCoding<TrustedDevice>::encode(device));
    Json file = {{"hostID", hostID}, {"hostName", hostName}, {"devices", list}};
    const std::string text = file.dump();
    const auto temporary = accessFile().string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    std::filesystem::rename(temporary, accessFile());
  }
  std::filesystem::path accessFile() const { return folder.path() / "access.json"; }

  testing::TempFolder folder; // private to this user, as the reader demands
  // The agent's port, read from its log once it listens.
  testing::ListeningPortLog listening;
  std::uint16_t port = 0;
  bool listens() {
    const auto bound = listening.port();
    if (bound)
      port = *bound;
    return bound && accepts(port);
  }
  TrustedDevice device{"5B0E9A7C-3D21-4F6E-9A8B-7C6D5E4F3A2B",
                       "Reception tablet",
                       "Tablet7,1",
                       SecretBytes(Bytes(32, 0x5A)),
                       {},
                       "install-1"};
};

TEST_F(LoginWindowAgentTest, ADeviceFromTheAccessFileConnectsUntilTheFileDropsIt) {
  writeAccessFile({device});

  MainLoop agentLoop;
  LoginWindowAgentOptions options = agentOptions();
  std::promise<std::string> running;
  options.onRunning = [&](HostController& controller) {
    running.set_value(controller.identity().name);
  };
  std::promise<int> exitStatus;
  std::thread agent([&] { exitStatus.set_value(runLoginWindowAgent(agentLoop, options)); });
  auto stopAgent = [&] {
    if (agent.joinable()) {
      agentLoop.quit();
      agent.join();
    }
  };
  // A failed ASSERT must not leave the agent's thread joinable.
  const testing::OnScopeExit stopAgentAtExit(stopAgent);

  auto named = running.get_future();
  ASSERT_EQ(named.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(named.get(), hostName); // the identity comes from the access file
  if (!eventually([&] { return listens(); })) {
    stopAgent();
    FAIL() << "the agent never listened";
  }

  MainLoop deviceLoop;
  DeviceClient client(deviceLoop, {"127.0.0.1", port},
                      DeviceInfo{device.id, device.name, device.model, "1.0"});
  std::optional<HostMediaStatus> status;
  client.onControl = [&](const ControlMessage& message) {
    if (const auto* hostStatus = message.get<ControlMessage::HostStatus>(); hostStatus && !status)
      status = hostStatus->value;
  };
  // Once the session is complete the helper drops the device; the next re-read ends it.
  client.onSessionReady = [&](const DeviceClient::ControlSender&) { writeAccessFile({}); };
  const DevicePairing pairing{std::string(hostID), std::string(hostName), device.id,
                              SecretBytes(Bytes(32, 0x5A)), "install-1"};
  const auto result = client.connect(pairing, 10s, 12s);

  auto has = [&](std::string_view name) {
    return std::find(result.controlMessages.begin(), result.controlMessages.end(), name) !=
           result.controlMessages.end();
  };
  EXPECT_TRUE(has("welcome")) << result.summary;
  EXPECT_TRUE(has("hostStatus")) << result.summary;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->atLoginWindow, true);
  EXPECT_EQ(status->restartAllowed, false);
  ASSERT_TRUE(result.error) << "the session outlived the device's removal: " << result.summary;
  EXPECT_EQ(result.error->code, SessionError::Code::notPaired);

  // The system ends the agent with SIGTERM; it says goodbye and returns 0.
  std::raise(SIGTERM);
  auto ended = exitStatus.get_future();
  if (ended.wait_for(5s) != std::future_status::ready) {
    stopAgent();
    FAIL() << "SIGTERM did not end the agent";
  }
  agent.join();
  EXPECT_EQ(ended.get(), 0);
}

// As its service runs it: a user of its own with no capability, reading root's access file
// through its group. A device connects and is served; SIGTERM ends the agent with status 0.
TEST_F(LoginWindowAgentTest, ServesAsAUserOfItsOwnWithNoCapability) {
  TAMBERLYN_REQUIRE_ROOT("running the agent as another user");
  constexpr uid_t agentUser = 4321;
  constexpr gid_t agentGroup = 4322;
  writeAccessFile({device});
  ::chmod(folder.path().c_str(), 0755);
  ASSERT_EQ(::chown(accessFile().c_str(), 0, agentGroup), 0);
  ASSERT_EQ(::chmod(accessFile().c_str(), 0640), 0);
  const auto own = folder.path() / "agent";
  std::filesystem::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), agentUser, agentGroup), 0);
  LoginWindowAgentOptions options = agentOptions();
  options.accessFileOwner = 0;
  options.settingsFolder = own / "settings";
  options.access.stuckLogFolder = own / "logs";

  int portPipe[2];
  ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
  const pid_t agent = testing::forkChild([&] {
    ::close(portPipe[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(agentGroup) != 0 || ::setuid(agentUser) != 0)
      return 2;
    // Leaving root took every capability with it.
    std::ifstream status("/proc/self/status");
    std::string line;
    bool noCapability = false;
    while (std::getline(status, line))
      noCapability |= line == "CapEff:\t0000000000000000";
    if (!noCapability)
      return 3;
    testing::ListeningPortLog log;
    MainLoop loop;
    std::jthread reporter([&](std::stop_token stop) {
      while (!stop.stop_requested() && !log.port())
        std::this_thread::sleep_for(10ms);
      if (const auto port = log.port()) {
        const std::string text = std::to_string(*port);
        [[maybe_unused]] const auto written = ::write(portPipe[1], text.data(), text.size());
      }
      ::close(portPipe[1]);
    });
    return runLoginWindowAgent(loop, options);
  });
  ::close(portPipe[1]);
  const auto portText = testing::readAll(portPipe[0], 20s);
  ::close(portPipe[0]);
  const auto stopAgent = [&] {
    ::kill(agent, SIGTERM);
    return testing::waitForExit(agent, 30s);
  };
  if (!portText || portText->empty()) {
    FAIL() << "the agent never listened; it ended with " << stopAgent().value_or(-1);
  }
  port = static_cast<std::uint16_t>(std::stoul(*portText));

  MainLoop deviceLoop;
  DeviceClient client(deviceLoop, {"127.0.0.1", port},
                      DeviceInfo{device.id, device.name, device.model, "1.0"});
  std::optional<HostMediaStatus> status;
  client.onControl = [&](const ControlMessage& message) {
    if (const auto* hostStatus = message.get<ControlMessage::HostStatus>(); hostStatus && !status)
      status = hostStatus->value;
  };
  const DevicePairing pairing{std::string(hostID), std::string(hostName), device.id,
                              SecretBytes(Bytes(32, 0x5A)), "install-1"};
  const auto result = client.connect(pairing, 0s, 12s);
  const auto& messages = result.controlMessages;
  EXPECT_TRUE(std::find(messages.begin(), messages.end(), "welcome") != messages.end())
      << result.summary;
  ASSERT_TRUE(status) << result.summary;
  EXPECT_EQ(status->atLoginWindow, true);
  EXPECT_EQ(stopAgent(), 0);
}

// With logind's seat to follow, the agent waits for the login screen before it listens, serves
// while the login screen has seat0, and ends with status 0 once a user's session has it.
TEST_F(LoginWindowAgentTest, ServesOnlyWhileTheLoginScreenHasTheSeat) {
  std::string problem;
  const auto bus = test::PrivateBus::start(problem);
  if (!bus) {
    if (test::runningInCI())
      FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  const auto logind = test::FakeLogind::start(bus->address(), {}, problem);
  ASSERT_TRUE(logind) << problem;
  writeAccessFile({device});

  MainLoop agentLoop;
  LoginWindowAgentOptions options = agentOptions();
  options.loginScreen = std::make_shared<LogindSeatScreen>(
      LogindSeatScreen::Options{bus->address(), std::chrono::milliseconds(20)});
  std::promise<int> exitStatus;
  std::thread agent([&] { exitStatus.set_value(runLoginWindowAgent(agentLoop, options)); });
  const auto stopAgent = [&] {
    if (agent.joinable()) {
      agentLoop.quit();
      agent.join();
    }
  };
  const testing::OnScopeExit stopAgentAtExit(stopAgent);

  // Nobody's screen yet: the agent waits without listening.
  ASSERT_TRUE(
      eventually([&] { return listening.count(LoginAccess::waitingForLoginScreenMessage) == 1; }));
  EXPECT_EQ(listening.count(LoginAccess::agentRunningMessage), 0u);
  EXPECT_FALSE(listening.port());
  logind->showOnSeat("greeter");
  ASSERT_TRUE(eventually([&] { return listens(); })) << "the agent never listened";

  MainLoop deviceLoop;
  DeviceClient client(deviceLoop, {"127.0.0.1", port},
                      DeviceInfo{device.id, device.name, device.model, "1.0"});
  // A user logs in while the device is connected.
  client.onSessionReady = [&](const DeviceClient::ControlSender&) { logind->showOnSeat("user"); };
  const DevicePairing pairing{std::string(hostID), std::string(hostName), device.id,
                              SecretBytes(Bytes(32, 0x5A)), "install-1"};
  const auto result = client.connect(pairing, 10s, 12s);
  ASSERT_TRUE(result.error) << "the session outlived the login screen: " << result.summary;
  EXPECT_EQ(result.error->code, SessionError::Code::busy);

  auto ended = exitStatus.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the agent did not end";
  agent.join();
  EXPECT_EQ(ended.get(), 0);
  EXPECT_EQ(listening.count(LoginAccess::loginScreenGoneMessage), 1u);
}

// A watch the test reports through by hand, and keeps past the agent's end as a watch held
// elsewhere would outlive it.
class HandReportedWatch final : public LoginScreenWatch {
public:
  void start(std::shared_ptr<Executor> queue, Handler changed) override {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
    changed_ = std::move(changed);
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
  }
  // On the agent's loop, as a real watch reports.
  void report(ScreenOwner owner) {
    std::lock_guard lock(mutex_);
    queue_->post([changed = changed_, owner] { changed(owner); });
  }
  // Straight to the handler: the loop it was given no longer runs.
  void reportNow(ScreenOwner owner) {
    Handler changed;
    {
      std::lock_guard lock(mutex_);
      changed = changed_;
    }
    changed(owner);
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<Executor> queue_;
  Handler changed_;
};

// Reports that come once the agent has ended (its thread and everything it owned gone) reach
// nothing: no second controller, no second end, no new wait.
TEST_F(LoginWindowAgentTest, ScreenReportsAfterTheAgentEndedAreDropped) {
  writeAccessFile({device});
  MainLoop agentLoop;
  LoginWindowAgentOptions options = agentOptions();
  const auto watch = std::make_shared<HandReportedWatch>();
  options.loginScreen = watch;
  std::promise<int> exitStatus;
  std::thread agent([&] { exitStatus.set_value(runLoginWindowAgent(agentLoop, options)); });
  const auto stopAgent = [&] {
    if (agent.joinable()) {
      agentLoop.quit();
      agent.join();
    }
  };
  const testing::OnScopeExit stopAgentAtExit(stopAgent);

  ASSERT_TRUE(eventually([&] { return watch->started(); }));
  watch->report(ScreenOwner::loginScreen);
  ASSERT_TRUE(eventually([&] { return listens(); })) << "the agent never listened";
  watch->report(ScreenOwner::user);
  auto ended = exitStatus.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the agent did not end";
  agent.join();
  EXPECT_EQ(ended.get(), 0);
  options = {}; // the agent's options held the watch too; now only the test does

  for (const auto owner : {ScreenOwner::loginScreen, ScreenOwner::user, ScreenOwner::other})
    watch->reportNow(owner);
  EXPECT_EQ(listening.count(LoginAccess::agentRunningMessage), 1u);
  EXPECT_EQ(listening.count(LoginAccess::loginScreenGoneMessage), 1u);
  EXPECT_EQ(listening.count(LoginAccess::waitingForLoginScreenMessage), 0u);
}

// The key events of the input the service received (type 4, eight bytes each), as (down, keysym).
std::vector<std::pair<bool, std::uint32_t>> keyEvents(const test::RfbBytes& bytes) {
  std::vector<std::pair<bool, std::uint32_t>> keys;
  for (std::size_t at = 0; at < bytes.size();) {
    if (bytes[at] == 4 && at + 8 <= bytes.size()) {
      keys.emplace_back(bytes[at + 1] == 1, (std::uint32_t{bytes[at + 4]} << 24) |
                                                (std::uint32_t{bytes[at + 5]} << 16) |
                                                (std::uint32_t{bytes[at + 6]} << 8) |
                                                bytes[at + 7]);
      at += 8;
    } else if (bytes[at] == 5) {
      at += 6;
    } else {
      break;
    }
  }
  return keys;
}

// A device signs in at the login screen through the screen sharing service (the scripted one, in
// place of port 5900): the service reads the name and password, and the device's keys and text
// reach it as key symbols.
TEST_F(LoginWindowAgentTest, ADeviceSignsInThroughScreenSharingAndTypes) {
  writeAccessFile({device});
  test::RfbTestServer service({});

  MainLoop agentLoop;
  LoginWindowAgentOptions options = agentOptions();
  std::vector<std::uint16_t> askedPorts;
  options.screenSharing = [&](std::uint16_t askedPort) -> std::shared_ptr<ScreenSharingClient> {
    askedPorts.push_back(askedPort);
    RfbScreenSharingClient::Options client;
    client.port = service.port();
    client.peerIsTrusted = [](int s) { return LoopbackListener::peerOwner(s) == uid_t{0}; };
    return std::make_shared<RfbScreenSharingClient>(std::move(client));
  };
  std::thread agent([&] { runLoginWindowAgent(agentLoop, options); });
  const auto stopAgent = [&] {
    if (agent.joinable()) {
      agentLoop.quit();
      agent.join();
    }
  };
  // A failed ASSERT must not leave the agent's thread joinable.
  const testing::OnScopeExit stopAgentAtExit(stopAgent);
  if (!eventually([&] { return listens(); })) {
    stopAgent();
    FAIL() << "the agent never listened";
  }

  MainLoop deviceLoop;
  DeviceClient client(deviceLoop, {"127.0.0.1", port},
                      DeviceInfo{device.id, device.name, device.model, "1.0"});
  std::optional<ControlMessage::LoginWindowSignInResult> signInResult;
  DeviceClient::SessionTools tools;
  client.onSessionTools = [&](const DeviceClient::SessionTools& given) {
    tools = given;
    tools.send(ControlMessage::LoginWindowConnect{"anna", tools.seal(asBytes("correct horse"))});
  };
  client.onControl = [&](const ControlMessage& message) {
    const auto* result = message.get<ControlMessage::LoginWindowSignInResult>();
    if (!result || signInResult)
      return;
    signInResult = *result;
    if (!result->ok)
      return;
    for (bool down : {true, false})
      tools.sendFrame(
          Frame{FrameType::input, InputCoding::encode(InputEvent{InputEvent::Key{0, down, {}}})});
    tools.sendFrame(
        Frame{FrameType::input, InputCoding::encode(InputEvent{InputEvent::Text{"\u00e9"}})});
  };
  const std::vector<std::pair<bool, std::uint32_t>> expected = {
      {true, 0x61}, {false, 0x61}, {true, 0xE9}, {false, 0xE9}};
  SessionOptions session;
  session.until = [&](const SessionRecord&) {
    return keyEvents(service.waitFor([](const auto&) { return true; }, 0ms).afterClientInit)
               .size() >= expected.size();
  };
  const DevicePairing pairing{std::string(hostID), std::string(hostName), device.id,
                              SecretBytes(Bytes(32, 0x5A)), "install-1"};
  const auto result = client.connect(pairing, 20s, 25s, session);
  stopAgent();

  ASSERT_TRUE(signInResult) << result.summary;
  EXPECT_TRUE(signInResult->ok) << signInResult->message.value_or("");
  EXPECT_EQ(askedPorts, std::vector<std::uint16_t>{5900});
  const auto record = service.waitFor([](const auto&) { return true; }, 0ms);
  EXPECT_EQ(record.username, "anna");
  EXPECT_EQ(record.password, "correct horse");
  EXPECT_EQ(keyEvents(record.afterClientInit), expected);
}

} // namespace
} // namespace tamberlyn
