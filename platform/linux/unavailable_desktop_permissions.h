#pragma once
// The permissions of a desktop the host cannot read or control at all (a Wayland desktop without
// GNOME's remote-desktop service, or no desktop): nothing is allowed and nothing could be granted,
// so both services read as unavailable rather than as waiting for the user's consent.
#include "platform/privacy_permissions.h"

#include <string_view>

namespace tamberlyn {

class UnavailableDesktopPermissions final : public PrivacyPermissions {
public:
  static constexpr std::string_view nothingToResetMessage =
      "This desktop keeps no permission entry that could be reset.";

  bool allowed(Service) override { return false; }
  bool available(Service) override { return false; }
  bool request(Service) override { return false; }
  std::optional<std::string> reset(Service) override { return std::string(nothingToResetMessage); }
};

} // namespace tamberlyn
