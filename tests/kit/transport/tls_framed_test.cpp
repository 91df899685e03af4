// Framed connections over real TLS-PSK streams on loopback.
#include "kit/crypto/chacha_poly.h"
#include "kit/transport/datagram_flow_udp.h"
#include "kit/transport/tls_psk_context.h"
#include "tests/kit/transport/support/framed_fixture.h"
#include "tests/kit/transport/support/tls_loopback.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tamberlyn::test {
namespace {

Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 8));
  return out;
}

class TlsFramedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsFramedTest, TwoConnectionsTalkWithSealingAndFragments) {
  TlsLoopback link(GetParam());
  link.configureServer = [](FramedConnection& host) { host.acceptsFragments = false; };
  auto device = link.connectClient(link.key(1), link.client);
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.ready == 1; }));
  ASSERT_TRUE(link.accepted.waitUntil([&](Recorder&) { return !link.servers.empty(); }));
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.ready == 1; }));
  EXPECT_EQ(runOn(link.network, [&] { return link.identities.at(0); }), "device-identity");

  const Bytes video = pattern(1024 * 1024 + 333);
  runOn(link.network, [&] {
    auto host = link.servers.at(0);
    // The welcome goes out unsealed, then both directions seal.
    host->send(Frame{FrameType::control, toBytes("{\"welcome\":{}}")});
    host->startSealing(loopbackKey(1), loopbackKey(2));
    device->startSealing(loopbackKey(2), loopbackKey(1));
    host->pacingBitRate = 800'000'000;
    EXPECT_TRUE(host->sendPaced(Frame{FrameType::screenVideo, video}, 6'000'000, 16384));
    EXPECT_TRUE(host->sendMedia(Frame{FrameType::returnAudio, pattern(900)}, 1'000'000));
    device->send(Frame{FrameType::input, toBytes("{\"key\":4}")});
    device->send(Frame{FrameType::control, {}});
  });
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.frames.size() == 3; }));
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.frames.size() == 2; }));
  {
    std::lock_guard lock(link.client.mutex);
    EXPECT_EQ(link.client.frames[0], (Frame{FrameType::control, toBytes("{\"welcome\":{}}")}));
    // The audio frame is not paced, so it may overtake the paced video.
    std::vector<Frame> media(link.client.frames.begin() + 1, link.client.frames.end());
    std::sort(media.begin(), media.end(),
              [](const Frame& a, const Frame& b) { return a.type < b.type; });
    EXPECT_EQ(media[0], (Frame{FrameType::screenVideo, video}));
    EXPECT_EQ(media[1], (Frame{FrameType::returnAudio, pattern(900)}));
  }
  {
    std::lock_guard lock(link.server.mutex);
    EXPECT_EQ(link.server.frames[0], (Frame{FrameType::input, toBytes("{\"key\":4}")}));
    EXPECT_EQ(link.server.frames[1], (Frame{FrameType::control, {}}));
  }
  EXPECT_TRUE(
      runOn(link.network, [&] { return link.servers[0]->peerSeals() && device->peerSeals(); }));

  // The host ends with a last message: the device reads it whole, then the end of the stream.
  runOn(link.network, [&] { link.servers[0]->closeAfter(toBytes("{\"bye\":{}}")); });
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
  std::lock_guard lock(link.client.mutex);
  ASSERT_EQ(link.client.frames.size(), 4u);
  EXPECT_EQ(link.client.frames[3], (Frame{FrameType::control, toBytes("{\"bye\":{}}")}));
  ASSERT_TRUE(link.client.closes[0].has_value());
  EXPECT_EQ(link.client.closes[0]->connectionError(), ConnectionError::closedByPeer);
  std::lock_guard serverLock(link.server.mutex);
  EXPECT_FALSE(link.server.closes[0].has_value());
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsFramedTest, ::testing::Values("127.0.0.1", "::1"));

TEST(TlsPskAcceptorTest, AWrongKeyOrUnknownIdentityNeverReachesTheOwner) {
  TlsLoopback link;
  struct Case {
    const char* name;
    PreSharedKey offered;
  } cases[] = {{"wrong key", PreSharedKey("device-identity", loopbackKey(0x23))},
               {"unknown identity", PreSharedKey("someone-else", loopbackKey(0x22))}};
  std::size_t expectedFailures = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder& recorder = expectedFailures == 0 ? link.client : link.otherClient;
    link.connectClient(c.offered, recorder);
    ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
    ++expectedFailures;
    ASSERT_TRUE(link.accepted.waitUntil(
        [&](Recorder&) { return link.handshakeFailures.size() == expectedFailures; }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.ready, 0);
    ASSERT_TRUE(recorder.closes[0] && recorder.closes[0]->streamError());
  }
  EXPECT_EQ(link.acceptedCount(), 0u);
}

TEST(TlsPskAcceptorTest, ASilentPeerLosesItsHandshakeSlotAtTheShortDeadline) {
  TlsPskAcceptor::Options options;
  options.firstRecordTimeout = std::chrono::milliseconds(300);
  options.handshakeTimeout = std::chrono::seconds(30); // beyond every wait here
  TlsLoopback link("127.0.0.1", options);
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), link.port});
  ASSERT_TRUE(link.accepted.waitUntil([&](Recorder&) { return !link.handshakeFailures.empty(); }));
  {
    std::lock_guard lock(link.accepted.mutex);
    EXPECT_EQ(link.handshakeFailures[0], std::make_error_code(std::errc::timed_out));
  }
  // A peer that speaks gets the whole deadline: a device still gets through.
  link.connectClient(link.key(0), link.client);
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.ready == 1; }));
  EXPECT_EQ(runOn(link.network, [&] { return link.identities.at(0); }), "xfyxysjau-jynn");
}

// Idle peers that hold every slot they can get never keep a device out: each address holds only
// a few, and a newcomer beyond a bound ends the oldest pending handshake (of its address, or
// overall).
TEST(TlsPskAcceptorTest, TheOldestPendingHandshakeGivesWayAtTheBounds) {
  struct Case {
    const char* name;
    std::size_t overall;
    std::size_t perSource;
    std::vector<const char*> idleSources;
    std::vector<bool> givenWay; // by idle peer, once the device is in
  } cases[] = {
      {"overall", 2, 4, {"127.0.0.2", "127.0.0.3"}, {true, false}},
      {"per source",
       256,
       2,
       {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"},
       {true, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPskAcceptor::Options options;
    options.maxPendingHandshakes = c.overall;
    options.maxPendingPerSource = c.perSource;
    options.firstRecordTimeout = std::chrono::seconds(30);
    options.handshakeTimeout = std::chrono::seconds(30);
    TlsLoopback link("127.0.0.1", options);
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (const char* source : c.idleSources) {
      idle.emplace_back(io);
      idle.back().open(asio::ip::tcp::v4());
      idle.back().bind({asio::ip::make_address(source), 0});
      idle.back().connect({asio::ip::make_address("127.0.0.1"), link.port});
    }
    // Connections are accepted in the order they arrived: once the device is in, every idle
    // peer has been seen.
    link.connectClient(link.key(1), link.client);
    ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.ready == 1; }));
    for (std::size_t i = 0; i < idle.size(); ++i) {
      pollfd polled{idle[i].native_handle(), POLLIN, 0};
      ASSERT_GE(::poll(&polled, 1, c.givenWay[i] ? 5000 : 0), 0);
      // A closed connection reads as its end at once; an open silent one has nothing to read.
      EXPECT_EQ((polled.revents & (POLLIN | POLLHUP)) != 0, c.givenWay[i]) << "idle peer " << i;
    }
    const auto expected =
        static_cast<std::size_t>(std::count(c.givenWay.begin(), c.givenWay.end(), true));
    std::lock_guard lock(link.accepted.mutex);
    EXPECT_EQ(link.handshakeFailures,
              std::vector<std::error_code>(expected,
                                           std::make_error_code(std::errc::connection_aborted)));
  }
}

// The host's controller lets go of its listener on the main queue while the network queue is
// still ending handshakes: the stop must wait for the network queue, never clear the pending
// list under it (the sanitized build reports the race as a use after free).
TEST(TlsPskAcceptorTest, ACancelFromAnotherThreadWhileHandshakesEndIsSafe) {
  TlsLoopback link;
  const std::uint8_t partialRecord[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<TlsPskAcceptor> acceptor;
    std::uint16_t port = 0;
    runOn(link.network, [&] {
      TlsPskAcceptor::Options options;
      options.address = "127.0.0.1";
      options.maxPendingPerSource = 256;
      acceptor = TlsPskAcceptor::create(link.network, TamberlynTransport::parameters({link.key(0)}),
                                        options);
      EXPECT_FALSE(acceptor->start());
      port = acceptor->port();
      return 0;
    });
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> peers;
    for (int i = 0; i < 48; ++i) {
      peers.emplace_back(io);
      peers.back().connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(peers.back(), asio::buffer(partialRecord));
    }
    ASSERT_TRUE(tamberlyn::testing::eventually([&] {
      return runOn(link.network, [&] { return acceptor->pendingHandshakes() == peers.size(); });
    }));
    // Every peer hangs up, so the network queue works through their ends while this thread
    // cancels and lets go.
    peers.clear();
    acceptor->cancel();
    acceptor.reset();
    runOn(link.network, [] { return 0; });
  }
}

// A key change takes effect for the next ClientHello and never cuts a handshake under way: one
// that began with a key finishes with it even when the key is withdrawn in between.
TEST(TlsPskAcceptorTest, AHandshakeFinishesWithTheKeysOfItsClientHello) {
  TlsLoopback link;
  auto context = makeTlsPskContext(TamberlynTransport::tlsOptions({link.key(1)}), TlsRole::client);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), link.port});
  const timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // The client runs on memory buffers, so the test decides when each flight leaves.
  SSL* ssl = SSL_new(context->native_handle());
  BIO* fromServer = BIO_new(BIO_s_mem());
  BIO* toServer = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, fromServer, toServer);
  SSL_set_connect_state(ssl);
  auto flush = [&] {
    char chunk[4096];
    int n;
    while ((n = BIO_read(toServer, chunk, sizeof chunk)) > 0)
      asio::write(socket, asio::buffer(chunk, static_cast<std::size_t>(n)));
  };
  auto receive = [&] {
    char chunk[4096];
    std::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(chunk), error);
    if (!error)
      BIO_write(fromServer, chunk, static_cast<int>(n));
    return !error;
  };
  ASSERT_NE(SSL_do_handshake(ssl), 1);
  flush(); // the ClientHello
  // The server's first answer shows it has taken the ClientHello; now the key goes.
  ASSERT_TRUE(receive());
  runOn(link.network, [&] { link.acceptor->updateKeys({link.key(0)}); });
  int result = 0;
  for (int round = 0; round < 20 && result != 1; ++round) {
    result = SSL_do_handshake(ssl);
    flush();
    if (result != 1 && SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ)
      break;
    if (result != 1 && !receive())
      break;
  }
  EXPECT_EQ(result, 1);
  SSL_free(ssl);
  ASSERT_TRUE(link.accepted.waitUntil([&](Recorder&) { return !link.servers.empty(); }));
  EXPECT_EQ(runOn(link.network, [&] { return link.identities.at(0); }), "device-identity");

  // The next handshake already sees the new keys.
  link.connectClient(link.key(1), link.otherClient);
  ASSERT_TRUE(link.otherClient.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
  link.connectClient(link.key(0), link.client);
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.ready == 1; }));
}

TEST(TlsPskStreamTest, ConnectingToAClosedPortFails) {
  ThreadExecutor network("network");
  Recorder recorder;
  std::shared_ptr<FramedConnection> connection;
  // Bind and release a port so nothing listens on it.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  runOn(network, [&] {
    auto stream =
        TlsPskStream::connect(network, "127.0.0.1", port,
                              TamberlynTransport::parameters({PreSharedKey("a", loopbackKey(1))}));
    connection = FramedConnection::create(stream);
    recorder.attach(*connection);
    connection->start();
  });
  ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_TRUE(recorder.closes[0] && recorder.closes[0]->streamError());
    EXPECT_EQ(*recorder.closes[0]->streamError(), asio::error::connection_refused);
  }
  runOn(network, [&] { connection.reset(); });
}

TEST(TlsPskStreamTest, AServerThatNeverAnswersTimesOut) {
  // A listening socket nobody accepts from: TCP connects through the backlog, TLS never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  ThreadExecutor network("network");
  Recorder recorder;
  std::shared_ptr<FramedConnection> connection;
  runOn(network, [&] {
    auto parameters = TamberlynTransport::parameters({PreSharedKey("a", loopbackKey(1))});
    parameters.tcp.connectionTimeout = std::chrono::seconds(1);
    auto stream =
        TlsPskStream::connect(network, "127.0.0.1", mute.local_endpoint().port(), parameters);
    connection = FramedConnection::create(stream);
    recorder.attach(*connection);
    connection->start();
  });
  ASSERT_TRUE(recorder.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_TRUE(recorder.closes[0] && recorder.closes[0]->streamError());
    EXPECT_EQ(*recorder.closes[0]->streamError(), std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(recorder.ready, 0);
  }
  runOn(network, [&] { connection.reset(); });
}

TEST(TlsPskStreamTest, LinkSocketsCarryTheTcpOptions) {
  struct Case {
    int level;
    int name;
    int expected;
  };
  // The interactive-video class: DSCP AF41 and the video priority.
  const std::vector<Case> common{
      {IPPROTO_TCP, TCP_NODELAY, 1},  {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, 5}, {IPPROTO_TCP, TCP_KEEPINTVL, 2},
      {IPPROTO_TCP, TCP_KEEPCNT, 3},  {IPPROTO_TCP, TCP_NOTSENT_LOWAT, 256 * 1024},
      {SOL_SOCKET, SO_PRIORITY, 5}};
  const struct {
    const char* address;
    Case trafficClass;
  } families[] = {{"127.0.0.1", {IPPROTO_IP, IP_TOS, 34 << 2}},
                  {"::1", {IPPROTO_IPV6, IPV6_TCLASS, 34 << 2}}};
  for (const auto& family : families) {
    SCOPED_TRACE(family.address);
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address(family.address), 0});
    asio::ip::tcp::socket socket(io);
    socket.connect(listener.local_endpoint());
    ASSERT_FALSE(applyTcpOptions(socket, TamberlynTransport::parameters({}).tcp));
    auto cases = common;
    cases.push_back(family.trafficClass);
    for (const auto& c : cases) {
      int value = -1;
      socklen_t length = sizeof value;
      ASSERT_EQ(::getsockopt(socket.native_handle(), c.level, c.name, &value, &length), 0);
      EXPECT_EQ(value, c.expected) << "option " << c.name;
    }
  }
}

// Every socket of the transport (listening, accepted, connected, datagram) stays out of the
// programs this process starts: a child holding the listening socket would keep the host from
// listening on its port again.
TEST(TlsPskAcceptorTest, SocketsAreClosedOnExec) {
  TlsLoopback link;
  auto device = link.connectClient(link.key(1), link.client);
  ASSERT_TRUE(link.client.waitUntil([](Recorder& r) { return r.ready == 1; }));
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.ready == 1; }));
  auto datagrams = runOn(link.network, [&] {
    return makeUdpDatagramListener(link.network, DatagramParameters{}, "127.0.0.1");
  });
  ASSERT_TRUE(datagrams);

  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
      continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(sockets, 4); // listening, accepted, connected, datagram
  runOn(link.network, [&] {
    datagrams.reset();
    device.reset();
  });
}

// A client stream offering the link's first key, started and ready, with nothing on top: the
// test alone decides what it writes and whether it ever reads. Nothing when it never got ready.
std::shared_ptr<TlsPskStream> connectBare(TlsLoopback& link) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto stream = runOn(link.network, [&] {
    auto made = TlsPskStream::connect(link.network, "127.0.0.1", link.port,
                                      TamberlynTransport::parameters({link.key(0)}));
    made->setStateHandler([&link, ready](StreamConnection::State state, std::error_code) {
      if (state == StreamConnection::State::ready)
        link.client.update([&] { *ready = true; });
    });
    made->start();
    return made;
  });
  if (link.client.waitUntil([&](Recorder&) { return ready->load(); }))
    return stream;
  runOn(link.network, [&] { stream.reset(); });
  return nullptr;
}

// The sockets this process has open.
std::size_t openSockets() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
      ++sockets;
  }
  return sockets;
}

// A host closing its side sends the TLS close and waits for the peer's; a peer that never reads
// never answers, and the host's socket must still go, once the close-down limit has passed.
TEST(TlsPskStreamTest, AClosingHostGivesUpOnAPeerThatNeverAnswersTheClose) {
  TlsLoopback link;
  auto silent = connectBare(link); // and never a receive: the host's close is never read
  ASSERT_TRUE(silent);
  ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.ready == 1; }));

  const std::size_t before = openSockets();
  runOn(link.network, [&] {
    link.servers.at(0)->connection()->cancel();
    link.servers.clear();
  });
  // Far beyond the 2 s limit; without one the socket would stay open for as long as the peer.
  EXPECT_TRUE(tamberlyn::testing::eventually([&] { return openSockets() == before - 1; },
                                             std::chrono::seconds(20)));
  runOn(link.network, [&] { silent.reset(); });
}

// A raw TLS peer: a client stream that writes whatever bytes a test gives it and ends with or
// without the TLS close.
TEST(TlsRawPeerTest, MalformedInputClosesWithTheRightError) {
  enum class End { tlsClose, noTlsClose, stayOpen };
  const SecretBytes deviceSends = loopbackKey(0x31);
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
    End end;
    bool hostAcceptsFragments;
    std::function<bool(const LinkError&)> expected;
  };
  auto is = [](ConnectionError e) {
    return [e](const LinkError& error) { return error.connectionError() == e; };
  };
  auto decode = [](FrameCodec::DecodeError e) {
    return [e](const LinkError& error) { return error.decodeError() && *error.decodeError() == e; };
  };
  const Bytes sealed = ChaChaPoly::seal(deviceSends.view(), toBytes("{\"ping\":{}}"));
  std::vector<Case> cases = {
      {"3 header bytes, TLS close",
       {{0x01, 0x00, 0x00}},
       End::tlsClose,
       true,
       is(ConnectionError::closedByPeer)},
      {"3 header bytes, no TLS close",
       {{0x01, 0x00, 0x00}},
       End::noTlsClose,
       true,
       is(ConnectionError::closedByPeer)},
      {"half a payload, TLS close",
       {rawHeader(0x02, 10), filled(4)},
       End::tlsClose,
       true,
       is(ConnectionError::closedByPeer)},
      {"unknown type byte",
       {rawHeader(0x03, 1)},
       End::stayOpen,
       true,
       decode(FrameCodec::DecodeError::makeUnknownType(0x03))},
      {"declared length 0x800001",
       {rawHeader(0x10, 0x800001)},
       End::stayOpen,
       true,
       decode(FrameCodec::DecodeError::makePayloadTooLarge(0x800001))},
      {"fragment refused by the host",
       {rawFrame(0x40, Bytes{0x10, 0x01, 0xAA})},
       End::stayOpen,
       false,
       is(ConnectionError::malformedFrame)},
      {"fragment of 1 byte",
       {rawFrame(0x40, Bytes{0x10})},
       End::stayOpen,
       true,
       is(ConnectionError::malformedFrame)},
      {"fragment of inner type control",
       {rawFrame(0x40, Bytes{0x01, 0x01, 0xAA})},
       End::stayOpen,
       true,
       is(ConnectionError::malformedFrame)},
      {"plaintext after a sealed payload",
       {rawFrame(0x01, sealed), rawFrame(0x01, toBytes("{\"ping\":{}}"))},
       End::stayOpen,
       true,
       is(ConnectionError::malformedFrame)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLoopback link;
    link.configureServer = [&](FramedConnection& host) {
      host.acceptsFragments = c.hostAcceptsFragments;
      host.startSealing(loopbackKey(0x30), deviceSends);
    };
    auto raw = connectBare(link);
    ASSERT_TRUE(raw);
    runOn(link.network, [&] {
      for (auto& bytes : c.writes)
        raw->send(bytes, {});
      if (c.end == End::tlsClose)
        raw->cancel();
      if (c.end == End::noTlsClose)
        raw->endWithoutTlsClose();
    });
    ASSERT_TRUE(link.server.waitUntil([](Recorder& r) { return r.closes.size() == 1; }));
    std::lock_guard lock(link.server.mutex);
    ASSERT_TRUE(link.server.closes[0].has_value());
    EXPECT_TRUE(c.expected(*link.server.closes[0])) << link.server.closes[0]->description();
    runOn(link.network, [&] { raw.reset(); });
  }
}

} // namespace
} // namespace tamberlyn::test
