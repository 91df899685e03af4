#pragma once
// One connection to the X server, used from one queue (or under one lock) at a time: each queue
// that talks to X opens its own. Xlib's thread support is switched on before the first connection,
// connections open (joining every extension the program uses) and close one at a time across the
// process, as the extension libraries' shared records are not safe otherwise, and the process-wide
// error handler is replaced on first use so that a protocol error (a window that vanished under
// us) is logged and counted instead of ending the process; SIGPIPE, which a write to a server
// that went away would raise, is ignored unless the program chose otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;

namespace tamberlyn {

class X11Connection {
public:
  // Opens `name`, or $DISPLAY when absent; nothing when no server answers.
  static std::shared_ptr<X11Connection> open(const std::optional<std::string>& name = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  _XDisplay* display() const { return display_; }
  unsigned long rootWindow() const;

private:
  explicit X11Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

// Makes Xlib report protocol errors to the log and carry on, and SIGPIPE harmless; idempotent,
// thread-safe.
void installX11ErrorHandler();

// The X protocol errors reported in this process so far (for diagnostics and tests).
std::uint64_t x11ErrorCount();

} // namespace tamberlyn
