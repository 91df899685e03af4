/*
 * Moves recorded events from memory into an encrypted archive and hands them back as snapshots.
 * record puts an event into the ingress on the caller's thread and may arm a timer; delayed
 * flushes, snapshots, flushes, retries and maintenance runs then all reach merge on the executor,
 * which opens the file and key, reads the archive, adds the entries and writes it back. Work
 * carries the epoch it was started under, and checkEpoch turns it away once the ingress no longer
 * accepts that epoch. Failures travel as exceptions on the executor and become plain values
 * through mapFailure before a caller sees them.
 */
#include "kit/journal/diagnostic_journal.h"

#include "kit/runtime/asio_executor.h"

#include <cmath>

namespace tamberlyn {

namespace {

using Failure = DiagnosticJournalFailure;
using Ticket = DiagnosticIngress::Ticket;

constexpr std::string_view executorLabel = "com.vellacourt.tamberlyn.diagnostics";

[[noreturn]] void fail(Failure failure) {
  throw DiagnosticJournalError(failure);
}

// With no executor named, the reply runs inline on the current thread: the journal's executor
// after queued work, or the caller's own thread when retry or clear is refused at once.
void answer(const std::shared_ptr<Executor>& replyOn, std::function<void()> reply) {
  if (replyOn) {
    replyOn->post(std::move(reply));
  } else {
    reply();
  }
}

} // namespace

double diagnosticWallClockNow() {
  return secondsSinceReferenceDate(std::chrono::system_clock::now());
}

std::shared_ptr<DiagnosticJournal>
DiagnosticJournal::create(std::filesystem::path directory,
                          std::shared_ptr<DiagnosticKeyProviding> keys, Options options) {
  // The constructor is private, so std::make_shared cannot reach it. The journal must live in a
  // shared_ptr, because onExecutor uses shared_from_this and the timers use weak_from_this.
  return std::shared_ptr<DiagnosticJournal>(
      new DiagnosticJournal(std::move(directory), std::move(keys), std::move(options)));
}

DiagnosticJournal::DiagnosticJournal(std::filesystem::path directory,
                                     std::shared_ptr<DiagnosticKeyProviding> keys, Options options)
    : clock_(options.clock ? std::move(options.clock) : WallClock(&diagnosticWallClockNow)),
      maintenanceInterval_(options.maintenanceInterval), directory_(std::move(directory)),
      keys_(std::move(keys)),
      makeFile_(options.makeFile ? std::move(options.makeFile)
                                 : MakeFile([](const std::filesystem::path& path) {
                                     return std::make_unique<DiagnosticSnapshotFile>(path);
                                   })),
      executor_(options.executor ? std::move(options.executor)
                                 : std::make_shared<ThreadExecutor>(std::string(executorLabel))) {}

DiagnosticJournal::~DiagnosticJournal() = default;

void DiagnosticJournal::onExecutor(std::function<void(DiagnosticJournal&)> work) {
  // Queued work owns the journal, so a flush or clear still completes after the caller drops its
  // last reference. Timers hold it weakly instead.
  executor_->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// Rethrows the exception to sort it by type. It must be given a real exception, as from
// std::current_exception() inside a handler.
DiagnosticJournalFailure DiagnosticJournal::mapFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DiagnosticJournalError& e) {
    return e.failure();
  } catch (const DiagnosticKeyStoreException& e) {
    switch (e.error()) {
    case DiagnosticKeyStoreError::corruptKey:
      return Failure::corruptKey;
    case DiagnosticKeyStoreError::unsupportedBuild:
      return Failure::unsupportedBuild;
    // Both leave the journal without a key, so callers see one failure. performClear needs the
    // difference and therefore looks at the original exception before it is mapped.
    case DiagnosticKeyStoreError::unavailable:
    case DiagnosticKeyStoreError::missingKey:
      return Failure::keyUnavailable;
    }
  } catch (const DiagnosticArchiveException& e) {
    switch (e.error()) {
    case DiagnosticArchiveError::invalidKey:
      return Failure::corruptKey;
    case DiagnosticArchiveError::invalidTime:
      return Failure::invalidTime;
    case DiagnosticArchiveError::tooLarge:
      return Failure::oversized;
    case DiagnosticArchiveError::corruptData:
      return Failure::corruptData;
    }
  } catch (const DiagnosticFileException& e) {
    switch (e.error()) {
    case DiagnosticFileError::unavailable:
      return Failure::storageUnavailable;
    case DiagnosticFileError::unsafePath:
      return Failure::unsafeStorage;
    case DiagnosticFileError::busy:
      return Failure::busy;
    case DiagnosticFileError::tooLarge:
      return Failure::oversized;
    }
  } catch (...) {
  }
  // Reached by exceptions of other types, such as std::bad_alloc, so an unexpected error still
  // becomes a failure value.
  return Failure::storageUnavailable;
}

bool DiagnosticJournal::record(const DiagnosticEvent& event) {
  const double now = clock_();
  const auto appended = ingress_.append(now, event);
  if (!appended.accepted) {
    return false;
  }
  if (appended.ticket) {
    const Ticket ticket = *appended.ticket;
    // Holds the journal weakly: a journal that is gone has nothing left to flush.
    TimerHandle task = executor_->after(flushDelay, [weak = weak_from_this(), ticket] {
      if (auto self = weak.lock()) {
        self->delayedFlush(ticket);
      }
    });
    // The timer is armed before the ingress hears of it, and other threads can use the ingress in
    // between. If the ticket is refused, the timer has to be cancelled here, while its handle is
    // still at hand.
    if (!ingress_.attachTimer(task, ticket)) {
      task.cancel();
    }
  }
  return true;
}

void DiagnosticJournal::delayedFlush(const Ticket& ticket) {
  auto entries = ingress_.takePending(ticket.epoch, ticket);
  if (!entries) {
    return; // taken or dropped meanwhile
  }
  try {
    (void)merge(*entries, ticket.epoch);
  } catch (...) {
    // Nobody waits for a delayed flush, so its failure is left in the ingress, where state() can
    // show it.
    ingress_.fail(ticket.epoch, mapFailure(std::current_exception()));
  }
}

void DiagnosticJournal::checkEpoch(const Uuid& epoch) {
  if (ingress_.accepts(epoch)) {
    return;
  }
  // A failure held in the state is more telling than a refused epoch: after a corrupt key the
  // caller gets corruptKey, and invalidated only when the state names no failure.
  const auto state = ingress_.state();
  fail(state.failure().value_or(Failure::invalidated));
}

// Prepares every archive access: file first, key second. The stopped_ check comes before all else,
// since otherwise work queued behind stop would create the file object again and take back the
// folder's lock.
DiagnosticJournalKey DiagnosticJournal::open() {
  if (stopped_) {
    fail(Failure::invalidated);
  }
  if (!keys_ || !keys_->enabled()) {
    // Thrown as a key store error so that mapFailure reports unsupportedBuild, and so that
    // performClear does not take it for a key it may replace.
    throw DiagnosticKeyStoreException(DiagnosticKeyStoreError::unsupportedBuild);
  }
  // Made on first use and kept until stop. performClear also reads a set file_ as proof that there
  // is a file object to write through.
  if (!file_) {
    file_ = makeFile_(directory_);
  }
  file_->checkDirectory();
  // An existing archive never gets a fresh key: it could not open it.
  const bool archiveExists = file_->entryStatus(diagnostic_files::archiveName).has_value();
  return keys_->loadOrCreate(archiveExists);
}

DiagnosticEntries DiagnosticJournal::merge(const DiagnosticEntries& entries, const Uuid& epoch) {
  // Comes before open, so work from a refused epoch touches neither the file nor the key store.
  checkEpoch(epoch);
  const DiagnosticJournalKey key = open();
  const double now = clock_();
  DiagnosticEntries stored = file_->read(key, now);
  DiagnosticEntries result;
  if (entries.empty()) {
    result = std::move(stored);
  } else {
    stored.insert(stored.end(), entries.begin(), entries.end());
    // New entries were appended at the end, so the surplus is cut from the front, where the
    // earlier ones are. If the limit were 100, 90 stored and 25 new entries would make 115, and
    // the first 15 would go.
    if (stored.size() > diagnostic_limits::maxEntries) {
      stored.erase(stored.begin(),
                   stored.begin() +
                       static_cast<std::ptrdiff_t>(stored.size() - diagnostic_limits::maxEntries));
    }
    file_->write(stored, key, now);
    const double oldest = now - diagnostic_files::retentionSeconds;
    for (auto& entry : stored) {
      // An entry dated exactly at the limit stays, which agrees with the date >= oldest test in
      // rows. Were the two to differ, a fresh snapshot could be judged stale at once.
      if (!(entry.date < oldest)) {
        result.push_back(entry);
      }
    }
  }
  // Reached only when reading and any writing have succeeded; an exception skips it and leaves the
  // caller to record the failure.
  ingress_.markReady(epoch);
  if (result.empty()) {
    ingress_.dropMaintenance();
  } else {
    // Each merge that leaves rows arms the next run, and that run merges again. The chain ends by
    // itself when the result is empty.
    scheduleMaintenance(epoch);
  }
  return result;
}

DiagnosticSnapshot DiagnosticJournal::load(const Uuid& epoch) {
  checkEpoch(epoch);
  auto entries = ingress_.takePending(epoch, std::nullopt);
  // checkEpoch has just passed, but clear and retry act on the ingress from other threads, so the
  // epoch can still end before the entries are taken.
  if (!entries) {
    fail(Failure::invalidated);
  }
  try {
    return {epoch, merge(*entries, epoch)};
  } catch (...) {
    // The failure goes into the ingress and is then thrown again as a DiagnosticJournalError,
    // which mapFailure in loadResult turns back into the same value. The two checks above lie
    // outside the try, so being refused there does not mark the ingress as failed.
    const Failure failure = mapFailure(std::current_exception());
    ingress_.fail(epoch, failure);
    fail(failure);
  }
}

DiagnosticJournal::SnapshotResult DiagnosticJournal::loadResult(const Uuid& epoch) {
  try {
    return load(epoch);
  } catch (...) {
    return mapFailure(std::current_exception());
  }
}

void DiagnosticJournal::scheduleMaintenance(const Uuid& epoch) {
  // The random id tells this run from earlier ones of the same epoch, so finishMaintenance can
  // judge a timer that fires late.
  const Ticket ticket{epoch, Uuid::random()};
  TimerHandle task = executor_->after(maintenanceInterval_, [weak = weak_from_this(), ticket] {
    if (auto self = weak.lock()) {
      self->runMaintenance(ticket);
    }
  });
  ingress_.registerMaintenance(ticket, std::move(task));
}

void DiagnosticJournal::runMaintenance(const Ticket& ticket) {
  if (ingress_.finishMaintenance(ticket)) {
    // A failed merge has already put its failure into the ingress.
    (void)loadResult(ticket.epoch);
  }
}

// Makes a new key first and then writes an empty archive under it. If the write fails, the stored
// key no longer matches the old archive, so finishClear is given the failure rather than success.
void DiagnosticJournal::performClear(const Uuid& epoch) {
  try {
    std::optional<DiagnosticJournalKey> key;
    try {
      (void)open();
      key = keys_->rotate();
    } catch (const DiagnosticKeyStoreException& error) {
      // Clearing is the user's consent to discard: a key that is missing although an archive
      // exists, or damaged, no longer keeps the journal unusable. A keychain that cannot be
      // reached still fails, and the clear stays pending.
      const bool replaceable = error.error() == DiagnosticKeyStoreError::missingKey ||
                               error.error() == DiagnosticKeyStoreError::corruptKey;
      // Without a file object there is nothing to write the empty archive through, so even a
      // replaceable key error is passed on.
      if (!replaceable || !file_) {
        throw;
      }
      key = keys_->replaceWithNewKey();
    }
    file_->write({}, *key, clock_());
    ingress_.finishClear(epoch, std::nullopt);
  } catch (...) {
    const Failure failure = mapFailure(std::current_exception());
    ingress_.finishClear(epoch, failure);
    fail(failure);
  }
}

std::optional<DiagnosticEntries> DiagnosticJournal::rows(const DiagnosticSnapshot& snapshot) const {
  // Epoch, state and pending clear are taken in one call, so the test below does not mix values
  // from separate calls.
  const auto view = ingress_.view();
  const double now = clock_();
  if (snapshot.epoch != view.epoch || view.clearPending ||
      view.state.kind() != DiagnosticJournalState::Kind::ready) {
    return std::nullopt;
  }
  if (!isValidDiagnosticDate(now)) {
    return std::nullopt;
  }
  const double oldest = now - diagnostic_files::retentionSeconds;
  for (const auto& row : snapshot.rows) {
    // One stale row makes the whole snapshot stale; rows are never filtered here.
    if (!(row.date >= oldest) || !(row.date - now <= diagnostic_limits::maxFutureSeconds)) {
      return std::nullopt;
    }
  }
  return snapshot.rows;
}

void DiagnosticJournal::snapshot(std::shared_ptr<Executor> replyOn,
                                 std::function<void(SnapshotResult)> reply) {
  // Read on the caller's thread, not in the queued work: if the epoch changes before the executor
  // gets there, the answer is a failure and not the contents of a later epoch.
  const Uuid epoch = ingress_.epoch();
  onExecutor([epoch, replyOn, reply = std::move(reply)](DiagnosticJournal& self) mutable {
    SnapshotResult result = self.loadResult(epoch);
    // The reply owns the journal because it calls rows once more, possibly much later, on the
    // caller's executor.
    answer(replyOn, [self = self.shared_from_this(), result = std::move(result),
                     reply = std::move(reply)]() mutable {
      if (auto* snapshot = std::get_if<DiagnosticSnapshot>(&result)) {
        // Something changed between the load and this answer.
        if (!self->rows(*snapshot)) {
          result = Failure::invalidated;
        }
      }
      reply(std::move(result));
    });
  });
}

void DiagnosticJournal::flush(std::shared_ptr<Executor> replyOn,
                              std::function<void(Outcome)> reply) {
  const Uuid epoch = ingress_.epoch();
  onExecutor([epoch, replyOn, reply = std::move(reply)](DiagnosticJournal& self) mutable {
    const SnapshotResult result = self.loadResult(epoch);
    Outcome outcome;
    if (const auto* failure = std::get_if<Failure>(&result)) {
      outcome = *failure;
    }
    answer(replyOn, [outcome, reply = std::move(reply)] { reply(outcome); });
  });
}

void DiagnosticJournal::flush(std::function<void()> completion) {
  // With a null executor the completion runs on the journal's own executor. The outcome is
  // dropped, so completion says that the attempt is over, not that it succeeded.
  flush(nullptr, [completion = std::move(completion)](Outcome) {
    if (completion) {
      completion();
    }
  });
}

void DiagnosticJournal::retry(std::shared_ptr<Executor> replyOn,
                              std::function<void(Outcome)> reply) {
  // The new epoch begins on the caller's thread, before any loading, and the queued load must use
  // it because the old one stays failed.
  const auto epoch = ingress_.beginRetry();
  if (!epoch) {
    answer(replyOn, [reply = std::move(reply)] { reply(Failure::invalidated); });
    return;
  }
  onExecutor([epoch = *epoch, replyOn, reply = std::move(reply)](DiagnosticJournal& self) mutable {
    const SnapshotResult result = self.loadResult(epoch);
    Outcome outcome;
    if (const auto* failure = std::get_if<Failure>(&result)) {
      outcome = *failure;
    }
    answer(replyOn, [outcome, reply = std::move(reply)] { reply(outcome); });
  });
}

void DiagnosticJournal::clear(std::shared_ptr<Executor> replyOn,
                              std::function<void(Outcome)> reply) {
  // Claimed before queueing, so a second clear is answered with busy at once instead of waiting
  // behind the first.
  const auto epoch = ingress_.beginClear();
  if (!epoch) {
    answer(replyOn, [reply = std::move(reply)] { reply(Failure::busy); });
    return;
  }
  onExecutor([epoch = *epoch, replyOn, reply = std::move(reply)](DiagnosticJournal& self) mutable {
    Outcome outcome;
    try {
      self.performClear(epoch);
    } catch (...) {
      // performClear has already told the ingress, so only the caller's answer is left to fill in.
      outcome = mapFailure(std::current_exception());
    }
    answer(replyOn, [outcome, reply = std::move(reply)] { reply(outcome); });
  });
}

void DiagnosticJournal::stop(std::shared_ptr<Executor> replyOn, std::function<void()> done) {
  // Stopping is queued like other work, so operations posted earlier finish with the file still
  // open. Setting stopped_ before the file is released keeps open from making a new one.
  onExecutor([replyOn, done = std::move(done)](DiagnosticJournal& self) mutable {
    self.stopped_ = true;
    self.ingress_.retire();
    self.file_.reset(); // releases the folder's lock
    answer(replyOn, [done = std::move(done)] {
      if (done) {
        done();
      }
    });
  });
}

} // namespace tamberlyn
