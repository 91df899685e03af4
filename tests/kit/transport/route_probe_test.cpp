// The probe of a paired Mac's route: on an in-memory stream for its timing and once-only report,
// and over real TLS on loopback with the right and a wrong key.
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/memory_stream.h"
#include "kit/transport/route_probe.h"
#include "kit/transport/tls_psk_acceptor.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using State = StreamConnection::State;

// Drives PairedHostProbe, which opens a stream through a connector and turns the outcome into one
// bool. ProbeFixture passes a connector that records its arguments and returns a MemoryStream,
// while SimScheduler moves the time; TlsProbeFixture uses the TLS connector against an acceptor
// running on its own thread. In the first, a test starts a probe, runs the scheduler so that the
// connector is called, injects a stream state and reads results. In the second, the answer comes
// back through a promise. The pointer from start has to be held, since dropping it ends the probe
// without a report.
SecretBytes keyBytes(std::uint8_t seed) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i)
    key.data()[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

const NetworkEndpoint macAddress = HostPort{"127.0.0.1", 47100};

class ProbeFixture : public ::testing::Test {
protected:
  // Returns the probe to the caller, who must keep it alive. The connector fills in stream, asked
  // and identity only when it is called, so tests run the scheduler before reading them.
  std::shared_ptr<PairedHostProbe> probe(double timeout) {
    return PairedHostProbe::start(
        *queue,
        [this](const NetworkEndpoint& endpoint,
               const PreSharedKey& key) -> std::shared_ptr<StreamConnection> {
          asked = endpoint;
          identity = key.identity;
          if (refuses)
            return nullptr;
          stream = MemoryStream::create(queue);
          // Leaves the handshake open until the test injects a state; a stream that became ready
          // by itself would settle the answer first.
          stream->setStartsReady(false);
          return stream;
        },
        macAddress, PreSharedKey("device-identity", keyBytes(1)), timeout,
        [this](bool result) { results.push_back(result); });
  }

  // Must stay declared above queue, whose initializer calls it; members are initialized in
  // declaration order.
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue(PairedHostProbe::queueLabel);
  std::shared_ptr<MemoryStream> stream;
  std::optional<NetworkEndpoint> asked;
  std::string identity;
  bool refuses = false;
  std::vector<bool> results;
};

TEST_F(ProbeFixture, ReportsOnceWhatTheHandshakeGave) {
  struct Case {
    std::optional<State> state;
    bool expected;
  };
  for (const Case c : {Case{State::ready, true}, Case{State::failed, false}}) {
    // Both rounds share one fixture, so the answer of the first has to go before the second is
    // counted.
    results.clear();
    auto p = probe(3);
    sim.runUntilIdle();
    ASSERT_TRUE(stream);
    EXPECT_EQ(asked, macAddress);
    EXPECT_EQ(identity, "device-identity");
    stream->injectState(*c.state);
    sim.runUntilIdle();
    EXPECT_TRUE(stream->isCancelled()) << "the probe never keeps its connection";
    // Ten seconds pass the 3 s deadline, and the cancel follows it; neither may add a second entry
    // to results.
    sim.advance(10s);
    p->cancel();
    sim.runUntilIdle();
    EXPECT_EQ(results, std::vector<bool>{c.expected});
  }
}

TEST_F(ProbeFixture, GivesUpAtTheDeadlineAndNeverSoonerThanFiftyMilliseconds) {
  struct Case {
    double timeout;
    Duration quiet;
    Duration late;
  };
  // Zero and negative timeouts are raised to 50 ms: nothing at 49 ms, false one millisecond later.
  // A timeout of 1.5 s is kept as it is: 1499 ms quiet, then the report at 1500 ms.
  for (const Case c : {Case{0, 49ms, 1ms}, Case{-3, 49ms, 1ms}, Case{1.5, 1499ms, 1ms}}) {
    results.clear();
    auto p = probe(c.timeout);
    sim.advance(c.quiet);
    EXPECT_TRUE(results.empty()) << c.timeout;
    sim.advance(c.late);
    EXPECT_EQ(results, std::vector<bool>{false}) << c.timeout;
    // A handshake finishing after the deadline changes nothing.
    stream->injectState(State::ready);
    sim.runUntilIdle();
    EXPECT_EQ(results.size(), 1u);
  }
}

TEST_F(ProbeFixture, CancelReportsFalseOnce) {
  auto p = probe(3);
  sim.runUntilIdle();
  p->cancel();
  p->cancel();
  sim.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
  // Cancelled before the connection was made: still one report.
  results.clear();
  auto early = probe(3);
  early->cancel();
  sim.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ProbeFixture, AnEndpointTheConnectorCannotReachReportsFalse) {
  // Makes the connector return null. The false then comes without the 3 s deadline, because
  // runUntilIdle does not move time that far.
  refuses = true;
  auto p = probe(3);
  sim.runUntilIdle();
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ProbeFixture, DroppingTheProbeCancelsItsConnectionWithoutAReport) {
  auto p = probe(3);
  sim.runUntilIdle();
  p.reset();
  // Runs past the 3 s deadline, so a timer that outlived the probe would show up as a false in
  // results.
  sim.advance(5s);
  EXPECT_TRUE(stream->isCancelled());
  EXPECT_TRUE(results.empty());
}

// A real Mac-side TLS listener on loopback with one paired key.
class TlsProbeFixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::promise<std::uint16_t> bound;
    // The acceptor is created and started on the network thread, and the port travels back through
    // the promise. A start error is sent as port 0, which the last assertion turns into a failed
    // setup.
    network.post([&] {
      TlsPskAcceptor::Options options;
      options.address = "127.0.0.1";
      acceptor =
          TlsPskAcceptor::create(network, TamberlynTransport::parameters({macKey()}), options);
      acceptor->onConnection = [](std::shared_ptr<TlsPskStream> stream) { stream->cancel(); };
      const auto error = acceptor->start();
      bound.set_value(error ? 0 : acceptor->port());
    });
    auto future = bound.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    port = future.get();
    ASSERT_NE(port, 0);
  }

  void TearDown() override { stopListening(); }

  // Runs twice in the test that stops listening itself, the second time from TearDown, hence the
  // null check. Cancel and release happen on the network thread, and the promise tells the caller
  // when they are done.
  void stopListening() {
    std::promise<void> done;
    network.post([&] {
      if (acceptor)
        acceptor->cancel();
      acceptor.reset();
      done.set_value();
    });
    done.get_future().wait_for(5s);
  }

  static PreSharedKey macKey() {
    return PreSharedKey("0123456789abcdef0123456789abcdef", keyBytes(7));
  }

  // Probes over real TLS on a probe queue the test owns, so the connection's teardown ends with
  // the test; nothing when no report came within five seconds.
  std::optional<bool> probeWith(PreSharedKey key, double timeout = 3) {
    // Shared with the callback, because a report may come after the five seconds, when this
    // function has returned. It also guards the single report: a second set_value would throw.
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    auto p = PairedHostProbe::start(probeQueue, PairedHostProbe::tlsConnector(probeQueue),
                                    HostPort{"127.0.0.1", port}, std::move(key), timeout,
                                    [result](bool answer) { result->set_value(answer); });
    if (future.wait_for(5s) != std::future_status::ready)
      return std::nullopt;
    return future.get();
  }

  ThreadExecutor network{"test-network"};
  ThreadExecutor probeQueue{PairedHostProbe::queueLabel};
  // Touched only in tasks posted to network, so it needs no lock.
  std::shared_ptr<TlsPskAcceptor> acceptor;
  std::uint16_t port = 0;
};

TEST_F(TlsProbeFixture, TheRightKeyAnswersTrueAndAWrongOneFalse) {
  EXPECT_EQ(probeWith(macKey()), true);
  // Each wrong key changes one half: first the bytes (8 to 39 instead of 7 to 38) under the known
  // identity, then the identity with the right bytes.
  EXPECT_EQ(probeWith(PreSharedKey(macKey().identity, keyBytes(8))), false) << "wrong key bytes";
  EXPECT_EQ(probeWith(PreSharedKey("someone-else", keyBytes(7))), false) << "unknown identity";
}

TEST_F(TlsProbeFixture, NobodyListeningAnswersFalse) {
  // The port member keeps its number, so the probe goes to an address where the listener has just
  // been closed.
  stopListening();
  EXPECT_EQ(probeWith(macKey()), false);
}

TEST_F(TlsProbeFixture, AServiceNameIsNotProbedWithoutResolvingIt) {
  // On the process's own probe queue; no connection is ever made.
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  auto p = PairedHostProbe::start(ServiceInstance{"Studio", "_tamberlyn._tcp", "local."}, macKey(),
                                  3, [result](bool answer) { result->set_value(answer); });
  // The wait is longer than the 3 s timeout, so even an answer given only at the deadline would
  // arrive in time.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

} // namespace
} // namespace tamberlyn
