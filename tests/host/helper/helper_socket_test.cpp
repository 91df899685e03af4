// The call client over a real Unix socket: a test server in a child process (root, or another
// user) and the client in a child dropped to an unprivileged user, as the app runs.
#include "host/helper/helper_call.h"
#include "host/helper/helper_frame_io.h"
#include "host/helper/helper_status.h"
#include "host/helper/unix_helper_connection.h"
#include "kit/runtime/asio_executor.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr uid_t callerUid = 65534;
constexpr uid_t strangerUid = 65533;

enum class Server { good, closeAtOnce, dieOnRequest, oversizedStatus, none };

struct Case {
  const char* name;
  Server server;
  uid_t socketOwner; // owner of the socket file
  uid_t listener;    // the user whose process listens
  mode_t folderMode;
  std::string expected; // describe() of the result
};

class HelperSocketTest : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override { TAMBERLYN_REQUIRE_ROOT("calling through sockets of other users"); }
};

int bindSocket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return -1;
  return fd;
}

// Serves one connection as `mode` says; the exit status tells the parent what it saw. `ready`
// is closed once the socket listens, so that the caller connects only then.
int serve(int listening, Server mode, int ready) {
  if (::listen(listening, 4) != 0)
    return 10;
  ::close(ready);
  pollfd entry{listening, POLLIN, 0};
  if (::poll(&entry, 1, 20'000) != 1)
    return 11;
  const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0)
    return 12;
  if (mode == Server::closeAtOnce)
    return 0;
  auto status = readHelperFrame(connection, maximumHelperRequestSize, 20s);
  if (status.status != FrameReadStatus::frame)
    return 13;
  const auto request = decodeHelperRequest(status.body.view());
  if (!request || request->method != HelperMethod::status)
    return 14;
  if (mode == Server::oversizedStatus) {
    // A header announcing more than any reply may hold, then a little of it.
    const Bytes header{0, 1, 0, 1, '{', '"'};
    writeHelperFrame(connection, header, 20s);
    return 0;
  }
  if (!writeHelperFrame(connection,
                        encodeHelperStatusReplyFrame(helperStatusReply(request->challenge, "7")),
                        20s))
    return 15;
  auto real = readHelperFrame(connection, maximumHelperRequestSize, 20s);
  if (real.status != FrameReadStatus::frame)
    return 16;
  const auto sync = decodeHelperRequest(real.body.view());
  if (!sync || sync->method != HelperMethod::syncAccess || sync->accessFile != Bytes{'{', '}'})
    return 17;
  if (mode == Server::dieOnRequest)
    ::raise(SIGKILL);
  return writeHelperFrame(connection, encodeHelperReplyFrame(std::nullopt), 20s) ? 0 : 18;
}

// Runs one call in this (child) process and gives its result as text.
std::string callOnce(const std::filesystem::path& socket) {
  MainLoop main;
  auto mainQueue = std::shared_ptr<Executor>(&main, [](Executor*) {});
  auto deadlines = std::make_shared<ThreadExecutor>("deadlines");
  std::string outcome = "none";
  performHelperCall(
      {mainQueue, deadlines, UnixHelperConnection::factory({socket, 0}), nullptr},
      [](HelperProxy& proxy, HelperProxy::Reply reply) {
        proxy.syncAccess(Bytes{'{', '}'}, std::move(reply));
      },
      [] { return true; }, nullptr, 20s,
      [&](HelperCallResult result) {
        outcome = describe(result);
        main.quit();
      });
  main.run();
  return outcome;
}

TEST_P(HelperSocketTest, CallEndsAsItShould) {
  const auto& c = GetParam();
  TempFolder temp;
  const auto folder = temp.path() / "run";
  ASSERT_EQ(::mkdir(folder.c_str(), c.folderMode), 0);
  ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const auto socketPath = folder / "helper.socket";

  pid_t server = -1;
  if (c.server != Server::none) {
    const int listening = bindSocket(socketPath);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    ASSERT_EQ(::chown(socketPath.c_str(), c.socketOwner, c.socketOwner), 0);
    int readyFds[2];
    ASSERT_EQ(::pipe2(readyFds, O_CLOEXEC), 0);
    server = testing::forkChild([&] {
      ::close(readyFds[0]);
      // Listening as this user is what the client's peer check sees.
      if (c.listener != 0 && !testing::dropTo(c.listener))
        return 20;
      return serve(listening, c.server, readyFds[1]);
    });
    ::close(listening);
    ::close(readyFds[1]);
    // The server listens from now on (or has ended).
    testing::readAll(readyFds[0], 30s);
    ::close(readyFds[0]);
  }

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t client = testing::forkChild([&] {
    ::close(pipeFds[0]);
    if (!testing::dropTo(callerUid))
      return 30;
    const auto outcome = callOnce(socketPath);
    return ::write(pipeFds[1], outcome.data(), outcome.size()) ==
                   static_cast<ssize_t>(outcome.size())
               ? 0
               : 31;
  });
  ::close(pipeFds[1]);
  const auto outcome = testing::readAll(pipeFds[0], 60s);
  ::close(pipeFds[0]);
  EXPECT_EQ(testing::waitForExit(client, 30s), 0);
  EXPECT_EQ(outcome, c.expected);
  if (server > 0) {
    // A server whose socket the client refused to trust waits for nobody.
    if (c.expected == "notSent(identity)")
      ::kill(server, SIGKILL);
    const auto status = testing::waitForExit(server, 30s);
    if (c.server == Server::dieOnRequest) {
      EXPECT_EQ(status, 128 + SIGKILL);
    } else if (c.listener == 0 && c.socketOwner == 0 && c.folderMode == 0755) {
      EXPECT_EQ(status, 0);
    } else {
      // The client never connected: the server gave up waiting, or saw only a close.
      EXPECT_TRUE(status.has_value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HelperSocketTest,
    ::testing::Values(
        Case{"good", Server::good, 0, 0, 0755, "acknowledged"},
        Case{"socketOfAnotherUser", Server::good, strangerUid, strangerUid, 0755,
             "notSent(identity)"},
        Case{"rootSocketServedByAnotherUser", Server::good, 0, strangerUid, 0755,
             "notSent(identity)"},
        Case{"folderOthersMayWrite", Server::good, 0, 0, 0777, "notSent(identity)"},
        Case{"closedAtOnce", Server::closeAtOnce, 0, 0, 0755, "notSent(invalidated)"},
        Case{"killedOnTheRequest", Server::dieOnRequest, 0, 0, 0755, "unconfirmed(interrupted)"},
        Case{"oversizedReply", Server::oversizedStatus, 0, 0, 0755, "notSent(invalidReply)"},
        Case{"noDaemon", Server::none, 0, 0, 0755, "notSent(unavailable)"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
} // namespace tamberlyn
