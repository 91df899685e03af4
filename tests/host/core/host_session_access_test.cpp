#include "host/core/host_session_access.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

SecretBytes secret(std::string_view text) {
  return SecretBytes(asBytes(text));
}

HostSessionAccess::Secrets
secrets(std::initializer_list<std::pair<std::string, std::string>> list) {
  HostSessionAccess::Secrets result;
  for (const auto& [id, text] : list)
    result.emplace(id, secret(text));
  return result;
}

TEST(HostSessionAccessTest, AuthorizeBindsOnceToAListedDevice) {
  auto access = HostSessionAccess::make(secrets({{"A", "sa"}, {"B", "sb"}}));
  EXPECT_TRUE(access->isOpen());
  EXPECT_FALSE(access->authorize("unknown"));
  EXPECT_TRUE(access->isOpen());
  EXPECT_EQ(access->deviceID(), std::nullopt);

  EXPECT_TRUE(access->authorize("A"));
  EXPECT_EQ(access->deviceID(), "A");
  // A second binding is refused, to the same device too, and the first one stays.
  EXPECT_FALSE(access->authorize("A"));
  EXPECT_FALSE(access->authorize("B"));
  EXPECT_EQ(access->deviceID(), "A");
  EXPECT_TRUE(access->isOpen());
}

TEST(HostSessionAccessTest, AuthorizeOnARevokedGrantFails) {
  auto access = HostSessionAccess::make(secrets({{"A", "sa"}}));
  access->revoke();
  EXPECT_FALSE(access->isOpen());
  EXPECT_FALSE(access->authorize("A"));
  EXPECT_EQ(access->deviceID(), std::nullopt);
}

struct ListChange {
  const char* name;
  bool bound; // bound to "A" before the change
  HostSessionAccess::Secrets after;
  bool stays;
};

TEST(HostSessionAccessTest, TrustedDevicesChangedKeepsOrRevokes) {
  const std::vector<ListChange> cases = {
      {"bound, unchanged", true, secrets({{"A", "sa"}, {"B", "sb"}}), true},
      {"bound, other device added", true, secrets({{"A", "sa"}, {"B", "sb"}, {"C", "sc"}}), true},
      {"bound, other device removed", true, secrets({{"A", "sa"}}), true},
      {"bound, own device removed", true, secrets({{"B", "sb"}}), false},
      {"bound, own secret changed", true, secrets({{"A", "sA"}, {"B", "sb"}}), false},
      {"bound, own secret longer", true, secrets({{"A", std::string("sa\0", 3)}, {"B", "sb"}}),
       false},
      {"bound, list emptied", true, {}, false},
      {"unbound, unchanged", false, secrets({{"A", "sa"}, {"B", "sb"}}), true},
      {"unbound, device added", false, secrets({{"A", "sa"}, {"B", "sb"}, {"C", "sc"}}), false},
      {"unbound, device removed", false, secrets({{"A", "sa"}}), false},
      {"unbound, secret changed", false, secrets({{"A", "sa"}, {"B", "xx"}}), false},
  };
  for (const auto& change : cases) {
    auto access = HostSessionAccess::make(secrets({{"A", "sa"}, {"B", "sb"}}));
    if (change.bound) {
      ASSERT_TRUE(access->authorize("A"));
    }
    int revoked = 0;
    std::optional<HostSessionAccess::Remover> remover;
    if (change.bound)
      remover = access->observeRevocation([&] { ++revoked; });
    EXPECT_EQ(access->trustedDevicesChanged(change.after), change.stays) << change.name;
    EXPECT_EQ(access->isOpen(), change.stays) << change.name;
    if (change.bound) {
      EXPECT_EQ(revoked, change.stays ? 0 : 1) << change.name;
    }
    // Once closed, a grant stays closed whatever the list becomes.
    if (!change.stays) {
      EXPECT_FALSE(access->trustedDevicesChanged(secrets({{"A", "sa"}, {"B", "sb"}})));
    }
  }
}

TEST(HostSessionAccessTest, ObserversRunOnceAfterRevocationOutsideTheLock) {
  auto access = HostSessionAccess::make(secrets({{"A", "sa"}}));
  // Nothing is stored on an unbound grant: the caller cancels at once.
  EXPECT_EQ(access->observeRevocation([] { FAIL(); }), std::nullopt);
  ASSERT_TRUE(access->authorize("A"));

  std::vector<int> order;
  auto first = access->observeRevocation([&] {
    order.push_back(1);
    // Calling back into the grant from an observer must not deadlock.
    EXPECT_FALSE(access->isOpen());
    access->revoke();
    EXPECT_FALSE(access->authorize("A"));
  });
  auto removed = access->observeRevocation([&] { order.push_back(2); });
  auto third = access->observeRevocation([&] { order.push_back(3); });
  ASSERT_TRUE(first && removed && third);
  (*removed)();

  access->revoke();
  access->revoke();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // A closed grant stores nothing more, and a remover of a ran observer is harmless.
  EXPECT_EQ(access->observeRevocation([] { FAIL(); }), std::nullopt);
  (*first)();
}

TEST(HostSessionAccessTest, RemoverHoldsTheGrantWeakly) {
  auto access = HostSessionAccess::make(secrets({{"A", "sa"}}));
  ASSERT_TRUE(access->authorize("A"));
  auto remover = access->observeRevocation([] {});
  ASSERT_TRUE(remover);
  std::weak_ptr<HostSessionAccess> weak = access;
  access.reset();
  EXPECT_TRUE(weak.expired());
  (*remover)(); // the grant is gone: nothing happens
}

TEST(HostSessionAccessTest, ObserverMayRemoveItselfWhileRunning) {
  auto access = HostSessionAccess::make(secrets({{"A", "sa"}}));
  ASSERT_TRUE(access->authorize("A"));
  std::optional<HostSessionAccess::Remover> self;
  int runs = 0;
  self = access->observeRevocation([&] {
    ++runs;
    (*self)();
  });
  access->revoke();
  EXPECT_EQ(runs, 1);
}

// Revocation racing binding, list changes and observer registration across threads: every
// observer that was stored runs exactly once, none runs for a grant that is never closed, and
// the grant ends closed. Run under the sanitizers, this also catches unguarded fields.
TEST(HostSessionAccessTest, StressAcrossThreads) {
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    auto access = HostSessionAccess::make(secrets({{"A", "sa"}, {"B", "sb"}}));
    std::atomic<int> stored{0};
    std::atomic<int> ran{0};
    std::atomic<int> removed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
      while (!go)
        std::this_thread::yield();
      access->authorize(round % 2 ? "A" : "B");
    });
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        while (!go)
          std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          auto remover = access->observeRevocation([&] { ran.fetch_add(1); });
          if (!remover)
            continue;
          stored.fetch_add(1);
          if ((i + t) % 4 == 0) {
            // Removal can lose the race with revocation: only a removal that happened first
            // keeps the observer from running, so count what really ran below.
            (*remover)();
            removed.fetch_add(1);
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!go)
        std::this_thread::yield();
      access->trustedDevicesChanged(secrets({{"A", "sa"}, {"B", "sb"}}));
      access->trustedDevicesChanged(secrets({{"A", "sa"}, {"B", "sb"}, {"C", "sc"}}));
    });
    threads.emplace_back([&] {
      while (!go)
        std::this_thread::yield();
      std::this_thread::yield();
      access->revoke();
    });
    go = true;
    for (auto& thread : threads)
      thread.join();
    access->revoke();

    EXPECT_FALSE(access->isOpen());
    EXPECT_LE(ran.load(), stored.load());
    EXPECT_GE(ran.load(), stored.load() - removed.load());
    EXPECT_EQ(access->observeRevocation([] {}), std::nullopt);
  }
}

} // namespace
} // namespace tamberlyn
