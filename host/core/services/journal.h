#pragma once
// What the host core uses of the activity journal: the kit's recorder seam (record, flush), which
// the kit's journal implements; tests use the recording fake in tests/host/core/support.
#include "kit/journal/diagnostic_recorder.h"

#include <functional>
#include <mutex>
#include <optional>

namespace tamberlyn {

// Journals permission changes: each kind only when it differs from the last value this recorder
// saw (the first call records both). Nothing without a journal. Thread-safe.
class PermissionChangeRecorder {
public:
  explicit PermissionChangeRecorder(DiagnosticRecorder* journal) : journal_(journal) {}
  void recordPermissionChanges(bool screen, bool control);

private:
  DiagnosticRecorder* journal_;
  std::mutex mutex_;
  std::optional<bool> lastScreen_;
  std::optional<bool> lastControl_;
};

} // namespace tamberlyn
