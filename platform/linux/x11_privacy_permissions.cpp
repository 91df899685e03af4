/*
 * Probes the X server anew on each call, holding the lock until the reply is in, so an answer
 * describes only that moment.
 */
#include "platform/linux/x11_privacy_permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tamberlyn {

bool X11PrivacyPermissions::allowed(Service service) {
  if (!connection_)
    return false;
  std::lock_guard guard(lock_);
  Display* display = connection_->display();
  switch (service) {
  // One pixel at the root window's corner is enough: its value is ignored, and only whether an
  // image came back counts.
  case Service::screenCapture: {
    XImage* pixel = XGetImage(display, connection_->rootWindow(), 0, 0, 1, 1, AllPlanes, ZPixmap);
    if (pixel == nullptr)
      return false;
    XDestroyImage(pixel);
    return true;
  }
  case Service::accessibility: {
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) != 0;
  }
  }
  // A service without a case above is refused.
  return false;
}

std::optional<std::string> X11PrivacyPermissions::reset(Service /*service*/) {
  return std::string(nothingToResetMessage);
}

} // namespace tamberlyn
