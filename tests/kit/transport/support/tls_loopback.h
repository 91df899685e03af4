#pragma once
// Real TLS-PSK links on loopback for tests: a network queue on its own thread, an acceptor on a
// free port, client streams, and bounded waits for what the network thread records.
#include "kit/runtime/asio_executor.h"
#include "kit/transport/framed_connection.h"
#include "kit/transport/tls_psk_acceptor.h"
#include "kit/transport/tls_psk_stream.h"
#include "tests/support/waiting.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <vector>

namespace tamberlyn::test {

// Every wait in these tests gives up after this long.
inline constexpr auto loopbackDeadline = std::chrono::seconds(5);

// Work on the network queue, bounded; a queue that does not answer ends the program.
using tamberlyn::testing::runOn;

// What a FramedConnection reported, recorded on the network thread and read by the test.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Frame> frames;
  std::vector<std::optional<LinkError>> closes;
  int ready = 0;

  void attach(FramedConnection& connection) {
    connection.onReady = [this] { update([&] { ++ready; }); };
    connection.onFrame = [this](Frame frame) {
      update([&] { frames.push_back(std::move(frame)); });
    };
    connection.onClose = [this](const std::optional<LinkError>& error) {
      update([&] { closes.push_back(error); });
    };
  }
  template <typename F> void update(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
  // Waits until `condition` (called under the lock) holds; false after the deadline.
  template <typename P> bool waitUntil(P condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, loopbackDeadline, [&] { return condition(*this); });
  }
};

inline SecretBytes loopbackKey(std::uint8_t seed) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return key;
}

// An acceptor on a free loopback port whose accepted streams become FramedConnections.
class TlsLoopback {
public:
  explicit TlsLoopback(std::string address = "127.0.0.1", TlsPskAcceptor::Options options = {})
      : address_(std::move(address)) {
    keys_.emplace_back("xfyxysjau-jynn", loopbackKey(0x11));
    keys_.emplace_back("device-identity", loopbackKey(0x22));
    options.address = address_;
    options.port = 0;
    runOn(network, [&] {
      acceptor = TlsPskAcceptor::create(network, TamberlynTransport::parameters(keys_), options);
      acceptor->onConnection = [this](std::shared_ptr<TlsPskStream> stream) {
        auto connection = FramedConnection::create(stream);
        if (configureServer)
          configureServer(*connection);
        server.attach(*connection);
        servers.push_back(connection);
        identities.push_back(stream->pskIdentity());
        connection->start();
        accepted.update([] {});
      };
      acceptor->onHandshakeFailed = [this](std::error_code error) {
        accepted.update([&] { handshakeFailures.push_back(error); });
      };
      const auto error = acceptor->start();
      EXPECT_FALSE(error) << error.message();
      port = acceptor->port();
    });
  }

  ~TlsLoopback() {
    runOn(network, [&] {
      clients.clear();
      servers.clear();
      acceptor.reset();
    });
  }

  // A key the server knows.
  PreSharedKey key(std::size_t index) const { return keys_.at(index); }

  // A client FramedConnection offering `key`, started.
  std::shared_ptr<FramedConnection>
  connectClient(PreSharedKey offered, Recorder& recorder,
                std::function<void(FramedConnection&)> configure = {}) {
    return runOn(network, [&] {
      auto stream = TlsPskStream::connect(network, address_, port,
                                          TamberlynTransport::parameters({std::move(offered)}));
      auto connection = FramedConnection::create(stream);
      if (configure)
        configure(*connection);
      recorder.attach(*connection);
      connection->start();
      clients.push_back(connection);
      return connection;
    });
  }

  // The number of connections the acceptor has handed on.
  std::size_t acceptedCount() {
    return runOn(network, [&] { return servers.size(); });
  }

  ThreadExecutor network{"network"};
  std::shared_ptr<TlsPskAcceptor> acceptor;
  std::uint16_t port = 0;
  std::function<void(FramedConnection&)> configureServer;
  Recorder server;
  // Recorders for client connections; they live as long as the connections.
  Recorder client;
  Recorder otherClient;
  Recorder accepted;
  std::vector<std::error_code> handshakeFailures; // guarded by accepted.mutex
  std::vector<std::shared_ptr<FramedConnection>> servers;
  std::vector<std::string> identities;
  std::vector<std::shared_ptr<FramedConnection>> clients;

private:
  std::string address_;
  std::vector<PreSharedKey> keys_;
};

} // namespace tamberlyn::test
