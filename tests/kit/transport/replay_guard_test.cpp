// The shared 64-counter replay window, as a table of steps in the manner of the replay tables
// of mainstream VPN implementations: each step offers one counter to the same window and states
// whether it must be accepted.
#include "kit/runtime/sim_scheduler.h"
#include "kit/transport/datagram_flow_fake.h"
#include "kit/transport/replay_guard.h"
#include "kit/transport/sound_channel.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace tamberlyn {
namespace {

constexpr std::int64_t W = ReplayWindow::size; // 64
constexpr std::int64_t maxCounter = std::numeric_limits<std::int64_t>::max();

struct Step {
  std::int64_t counter;
  bool accepted;
};

void runTable(const std::vector<Step>& steps, ReplayWindow window = {}) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(window.accept(steps[i].counter), steps[i].accepted)
        << "step " << i + 1 << ", counter " << steps[i].counter;
  }
}

TEST(ReplayWindowTest, SequenceTable) {
  runTable({
      {0, true},          //  1 first counter ever
      {1, true},          //  2 in order
      {1, false},         //  3 duplicate of the highest
      {9, true},          //  4 jump ahead, leaving a gap
      {8, true},          //  5 gap filled out of order
      {7, true},          //  6
      {7, false},         //  7 duplicate inside the window
      {W + 8, true},      //  8 pushes 8 just out (64 below), keeps 9 (63 below)
      {W + 7, true},      //  9
      {W + 6, true},      // 10
      {W + 5, true},      // 11
      {W - 1, true},      // 12 not seen yet, 9 below the highest
      {W - 1, false},     // 13 duplicate
      {9, false},         // 14 exactly 63 below, already seen
      {8, false},         // 15 exactly 64 below: just outside
      {10, true},         // 16 62 below and never seen: just inside
      {10, false},        // 17
      {3, false},         // 18 far below the window
      {2 * W + 8, true},  // 19 jump of exactly 64 clears the history
      {W + 8, false},     // 20 the old highest is now 64 below
      {W + 9, true},      // 21 63 below, never seen: accepted after the clear
      {W + 9, false},     // 22
      {2 * W + 7, true},  // 23 just below the highest, never seen
      {2 * W + 7, false}, // 24
      {4 * W, true},      // 25 a far jump
      {3 * W + 1, true},  // 26 the lowest counter inside the window
      {3 * W, false},     // 27 the highest counter outside it
      {4 * W, false},     // 28 duplicate of the highest after the jump
      {-1, false},        // 29 negative counters are never accepted
      {std::numeric_limits<std::int64_t>::min(), false}, // 30
      {maxCounter, true},                                // 31 the largest counter: a huge jump
      {maxCounter - 1, true},  // 32 the window works at the top of the range
      {maxCounter, false},     // 33
      {maxCounter - W, false}, // 34 just outside at the top of the range
  });
}

TEST(ReplayWindowTest, ExampleFromTheWindowRule) {
  // 5, 3, 3, then 70; 6 lies 64 below 70 and is refused, 7 lies 63 below and is accepted once.
  runTable({{5, true}, {3, true}, {3, false}, {70, true}, {6, false}, {7, true}, {7, false}});
}

TEST(ReplayWindowTest, JumpOfSixtyFourOrMoreKeepsOnlyItsOwnBit) {
  for (const std::int64_t jump : {W, W + 1, 1000 * W, maxCounter - 100}) {
    ReplayWindow window;
    ASSERT_TRUE(window.accept(100));
    for (std::int64_t c = 37; c < 100; ++c)
      ASSERT_TRUE(window.accept(c));
    ASSERT_TRUE(window.accept(100 + jump)) << jump;
    EXPECT_EQ(window.seen, 1u) << jump;
    EXPECT_EQ(window.highest, 100 + jump);
  }
}

TEST(ReplayWindowTest, EveryCounterOfAShuffledBlockIsAcceptedExactlyOnce) {
  // Out-of-order arrival within 64 counters, then every one of them replayed.
  ReplayWindow window;
  std::vector<std::int64_t> order;
  for (std::int64_t i = 0; i < W; ++i)
    order.push_back((i * 37) % W + 1); // a permutation of 1..64
  for (auto c : order)
    EXPECT_TRUE(window.accept(c)) << c;
  for (auto c : order)
    EXPECT_FALSE(window.accept(c)) << c;
  EXPECT_EQ(window.seen, ~std::uint64_t{0});
}

TEST(ReplayGuardTest, OneGuardSharedByTwoUsersRefusesACounterSeenByEither) {
  // Two channels of one listener, as an attacker replaying a captured datagram from another
  // address reaches them: with one guard the copy is refused, with a guard each it is heard
  // twice, which shows the check can tell the two apart.
  const Bytes toMac(32, 0x22);
  const Bytes toDevice(32, 0x11);
  const AudioPacket packet{AudioEncoding::opus, 48000, 2, 10, Bytes(80, 0x0F)};
  const Bytes captured = SoundDatagram{SoundDatagram::Kind::audio, 1, true, {packet}}.sealed(toMac);
  for (const bool shared : {true, false}) {
    SimScheduler sim;
    auto queue = sim.makeQueue("sound");
    const auto guard = std::make_shared<ReplayGuard>();
    std::vector<std::shared_ptr<FakeDatagramFlow>> flows;
    std::vector<std::shared_ptr<SoundChannel>> channels;
    int heard = 0;
    for (int i = 0; i < 2; ++i) {
      flows.push_back(std::make_shared<FakeDatagramFlow>(*queue));
      channels.push_back(std::make_shared<SoundChannel>(
          flows.back(), *queue, SecretBytes(toDevice), SecretBytes(toMac), false,
          shared ? guard : std::make_shared<ReplayGuard>()));
      channels.back()->onAudio = [&](std::vector<AudioPacket> packets) {
        heard += static_cast<int>(packets.size());
      };
      channels.back()->start();
    }
    sim.runUntilIdle();
    for (const auto& flow : flows) {
      flow->deliver(captured);
      sim.runUntilIdle();
    }
    EXPECT_EQ(heard, shared ? 1 : 2) << (shared ? "one shared guard" : "a guard each");
    for (const auto& channel : channels)
      channel->cancel();
    sim.runUntilIdle();
  }
  // The guard itself: a counter seen through either user is refused through the other.
  ReplayGuard guard;
  EXPECT_TRUE(guard.accept(1));
  EXPECT_FALSE(guard.accept(1));
  EXPECT_TRUE(guard.accept(2));
  EXPECT_FALSE(guard.accept(2));
}

TEST(ReplayGuardTest, AFlowRestartingAtOneIsRefusedOnceTheSharedWindowMovedOn) {
  // Counters of every flow of one listener form one sequence: a second flow starting again at 1
  // is heard only while 1 lies inside the window.
  ReplayGuard guard;
  for (std::int64_t c = 1; c <= 70; ++c)
    ASSERT_TRUE(guard.accept(c));
  EXPECT_FALSE(guard.accept(1));
  EXPECT_EQ(guard.window.highest, 70);
}

} // namespace
} // namespace tamberlyn
