#include "host/core/services/journal.h"

namespace tamberlyn {

void PermissionChangeRecorder::recordPermissionChanges(bool screen, bool control) {
  if (journal_ == nullptr)
    return;
  bool recordScreen = false;
  bool recordControl = false;
  {
    std::lock_guard guard(mutex_);
    recordScreen = lastScreen_ != screen;
    recordControl = lastControl_ != control;
    lastScreen_ = screen;
    lastControl_ = control;
  }
  using Kind = DiagnosticEvent::PermissionKind;
  if (recordScreen)
    journal_->record({DiagnosticEvent::Permission{Kind::screen, screen}});
  if (recordControl)
    journal_->record({DiagnosticEvent::Permission{Kind::control, control}});
}

} // namespace tamberlyn
