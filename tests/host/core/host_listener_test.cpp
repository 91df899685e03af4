/*
 * Drives HostListener through key updates, start retries, stops and tag changes, first on
 * simulated time and then over real TLS on loopback. In the simulated tests an update queues work,
 * advancing the clock carries it to the scripted backend, and the backend posts a ready or failed
 * state back; the tests then compare the recorded calls, statuses and advertisements. Nothing
 * moves there until the clock is advanced or the queue is drained. The loopback tests use real
 * threads instead, so they hand work to the network queue and wait on a condition variable for
 * results.
 */
#include "host/core/host_listener.h"
#include "kit/protocol/protocol_records.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/sim_scheduler.h"
#include "kit/security/host_tag.h"
#include "kit/security/pairing.h"
#include "kit/transport/tamberlyn_transport.h"
#include "kit/transport/tls_psk_stream.h"
#include "platform/sim/recording_advertiser.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;

// A backend whose listeners become ready, or fail with a chosen error, when the queue runs.
class ScriptedBackend final : public DeviceListenerBackend {
public:
  explicit ScriptedBackend(std::shared_ptr<Executor> queue) : queue_(std::move(queue)) {}

  struct Call {
    std::vector<std::string> identities;
    std::uint16_t port;
  };

  class Fake final : public Listening {
  public:
    Fake(ScriptedBackend& owner, std::uint16_t port) : owner_(owner), port_(port) {}
    void cancel() override { cancelled = true; }
    std::uint16_t port() const override { return port_; }
    void updateKeys(std::vector<PreSharedKey> keys) override {
      std::vector<std::string> identities;
      for (const auto& key : keys)
        identities.push_back(key.identity);
      owner_.keyUpdates.push_back(identities);
    }
    bool cancelled = false;

  private:
    // A plain reference, so the backend has to outlive the listeners it hands out; the tests hold
    // it in a shared_ptr.
    ScriptedBackend& owner_;
    std::uint16_t port_;
  };

  std::unique_ptr<Listening> listen(std::vector<PreSharedKey> keys, std::uint16_t port,
                                    Handlers handlers) override {
    // Throws before anything is recorded, so a refused creation leaves calls and last as they
    // were.
    if (throwOnCreate)
      throw std::invalid_argument("no keys");
    Call call{{}, port};
    for (const auto& key : keys)
      call.identities.push_back(key.identity);
    calls.push_back(call);
    // The outcome is fixed now and each call uses up one failure: with failuresLeft at 2, the
    // first two calls fail and the third becomes ready.
    const bool fail = failuresLeft > 0;
    if (fail)
      --failuresLeft;
    last = handlers;
    // Posted instead of called directly, so listen has returned its object before the state
    // arrives. The callback is copied into the task because last may be overwritten by then.
    queue_->post([onState = handlers.onState, fail] {
      if (fail)
        onState(State::failed, std::make_error_code(std::errc::address_in_use));
      else
        onState(State::ready, {});
    });
    // A request for port 0 gets a fixed non-zero port, as a real socket would; calls still holds
    // the 0 that was asked for.
    return std::make_unique<Fake>(*this, port == 0 ? 50000 : port);
  }

  std::vector<Call> calls;
  // The identities given to running listeners, in order.
  std::vector<std::vector<std::string>> keyUpdates;
  int failuresLeft = 0;
  bool throwOnCreate = false;
  Handlers last;

private:
  std::shared_ptr<Executor> queue_;
};

// Builds keys for tests that tell them apart by identity alone, the only part the scripted backend
// records.
std::vector<PreSharedKey> keysNamed(std::initializer_list<std::string> names) {
  std::vector<PreSharedKey> keys;
  for (const auto& name : names)
    keys.emplace_back(name, SecretBytes(32));
  return keys;
}

const HostIdentity identity{"6E0B3A12-1C2D-4E5F-8A9B-0C1D2E3F4A5B", "Study computer", "7.1",
                            "Desktop1,1"};

class HostListenerTest : public ::testing::Test {
protected:
  HostListenerTest() {
    listener->onStatus = [this](std::string text) { statuses.push_back(std::move(text)); };
  }

  // Members are initialised in this order and the later ones use the earlier: the queue comes from
  // sim, and the listener takes the queue, backend and advertiser.
  SimScheduler sim;
  std::shared_ptr<Executor> net = sim.makeQueue("network");
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(net);
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
  std::shared_ptr<HostListener> listener =
      HostListener::create(net, identity, TamberlynProtocol::defaultPort, backend, advertiser);
  std::vector<std::string> statuses;
};

// An hour spans six of the 600-second tag periods, so this also shows that the tag timer opens no
// socket by itself.
TEST_F(HostListenerTest, NothingStartsBeforeTheFirstUpdate) {
  sim.advance(3600s);
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_TRUE(advertiser->current().empty());
}

// The start waits 300 ms after the latest update. The first update would be due at 300 ms; the
// second, made at 100 ms, moves that to 400 ms. So the check at 350 ms finds no call and the one
// at 450 ms finds one.
TEST_F(HostListenerTest, TwoQuickUpdatesStartOneListenerWithTheSecondKeys) {
  listener->update(keysNamed({"first"}));
  sim.advance(100ms);
  listener->update(keysNamed({"second", "unused"}));
  sim.advance(250ms);
  EXPECT_TRUE(backend->calls.empty()); // the second update moved the start back
  sim.advance(100ms);
  ASSERT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(backend->calls[0].identities, (std::vector<std::string>{"second", "unused"}));
  EXPECT_EQ(backend->calls[0].port, 47100);
  sim.advance(10s);
  EXPECT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Ready for your iPhone, iPad and Mac"}));
}

TEST_F(HostListenerTest, AdvertisesNameTypeAndTheThreeTxtKeysUntilStopped) {
  listener->update(keysNamed({"unused"}));
  sim.advance(1s);
  auto published = advertiser->current();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].name, "Study computer");
  EXPECT_EQ(published[0].type, "_tamberlyn._tcp");
  EXPECT_EQ(published[0].port, 47100);
  // The comparison covers order as well as content, so adding or reordering TXT entries fails
  // here.
  const std::vector<std::pair<std::string, std::string>> txt{
      {"t", HostTag::tagToday(identity.id, sim.clock())}, {"v", "7"}, {"m", "Desktop1,1"}};
  EXPECT_EQ(published[0].txt, txt);
  EXPECT_EQ(listener->advertisedTag().size(), 16u);

  net->post([&] { listener->stop(); });
  sim.runUntilIdle();
  EXPECT_TRUE(advertiser->current().empty());
  EXPECT_FALSE(listener->isListening());
  EXPECT_TRUE(listener->openKeys().has_value()); // kept for the next start
}

// With the first attempt at 300 ms, the retries fall at 1300, 2300, 3300, 4300 and 5300 ms, which
// makes six calls. The steps of 999 ms and 1 ms pin the one-second gap from both sides.
TEST_F(HostListenerTest, PortInUseIsRetriedFiveTimesThenReportedOnce) {
  // More failures than attempts, so it is the retry limit that ends the series and not a success.
  backend->failuresLeft = 100;
  listener->update(keysNamed({"unused"}));
  sim.advance(300ms);
  ASSERT_EQ(backend->calls.size(), 1u);
  for (int retry = 1; retry <= 5; ++retry) {
    sim.advance(999ms);
    EXPECT_EQ(backend->calls.size(), static_cast<std::size_t>(retry));
    sim.advance(1ms);
    EXPECT_EQ(backend->calls.size(), static_cast<std::size_t>(retry + 1));
  }
  sim.advance(60s);
  EXPECT_EQ(backend->calls.size(), 6u);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], "Can't listen on port 47100: " +
                             std::make_error_code(std::errc::address_in_use).message());
  EXPECT_FALSE(listener->isListening());
  EXPECT_TRUE(advertiser->current().empty());
}

// The attempts at 300 and 1300 ms use up both failures and the one at 2300 ms succeeds. The owner
// sees just the ready text, because failures that are still being retried stay silent.
TEST_F(HostListenerTest, RetryThatSucceedsReportsReady) {
  backend->failuresLeft = 2;
  listener->update(keysNamed({"unused"}));
  sim.advance(3s);
  EXPECT_EQ(backend->calls.size(), 3u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Ready for your iPhone, iPad and Mac"}));
  EXPECT_EQ(advertiser->current().size(), 1u);
}

TEST_F(HostListenerTest, StopDuringAPendingRetryPreventsIt) {
  backend->failuresLeft = 1;
  listener->update(keysNamed({"unused"}));
  sim.advance(300ms);
  ASSERT_EQ(backend->calls.size(), 1u);
  // The retry is due at 1300 ms and stop runs before that. Ten seconds go well past the due time,
  // so a surviving retry would show as a second call.
  net->post([&] { listener->stop(); });
  sim.advance(10s);
  EXPECT_EQ(backend->calls.size(), 1u);
  EXPECT_TRUE(statuses.empty());
}

// An exception from listen is treated apart from a failed state: its text goes into the status and
// the listener gives up. The throwing backend records no calls, so the single status over ten
// seconds is what shows that there was no retry.
TEST_F(HostListenerTest, ListenerThatCannotBeCreatedIsReportedWithoutRetry) {
  backend->throwOnCreate = true;
  listener->update(keysNamed({"unused"}));
  sim.advance(10s);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Can't start listening: no keys"}));
}

// A handshake begun on the old listener can finish after stop and call the old handlers. The
// listener has to tell these from the current ones and cancel the stream itself, since the owner
// never hears of it.
TEST_F(HostListenerTest, ConnectionsOfAStoppedListenerNeverReachTheOwner) {
  int connections = 0;
  listener->onConnection = [&](std::shared_ptr<StreamConnection> connection) {
    ++connections;
    connection->cancel();
  };
  listener->update(keysNamed({"a"}));
  sim.advance(1s);
  // Copied now because the next listen call overwrites last.
  auto oldHandlers = backend->last;
  net->post([&] { listener->stop(); });
  sim.runUntilIdle();
  listener->update(keysNamed({"b"}));
  sim.advance(1s);
  ASSERT_EQ(backend->calls.size(), 2u);
  class NullStream final : public StreamConnection {
  public:
    explicit NullStream(Executor& e) : e_(e) {}
    void setStateHandler(StateHandler) override {}
    void start() override {}
    void receive(std::size_t, ReceiveCompletion) override {}
    void send(Bytes, SendCompletion) override {}
    void cancel() override { cancelled = true; }
    Executor& executor() override { return e_; }
    bool cancelled = false;

  private:
    Executor& e_;
  };
  auto stale = std::make_shared<NullStream>(*net);
  oldHandlers.onConnection(stale);
  EXPECT_EQ(connections, 0);
  // The owner's callback did not run, so this cancel came from the listener.
  EXPECT_TRUE(stale->cancelled);
  backend->last.onConnection(std::make_shared<NullStream>(*net));
  EXPECT_EQ(connections, 1);
  // A key change keeps the listener, so a handshake that was under way still gets through.
  listener->update(keysNamed({"c"}));
  sim.advance(1s);
  auto current = std::make_shared<NullStream>(*net);
  // last still holds the second listener's handlers, since a key change goes through updateKeys
  // and not through listen.
  backend->last.onConnection(current);
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(backend->calls.size(), 2u);
}

TEST_F(HostListenerTest, KeyChangesReachTheRunningListenerAtOnceWithoutANewSocket) {
  listener->update(keysNamed({"device"}));
  sim.advance(1s);
  ASSERT_EQ(backend->calls.size(), 1u);
  ASSERT_EQ(statuses.size(), 1u);
  const auto published = advertiser->current();

  // A pairing opens, commits and a forget follows: each change is in force when the queue runs
  // it, with no gap and no second listener.
  const std::vector<std::vector<std::string>> changes{
      {"device", "pairing-a", "pairing-b"}, {"device", "new-device"}, {"new-device"}};
  // Each round expects exactly one more key update, so a merged, repeated or skipped one fails in
  // the round that caused it.
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::vector<PreSharedKey> keys;
    for (const auto& name : changes[i])
      keys.emplace_back(name, SecretBytes(32));
    listener->update(keys);
    sim.runUntilIdle();
    ASSERT_EQ(backend->keyUpdates.size(), i + 1);
    EXPECT_EQ(backend->keyUpdates[i], changes[i]);
    EXPECT_TRUE(listener->isListening());
    EXPECT_EQ(listener->openKeys()->size(), changes[i].size());
  }
  sim.advance(10s);
  EXPECT_EQ(backend->calls.size(), 1u);
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(advertiser->current(), published);
  // An equal advertisement could also result from withdrawing it and publishing again; the count
  // rules that out.
  EXPECT_EQ(advertiser->publishedCount(), 1u);
}

// The clock starts at 23:55 on 9 March, so 600 seconds later it is 00:05 on the 10th and the tag
// must differ. The next 600 seconds end at about 00:15, still on the 10th.
TEST_F(HostListenerTest, TagTimerFollowsTheUtcDay) {
  // Start a little before midnight UTC.
  sim.clock().setWall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + 23h + 55min);
  listener->update(keysNamed({"unused"}));
  sim.advance(1s);
  const std::string before = listener->advertisedTag();
  EXPECT_EQ(before, HostTag::tagOn(identity.id, sim.clock().wallNow()));
  sim.advance(600s); // first firing, now past midnight
  sim.advance(1s);
  EXPECT_NE(listener->advertisedTag(), before);
  EXPECT_EQ(backend->calls.size(), 1u); // the socket stays; only the advertisement changes
  auto published = advertiser->current();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].txt[0].second, listener->advertisedTag());
  // Same day: the timer changes nothing.
  sim.advance(600s);
  EXPECT_EQ(backend->calls.size(), 1u);
}

// The 1200 seconds hold two timer periods and cross midnight, when a running listener would renew
// its advertisement. After stop, neither firing may bring the listener back.
TEST_F(HostListenerTest, TagTimerWhileStoppedDoesNothing) {
  sim.clock().setWall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + 23h + 55min);
  listener->update(keysNamed({"unused"}));
  sim.advance(1s);
  net->post([&] { listener->stop(); });
  sim.advance(1200s);
  EXPECT_EQ(backend->calls.size(), 1u);
  EXPECT_FALSE(listener->isListening());
}

TEST(HostListenerAgent, AdvertisesTheSameTypeOnItsOwnPort) {
  SimScheduler sim;
  auto net = sim.makeQueue("network");
  auto backend = std::make_shared<ScriptedBackend>(net);
  auto advertiser = std::make_shared<RecordingAdvertiser>();
  auto listener = HostListener::create(net, identity, 47101, backend, advertiser);
  listener->update(keysNamed({"unused"}));
  sim.advance(1s);
  ASSERT_EQ(advertiser->current().size(), 1u);
  EXPECT_EQ(advertiser->current()[0].port, 47101);
  EXPECT_EQ(advertiser->current()[0].type, "_tamberlyn._tcp");
}

// --- Real TLS on loopback ---

class LoopbackListenerTest : public ::testing::Test {
protected:
  // Runs work on the network thread and blocks the caller until its result is there. It must not
  // be called from that thread, where it would wait for a task queued behind itself.
  template <typename F> auto onNet(F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto future = task.get_future();
    net.post([&task] { task(); });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  }

  // Returns once the listener is ready and its port is known, so a test can connect right away.
  // Port 0 lets the system pick a free port, which avoids clashes with other programs.
  void startListening(std::vector<PreSharedKey> keys) {
    TlsPskAcceptor::Options options;
    options.address = "127.0.0.1";
    options.handshakeTimeout = 2s;
    auto backend = std::make_shared<TlsDeviceListenerBackend>(net, options);
    listener = onNet([&] {
      // The empty deleter lends the fixture's executor without giving up ownership, so net must
      // outlive the listener.
      auto made = HostListener::create(std::shared_ptr<Executor>(&net, [](Executor*) {}), identity,
                                       0, backend, advertiser);
      made->onConnection = [this](std::shared_ptr<StreamConnection> connection) {
        std::lock_guard guard(lock);
        connections.push_back(std::move(connection));
        changed.notify_all();
      };
      made->onStatus = [this](std::string text) {
        std::lock_guard guard(lock);
        statuses.push_back(std::move(text));
        changed.notify_all();
      };
      return made;
    });
    listener->update(std::move(keys));
    std::unique_lock guard(lock);
    // The predicate is tested before the first wait, so a status that arrived before the lock was
    // taken is not missed.
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return !statuses.empty(); }));
    ASSERT_EQ(statuses[0], HostListener::readyText);
    port = onNet([&] { return *listener->boundPort(); });
  }

  // Connects with `key` and waits for the client's outcome.
  StreamConnection::State connectWith(PreSharedKey key) {
    std::promise<StreamConnection::State> outcome;
    auto future = outcome.get_future();
    std::shared_ptr<TlsPskStream> client;
    client = onNet([&] {
      auto stream = TlsPskStream::connect(clientQueue, "127.0.0.1", port,
                                          TamberlynTransport::parameters({key}));
      // A promise can be set only once, and the stream may report more states later, when outcome
      // no longer exists. The done flag is shared between copies of the handler and makes such
      // reports return before they touch it.
      stream->setStateHandler([&outcome, done = std::make_shared<bool>(false)](
                                  StreamConnection::State state, std::error_code) {
        if (*done ||
            (state != StreamConnection::State::ready && state != StreamConnection::State::failed))
          return;
        *done = true;
        outcome.set_value(state);
      });
      return stream;
    });
    clientQueue.post([client] { client->start(); });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    auto state = future.get();
    // The captured pointer keeps the stream alive until the cancel has run.
    clientQueue.post([client] { client->cancel(); });
    return state;
  }

  // Releases the listener and its connections on the network thread while that thread still runs.
  // It uses listener without a condition, so a test on this fixture has to call startListening
  // first.
  ~LoopbackListenerTest() override {
    onNet([&] {
      listener->stop();
      listener.reset();
      connections.clear();
      return 0;
    });
  }

  ThreadExecutor net{"com.vellacourt.tamberlyn.host.network"};
  ThreadExecutor clientQueue{"device"};
  std::shared_ptr<RecordingAdvertiser> advertiser = std::make_shared<RecordingAdvertiser>();
  std::shared_ptr<HostListener> listener;
  std::uint16_t port = 0;
  // Guards connections and statuses, which the network thread fills while the test thread reads
  // them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<StreamConnection>> connections;
  std::vector<std::string> statuses;
};

TEST_F(LoopbackListenerTest, OnlyARegisteredKeyReachesTheOwner) {
  const SecretBytes secret(Bytes(32, 0x42));
  const std::string deviceID = "A1B2C3D4-0000-4000-8000-000000000001";
  startListening(Pairing::devicePSKs(secret.view(), deviceID));
  EXPECT_NE(port, 0);
  ASSERT_EQ(advertiser->current().size(), 1u);
  EXPECT_EQ(advertiser->current()[0].port, port);

  // The plain device ID with an arbitrary key fails, and so does the genuine session key under an
  // unregistered name. Only the pair built by sessionPSK gets through.
  EXPECT_EQ(connectWith(PreSharedKey(deviceID, SecretBytes(Bytes(32, 0x01)))),
            StreamConnection::State::failed);
  EXPECT_EQ(connectWith(PreSharedKey("someone-else", Pairing::sessionKey(secret.view(), deviceID))),
            StreamConnection::State::failed);
  {
    std::lock_guard guard(lock);
    EXPECT_TRUE(connections.empty());
  }
  EXPECT_EQ(connectWith(Pairing::sessionPSK(secret.view(), deviceID)),
            StreamConnection::State::ready);
  // The client can be ready before the network thread has handed the connection over, so the count
  // is awaited and not read at once.
  std::unique_lock guard(lock);
  EXPECT_TRUE(changed.wait_for(guard, 5s, [&] { return connections.size() == 1; }));
  auto* tls = dynamic_cast<TlsPskStream*>(connections[0].get());
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->pskIdentity(), Pairing::sessionIdentity(secret.view(), deviceID));
}

// The same invitation key is tried before and after the update on one port, so the changed outcome
// comes from the new key list.
TEST_F(LoopbackListenerTest, NewKeysReplaceTheOldOnes) {
  const SecretBytes token(Bytes(16, 0x07));
  startListening({PreSharedKey("unused", SecretBytes(Bytes(32, 9)))});
  const auto invitation = Pairing::invitationPSKs(token.view(), identity.id);
  EXPECT_EQ(connectWith(invitation[1]), StreamConnection::State::failed);
  {
    std::lock_guard guard(lock);
    // Dropping the ready text from the start lets the last check show that the key change reported
    // nothing.
    statuses.clear();
  }
  listener->update(invitation);
  // The update runs on the queue before this; the same socket serves the new keys.
  EXPECT_EQ(onNet([&] { return *listener->boundPort(); }), port);
  EXPECT_EQ(connectWith(invitation[1]), StreamConnection::State::ready);
  std::lock_guard guard(lock);
  EXPECT_TRUE(statuses.empty());
}

} // namespace
} // namespace tamberlyn
