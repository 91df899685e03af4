// Route choice on the device: candidates from a saved address and a nearby endpoint, the order
// of tries, and when a held remote connection gives way to a nearby route.
#include "kit/transport/route_choice.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {
namespace {

// Checks HostAddressRoute, called here without an object, and AutomaticHostRoutes, whose answers
// depend on the calls made before. The shared constants are two nearby and two remote routes, so a
// test can change the endpoint while the kind stays the same. A stateful test picks a route with
// next or reconnectCurrent, reports connected, and then feeds in probe results. Times are plain
// numbers of seconds passed as arguments, so nothing here waits.
const NetworkEndpoint nearbyA = ServiceInstance{"Studio Mac", "_tamberlyn._tcp", "local."};
const NetworkEndpoint nearbyA2 = HostPort{"192.168.1.20", 47100};
const HostRoute localA{NetworkHint::local, nearbyA};
const HostRoute localA2{NetworkHint::local, nearbyA2};
const HostRoute remoteB{NetworkHint::remote, HostPort{"mac.example.net", 47100}};
const HostRoute remoteC{NetworkHint::remote, HostPort{"203.0.113.9", 47100}};

TEST(HostAddressRouteTest, SavedAddressTrimming) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"  mac.example.net\n", "mac.example.net"},
      {"\u00A0203.0.113.9\u2028", "203.0.113.9"},
      {"fe80::1 ", "fe80::1"},
      {"a b", "a b"}, // only the ends are trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAddressRoute::saved(c.input), c.expected) << c.input.value_or("<absent>");
  }
}

TEST(HostAddressRouteTest, CandidatesPutNearbyFirstWhileEndpointPrefersTheSavedAddress) {
  using HostAddressRoute::candidates;
  // The saved text has no port; the 47100 in remoteB is filled in by candidates.
  EXPECT_EQ(candidates("  mac.example.net\n", std::nullopt), std::vector<HostRoute>{remoteB});
  EXPECT_TRUE(candidates("   ", std::nullopt).empty());
  EXPECT_TRUE(candidates(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(candidates(std::nullopt, nearbyA), std::vector<HostRoute>{localA});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(candidates("mac.example.net", nearbyA), (std::vector<HostRoute>{localA, remoteB}));

  // Where candidates lists both routes, endpoint gives a single answer, and the nearby one is used
  // only when the saved text is blank or absent.
  EXPECT_EQ(HostAddressRoute::endpoint("mac.example.net", nearbyA), remoteB.endpoint);
  EXPECT_EQ(HostAddressRoute::endpoint(" ", nearbyA), nearbyA);
  EXPECT_EQ(HostAddressRoute::endpoint(std::nullopt, std::nullopt), std::nullopt);
}

TEST(AutomaticHostRoutesTest, NextAlternatesKindsAndStartsOverWhenAllWereTried) {
  AutomaticHostRoutes routes;
  const std::vector<HostRoute> list{localA, remoteB};
  EXPECT_TRUE(routes.hasAlternative(list));
  EXPECT_EQ(routes.next(list), localA);
  EXPECT_EQ(routes.next(list), remoteB);
  // Both kinds are tried now, so no alternative is left, yet next still answers: it begins again
  // at the head of the list.
  EXPECT_FALSE(routes.hasAlternative(list));
  EXPECT_EQ(routes.next(list), localA);
  EXPECT_EQ(routes.current(), localA);
  EXPECT_FALSE(routes.hasAlternative({}));
  // An empty list also clears the current route instead of leaving the last one standing.
  EXPECT_EQ(routes.next({}), std::nullopt);
  EXPECT_EQ(routes.current(), std::nullopt);
}

TEST(AutomaticHostRoutesTest, ReconnectKeepsTheCurrentKindWithItsNewEndpoint) {
  AutomaticHostRoutes routes;
  routes.next({remoteB});
  // The match is on the kind, not the endpoint: remoteB has gone from the list, and remoteC
  // replaces it although localA comes first.
  EXPECT_EQ(routes.reconnectCurrent({localA, remoteC}), remoteC);
  EXPECT_EQ(routes.tried(), std::set<std::string>{"remote"});
  // No route of that kind any more: behaves as next.
  EXPECT_EQ(routes.reconnectCurrent({localA}), localA);
  // With no current route there is no kind to keep, so the first entry is taken, as next would do.
  AutomaticHostRoutes fresh;
  EXPECT_EQ(fresh.reconnectCurrent({localA, remoteB}), localA);
}

TEST(AutomaticHostRoutesTest, ConnectedForgetsOtherTriesAndTheCandidate) {
  AutomaticHostRoutes routes;
  const std::vector<HostRoute> list{localA, remoteB};
  routes.next(list);
  routes.next(list);
  // Both kinds are in tried and remoteB is current; connecting keeps only "remote", which makes
  // the local route an alternative again.
  routes.connected(0);
  EXPECT_EQ(routes.tried(), std::set<std::string>{"remote"});
  EXPECT_TRUE(routes.hasAlternative(list));
}

TEST(AutomaticHostRoutesTest, LocalProbeTiming) {
  // A remote connection made at t = 50.
  auto remoteAt50 = [] {
    AutomaticHostRoutes routes;
    routes.next({remoteB});
    routes.connected(50);
    return routes;
  };
  struct Step {
    HostRoute route;
    double at;
    bool expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Two limits apply: the remote connection must be 20 s old (50 + 20 = 70), and the same nearby
  // route must have answered for 5 s. In the third case 60 and 69.9 come too early, 70 starts the
  // count and 75 completes it. In the fourth, localA2 at 103 and localA at 105 each restart it, so
  // 110 is the first true. In the last, remoteC at 103 discards the start at 100.
  const std::vector<Case> cases = {
      {"steady for 5 s", {{localA, 100, false}, {localA, 104.9, false}, {localA, 105, true}}},
      {"still true later", {{localA, 100, false}, {localA, 200, true}, {localA, 201, true}}},
      {"remote too young clears the candidate",
       {{localA, 60, false}, {localA, 69.9, false}, {localA, 70, false}, {localA, 75, true}}},
      {"another nearby route restarts the 5 s",
       {{localA, 100, false}, {localA2, 103, false}, {localA, 105, false}, {localA, 110, true}}},
      {"a remote route never counts",
       {{localA, 100, false}, {remoteC, 103, false}, {localA, 105, false}}},
  };
  for (const auto& c : cases) {
    auto routes = remoteAt50();
    for (const auto& s : c.steps) {
      EXPECT_EQ(routes.localProbeSucceeded(s.route, s.at), s.expected) << c.name << " at " << s.at;
    }
  }
}

TEST(AutomaticHostRoutesTest, ProbeFailureAndPreferLocalHoldTheSwitchBack) {
  AutomaticHostRoutes routes;
  routes.next({remoteB});
  routes.connected(0);
  EXPECT_FALSE(routes.localProbeSucceeded(localA, 100));
  routes.probeFailed();
  EXPECT_FALSE(routes.localProbeSucceeded(localA, 105)) << "the 5 s start again";
  EXPECT_TRUE(routes.localProbeSucceeded(localA, 110));
  // Probes are held back for 30 s, to 230, and then need their 5 s again, which gives 235. A
  // candidate still kept from 105 would have made both earlier probes true.
  routes.preferLocal(200);
  EXPECT_TRUE(routes.tried().empty());
  EXPECT_FALSE(routes.localProbeSucceeded(localA, 229.9));
  EXPECT_FALSE(routes.localProbeSucceeded(localA, 230));
  EXPECT_TRUE(routes.localProbeSucceeded(localA, 235));
}

TEST(AutomaticHostRoutesTest, OnANearbyConnectionNoProbeCounts) {
  AutomaticHostRoutes routes;
  routes.next({localA});
  routes.connected(0);
  // The same two probes against a remote connection would give true at 200; here the held route is
  // already local.
  EXPECT_FALSE(routes.localProbeSucceeded(localA2, 100));
  EXPECT_FALSE(routes.localProbeSucceeded(localA2, 200));
}

} // namespace
} // namespace tamberlyn
