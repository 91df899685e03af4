#include "kit/screensharing/rfb_screen_sharing_client.h"
#include "platform/linux/loopback_listener.h"
#include "tests/kit/screensharing/support/rfb_test_server.h"
#include "tests/support/ci.h"
#include "tests/support/scoped_state.h"

#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/fsuid.h>

namespace tamberlyn {
namespace {

using test::RfbBytes;
using test::RfbTestServer;
using namespace std::chrono_literals;
using Failure = ScreenSharingClient::Failure;

constexpr uid_t nobody = 65534;

// The protocol tests talk to a server run by this test's own user; the root-only rule of the
// real factory has tests of its own below.
RfbScreenSharingClient::Options optionsFor(std::uint16_t port) {
  RfbScreenSharingClient::Options options;
  options.port = port;
  options.peerIsTrusted = [](int s) { return LoopbackListener::peerOwner(s) == ::geteuid(); };
  return options;
}

// Signs in and waits (generously) for the completion: nothing on success, else the text.
std::optional<std::string> signIn(RfbScreenSharingClient& client, const std::string& username,
                                  const std::string& password) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  client.connect(username, SecretBytes(asBytes(password)),
                 [promise](std::optional<std::string> error) { promise->set_value(error); });
  if (result.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the sign-in did not end";
    return "hung";
  }
  return result.get();
}

RfbBytes versionBytes() {
  const std::string_view version = "RFB 003.889\n";
  return RfbBytes(version.begin(), version.end());
}

// One row per situation the service can put the sign-in in.
TEST(RfbScreenSharingClient, SignInEndsAsTheServiceAnswers) {
  using Script = RfbTestServer::Script;
  const std::optional<std::string> ok;
  const std::string wrong(ScreenSharingClient::wrongCredentialsMessage);
  const std::string unsupported(ScreenSharingClient::noPasswordSignInMessage);
  struct Case {
    const char* what;
    std::function<void(Script&)> arrange;
    std::optional<std::string> expected;
    // How many bytes the client sent in all (0: not checked).
    std::size_t sent = 0;
  } cases[] = {
      {"version 003.008 accepted", [](Script& s) { s.version = "RFB 003.008\n"; }, ok},
      {"version not RFB: nothing more sent", [](Script& s) { s.version = "XYZ 003.889\n"; },
       unsupported, 0},
      {"types 1 and 2",
       [](Script& s) {
         s.types = {1, 2};
       },
       unsupported, 12},
      {"types 2 and 30: 30 chosen",
       [](Script& s) {
         s.types = {2, 30};
       },
       ok},
      {"no types, with a reason",
       [](Script& s) {
         s.types = {};
         s.noTypesReason = "Too many security failures";
       },
       "Too many security failures", 12},
      {"key length 15", [](Script& s) { s.keyLength = 15; }, unsupported, 13},
      {"key length 16", [](Script& s) { s.keyLength = 16; }, ok},
      {"key length 1024", [](Script& s) { s.keyLength = 1024; }, ok},
      {"key length 1025", [](Script& s) { s.keyLength = 1025; }, unsupported, 13},
      {"even modulus", [](Script& s) { s.modulus = RfbBytes(128, 0x80); }, unsupported, 13},
      {"result 1 without a reason", [](Script& s) { s.result = 1; }, wrong},
      {"result 1 with a reason",
       [](Script& s) {
         s.result = 1;
         s.reason = "Authentication failed: password expired";
       },
       "Authentication failed: password expired"},
      {"desktop name too long", [](Script& s) { s.name = std::string(64 * 1024 + 1, 'n'); },
       unsupported, 12 + 1 + 256 + 1},
      {"data after ServerInit", [](Script& s) { s.afterServerInit = RfbBytes(100000, 0x02); }, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    c.arrange(script);
    RfbTestServer server(script);
    auto options = optionsFor(server.port());
    // A full-length random key at 1024 bytes costs many seconds under the sanitizers (the
    // credentials tests do it once); the conversation is the same with a shorter one.
    if (script.keyLength == 1024)
      options.privateKey = SecretBytes(Bytes(32, 0x5A));
    RfbScreenSharingClient client(std::move(options));
    EXPECT_EQ(signIn(client, "anna", "correct horse"), c.expected);
    if (!c.expected) {
      const auto record = server.waitFor([](const auto& r) { return r.clientInit.has_value(); });
      EXPECT_EQ(record.clientVersion, "RFB 003.889\n");
      EXPECT_EQ(record.chosenType, 30);
      EXPECT_EQ(record.username, "anna");
      EXPECT_EQ(record.password, "correct horse");
      EXPECT_EQ(record.clientInit, 1);
      EXPECT_EQ(record.publicKey.size(), script.keyLength);
      EXPECT_EQ(client.width(), 1920);
      EXPECT_EQ(client.height(), 1080);
    }
    client.close();
    const auto record = server.waitUntilClosed();
    EXPECT_TRUE(record.clientClosed);
    if (c.sent > 0 || c.expected == unsupported) {
      EXPECT_EQ(record.received.size(), c.sent);
    }
    if (c.sent >= 12) {
      EXPECT_EQ(RfbBytes(record.received.begin(), record.received.begin() + 12), versionBytes());
    }
  }
}

TEST(RfbScreenSharingClient, ResultDeadlineRefusesWithTheDefaultText) {
  EXPECT_EQ(RfbScreenSharingClient::Options{}.resultDeadline, Duration(6s));
  RfbTestServer::Script script;
  script.sendResult = false;
  RfbTestServer server(script);
  auto options = optionsFor(server.port());
  options.resultDeadline = 200ms;
  RfbScreenSharingClient client(std::move(options));
  EXPECT_EQ(signIn(client, "anna", "pw"),
            std::string(ScreenSharingClient::wrongCredentialsMessage));
  // The answer went out in full before the wait began.
  EXPECT_EQ(server.waitUntilClosed().password, "pw");
}

TEST(RfbScreenSharingClient, CancelWhileWaitingEndsClosed) {
  RfbTestServer::Script script;
  script.sendResult = false;
  RfbTestServer server(script);
  RfbScreenSharingClient client(optionsFor(server.port()));
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = promise->get_future();
  client.connect("anna", SecretBytes(asBytes("pw")),
                 [promise](std::optional<std::string> error) { promise->set_value(error); });
  server.waitFor([](const auto& r) { return r.password.has_value(); });
  client.close();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::string(ScreenSharingClient::closedMessage));
  client.close(); // harmless when repeated
}

// Input after the sign-in: exact bytes of each event as the service reads them.
TEST(RfbScreenSharingClient, InputEventsAfterSignIn) {
  RfbTestServer::Script script;
  script.afterServerInit = RfbBytes(5000, 0x03); // discarded, never read as anything
  RfbTestServer server(script);
  RfbScreenSharingClient client(optionsFor(server.port()));
  client.pointer(0.5, 0.5, 1); // before ServerInit: nothing
  client.scroll(0.5, 0.5, true);
  ASSERT_EQ(signIn(client, "anna", "pw"), std::nullopt);
  client.key(0xFF0D, true);
  client.key(0x01000416, false);
  client.pointer(0.5, 0.5, 0);    // 959.5 and 539.5 round away from zero
  client.pointer(1.2, -0.1, 1);   // clamped
  client.scroll(0.25, 1.0, true); // button 1 held: 9, then 1
  client.scroll(0.0, 0.0, false);
  const RfbBytes expected = {
      4, 1,  0,    0,    0x00, 0x00, 0xFF, 0x0D, //
      4, 0,  0,    0,    0x01, 0x00, 0x04, 0x16, //
      5, 0,  0x03, 0xC0, 0x02, 0x1C,             // (960, 540)
      5, 1,  0x07, 0x7F, 0x00, 0x00,             // (1919, 0)
      5, 9,  0x01, 0xE0, 0x04, 0x37,             // (480, 1079)
      5, 1,  0x01, 0xE0, 0x04, 0x37,             //
      5, 17, 0,    0,    0,    0,                //
      5, 1,  0,    0,    0,    0,                //
  };
  const auto record =
      server.waitFor([&](const auto& r) { return r.afterClientInit.size() >= expected.size(); });
  EXPECT_EQ(record.afterClientInit, expected);
}

TEST(RfbScreenSharingClient, NothingListeningIsNotAvailable) {
  std::uint16_t port = 0;
  {
    RfbTestServer closedSoon({});
    port = closedSoon.port();
  }
  RfbScreenSharingClient client(optionsFor(port));
  EXPECT_EQ(signIn(client, "anna", "pw"), std::string(ScreenSharingClient::sharingOffMessage));
}

// The password goes only to a service run by root: a listener of another user gets no answer.
TEST(RfbScreenSharingClient, ListenerNotOwnedByRootGetsNoAnswer) {
  TAMBERLYN_REQUIRE_ROOT("making a listener of another user");
  ::setfsuid(nobody);
  RfbTestServer server({}); // its socket belongs to uid 65534
  ::setfsuid(0);
  ASSERT_EQ(LoopbackListener::owners(server.port()), std::vector<uid_t>{nobody});
  RfbScreenSharingClient::Options options;
  options.port = server.port();
  options.peerIsTrusted = [](int s) { return LoopbackListener::peerOwner(s) == uid_t{0}; };
  RfbScreenSharingClient client(std::move(options));
  EXPECT_EQ(signIn(client, "anna", "pw"), std::string(ScreenSharingClient::sharingOffMessage));
  const auto record = server.waitUntilClosed();
  EXPECT_EQ(record.received.size(), 13u); // version and type, no answer
  EXPECT_FALSE(record.password);

  // No check at all never answers either.
  RfbTestServer other({});
  RfbScreenSharingClient::Options uncheckedOptions;
  uncheckedOptions.port = other.port();
  RfbScreenSharingClient unchecked(std::move(uncheckedOptions));
  EXPECT_EQ(signIn(unchecked, "anna", "pw"), std::string(ScreenSharingClient::sharingOffMessage));
}

// Who listens on the port when the key arrives says nothing of who holds this connection: a
// user's server that took the connection and stopped listening, while root's service now
// listens on the same port, still gets no answer.
TEST(RfbScreenSharingClient, AnotherUsersEndOfTheConnectionGetsNoAnswerWhileRootListens) {
  TAMBERLYN_REQUIRE_ROOT("making a listener of another user");
  int rootListener = -1;
  RfbTestServer::Script script;
  std::uint16_t port = 0;
  std::promise<void> rootListens;
  script.afterAccept = [&] {
    ::setfsuid(0); // the server's thread was started as the other user
    rootListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(rootListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(rootListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      ::listen(rootListener, 4);
    rootListens.set_value();
  };
  ::setfsuid(nobody);
  RfbTestServer server(script); // its sockets belong to uid 65534
  ::setfsuid(0);
  port = server.port();
  RfbScreenSharingClient::Options options;
  options.port = port;
  options.peerIsTrusted = [&](int s) {
    // Root's listener is the only one on the port by now.
    EXPECT_EQ(LoopbackListener::owners(port), std::vector<uid_t>{0});
    return LoopbackListener::peerOwner(s) == uid_t{0};
  };
  RfbScreenSharingClient client(std::move(options));
  EXPECT_EQ(signIn(client, "anna", "pw"), std::string(ScreenSharingClient::sharingOffMessage));
  const auto record = server.waitUntilClosed();
  EXPECT_EQ(record.received.size(), 13u); // version and type, no answer
  EXPECT_FALSE(record.password);
  EXPECT_EQ(rootListens.get_future().wait_for(0s), std::future_status::ready);
  ::close(rootListener);
}

TEST(RfbScreenSharingClient, AServiceThatSaysNothingEndsTheSignInInTime) {
  RfbTestServer::Script script;
  script.sendChallenge = false;
  RfbTestServer server(script);
  auto options = optionsFor(server.port());
  options.signInDeadline = 1s;
  RfbScreenSharingClient client(std::move(options));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(signIn(client, "anna", "pw"), std::string(Failure::closed().description()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(server.waitUntilClosed().password);
}

// The connection's own peer, found in the kernel's tables from both ends.
TEST(LoopbackPeer, FindsTheRowOfThisConnectionsOtherEnd) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 0100007F:170C 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534\n"
      "   2: 0100007F:9C40 0100007F:170C 01 00000000:00000000 00:00000000 00000000  1000\n";
  EXPECT_EQ(LoopbackListener::rowOwner(table, "0100007F:170C", "0100007F:9C40"), uid_t{65534});
  EXPECT_EQ(LoopbackListener::rowOwner(table, "0100007F:9C40", "0100007F:170C"), uid_t{1000});
  EXPECT_EQ(LoopbackListener::rowOwner(table, "0100007F:170C", "0100007F:9C41"), std::nullopt);

  // A real connection: the other end is this process's own server socket.
  RfbTestServer server({});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(LoopbackListener::peerOwner(fd), ::geteuid());
  ::close(fd);
}

TEST(RfbScreenSharingClient, TracesOnlyWithTheVariableAndNeverTheSecrets) {
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced);
    testing::ScopedEnvironmentVariable trace(std::string(RfbScreenSharingClient::traceVariable),
                                             traced ? std::optional<std::string>("")
                                                    : std::nullopt);
    RfbTestServer::Script script;
    script.version = "RFB 003.889\x1b";
    script.keyLength = 16;
    RfbTestServer server(script);
    RfbScreenSharingClient client(optionsFor(server.port()));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(signIn(client, "anna", "hunter2"), std::nullopt);
    const std::string written = ::testing::internal::GetCapturedStderr();
    if (!traced) {
      EXPECT_EQ(written, "");
      continue;
    }
    EXPECT_EQ(written, "screensharing: version RFB 003.889?\n"
                       "screensharing: challenge g=2 key 16 bytes\n"
                       "screensharing: answer sent\n");
  }
}

} // namespace
} // namespace tamberlyn
