/*
 * Loads, clears and recovers the journal for the Activity panel and publishes the outcome as rows,
 * state and clearPending. Before load, clear and retry start their journal work they call reset,
 * which renews request_; the answer updates what is shown only if request_ has not changed since.
 * ownClear_ holds back loads and further clears until the model's own clear has answered. Reports
 * depend on the same snapshot, so reset invalidates them too.
 */
#include "host/activity/diagnostic_activity_model.h"

#include <algorithm>

namespace tamberlyn {

namespace {
using Kind = DiagnosticJournalState::Kind;

DiagnosticActivityModel::Done orNothing(DiagnosticActivityModel::Done done) {
  return done ? std::move(done) : [] {};
}
} // namespace

std::shared_ptr<DiagnosticActivityModel>
DiagnosticActivityModel::create(std::shared_ptr<ActivityJournal> journal, CopySink copySink,
                                Queues queues) {
  // Copied out first, since queues is moved into the report model on the next line.
  auto main = queues.main;
  auto reports = ActivityReportModel::create(journal, std::move(copySink), std::move(queues));
  return std::shared_ptr<DiagnosticActivityModel>(
      new DiagnosticActivityModel(std::move(journal), std::move(reports), std::move(main)));
}

DiagnosticActivityModel::DiagnosticActivityModel(std::shared_ptr<ActivityJournal> journal,
                                                 std::shared_ptr<ActivityReportModel> reports,
                                                 std::shared_ptr<Executor> main)
    : journal_(std::move(journal)), reports_(std::move(reports)), main_(std::move(main)) {}

// Renewing request_ turns every answer still on its way stale. The state is left alone, so callers
// set it afterwards, and ownClear_ is kept because a running clear still has to answer.
void DiagnosticActivityModel::reset() {
  reports_->invalidate();
  request_ = Uuid::random();
  snapshot_.reset();
  rows.set({});
}

void DiagnosticActivityModel::adoptJournal() {
  state.set(journal_->state());
  clearPending.set(journal_->clearPending());
}

void DiagnosticActivityModel::fail(DiagnosticJournalFailure failure) {
  snapshot_.reset();
  rows.set({});
  clearPending.set(journal_->clearPending());
  // A clear in progress takes precedence over the failure: the panel shows clearing, and
  // revalidate picks up the journal's state once that clear has ended.
  if (journal_->state().kind() == Kind::clearing) {
    state.set(DiagnosticJournalState::clearing());
    return;
  }
  state.set(DiagnosticJournalState::unavailable(failure));
}

void DiagnosticActivityModel::load(Done done) {
  done = orNothing(std::move(done));
  // The model's own clear loads when it ends.
  if (ownClear_) {
    done();
    return;
  }
  // An unfinished clear is shown as it stands, without asking for a snapshot.
  if (journal_->clearPending()) {
    reset();
    adoptJournal();
    done();
    return;
  }
  reset();
  state.set(DiagnosticJournalState::starting());
  clearPending.set(journal_->clearPending());
  // Taken after reset, so it names this load; any later reset makes the two differ.
  const Uuid id = request_;
  journal_->snapshot(main_, [weak = weak_from_this(), id,
                             done](ActivityJournal::SnapshotResult result) {
    if (auto self = weak.lock())
      self->loaded(id, std::move(result));
    done();
  });
}

void DiagnosticActivityModel::loaded(const Uuid& id, ActivityJournal::SnapshotResult result) {
  if (request_ != id)
    return;
  if (auto* failure = std::get_if<DiagnosticJournalFailure>(&result)) {
    fail(*failure);
    return;
  }
  auto& taken = std::get<DiagnosticSnapshot>(result);
  auto shown = journal_->rows(taken);
  // The journal can give up a snapshot between taking it and this answer. The model then shows
  // invalidated rather than an empty list that looks ready.
  if (!shown) {
    reset();
    state.set(DiagnosticJournalState::unavailable(DiagnosticJournalFailure::invalidated));
    return;
  }
  snapshot_ = std::move(taken);
  rows.set(std::move(*shown));
  adoptJournal();
}

void DiagnosticActivityModel::refresh(Done done) {
  done = orNothing(std::move(done));
  // A load would call reset and so close the report the user is reading.
  if (reports_->preview.get() || reports_->preparing.get() || reports_->saving.get()) {
    // What is shown stays while a report is open; only its validity is checked.
    journal_->flush(main_, [weak = weak_from_this(), done](ActivityJournal::Outcome) {
      if (auto self = weak.lock())
        self->revalidate();
      done();
    });
    return;
  }
  load(std::move(done));
}

// Checks what is shown against the journal without reading a new snapshot. Valid rows stay
// untouched, even if the journal has gained events since.
void DiagnosticActivityModel::revalidate() {
  reports_->revalidatePreview();
  if (!snapshot_) {
    // A clear started elsewhere has ended.
    if (!ownClear_ && state.get().kind() == Kind::clearing &&
        journal_->state().kind() != Kind::clearing)
      adoptJournal();
    return;
  }
  if (journal_->rows(*snapshot_))
    return;
  reset();
  adoptJournal();
  // The journal itself may be ready while the rows are gone. Publishing ready would look like an
  // empty journal, so invalidated is shown and the user is offered a retry.
  if (state.get().kind() == Kind::ready)
    state.set(DiagnosticJournalState::unavailable(DiagnosticJournalFailure::invalidated));
}

// Empties the journal and then loads it again. A call made while the model's own clear is running
// ends at once without starting a second one.
void DiagnosticActivityModel::clear(Done done) {
  done = orNothing(std::move(done));
  if (ownClear_) {
    done();
    return;
  }
  reset();
  state.set(DiagnosticJournalState::clearing());
  clearPending.set(journal_->clearPending());
  const Uuid id = request_;
  ownClear_ = id;
  journal_->clear(main_, [weak = weak_from_this(), id, done](ActivityJournal::Outcome outcome) {
    auto self = weak.lock();
    if (!self) {
      done();
      return;
    }
    if (!outcome) {
      if (self->request_ == id) {
        // Has to come before load, which returns at once while ownClear_ is set.
        self->ownClear_.reset();
        self->adoptJournal();
        self->finishClear(id);
        self->load(done);
        return;
      }
    } else if (self->request_ == id) {
      self->fail(*outcome);
    }
    // Also reached when a reset during the clear has changed request_. The outcome is then not
    // shown, but ownClear_ must still be released or later loads and clears would stay blocked.
    self->finishClear(id);
    done();
  });
}

void DiagnosticActivityModel::finishClear(const Uuid& id) {
  if (ownClear_ == id)
    ownClear_.reset();
}

// Picks the lightest recovery that fits: a pending clear is run again, a journal that is not
// unavailable is just loaded, and only an unavailable one is asked to retry before the load.
void DiagnosticActivityModel::retry(Done done) {
  done = orNothing(std::move(done));
  // A clear that did not finish is carried out again.
  if (journal_->clearPending()) {
    clear(std::move(done));
    return;
  }
  if (journal_->state().kind() != Kind::unavailable) {
    load(std::move(done));
    return;
  }
  reset();
  state.set(DiagnosticJournalState::starting());
  clearPending.set(journal_->clearPending());
  const Uuid id = request_;
  journal_->retry(main_, [weak = weak_from_this(), id, done](ActivityJournal::Outcome outcome) {
    auto self = weak.lock();
    if (!self || self->request_ != id) {
      done();
      return;
    }
    if (outcome) {
      self->fail(*outcome);
      done();
      return;
    }
    self->adoptJournal();
    self->load(done);
  });
}

std::optional<DiagnosticActivityModel::ReportAction>
DiagnosticActivityModel::eventReportAction(const DiagnosticEntry& entry,
                                           const DiagnosticReport::Metadata& metadata) {
  if (!snapshot_)
    return std::nullopt;
  const auto current = journal_->rows(*snapshot_);
  if (!current || std::find(current->begin(), current->end(), entry) == current->end())
    return std::nullopt;
  // The action owns copies of the snapshot and the entry, so it still works after the model has
  // moved on to other rows; prepare checks both against the journal again. It holds the report
  // model weakly and does nothing once that is gone.
  return ReportAction([reports = std::weak_ptr(reports_), snapshot = *snapshot_, entry, metadata,
                       main = main_] {
    main->post([reports, snapshot, entry, metadata] {
      if (auto model = reports.lock())
        model->prepare(snapshot, entry, metadata);
    });
  });
}

} // namespace tamberlyn
