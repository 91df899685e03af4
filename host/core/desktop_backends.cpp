#include "host/core/desktop_backends.h"

#include "host/input/mutter_input_injection.h"
#include "host/input/x11_input_injection.h"
#include "kit/runtime/log.h"
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/mutter_display_config.h"
#include "platform/linux/mutter_pasteboard.h"
#include "platform/linux/mutter_privacy_permissions.h"
#include "platform/linux/unavailable_desktop_permissions.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/xdg_autostart_login_item.h"

namespace tamberlyn {
namespace {

const Log& log() {
  static const Log instance("desktop");
  return instance;
}

DesktopBackends openX11(std::shared_ptr<Executor> mainQueue, std::size_t clipboardReadLimit) {
  DesktopBackends backends;
  backends.desktop = openX11Desktop(std::nullopt, clipboardReadLimit);
  // Each session posts the device's input on a connection of its own.
  backends.makeInputInjector = [] { return makeX11InputInjector(std::nullopt); };
  backends.textBounds = XRandRDisplayBounds::create(X11Connection::open());
  backends.screen = openX11ScreenServices(std::move(mainQueue), false);
  return backends;
}

// GNOME on Wayland: the compositor's own services. The pointer's place and picture come from the
// screen-cast streams' cursor metadata, and where the host's own input put it.
DesktopBackends openMutter(std::shared_ptr<Executor> mainQueue, std::size_t clipboardReadLimit) {
  DesktopBackends backends;
  // The shell refuses screen sharing at its lock screen: capture, control and the clipboard say
  // so instead of trying, and pick up again after unlock.
  auto lock = DesktopLockWatch::start({});
  // Opened while a device shares the clipboard: the shell shows that its screen is shared for
  // as long as the session lives.
  MutterPasteboard::Options clipboard;
  clipboard.sizeLimit = clipboardReadLimit;
  clipboard.lock = lock;
  backends.desktop.pasteboard = std::make_shared<MutterPasteboard>(std::move(clipboard));
  // The device's own screen waits through the lock too, and is made again on the main queue,
  // where its display manager works.
  auto displays = MutterDisplayConfig::open(std::nullopt, lock, mainQueue);
  backends.desktop.displays = displays;
  backends.textBounds = displays;
  if (displays) {
    backends.desktop.cursor = displays->pointer();
    backends.desktop.pointer = displays->pointer();
  }
  backends.desktop.permissions = std::make_shared<MutterPrivacyPermissions>(lock);
  backends.desktop.loginItem =
      std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentProcess());
  if (!displays)
    log().error("the compositor's display configuration does not answer");
  backends.makeInputInjector = [displays, lock] {
    return displays ? makeMutterInputInjector(displays, std::nullopt, lock) : nullptr;
  };
  backends.screen = openMutterScreenServices(std::move(mainQueue), displays, std::nullopt, lock);
  return backends;
}

// Nothing to read and nothing to control: every service absent, the permissions unavailable.
DesktopBackends openNothing() {
  DesktopBackends backends;
  backends.desktop.permissions = std::make_shared<UnavailableDesktopPermissions>();
  backends.desktop.loginItem =
      std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentProcess());
  return backends;
}

} // namespace

DesktopBackends openDesktopBackends(std::shared_ptr<Executor> mainQueue, DesktopKind kind,
                                    std::size_t clipboardReadLimit) {
  DesktopBackends backends;
  switch (kind) {
  case DesktopKind::x11:
    backends = openX11(std::move(mainQueue), clipboardReadLimit);
    break;
  case DesktopKind::gnomeWayland:
    backends = openMutter(std::move(mainQueue), clipboardReadLimit);
    break;
  case DesktopKind::otherWayland:
  case DesktopKind::none:
    backends = openNothing();
    break;
  }
  backends.kind = kind;
  return backends;
}

DesktopBackends openDesktopBackends(std::shared_ptr<Executor> mainQueue,
                                    std::size_t clipboardReadLimit) {
  const auto facts = readDesktopFacts();
  const auto kind = chooseDesktop(facts);
  auto backends = openDesktopBackends(std::move(mainQueue), kind, clipboardReadLimit);
  backends.line = desktopLine(kind, facts);
  log().notice("{}", logPublic(backends.line));
  return backends;
}

} // namespace tamberlyn
