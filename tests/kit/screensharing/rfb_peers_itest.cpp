// The sign-in against programs of others: Debian's libvncclient signs in to the scripted server
// with the Diffie-Hellman type (so that server does not merely mirror this client's mistakes),
// and a real VNC server, TigerVNC's Xvnc, tells this client it offers no such sign-in.
#include "kit/screensharing/rfb_screen_sharing_client.h"
#include "platform/linux/loopback_listener.h"
#include "tests/kit/screensharing/support/rfb_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"
#include "tests/support/waiting.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using test::RfbTestServer;

using testing::runningInCI;

// ---- libvncclient signs in to the scripted server ----------------------------------------------

rfbCredential* credentials(rfbClient*, int type) {
  if (type != rfbCredentialTypeUser)
    return nullptr;
  // libvncclient frees what it is given with free().
  auto* credential = static_cast<rfbCredential*>(std::calloc(1, sizeof(rfbCredential)));
  credential->userCredential.username = strdup("anna");
  credential->userCredential.password = strdup("correct horse");
  return credential;
}

TEST(RfbPeers, LibVncClientSignsInToTheScriptedServer) {
  for (std::uint16_t keyLength : {16, 128, 256}) {
    SCOPED_TRACE(keyLength);
    RfbTestServer::Script script;
    script.keyLength = keyLength;
    script.width = 640;
    script.height = 480;
    RfbTestServer server(script);
    rfbClient* client = rfbGetClient(8, 3, 4);
    ASSERT_NE(client, nullptr);
    client->GetCredential = credentials;
    std::free(client->serverHost); // its own empty default
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = server.port();
    const std::uint32_t onlyDiffieHellman[] = {rfbARD};
    SetClientAuthSchemes(client, onlyDiffieHellman, 1);
    int argc = 0;
    // On failure rfbInitClient frees the client itself.
    const bool signedIn = rfbInitClient(client, &argc, nullptr);
    EXPECT_TRUE(signedIn);
    const auto record = server.waitFor([](const auto& r) { return r.clientInit.has_value(); });
    EXPECT_EQ(record.chosenType, 30);
    EXPECT_EQ(record.username, "anna");
    EXPECT_EQ(record.password, "correct horse");
    if (signedIn) {
      EXPECT_EQ(client->width, 640);
      // The library's cleanup leaves the frame buffer it allocated to its user.
      std::free(client->frameBuffer);
      client->frameBuffer = nullptr;
      rfbClientCleanup(client);
    }
  }
}

// ---- a real VNC server -------------------------------------------------------------------------

class Xvnc {
public:
  // Starts Xvnc on a free display and on `port` of the loopback address only; nothing (with
  // `problem` set) when it cannot.
  static std::unique_ptr<Xvnc> start(std::uint16_t port, std::string& problem) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      problem = "no pipe";
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {
        "Xvnc",     "-displayfd",         "3",         "-localhost", "-SecurityTypes", "None",
        "-rfbport", std::to_string(port), "-geometry", "320x240",    "-nolisten",      "tcp",
        "-noreset"};
    std::vector<char*> pointers;
    for (auto& argument : argv)
      pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvnc", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
      ::close(ready[0]);
      problem = "Xvnc (tigervnc-standalone-server) is not installed";
      return nullptr;
    }
    // The read end stays open while the server runs: when servers start side by side it may
    // write its display number more than once, and a failed write ends it.
    auto server = std::unique_ptr<Xvnc>(new Xvnc(pid, ready[0]));
    // The display number arrives once the server takes connections.
    pollfd wait{ready[0], POLLIN, 0};
    char display[16] = {};
    const bool started = ::poll(&wait, 1, 20000) == 1 && ::read(ready[0], display, 15) > 0;
    if (!started) {
      problem = "Xvnc did not start";
      return nullptr;
    }
    return server;
  }
  ~Xvnc() {
    ::kill(pid_, SIGTERM);
    if (!testing::waitForExit(pid_, testing::waitDeadline))
      ADD_FAILURE() << "Xvnc did not end after SIGTERM; it was killed";
    ::close(ready_);
  }

private:
  Xvnc(pid_t pid, int ready) : pid_(pid), ready_(ready) {}
  pid_t pid_;
  int ready_;
};

std::uint16_t freePort() {
  RfbTestServer probe({});
  return probe.port();
}

std::optional<std::string> signIn(std::uint16_t port) {
  RfbScreenSharingClient::Options options;
  options.port = port;
  options.peerIsTrusted = [](int s) { return LoopbackListener::peerOwner(s) == uid_t{0}; };
  RfbScreenSharingClient client(std::move(options));
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  client.connect("anna", SecretBytes(asBytes("pw")),
                 [promise](std::optional<std::string> error) { promise->set_value(error); });
  if (result.wait_for(30s) != std::future_status::ready)
    return "hung";
  return result.get();
}

TEST(RfbPeers, RealVncServerWithoutTheSignInIsUnsupported) {
  // The port is found free and then handed to Xvnc; another program may take it in between, so a
  // server that could not start is tried again on another port.
  std::uint16_t port = 0;
  std::string problem;
  std::unique_ptr<Xvnc> server;
  for (int attempt = 0; attempt < 3 && !server; ++attempt) {
    port = freePort();
    server = Xvnc::start(port, problem);
    if (problem.find("not installed") != std::string::npos)
      break;
  }
  if (!server) {
    if (runningInCI())
      FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  std::string trace;
  std::optional<std::string> result;
  {
    testing::ScopedEnvironmentVariable traced(std::string(RfbScreenSharingClient::traceVariable),
                                              "1");
    ::testing::internal::CaptureStderr();
    result = signIn(port);
    trace = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(result, std::string(ScreenSharingClient::noPasswordSignInMessage));
  // Its version was read; no challenge came and no answer went out.
  EXPECT_EQ(trace, "screensharing: version RFB 003.008?\n");

  // With the server gone nothing listens: the service is off.
  server.reset();
  EXPECT_EQ(signIn(port), std::string(ScreenSharingClient::sharingOffMessage));
}

} // namespace
} // namespace tamberlyn
