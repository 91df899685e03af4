#include "platform/linux/x11_connection.h"

#include "kit/runtime/log.h"

#include <atomic>
#include <csignal>
#include <mutex>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>

namespace tamberlyn {
namespace {

std::atomic<std::uint64_t> errorsSeen{0};

int logX11Error(Display* /*display*/, XErrorEvent* event) {
  errorsSeen.fetch_add(1, std::memory_order_relaxed);
  Log("x11").debug("X protocol error {} on request {}", static_cast<int>(event->error_code),
                   static_cast<int>(event->request_code));
  return 0;
}

} // namespace

void installX11ErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(logX11Error);
    // Xlib writes to its socket without MSG_NOSIGNAL: a server that went away would end the
    // process with SIGPIPE before its connection could report the loss.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::uint64_t x11ErrorCount() {
  return errorsSeen.load(std::memory_order_relaxed);
}

std::shared_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& name) {
  // Connections live on several queues at once (the clipboard's owner thread, the main queue,
  // the probes): Xlib's own locks must be on before the first one opens.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  installX11ErrorHandler();
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (display == nullptr)
    return nullptr;
  return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
}

unsigned long X11Connection::rootWindow() const {
  return XDefaultRootWindow(display_);
}

} // namespace tamberlyn
