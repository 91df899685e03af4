// Resolving an endpoint to the concrete address and port of a TCP connection, on loopback.
#include "kit/runtime/asio_executor.h"
#include "kit/transport/endpoint_resolver.h"

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace tamberlyn {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A DNS-SD stand-in: answers with a fixed result, or never.
class FixedServiceResolver final : public ServiceResolver {
public:
  // An answer of nullopt means the lookup finished and found nothing; answers = false means it
  // never finishes. The tests need both, since the first ends by a report and the second only by
  // the deadline.
  explicit FixedServiceResolver(std::optional<HostPort> answer, bool answers = true)
      : answer_(std::move(answer)), answers_(answers) {}
  void resolve(const ServiceInstance& instance, Executor& queue, Completion completion) override {
    asked = instance;
    if (!answers_) {
      // Kept rather than dropped, so the request stays open like one to a silent service.
      held_ = std::move(completion);
      return;
    }
    // Posted to the queue instead of being called from inside resolve; the lambda carries its own
    // copy of the answer, so it does not depend on this object.
    queue.post([completion = std::move(completion), answer = answer_] { completion(answer); });
  }
  std::optional<ServiceInstance> asked;

private:
  std::optional<HostPort> answer_;
  bool answers_;
  Completion held_;
};

class ResolverFixture : public ::testing::Test {
protected:
  // Resolves on the loop and waits (at most 5 s) for the one report.
  std::optional<NetworkEndpoint> run(const NetworkEndpoint& endpoint, double timeout,
                                     std::shared_ptr<ServiceResolver> services = nullptr) {
    // The callback writes to these locals by reference, which works because loop.run() below holds
    // this function until a timer quits the loop.
    int reports = 0;
    std::optional<NetworkEndpoint> result;
    EndpointResolver::resolve(
        endpoint, loop, timeout,
        [&](std::optional<NetworkEndpoint> r) {
          ++reports;
          result = std::move(r);
          // A little longer, to see that no second report comes.
          grace = loop.after(100ms, [&] { loop.quit(); });
        },
        std::move(services));
    // Ends the loop if no report comes; the count is then 0 and the check below fails instead of
    // the test hanging.
    auto deadline = loop.after(5s, [&] { loop.quit(); });
    loop.run();
    EXPECT_EQ(reports, 1);
    return result;
  }

  MainLoop loop;
  // Held by the fixture because the callback that sets it returns long before the 100 ms are over.
  TimerHandle grace;
  // Port 0 lets the system choose a free port. Nothing calls accept: the system completes
  // connections to a listening socket by itself, which is enough for the resolver.
  tcp::acceptor acceptor{loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
};

TEST_F(ResolverFixture, AHostAndPortResolvesToThePeerOfTheConnection) {
  EXPECT_EQ(run(HostPort{"127.0.0.1", port}, 2), (NetworkEndpoint{HostPort{"127.0.0.1", port}}));
}

TEST_F(ResolverFixture, AServiceIsResolvedThenConnected) {
  auto services = std::make_shared<FixedServiceResolver>(HostPort{"127.0.0.1", port});
  const ServiceInstance studio{"Studio", "_tamberlyn._tcp", "local."};
  EXPECT_EQ(run(studio, 2, services), (NetworkEndpoint{HostPort{"127.0.0.1", port}}));
  EXPECT_EQ(services->asked, studio);
}

TEST_F(ResolverFixture, FailuresReportNothingOnce) {
  acceptor.close(); // nobody listens on that port any more
  EXPECT_EQ(run(HostPort{"127.0.0.1", port}, 2), std::nullopt);
  const ServiceInstance studio{"Studio", "_tamberlyn._tcp", "local."};
  // No services argument is given, so the resolver gets a null pointer and must still report once.
  EXPECT_EQ(run(studio, 2), std::nullopt) << "no DNS-SD service to ask";
  EXPECT_EQ(run(studio, 2, std::make_shared<FixedServiceResolver>(std::nullopt)), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(studio, 0.2, std::make_shared<FixedServiceResolver>(std::nullopt, false)),
            std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "the deadline, not earlier";
}

TEST(EndpointResolverTest, ConnectionTimeoutIsTheWholeSeconds) {
  // The fraction is cut off, not rounded: 2.5 gives 2 and 0.9 gives 0. Negative values are raised
  // to 0, as cutting alone would leave -1.
  EXPECT_EQ(EndpointResolver::connectionTimeoutSeconds(2.5), 2);
  EXPECT_EQ(EndpointResolver::connectionTimeoutSeconds(0.9), 0);
  EXPECT_EQ(EndpointResolver::connectionTimeoutSeconds(3), 3);
  EXPECT_EQ(EndpointResolver::connectionTimeoutSeconds(-1), 0);
}

} // namespace
} // namespace tamberlyn
