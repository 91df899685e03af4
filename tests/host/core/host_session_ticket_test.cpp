// The pairing ticket shared by the controller and the sessions: one invitation pairs one device,
// however the consumers and the withdrawal race.
#include "host/core/pairing_ticket.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tamberlyn {
namespace {

// A ticket that was consumed is closed but not withdrawn, so the two ways of ending stay
// distinguishable.
TEST(PairingTicket, IsConsumedOnceAndWithdrawnForGood) {
  auto ticket = PairingTicket::make(SecretBytes(Bytes(16, 1)));
  EXPECT_TRUE(ticket->isOpen());
  EXPECT_FALSE(ticket->isWithdrawn());
  EXPECT_TRUE(ticket->consume());
  EXPECT_FALSE(ticket->isOpen());
  EXPECT_FALSE(ticket->consume());
  EXPECT_FALSE(ticket->isWithdrawn());

  auto withdrawn = PairingTicket::make(SecretBytes(Bytes(16, 2)));
  withdrawn->withdraw();
  EXPECT_FALSE(withdrawn->isOpen());
  EXPECT_TRUE(withdrawn->isWithdrawn());
  EXPECT_FALSE(withdrawn->consume());
  // Withdrawing closes the ticket but leaves its token readable.
  EXPECT_EQ(withdrawn->token(), SecretBytes(Bytes(16, 2)));
}

TEST(PairingTicket, ConcurrentConsumersAndAWithdrawalPairAtMostOnce) {
  for (int round = 0; round < 200; ++round) {
    auto ticket = PairingTicket::make(SecretBytes(Bytes(16, 3)));
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // Spinning on go holds every thread back until all five exist; without it an early
        // consumer could finish before the withdrawal thread is even created.
        while (!go.load()) {
        }
        if (ticket->consume())
          ++wins;
      });
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      ticket->withdraw();
    });
    go = true;
    for (auto& thread : threads)
      thread.join();
    // Zero wins is a valid outcome too: if the withdrawal comes first, all four consumers are
    // refused.
    EXPECT_LE(wins.load(), 1);
    EXPECT_FALSE(ticket->isOpen());
    // The withdrawal is recorded even when a consumer got in before it, so each order of events
    // ends in the same state.
    EXPECT_TRUE(ticket->isWithdrawn());
  }
}

} // namespace
} // namespace tamberlyn
