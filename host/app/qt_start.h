#pragma once
// What both Qt programs of the bundle (the app and the installer window) do before they make
// their application object.
#include "host/app/app_loop.h"

namespace tamberlyn {

struct QtStartArguments {
  int& argc;
  char** argv;
};

// Names the platforms the loop choice found, draws with Qt Quick's software renderer unless the
// environment names another, and returns the process's arguments in the form Qt keeps pointers
// into for the application's life.
QtStartArguments prepareQtStart(const AppLoopChoice& choice);

} // namespace tamberlyn
