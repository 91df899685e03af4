/*
 * Decides from the start argument or the two start times whether this was a login start, and
 * closes the main windows with timed retries.
 */
#include "host/app/shell/launch_decision.h"

namespace tamberlyn {

bool launchedAtLogin(const LaunchFacts& facts) {
  if (facts.openedAtLoginArgument)
    return true;
  if (!facts.sessionStart || !facts.processStart)
    return false;
  return *facts.processStart - *facts.sessionStart < loginStartWindow;
}

namespace {

struct CloseAttempt : std::enable_shared_from_this<CloseAttempt> {
  MainWindowCloser closer;
  void run(int retries) {
    if (closer.closeAll() > 0 || retries <= 0)
      return;
    // The waiting task holds a weak pointer, so dropping the returned handle ends the retries.
    // Eight retries mean at most nine calls of closeAll.
    closer.after(closeMainWindowInterval, [weak = weak_from_this(), retries] {
      if (auto self = weak.lock())
        self->run(retries - 1);
    });
  }
};

} // namespace

std::shared_ptr<void> closeMainWindows(MainWindowCloser closer, int retries) {
  auto attempt = std::make_shared<CloseAttempt>();
  attempt->closer = std::move(closer);
  attempt->run(retries);
  return attempt;
}

} // namespace tamberlyn
