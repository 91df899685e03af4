/*
 * Builds the bundle in one pass: members that need an X server are made only if a connection
 * opens, while the permission probes and the login item are made either way. A caller must
 * therefore check the former for null before use.
 */
#include "platform/linux/x11_desktop.h"

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_cursor_source.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/x11_privacy_permissions.h"
#include "platform/linux/xdg_autostart_login_item.h"

namespace tamberlyn {

DesktopServices openX11Desktop(const std::optional<std::string>& displayName,
                               std::size_t clipboardReadLimit) {
  DesktopServices services;
  auto connection = X11Connection::open(displayName);
  if (connection) {
    services.cursor = XFixesCursorSource::create(connection);
    services.pointer = std::make_shared<X11PointerLocator>(connection);
    services.displays = XRandRDisplayBounds::create(connection);
    X11Clipboard::Options options;
    options.displayName = displayName;
    options.readLimit = clipboardReadLimit;
    services.pasteboard = X11Clipboard::open(std::move(options));
  }
  // The probes' own connection is attempted only when the first one opened; otherwise they get a
  // null connection.
  services.permissions = std::make_shared<X11PrivacyPermissions>(
      connection ? X11Connection::open(displayName) : nullptr);
  services.loginItem =
      std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forCurrentProcess());
  return services;
}

} // namespace tamberlyn
