// The journal keyed in a real keyring: each test's unprivileged child starts its own private
// session bus and an unlocked gnome-keyring-daemon, and stops both by PID before it ends.
#include "kit/journal/diagnostic_journal.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/linux/secret_service_keychain.h"
#include "tests/kit/journal/support/journal_fixtures.h"
#include "tests/support/ci.h"
#include "tests/support/private_keyring.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <latch>
#include <libsecret/secret.h>
#include <thread>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace tamberlyn::testing;
using Event = DiagnosticEvent;

// Every key store made here uses this one name, so separate instances find the same stored key.
constexpr std::string_view service = "com.vellacourt.tamberlyn.test.diagnostics";

// The parent process only prepares a folder; the test bodies run in the child, where the keyring
// lives. A body's failed checks therefore reach the parent through the child's result, which
// withKeyring examines.
class JournalKeyringTest : public ::testing::Test {
protected:
  void SetUp() override {
    // In CI missing daemons are a failure, so the tests cannot drop out unnoticed; elsewhere they
    // are skipped. Both macros return from SetUp.
    if (!PrivateKeyring::available()) {
      if (testing::runningInCI())
        FAIL() << "dbus-daemon and gnome-keyring-daemon are required in CI";
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    }
    // The unprivileged user needs the execute bit to pass through this folder to home, but gets no
    // right to list it.
    fs::permissions(temp_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(home());
    giveToUnprivileged(home());
  }
  fs::path home() const { return temp_.path() / "home"; }

  // Runs `body` as the unprivileged user with a keyring of its own.
  void withKeyring(const std::function<void()>& body) {
    EXPECT_TRUE(succeeded(runUnprivileged(home(), [&] {
      PrivateKeyring keyring;
      const std::string error = keyring.start(home() / "keyring");
      // Returns from the child's function, so the body never runs without its keyring.
      ASSERT_EQ(error, "");
      body();
      // Drops libsecret's shared connection while the private bus is still running, before the
      // keyring object goes out of scope.
      secret_service_disconnect();
    })));
  }

  std::shared_ptr<DiagnosticKeyStore> keyStore() const {
    return std::make_shared<DiagnosticKeyStore>(std::string(service), protectedStoragePolicy(true),
                                                secretServiceKeychainOperations());
  }

private:
  TempFolder temp_;
};

TEST_F(JournalKeyringTest, RecordsReadsBackAndRotates) {
  withKeyring([&] {
    SimScheduler sim;
    auto queue = sim.makeQueue("journal");
    auto caller = sim.makeQueue("caller");
    DiagnosticJournalOptions options;
    options.executor = queue;
    // A fixed clock lets the rows below be compared with testNow exactly.
    options.clock = [] { return testNow; };
    auto keys = keyStore();
    auto journal = DiagnosticJournal::create(home() / "Diagnostics", keys, options);
    ASSERT_TRUE(journal->record(Event::pairing(Event::PairingState::opened)));
    ASSERT_TRUE(journal->record(Event::pairing(Event::PairingState::saved)));
    // The entries are written only when simulated time reaches the flush delay.
    sim.advance(DiagnosticJournal::flushDelay);
    EXPECT_EQ(journal->state(), DiagnosticJournalState::ready());

    std::optional<DiagnosticJournal::SnapshotResult> result;
    journal->snapshot(caller, [&](auto value) { result = std::move(value); });
    sim.runUntilIdle();
    // Tests first that the callback ran and then that it brought a snapshot, since std::get throws
    // on the other alternative.
    ASSERT_TRUE(result && std::holds_alternative<DiagnosticSnapshot>(*result));
    EXPECT_EQ(std::get<DiagnosticSnapshot>(*result).rows,
              (DiagnosticEntries{{testNow, Event::pairing(Event::PairingState::opened)},
                                 {testNow, Event::pairing(Event::PairingState::saved)}}));

    const Uuid before = keys->loadOrCreate(true).generation();
    std::optional<DiagnosticJournal::Outcome> cleared;
    journal->clear(caller, [&](auto outcome) { cleared = outcome; });
    sim.runUntilIdle();
    ASSERT_TRUE(cleared);
    // The outer optional says that the callback ran; the inner one is empty when clearing
    // succeeded.
    EXPECT_EQ(*cleared, std::nullopt);
    const auto after = keys->loadOrCreate(true);
    // Clearing must replace the key as well, so that archives sealed earlier no longer open with
    // the stored one.
    EXPECT_NE(after.generation(), before);
    // The archive on disk opens under the new key only.
    const Bytes archive = TempFolder::readFile(home() / "Diagnostics" / "journal.bin");
    EXPECT_TRUE(DiagnosticArchive::open(archive, after, testNow).empty());
  });
}

TEST_F(JournalKeyringTest, RacingCreatorsEndWithOneKey) {
  withKeyring([&] {
    constexpr int creators = 4;
    // Each thread builds its store first and then waits, so that all four ask for the key at
    // nearly the same moment.
    std::latch start(creators);
    std::vector<std::optional<Uuid>> generations(creators);
    {
      // The inner scope joins the threads before their results are read. Each writes only its own
      // element, so no lock is needed.
      std::vector<std::jthread> threads;
      for (int i = 0; i < creators; ++i) {
        threads.emplace_back([&, i] {
          auto keys = keyStore();
          start.arrive_and_wait();
          // An exception leaving a thread would end the process. Caught here, it leaves the
          // element empty, and the ASSERT below reports it.
          try {
            generations[static_cast<std::size_t>(i)] = keys->loadOrCreate(false).generation();
          } catch (const std::exception&) {
          }
        });
      }
    }
    // A new store shows what the keyring really holds. A creator that lost the race must return
    // this key and not its own, or its archives could not be opened later.
    const Uuid stored = keyStore()->loadOrCreate(true).generation();
    for (const auto& generation : generations) {
      ASSERT_TRUE(generation);
      EXPECT_EQ(*generation, stored);
    }
  });
}

} // namespace
} // namespace tamberlyn
