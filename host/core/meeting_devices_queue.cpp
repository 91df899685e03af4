#include "host/core/meeting_devices_queue.h"

#include "kit/runtime/asio_executor.h"

#include <string>

namespace tamberlyn {

std::shared_ptr<Executor> meetingDevicesQueue() {
  // Never destroyed: feeds may still post to it while the process exits.
  static auto* const queue = new std::shared_ptr<Executor>(
      std::make_shared<ThreadExecutor>(std::string(meetingDevicesQueueLabel)));
  return *queue;
}

} // namespace tamberlyn
