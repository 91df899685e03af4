#include "platform/linux/x11_connection.h"

#include "kit/runtime/log.h"

#include <atomic>
#include <csignal>
#include <mutex>

// Xlib's macros (None, Status, Bool...) would break the headers above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace tamberlyn {
namespace {

std::atomic<std::uint64_t> errorsSeen{0};

int logX11Error(Display* /*display*/, XErrorEvent* event) {
  errorsSeen.fetch_add(1, std::memory_order_relaxed);
  Log("x11").debug("X protocol error {} on request {}", static_cast<int>(event->error_code),
                   static_cast<int>(event->request_code));
  return 0;
}

// An extension library keeps a record of the connections that use its extension: a connection
// joins it on its first use of the extension and leaves it when it closes, and libXext makes the
// MIT-SHM record on the first join and frees it when the last connection in it closes, with no
// lock around either. A connection joining on one thread while the last other one closes on
// another then writes into the freed record and corrupts the heap (a device reconnecting as its
// last session's capture closed: the capture is the only MIT-SHM user). So each connection
// joins every extension this program uses as it opens, and connections open and close one at a
// time: a record is then made and freed only under this lock, and never freed while a
// connection that may use it is open.
std::mutex& openingAndClosing() {
  static std::mutex instance;
  return instance;
}

void joinExtensions(Display* display) {
  int events = 0;
  int errors = 0;
  int major = 0;
  int minor = 0;
  (void)XShmQueryExtension(display);
  (void)XDamageQueryExtension(display, &events, &errors);
  (void)XFixesQueryExtension(display, &events, &errors);
  (void)XRRQueryExtension(display, &events, &errors);
  (void)XTestQueryExtension(display, &events, &errors, &major, &minor);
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
  const std::scoped_lock guard(openingAndClosing());
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (display == nullptr)
    return nullptr;
  joinExtensions(display);
  return std::shared_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  const std::scoped_lock guard(openingAndClosing());
  XCloseDisplay(display_);
}

unsigned long X11Connection::rootWindow() const {
  return XDefaultRootWindow(display_);
}

} // namespace tamberlyn
