/*
 * Moves one whole frame at a time over a socket, reading or writing. A single deadline, fixed on
 * entry, covers the whole frame, so a peer that trickles bytes can't extend it. Reads hand each
 * chunk to HelperFrameReader, whose state decides when to return; writes send until nothing is
 * left. Socket calls don't block: waiting happens in `waitFor`.
 */
#include "host/helper/helper_frame_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tamberlyn {

namespace {

using Steady = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false when the time ran out or poll failed.
bool waitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left <= 0)
      return false;
    pollfd entry{fd, events, 0};
    // The cap keeps the cast to int in range; a 90 s wait polls for up to 60 s, then for the rest.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

} // namespace

FrameRead readHelperFrame(int fd, std::size_t maximumSize, Duration timeout) {
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
  HelperFrameReader reader(maximumSize);
  std::uint8_t buffer[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline))
      return {FrameReadStatus::timedOut, {}};
    // Never read past this frame: a second request on the same connection stays in the socket.
    const std::size_t want = std::min(sizeof buffer, reader.wanted());
    // With a 10-byte body this asks for 4 bytes, then 10. Readiness can prove false, so EAGAIN
    // goes back to waiting under the same deadline.
    const auto received = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return {reader.inFrame() ? FrameReadStatus::truncated : FrameReadStatus::failed, {}};
    }
    if (received == 0)
      return {reader.inFrame() ? FrameReadStatus::truncated : FrameReadStatus::endOfStream, {}};
    ByteView input(buffer, static_cast<std::size_t>(received));
    while (!input.empty()) {
      input = input.subspan(reader.feed(input));
      switch (reader.state()) {
      case HelperFrameReader::State::needMore:
        break;
      case HelperFrameReader::State::frame:
        return {FrameReadStatus::frame, reader.takeFrame()};
      case HelperFrameReader::State::tooLarge:
        return {FrameReadStatus::tooLarge, {}};
      case HelperFrameReader::State::empty:
        return {FrameReadStatus::empty, {}};
      }
    }
  }
}

bool writeHelperFrame(int fd, ByteView frame, Duration timeout) {
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
  std::size_t done = 0;
  while (done < frame.size()) {
    // Sending comes before waiting, so a frame that fits the socket's buffer needs no poll.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const auto written =
        ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    if (!waitFor(fd, POLLOUT, deadline))
      return false;
  }
  return true;
}

} // namespace tamberlyn
