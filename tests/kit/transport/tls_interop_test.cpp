// An independent TLS stack (the openssl command-line client) reaches our acceptor with the right
// pre-shared key, and not with a wrong one.
#include "tests/kit/transport/support/framed_fixture.h"
#include "tests/kit/transport/support/tls_loopback.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>

namespace tamberlyn::test {
namespace {

namespace fs = std::filesystem;

// Runs the openssl command-line client as a child process against a loopback acceptor and compares
// both ends' view of the exchange. Each test starts the client on a thread of its own, waits for
// what the acceptor side records, then for the client's exit, and only then reads its output file.
// Input, output and errors pass through files in a temporary directory made for each test.
class TlsInteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array, and the path is valid
    // only after the call.
    char pattern[] = "/tmp/tamberlyn-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs s_client against the acceptor (bounded by `timeout`), feeding it `input`; its exit
  // status arrives through the future.
  std::future<int> runClient(std::uint16_t port, const PreSharedKey& key, ByteView input) {
    {
      // The inner scope closes the stream, so the input is flushed before the shell opens the
      // file.
      std::ofstream in(dir_ / "in", std::ios::binary);
      in.write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    }
    // With -quiet, s_client doesn't quit at the end of its input, so it stays until the server
    // closes or the timeout ends it.
    const std::string command =
        "timeout 5 openssl s_client -tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk " +
        hexString(key.key.view()) + " -psk_identity " + key.identity +
        " -connect 127.0.0.1:" + std::to_string(port) + " -quiet < " + (dir_ / "in").string() +
        " > " + (dir_ / "out").string() + " 2> " + (dir_ / "err").string();
    // The future's destructor waits for the command, so a test that returns early still outlasts
    // its client before the directory is removed.
    return std::async(std::launch::async, [command] { return std::system(command.c_str()); });
  }

  std::string clientOutput() const {
    std::ifstream out(dir_ / "out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(out), {});
  }

  fs::path dir_;
};

TEST_F(TlsInteropTest, OpenSslClientWithTheRightKeyExchangesFrames) {
  TlsLoopback link;
  const Bytes hello = rawFrame(FrameType::control, toBytes("{\"hello\":{}}"));
  auto client = runClient(link.port, link.key(1), hello);
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.frames.size() == 1; }));
  {
    std::lock_guard lock(link.server.mutex);
    EXPECT_EQ(link.server.frames[0], (Frame{FrameType::control, toBytes("{\"hello\":{}}")}));
  }
  EXPECT_EQ(runOn(link.network, [&] { return link.identities.at(0); }), "device-identity");
  // The close after the welcome is what lets the client exit with 0.
  runOn(link.network, [&] { link.servers.at(0)->closeAfter(toBytes("{\"welcome\":{}}")); });
  ASSERT_EQ(client.wait_for(loopbackDeadline * 2), std::future_status::ready);
  EXPECT_EQ(client.get(), 0);
  const Bytes expected = rawFrame(FrameType::control, toBytes("{\"welcome\":{}}"));
  EXPECT_EQ(clientOutput(), toString(expected));
}

TEST_F(TlsInteropTest, OpenSslClientWithAWrongKeyIsRefused) {
  TlsLoopback link;
  PreSharedKey wrong = link.key(1);
  // One flipped bit, with the identity unchanged, leaves the key as the only mismatch.
  wrong.key.data()[0] ^= 0x01;
  auto client = runClient(link.port, wrong, rawFrame(FrameType::control, toBytes("{}")));
  ASSERT_EQ(client.wait_for(loopbackDeadline * 2), std::future_status::ready);
  EXPECT_NE(client.get(), 0);
  // The client may exit before the acceptor has recorded the failure, hence a second wait.
  ASSERT_TRUE(
      link.accepted.waitUntil([&](Recorder&) { return link.handshakeFailures.size() == 1; }));
  EXPECT_EQ(link.acceptedCount(), 0u);
  EXPECT_TRUE(clientOutput().empty());
}

} // namespace
} // namespace tamberlyn::test
