#pragma once
// Blocking frame reading and writing on a socket, for the serving side of the helper's protocol
// (the daemon's handlers and test servers). Every wait is bounded.
#include "host/helper/helper_protocol.h"
#include "kit/runtime/clock.h"

namespace tamberlyn {

enum class FrameReadStatus {
  frame,       // `body` holds one frame's body
  endOfStream, // the peer closed before a frame began
  truncated,   // the peer closed inside a frame
  tooLarge,    // the header announced more than the limit (nothing was allocated)
  empty,       // the header announced no body
  timedOut,
  failed,
};

struct FrameRead {
  FrameReadStatus status = FrameReadStatus::failed;
  SecretBytes body;
};

// Reads one frame of at most `maximumSize` body bytes within `timeout`.
FrameRead readHelperFrame(int fd, std::size_t maximumSize, Duration timeout);

// Writes a whole frame within `timeout`; false when the peer is gone or the time ran out.
bool writeHelperFrame(int fd, ByteView frame, Duration timeout);

} // namespace tamberlyn
