#pragma once
// The process's one serial queue on which the virtual camera and microphone feeds start and stop,
// so that neither ever blocks the thread that asks.
#include "kit/runtime/executor.h"

#include <memory>
#include <string_view>

namespace tamberlyn {

inline constexpr std::string_view meetingDevicesQueueLabel =
    "com.vellacourt.tamberlyn.host.meeting-devices";

// Made on first use; lives as long as the process.
std::shared_ptr<Executor> meetingDevicesQueue();

} // namespace tamberlyn
