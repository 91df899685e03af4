#pragma once
// The queue the design system's timelines run on. The app hands it its main queue; a program
// that draws the design system alone (ui-snap, the QML tests) gets a small queue on Qt's timers.
#include "kit/runtime/executor.h"

#include <memory>

namespace tamberlyn::design {

void setUiQueue(std::shared_ptr<Executor> queue);
std::shared_ptr<Executor> uiQueue();

} // namespace tamberlyn::design
