// The journal on virtual time: its queue and the caller's are SimScheduler queues and its clock a
// variable the test moves, so the 0.25 s merge delay and the 60 s maintenance are exact. The
// journal refuses root, so each test runs in an unprivileged child (see journal_fixtures.h).
#include "kit/journal/diagnostic_journal.h"
#include "kit/runtime/sim_scheduler.h"
#include "platform/sim/fake_keychain.h"
#include "tests/kit/journal/support/journal_fixtures.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace tamberlyn {
namespace {

namespace fs = std::filesystem;
using namespace tamberlyn::testing;
using Failure = DiagnosticJournalFailure;
using State = DiagnosticJournalState;
using Event = DiagnosticEvent;

// Only the pairing state differs between the two events, so a test can tell from a row's event
// alone which record() call produced it.
const Event saved = Event::pairing(Event::PairingState::saved);
const Event opened = Event::pairing(Event::PairingState::opened);
constexpr std::string_view service = "com.vellacourt.tamberlyn.host.diagnostics";

// The key store over an in-memory keychain, counting how often the journal opened it.
class CountingKeys final : public DiagnosticKeyProviding {
public:
  // The store works through the keychain's operations, so the FakeKeychain has to outlive this
  // object. Rig arranges that by declaring keychain ahead of keys.
  CountingKeys(FakeKeychain& keychain, DiagnosticKeyStore::Policy policy)
      : store_(std::string(service), policy, keychain.operations()) {}
  bool enabled() const override { return store_.enabled(); }
  // Counts before the store is asked, so a load that throws is counted too. rotate and
  // replaceWithNewKey pass through uncounted.
  DiagnosticJournalKey loadOrCreate(bool requireExisting) override {
    ++loads;
    return store_.loadOrCreate(requireExisting);
  }
  DiagnosticJournalKey rotate() override { return store_.rotate(); }
  DiagnosticJournalKey replaceWithNewKey() override { return store_.replaceWithNewKey(); }
  // The tests read this as the number of times the journal went to its archive, because a merge or
  // a maintenance run loads the key once.
  std::atomic<int> loads{0};

private:
  DiagnosticKeyStore store_;
};

// One journal on virtual time, built inside the unprivileged child.
struct Rig {
  explicit Rig(const fs::path& directory,
               DiagnosticKeyStore::Policy policy = protectedStoragePolicy(true))
      : directory(directory), keys(std::make_shared<CountingKeys>(keychain, policy)) {
    // Done in the body, when every member that make() reads is ready. The journal's clock keeps a
    // pointer to this Rig, so a Rig must stay where it was built while its journal lives.
    journal = make();
  }

  // Can be called again to open the same folder with whatever keys holds by then. The earlier
  // journal has to be stopped first, or the new one finds the folder busy.
  std::shared_ptr<DiagnosticJournal> make() {
    DiagnosticJournalOptions options;
    options.executor = queue;
    // Reads now at each call, so a test can shift rig.now by itself and change the journal's time
    // without any delayed work coming due.
    options.clock = [this] { return now; };
    return DiagnosticJournal::create(directory, keys, options);
  }

  // Moves the journal's clock and the queues' time together.
  void advance(double seconds) {
    // The clock moves before the queues do, so work that comes due inside a step sees the time at
    // the end of the step. With advance(0.25) from testNow, the merge reads testNow + 0.25.
    now += seconds;
    sim.advance(fromSeconds(seconds));
  }

  // Turns the asynchronous call into a plain one: the answer arrives on the caller queue while
  // runUntilIdle drains the scheduler. The fallback value only gives the function something to
  // return after the missing answer has already failed the test.
  DiagnosticJournal::SnapshotResult snapshot() {
    std::optional<DiagnosticJournal::SnapshotResult> result;
    journal->snapshot(caller, [&result](auto value) { result = std::move(value); });
    sim.runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(Failure::storageUnavailable);
  }
  // A failed snapshot is reported as a test failure before the empty list is returned, so a test
  // that expects no rows cannot pass because of an error.
  DiagnosticEntries rows() {
    auto result = snapshot();
    if (auto* failure = std::get_if<Failure>(&result)) {
      ADD_FAILURE() << "snapshot failed: " << rawValue(*failure);
      return {};
    }
    return std::get<DiagnosticSnapshot>(result).rows;
  }
  // flush, clear and retry share one signature, so a member pointer selects which to run. An empty
  // Outcome means success.
  DiagnosticJournal::Outcome
  run(void (DiagnosticJournal::*operation)(std::shared_ptr<Executor>,
                                           std::function<void(DiagnosticJournal::Outcome)>)) {
    std::optional<DiagnosticJournal::Outcome> result;
    ((*journal).*operation)(caller, [&result](auto value) { result = value; });
    sim.runUntilIdle();
    EXPECT_TRUE(result);
    return result.value_or(Failure::storageUnavailable);
  }
  DiagnosticJournal::Outcome flush() { return run(&DiagnosticJournal::flush); }
  DiagnosticJournal::Outcome clear() { return run(&DiagnosticJournal::clear); }
  DiagnosticJournal::Outcome retry() { return run(&DiagnosticJournal::retry); }
  // stop reports completion without an outcome, so the one thing to check is that its callback
  // ran.
  void stop() {
    bool done = false;
    journal->stop(caller, [&done] { done = true; });
    sim.runUntilIdle();
    EXPECT_TRUE(done);
  }
  // The generation of the key in the keychain item.
  Uuid storedGeneration() {
    // Looks at the keychain through a store of its own, which keeps keys->loads unchanged. It
    // requires an existing key, so the check cannot create the item it is looking for and throws
    // if there is none.
    DiagnosticKeyStore store(std::string(service), protectedStoragePolicy(true),
                             keychain.operations());
    return store.loadOrCreate(true).generation();
  }

  // Order matters here: members are built from top to bottom and destroyed in reverse, so the
  // journal goes first, then its keys, then the keychain and the queues they used.
  fs::path directory;
  SimScheduler sim;
  std::shared_ptr<Executor> queue = sim.makeQueue("journal");
  std::shared_ptr<Executor> caller = sim.makeQueue("caller");
  double now = testNow;
  FakeKeychain keychain;
  std::shared_ptr<CountingKeys> keys;
  std::shared_ptr<DiagnosticJournal> journal;
};

class DiagnosticJournalTest : public UnprivilegedHomeTest {
protected:
  // Two levels below home(), so a test can also tell whether the parent folder was made.
  fs::path dir() const { return home() / "Support" / "Diagnostics"; }
};

// Records come at 0, 0.05 and 0.10 s. The merge falls at 0.25 s, counted from the first, so a
// steady flow of records cannot keep putting it off. The fourth record comes at 1.25 s and merges
// at 1.5 s.
TEST_F(DiagnosticJournalTest, RecordsWithinADelayMergeOnceAQuarterSecondAfterTheFirst) {
  inChild([&] {
    Rig rig(dir());
    EXPECT_EQ(rig.journal->state(), State::starting());
    EXPECT_FALSE(fs::exists(rig.directory)) << "creation touches nothing";
    EXPECT_TRUE(rig.journal->record(opened));
    rig.advance(0.05);
    EXPECT_TRUE(rig.journal->record(saved));
    rig.advance(0.05);
    EXPECT_TRUE(rig.journal->record(opened));
    rig.advance(0.149);
    EXPECT_EQ(rig.keys->loads, 0) << "nothing merged before 0.25 s";
    rig.advance(0.001);
    EXPECT_EQ(rig.keys->loads, 1) << "one merge at 0.25 s";
    EXPECT_EQ(rig.journal->state(), State::ready());
    rig.advance(1);
    EXPECT_EQ(rig.keys->loads, 1);
    // A record after the merge starts a new delay.
    EXPECT_TRUE(rig.journal->record(saved));
    rig.advance(0.249);
    EXPECT_EQ(rig.keys->loads, 1);
    rig.advance(0.001);
    EXPECT_EQ(rig.keys->loads, 2);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 4u);
    // Rows are oldest first, and an entry carries the time of its record() call, not of the merge
    // 0.25 s later.
    EXPECT_EQ(rows[0], (DiagnosticEntry{testNow, opened}));
    EXPECT_EQ(rows[3].event, saved);
  });
}

TEST_F(DiagnosticJournalTest, SnapshotRightAfterARecordHoldsIt) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    auto result = rig.snapshot();
    ASSERT_TRUE(std::holds_alternative<DiagnosticSnapshot>(result));
    const auto& snapshot = std::get<DiagnosticSnapshot>(result);
    EXPECT_EQ(snapshot.rows, (DiagnosticEntries{{testNow, saved}}));
    // A snapshot is handed back to the journal to be read, and yields its rows only while the
    // journal still considers it current.
    EXPECT_EQ(rig.journal->rows(snapshot), snapshot.rows);
    const int loads = rig.keys->loads;
    rig.advance(1);
    EXPECT_EQ(rig.keys->loads, loads) << "the delayed flush found nothing to do";
    // A row that expires makes the whole snapshot stale.
    rig.now += diagnostic_files::retentionSeconds + 0.001;
    // The clock moved but no queue ran, so rows() has to find the expiry by itself from the
    // current time.
    EXPECT_FALSE(rig.journal->rows(snapshot));
  });
}

TEST_F(DiagnosticJournalTest, UnsupportedBuildTouchesNoFolder) {
  inChild([&] {
    Rig rig(dir(), DiagnosticKeyStore::Policy::unavailable());
    // Accepted because the journal is still starting: the policy takes effect at the first merge,
    // and from then on record() refuses.
    EXPECT_TRUE(rig.journal->record(saved));
    rig.advance(0.25);
    EXPECT_EQ(rig.journal->state(), State::unavailable(Failure::unsupportedBuild));
    EXPECT_FALSE(rig.journal->record(saved));
    EXPECT_EQ(rig.flush(), Failure::unsupportedBuild);
    // Checks the parent, which shows that neither of the two folder levels was created.
    EXPECT_FALSE(fs::exists(rig.directory.parent_path()));
    EXPECT_TRUE(rig.keychain.calls().empty());
  });
}

TEST_F(DiagnosticJournalTest, KeepsTheNewest8192) {
  inChild([&] {
    Rig rig(dir());
    const auto old = journalEntries(8150, testNow - 10);
    {
      // The handle holds the folder's lock, so it is closed by the inner scope before the journal
      // needs the folder.
      DiagnosticSnapshotFile file(rig.directory);
      // Creates the key in the rig's keychain, where the journal later finds it and can open this
      // archive.
      file.write(old, rig.keys->loadOrCreate(false), testNow);
    }
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(rig.journal->record(i % 2 ? saved : opened));
    }
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 8192u);
    // 8150 stored and 100 new entries make 8250, which is 58 over the limit, so old[0] to old[57]
    // are dropped.
    EXPECT_EQ(rows.front(), old[58]);
    // The 8092 old entries that remain fill rows 0 to 8091, and the 100 new ones follow.
    EXPECT_EQ(rows[8191 - 100], old.back());
    EXPECT_EQ(rows.back(), (DiagnosticEntry{testNow, saved}));
  });
}

TEST_F(DiagnosticJournalTest, ClockSetBackIsInvalidTimeUntilRetriedLater) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    ASSERT_EQ(rig.flush(), std::nullopt);
    // After the 0.25 s step below, the merge runs at testNow - 300.75, with the stored entry dated
    // that far in the future.
    rig.now -= 301;
    EXPECT_TRUE(rig.journal->record(opened));
    rig.advance(0.25);
    EXPECT_EQ(rig.journal->state(), State::unavailable(Failure::invalidTime));
    EXPECT_FALSE(rig.journal->record(opened)) << "refused while unavailable";
    EXPECT_EQ(rig.snapshot(), DiagnosticJournal::SnapshotResult(Failure::invalidTime));
    // Brings the clock back to exactly testNow, where the stored entry is valid again.
    rig.now += 301 - 0.25;
    EXPECT_EQ(rig.retry(), std::nullopt);
    EXPECT_EQ(rig.journal->state(), State::ready());
    EXPECT_EQ(rig.retry(), Failure::invalidated) << "retry while ready";
    // The entry recorded while the clock was wrong was accepted but never reached the archive, and
    // retry does not bring it back.
    EXPECT_EQ(rig.rows(), (DiagnosticEntries{{testNow, saved}})) << "the waiting entry was lost";
  });
}

TEST_F(DiagnosticJournalTest, ClearReplacesTheKeyAndStalesOldSnapshots) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    auto before = rig.snapshot();
    ASSERT_TRUE(std::holds_alternative<DiagnosticSnapshot>(before));
    const Uuid oldGeneration = rig.storedGeneration();
    EXPECT_EQ(rig.clear(), std::nullopt);
    EXPECT_EQ(rig.journal->state(), State::ready());
    EXPECT_FALSE(rig.journal->clearPending());
    // The snapshot was taken before the clear, so its rows must not come back even though none of
    // them has expired.
    EXPECT_FALSE(rig.journal->rows(std::get<DiagnosticSnapshot>(before)));
    const Uuid newGeneration = rig.storedGeneration();
    EXPECT_NE(newGeneration, oldGeneration);
    const Bytes archive = TempFolder::readFile(rig.directory / "journal.bin");
    // Clearing leaves an archive sealed under the new key, not a missing file. The two generations
    // must agree, or the next read would reject the archive.
    EXPECT_EQ(parseJson(archive).at("generation"), newGeneration.text());
    EXPECT_TRUE(rig.rows().empty());
    EXPECT_TRUE(rig.journal->record(opened));
    EXPECT_EQ(rig.rows().size(), 1u);
  });
}

TEST_F(DiagnosticJournalTest, ClearWithAMissingOrDamagedKeySucceeds) {
  struct Case {
    const char* name;
    // Runs between two journals on the same folder: the first has written an archive and stopped,
    // the second has yet to be made.
    std::function<void(Rig&)> damage;
  };
  const Case cases[] = {
      {"missing key, archive present",
       [](Rig& rig) {
         // An empty keychain and new keys over it, which the next make() picks up. The archive on
         // disk now has no key.
         rig.keychain = FakeKeychain();
         rig.keys = std::make_shared<CountingKeys>(rig.keychain, protectedStoragePolicy(true));
       }},
      {"damaged key",
       [](Rig& rig) {
         // Valid JSON, but with none of the schema, generation and bytes fields a key record
         // needs.
         rig.keychain.putItem(true, std::string(service), "diagnostic-key.v1", asBytes("{}"),
                              std::string(diagnosticKeyAccessGroup));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inChild([&] {
      Rig rig(dir());
      ASSERT_TRUE(rig.journal->record(saved));
      ASSERT_EQ(rig.flush(), std::nullopt);
      rig.stop();
      c.damage(rig);
      rig.journal = rig.make();
      // The damage must be reported first. A missing key beside an existing archive is an error,
      // not a reason to create a new key quietly.
      EXPECT_NE(rig.flush(), std::nullopt);
      EXPECT_EQ(rig.clear(), std::nullopt);
      EXPECT_EQ(rig.journal->state(), State::ready());
      EXPECT_TRUE(rig.journal->record(opened));
      EXPECT_EQ(rig.rows(), (DiagnosticEntries{{testNow, opened}}));
    });
    // Each case has a new in-memory keychain, so an archive left from the previous case would be
    // sealed under a key this one does not have.
    std::filesystem::remove_all(dir());
  }
}

TEST_F(DiagnosticJournalTest, UnreachableKeychainKeepsTheClearPending) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    ASSERT_EQ(rig.flush(), std::nullopt);
    rig.keychain.setLocked(true);
    EXPECT_EQ(rig.clear(), Failure::keyUnavailable);
    // A clear that could not replace the key stays pending. Until it completes, new records are
    // refused and retry answers invalidated; repeating the clear is what finishes it.
    EXPECT_TRUE(rig.journal->clearPending());
    EXPECT_FALSE(rig.journal->record(opened));
    EXPECT_EQ(rig.retry(), Failure::invalidated);
    rig.keychain.setLocked(false);
    EXPECT_EQ(rig.clear(), std::nullopt);
    EXPECT_TRUE(rig.journal->record(opened));
  });
}

TEST_F(DiagnosticJournalTest, StopEndsTheJournalAndFreesTheFolder) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    ASSERT_EQ(rig.flush(), std::nullopt);
    // A second journal on the folder is busy while the first holds it.
    Rig second(dir());
    // Nothing was recorded in the second journal, so this also shows that a flush with no pending
    // entries still tries to open the folder.
    EXPECT_EQ(second.flush(), Failure::busy);
    rig.stop();
    EXPECT_EQ(rig.journal->state(), State::unavailable(Failure::invalidated));
    EXPECT_FALSE(rig.journal->record(saved));
    // After a stop, clear answers busy where the other operations answer invalidated.
    EXPECT_EQ(rig.clear(), Failure::busy);
    EXPECT_EQ(rig.flush(), Failure::invalidated);
    EXPECT_EQ(rig.retry(), Failure::invalidated);
    EXPECT_EQ(rig.snapshot(), DiagnosticJournal::SnapshotResult(Failure::invalidated));
    // Another process gets the lock now.
    const int status = waitFor(startUnprivileged(
        dir().parent_path(), [&] { EXPECT_NO_THROW(DiagnosticSnapshotFile file(dir())); }));
    // Expectations that fail in the child are not seen by this process; its exit status carries
    // the result.
    EXPECT_TRUE(succeeded(status));
  });
}

TEST_F(DiagnosticJournalTest, MaintenanceDropsExpiredEntriesEveryMinute) {
  inChild([&] {
    Rig rig(dir());
    ASSERT_TRUE(rig.journal->record(saved));
    ASSERT_EQ(rig.flush(), std::nullopt);
    // The record and flush have loaded the key already, so maintenance is counted from here.
    const int loads = rig.keys->loads;
    rig.advance(60);
    EXPECT_EQ(rig.keys->loads, loads + 1);
    // A day later the entry is gone and maintenance stops.
    rig.now += diagnostic_files::retentionSeconds;
    // The clock now stands a day and 120 s after the entry. This run loads the key once more,
    // removes the entry and has no reason to schedule another.
    rig.advance(60);
    EXPECT_EQ(rig.keys->loads, loads + 2);
    // Ten more maintenance intervals pass without a load.
    rig.advance(600);
    EXPECT_EQ(rig.keys->loads, loads + 2);
    EXPECT_TRUE(rig.rows().empty());
  });
}

TEST_F(DiagnosticJournalTest, PendingEntriesAreBoundedAndADroppedJournalCancelsItsWork) {
  inChild([&] {
    Rig rig(dir());
    // No queue runs inside the loop, so all 256 entries are still waiting when the next one is
    // refused.
    for (int i = 0; i < 256; ++i) {
      ASSERT_TRUE(rig.journal->record(saved));
    }
    EXPECT_FALSE(rig.journal->record(saved));
    std::weak_ptr<DiagnosticJournal> weak = rig.journal;
    rig.journal.reset();
    EXPECT_TRUE(weak.expired()) << "the delayed flush holds the journal weakly";
    // Well past the 0.25 s at which the flush was due; it must find the journal gone and leave the
    // keys alone.
    rig.advance(1);
    EXPECT_EQ(rig.keys->loads, 0);
  });
}

} // namespace
} // namespace tamberlyn
