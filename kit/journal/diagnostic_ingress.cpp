/*
 * Buffers journal entries between merges and decides, under one mutex, which callers may still act
 * on the journal. The first accepted append of a batch yields a ticket for a delayed flush;
 * attachTimer stores that flush's task, and takePending hands the entries over and ends the batch.
 * Clearing, retrying and retiring replace the epoch, so work carrying an older one is refused.
 * Task handles leave the fields under the lock and are cancelled after it is released.
 */
#include "kit/journal/diagnostic_ingress.h"

#include <array>

namespace tamberlyn {

namespace {

// Same order as DiagnosticJournalFailure, whose numeric values index this list in both directions.
constexpr std::array<std::string_view, 10> failureNames{
    "unsupportedBuild", "keyUnavailable", "corruptKey",  "storageUnavailable",
    "unsafeStorage",    "busy",           "corruptData", "invalidTime",
    "oversized",        "invalidated"};

// Handles taken under the lock, cancelled (by destruction) once it is released.
void cancel(std::vector<TimerHandle>& handles) {
  for (auto& handle : handles) {
    handle.cancel();
  }
  handles.clear();
}

} // namespace

std::string_view rawValue(DiagnosticJournalFailure failure) {
  return failureNames[static_cast<std::size_t>(failure)];
}

template <> std::optional<DiagnosticJournalFailure> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < failureNames.size(); ++i) {
    if (failureNames[i] == text) {
      return static_cast<DiagnosticJournalFailure>(i);
    }
  }
  return std::nullopt;
}

const char* DiagnosticJournalError::what() const noexcept {
  return rawValue(failure_).data(); // the names are literals, so NUL-terminated
}

DiagnosticIngress::DiagnosticIngress() : epoch_(Uuid::random()) {
  // Reserving up front keeps append from growing the vector while it holds the lock, as entry 257
  // is refused.
  pending_.reserve(maxPending);
}

DiagnosticIngress::~DiagnosticIngress() {
  Dropped dropped;
  {
    std::lock_guard guard(lock_);
    dropWorkLocked(dropped);
  }
  cancel(dropped);
}

Uuid DiagnosticIngress::epoch() const {
  std::lock_guard guard(lock_);
  return epoch_;
}

DiagnosticJournalState DiagnosticIngress::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool DiagnosticIngress::clearPending() const {
  std::lock_guard guard(lock_);
  return clearPending_;
}

// Separate calls to epoch() and state() could straddle a beginClear and pair the old epoch with
// the clearing state.
DiagnosticIngress::View DiagnosticIngress::view() const {
  std::lock_guard guard(lock_);
  return {epoch_, state_, clearPending_};
}

// The caller must hold lock_, which is not recursive, so this reads the fields and not the locking
// accessors. Starting counts as accepting, so entries recorded before the journal is ready are
// kept.
bool DiagnosticIngress::acceptingLocked() const {
  return !retired_ && !clearPending_ &&
         (state_.kind() == DiagnosticJournalState::Kind::starting ||
          state_.kind() == DiagnosticJournalState::Kind::ready);
}

void DiagnosticIngress::dropWorkLocked(Dropped& dropped) {
  pending_.clear(); // keeps its storage
  scheduled_.reset();
  if (timer_) {
    dropped.push_back(std::move(*timer_));
    timer_.reset();
  }
  if (maintenance_) {
    dropped.push_back(std::move(maintenance_->second));
    maintenance_.reset();
  }
}

DiagnosticIngress::AppendResult DiagnosticIngress::append(double date,
                                                          const DiagnosticEvent& event) {
  std::lock_guard guard(lock_);
  if (!acceptingLocked() || pending_.size() >= maxPending) {
    return {};
  }
  pending_.push_back({date, event});
  // A flush is already owed for this batch. Of 256 appends in a row, the first gets a ticket and
  // the other 255 get none.
  if (scheduled_) {
    return {true, std::nullopt};
  }
  scheduled_ = Ticket{epoch_, Uuid::random()};
  return {true, scheduled_};
}

bool DiagnosticIngress::attachTimer(TimerHandle& task, const Ticket& ticket) {
  std::lock_guard guard(lock_);
  // The flush may have been overtaken: a takePending between append and this call resets
  // scheduled_, and the ticket no longer matches. On refusal `task` is left untouched for the
  // caller.
  if (!acceptingLocked() || scheduled_ != ticket || timer_) {
    return false;
  }
  timer_ = std::move(task);
  return true;
}

std::optional<DiagnosticEntries>
DiagnosticIngress::takePending(const Uuid& epoch, const std::optional<Ticket>& ticket) {
  Dropped dropped;
  std::optional<DiagnosticEntries> taken;
  {
    std::lock_guard guard(lock_);
    // A call without a ticket takes whatever is pending. Returning nothing means refusal; an
    // accepted call with no entries gives an empty list.
    if (epoch != epoch_ || !acceptingLocked() || (ticket && ticket != scheduled_)) {
      return std::nullopt;
    }
    // Copied, not moved, so that pending_ keeps its reserved storage.
    taken = pending_;
    pending_.clear();
    scheduled_.reset();
    if (timer_) {
      dropped.push_back(std::move(*timer_));
      timer_.reset();
    }
  }
  cancel(dropped);
  return taken;
}

// One task is held at a time. A displaced task, or a new one that is refused, is cancelled here,
// so the caller gives up ownership either way.
void DiagnosticIngress::registerMaintenance(const Ticket& ticket, TimerHandle task) {
  Dropped dropped;
  {
    std::lock_guard guard(lock_);
    if (ticket.epoch == epoch_ && acceptingLocked()) {
      if (maintenance_) {
        dropped.push_back(std::move(maintenance_->second));
      }
      maintenance_.emplace(ticket, std::move(task));
    } else {
      dropped.push_back(std::move(task));
    }
  }
  cancel(dropped);
}

bool DiagnosticIngress::finishMaintenance(const Ticket& ticket) {
  Dropped dropped;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    // A task that has been replaced leaves its successor's handle in place.
    if (!maintenance_ || maintenance_->first != ticket) {
      return false;
    }
    // The handle of the task that is running now: released without harm.
    dropped.push_back(std::move(maintenance_->second));
    maintenance_.reset();
    current = ticket.epoch == epoch_ && acceptingLocked();
  }
  cancel(dropped);
  return current;
}

void DiagnosticIngress::dropMaintenance() {
  Dropped dropped;
  {
    std::lock_guard guard(lock_);
    if (maintenance_) {
      dropped.push_back(std::move(maintenance_->second));
      maintenance_.reset();
    }
  }
  cancel(dropped);
}

void DiagnosticIngress::markReady(const Uuid& epoch) {
  std::lock_guard guard(lock_);
  if (epoch == epoch_ && acceptingLocked()) {
    state_ = DiagnosticJournalState::ready();
  }
}

bool DiagnosticIngress::accepts(const Uuid& epoch) const {
  std::lock_guard guard(lock_);
  return epoch == epoch_ && acceptingLocked();
}

void DiagnosticIngress::fail(const Uuid& epoch, DiagnosticJournalFailure failure) {
  Dropped dropped;
  {
    std::lock_guard guard(lock_);
    // A late failure must not overwrite a clear, whether it is running or has failed and is still
    // owed.
    if (epoch != epoch_ || clearPending_ ||
        state_.kind() == DiagnosticJournalState::Kind::clearing) {
      return;
    }
    state_ = DiagnosticJournalState::unavailable(failure);
    dropWorkLocked(dropped);
  }
  cancel(dropped);
}

std::optional<Uuid> DiagnosticIngress::beginClear() {
  Dropped dropped;
  std::optional<Uuid> epoch;
  {
    std::lock_guard guard(lock_);
    if (retired_ || state_.kind() == DiagnosticJournalState::Kind::clearing) {
      return std::nullopt;
    }
    epoch_ = Uuid::random();
    state_ = DiagnosticJournalState::clearing();
    clearPending_ = true;
    dropWorkLocked(dropped);
    epoch = epoch_;
  }
  cancel(dropped);
  return epoch;
}

void DiagnosticIngress::finishClear(const Uuid& epoch,
                                    std::optional<DiagnosticJournalFailure> failure) {
  std::lock_guard guard(lock_);
  if (epoch != epoch_ || state_.kind() != DiagnosticJournalState::Kind::clearing) {
    return;
  }
  // A failed clear leaves clearPending_ set, so append and beginRetry stay refused until a later
  // clear succeeds.
  if (failure) {
    state_ = DiagnosticJournalState::unavailable(*failure);
  } else {
    clearPending_ = false;
    state_ = DiagnosticJournalState::ready();
  }
}

std::optional<Uuid> DiagnosticIngress::beginRetry() {
  std::lock_guard guard(lock_);
  if (retired_ || clearPending_ || state_.kind() != DiagnosticJournalState::Kind::unavailable) {
    return std::nullopt;
  }
  // No work needs dropping: this state was reached through fail(), which emptied it, and nothing
  // has been accepted since.
  epoch_ = Uuid::random();
  state_ = DiagnosticJournalState::starting();
  return epoch_;
}

void DiagnosticIngress::retire() {
  Dropped dropped;
  {
    std::lock_guard guard(lock_);
    // Not reset anywhere, so beginClear and beginRetry refuse from now on.
    retired_ = true;
    epoch_ = Uuid::random();
    state_ = DiagnosticJournalState::unavailable(DiagnosticJournalFailure::invalidated);
    clearPending_ = false;
    dropWorkLocked(dropped);
  }
  cancel(dropped);
}

} // namespace tamberlyn
