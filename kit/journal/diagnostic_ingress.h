#pragma once
// The journal's front desk: a small mutex-guarded object that any thread may touch without
// waiting for the journal's queue. It holds the entries recorded since the last merge (at most
// 256: a journal that cannot keep up drops new ones instead of growing), the journal's state, and
// the epoch, a random identifier replaced whenever the journal's view of its data is replaced
// (clear, retry, stop). Every piece of delayed work remembers the epoch it began under and is
// refused once the epoch has moved on, so stale work never writes old data into a new journal.
//
// Operations hold the mutex for their whole body and call nothing outside while holding it; the
// task handles they drop are cancelled only after the mutex is released.
#include "kit/journal/diagnostic_event.h"
#include "kit/protocol/json.h"
#include "kit/runtime/executor.h"

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlyn {

enum class DiagnosticJournalFailure {
  unsupportedBuild,
  keyUnavailable,
  corruptKey,
  storageUnavailable,
  unsafeStorage,
  busy,
  corruptData,
  invalidTime,
  oversized,
  invalidated
};

std::string_view rawValue(DiagnosticJournalFailure failure);
template <> std::optional<DiagnosticJournalFailure> fromRawValue(std::string_view text);

// The failure an asynchronous journal operation ends with.
class DiagnosticJournalError : public std::exception {
public:
  explicit DiagnosticJournalError(DiagnosticJournalFailure failure) : failure_(failure) {}
  DiagnosticJournalFailure failure() const { return failure_; }
  const char* what() const noexcept override;

private:
  DiagnosticJournalFailure failure_;
};

class DiagnosticJournalState {
public:
  enum class Kind { unavailable, starting, ready, clearing };

  static DiagnosticJournalState unavailable(DiagnosticJournalFailure failure) {
    return {Kind::unavailable, failure};
  }
  static DiagnosticJournalState starting() { return {Kind::starting, std::nullopt}; }
  static DiagnosticJournalState ready() { return {Kind::ready, std::nullopt}; }
  static DiagnosticJournalState clearing() { return {Kind::clearing, std::nullopt}; }

  Kind kind() const { return kind_; }
  // The failure of an `unavailable` state.
  std::optional<DiagnosticJournalFailure> failure() const { return failure_; }

  friend bool operator==(const DiagnosticJournalState&, const DiagnosticJournalState&) = default;

private:
  DiagnosticJournalState(Kind kind, std::optional<DiagnosticJournalFailure> failure)
      : kind_(kind), failure_(failure) {}
  Kind kind_;
  std::optional<DiagnosticJournalFailure> failure_;
};

class DiagnosticIngress {
public:
  static constexpr std::size_t maxPending = 256;

  struct Ticket {
    Uuid epoch;
    Uuid id;
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  struct AppendResult {
    bool accepted = false;
    std::optional<Ticket> ticket;
  };

  DiagnosticIngress();
  DiagnosticIngress(const DiagnosticIngress&) = delete;
  DiagnosticIngress& operator=(const DiagnosticIngress&) = delete;
  // Cancels the delayed flush and the maintenance task, when present.
  ~DiagnosticIngress();

  Uuid epoch() const;
  DiagnosticJournalState state() const;
  bool clearPending() const;

  AppendResult append(double date, const DiagnosticEvent& event);
  // Holds the delayed-flush task of `ticket`; false when it is not wanted (the caller cancels).
  bool attachTimer(TimerHandle& task, const Ticket& ticket);
  std::optional<DiagnosticEntries> takePending(const Uuid& epoch,
                                               const std::optional<Ticket>& ticket);
  void registerMaintenance(const Ticket& ticket, TimerHandle task);
  bool finishMaintenance(const Ticket& ticket);
  void dropMaintenance();
  void markReady(const Uuid& epoch);
  bool accepts(const Uuid& epoch) const;
  void fail(const Uuid& epoch, DiagnosticJournalFailure failure);
  std::optional<Uuid> beginClear();
  void finishClear(const Uuid& epoch, std::optional<DiagnosticJournalFailure> failure);
  std::optional<Uuid> beginRetry();
  void retire();

  // Epoch, state and clear flag read together, under one lock.
  struct View {
    Uuid epoch;
    DiagnosticJournalState state;
    bool clearPending;
  };
  View view() const;

private:
  using Dropped = std::vector<TimerHandle>;
  bool acceptingLocked() const;
  void dropWorkLocked(Dropped& dropped);

  mutable std::mutex lock_;
  Uuid epoch_;
  DiagnosticJournalState state_ = DiagnosticJournalState::starting();
  bool clearPending_ = false;
  bool retired_ = false;
  DiagnosticEntries pending_;
  std::optional<Ticket> scheduled_;
  std::optional<TimerHandle> timer_;
  std::optional<std::pair<Ticket, TimerHandle>> maintenance_;
};

} // namespace tamberlyn
