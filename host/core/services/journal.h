#pragma once
// What the host core uses of the activity journal: recording the kit's events and flushing them.
// The real journal comes later; tests use the recording fake in tests/host/core/support.
#include "kit/journal/diagnostic_event.h"

#include <functional>
#include <mutex>
#include <optional>

namespace tamberlyn {

class DiagnosticJournal {
public:
  virtual ~DiagnosticJournal() = default;
  // Appends the event with the current time; callable from any thread, never blocks and never
  // fails towards the caller (beyond 256 pending events, more are dropped).
  virtual void record(const DiagnosticEvent& event) = 0;
  // Writes the pending events; `completion` runs when done, whatever the outcome.
  virtual void flush(std::function<void()> completion) = 0;
};

// Journals permission changes: each kind only when it differs from the last value this recorder
// saw (the first call records both). Nothing without a journal. Thread-safe.
class PermissionChangeRecorder {
public:
  explicit PermissionChangeRecorder(DiagnosticJournal* journal) : journal_(journal) {}
  void recordPermissionChanges(bool screen, bool control);

private:
  DiagnosticJournal* journal_;
  std::mutex mutex_;
  std::optional<bool> lastScreen_;
  std::optional<bool> lastControl_;
};

} // namespace tamberlyn
