#pragma once
// What the X11 integration tests do to their private X server, shared: a fixture with a client
// connection to it, and RandR 1.5 monitors added and removed as a desktop's settings would.
// Includes Xlib, whose macros (None, Status, Bool...) break other headers: include it last.
#include "platform/linux/x11_connection.h"
#include "tests/platform/support/x_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <memory>

namespace tamberlyn::test {

// A suite sharing one private X server, each test with a connection of its own in `x`.
template <typename Suite> class XConnectedTest : public XvfbTest<Suite> {
protected:
  void SetUp() override {
    XvfbTest<Suite>::SetUp();
    if (this->serverMissing())
      return;
    x = X11Connection::open();
    ASSERT_TRUE(x);
  }

  std::shared_ptr<X11Connection> x;
};

// Where a monitor sits on the screen, its size in millimetres and the output it shows, if any.
struct MonitorPlace {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int mmWidth = 0;
  int mmHeight = 0;
  bool primary = false;
  RROutput output = 0;
};

// Adds the monitor `name` at `place`, or moves it there.
inline void setMonitor(X11Connection& connection, Atom name, const MonitorPlace& place) {
  Display* d = connection.display();
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, place.output ? 1 : 0);
  monitor->name = name;
  monitor->primary = place.primary ? True : False;
  monitor->x = place.x;
  monitor->y = place.y;
  monitor->width = place.width;
  monitor->height = place.height;
  monitor->mwidth = place.mmWidth;
  monitor->mheight = place.mmHeight;
  if (place.output)
    monitor->outputs[0] = place.output;
  XRRSetMonitor(d, connection.rootWindow(), monitor);
  XFree(monitor);
  XSync(d, False);
}

inline Atom setMonitor(X11Connection& connection, const char* name, const MonitorPlace& place) {
  const Atom atom = XInternAtom(connection.display(), name, False);
  setMonitor(connection, atom, place);
  return atom;
}

inline void removeMonitor(X11Connection& connection, Atom name) {
  XRRDeleteMonitor(connection.display(), connection.rootWindow(), name);
  XSync(connection.display(), False);
}

} // namespace tamberlyn::test
