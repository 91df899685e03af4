/*
 * Compares each reported pair of permissions with the last pair kept and journals just the ones
 * that differ.
 */
#include "host/core/services/journal.h"

namespace tamberlyn {

void PermissionChangeRecorder::recordPermissionChanges(bool screen, bool control) {
  if (journal_ == nullptr)
    return;
  bool recordScreen = false;
  bool recordControl = false;
  {
    // Comparing and storing under one lock keeps two callers from both recording the same change;
    // the journal is called after the lock is released.
    std::lock_guard guard(mutex_);
    recordScreen = lastScreen_ != screen;
    recordControl = lastControl_ != control;
    lastScreen_ = screen;
    lastControl_ = control;
  }
  using Kind = DiagnosticEvent::Permission;
  const auto state = [](bool allowed) {
    return allowed ? DiagnosticEvent::PermissionState::allowed
                   : DiagnosticEvent::PermissionState::denied;
  };
  if (recordScreen)
    journal_->record(DiagnosticEvent::permission(Kind::screen, state(screen)));
  if (recordControl)
    journal_->record(DiagnosticEvent::permission(Kind::control, state(control)));
}

} // namespace tamberlyn
