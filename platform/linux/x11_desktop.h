#pragma once
// The desktop services of an X11 session, made in one place for the host's entry: the cursor,
// pointer and monitor frames share one connection (main queue only); the permission probes,
// asked from the main and the network queue, have one of their own behind a lock; the clipboard
// has two of its own. Without an X server (a headless host) or without an extension, that member is
// absent and the feature that needs it stays off; the privacy probes then answer "not allowed" and
// opening at login still works.
#include "platform/cursor_source.h"
#include "platform/display_bounds.h"
#include "platform/login_item.h"
#include "platform/pasteboard.h"
#include "platform/pointer_locator.h"
#include "platform/privacy_permissions.h"

#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

struct DesktopServices {
  std::shared_ptr<CursorSource> cursor;
  std::shared_ptr<PointerLocator> pointer;
  std::shared_ptr<DisplayBounds> displays;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<PrivacyPermissions> permissions; // always present
  std::shared_ptr<LoginItem> loginItem;            // always present
};

// `displayName` absent means $DISPLAY. Clipboard values are read up to `clipboardReadLimit`.
DesktopServices openX11Desktop(const std::optional<std::string>& displayName,
                               std::size_t clipboardReadLimit);

} // namespace tamberlyn
