#pragma once
// The app role on Qt's loop: the Qt application, the main queue on its loop, and the host set up
// on that queue. Windows join here as they are built.
#include "host/app/app_loop.h"
#include "host/core/headless_host.h"

namespace tamberlyn {

// Runs until the app quits; returns the process's exit status.
int runHostOnQtLoop(const HeadlessHostOptions& options, const AppLoopChoice& choice);

} // namespace tamberlyn
