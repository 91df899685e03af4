/*
 * Opens sd-bus connections that are ready for use within a fixed time, and runs the thread that
 * watches a bus until told to stop. connectBus starts the connection, drives it through the
 * greeting and then sets the same limit for later calls. BusWatchThread passes its body an event
 * descriptor; stop makes it readable, joins the thread and only then closes it, so the body never
 * polls a closed descriptor.
 */
#include "platform/linux/logind_bus.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

namespace tamberlyn {

namespace {

// The library waits for a bus's greeting as long as its own authentication timeout (90 s): a bus
// that takes the connection and never answers would hold the first call that long. The
// connection must be up within one call's deadline instead.
bool readyWithin(sd_bus* bus, Duration deadline, std::string& problem) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int result = sd_bus_is_ready(bus);
    if (result > 0)
      return true;
    if (result == 0)
      result = sd_bus_process(bus, nullptr);
    // Something was processed, so readiness is tested again before any waiting.
    if (result > 0)
      continue;
    if (result < 0) {
      problem = std::strerror(-result);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      problem = "the bus did not answer in time";
      return false;
    }
    result = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    if (result < 0) {
      problem = std::strerror(-result);
      return false;
    }
  }
}

} // namespace

SdBus connectBus(BusKind kind, const std::optional<std::string>& address, std::string& problem) {
  sd_bus* bus = nullptr;
  int result = 0;
  if (address) {
    result = sd_bus_new(&bus);
    if (result >= 0)
      result = sd_bus_set_address(bus, address->c_str());
    if (result >= 0)
      result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0)
      result = sd_bus_start(bus);
  } else {
    result = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  }
  if (result < 0) {
    problem = std::strerror(-result);
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  if (!readyWithin(bus, busCallTimeout, problem)) {
    // Closed without a flush, which could block again on a bus that has just failed to get ready.
    sd_bus_close_unref(bus);
    return nullptr;
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(busCallTimeout);
  sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()));
  return SdBus(bus, [](sd_bus* owned) { sd_bus_flush_close_unref(owned); });
}

bool BusWatchThread::start(std::function<void(int stopFd)> body, std::string& problem) {
  // A second start before stop succeeds, but its body is dropped.
  if (thread_.joinable())
    return true;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    problem = std::strerror(errno);
    return false;
  }
  thread_ = std::thread([body = std::move(body), stopFd = stopFd_] { body(stopFd); });
  return true;
}

// Must not run on the watch thread, which cannot join itself. Setting stopFd_ back to -1 makes a
// repeated stop harmless and lets start be used again.
void BusWatchThread::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto wrote = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0)
    ::close(std::exchange(stopFd_, -1));
}

void discardPendingMessages(sd_bus* bus) {
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

} // namespace tamberlyn
