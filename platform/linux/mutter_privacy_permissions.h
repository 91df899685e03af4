#pragma once
// Privacy permissions on GNOME's Wayland session. The compositor's remote-desktop and screen-cast
// services answer any program of the user's own session bus, with no stored per-program decision:
// reading the screen and posting input are allowed while those services are on the bus, and a
// reset reports that nothing was reset.
#include "platform/linux/desktop_session.h"
#include "platform/privacy_permissions.h"

#include <string_view>

namespace tamberlyn {

class MutterPrivacyPermissions final : public PrivacyPermissions {
public:
  static constexpr std::string_view nothingToResetMessage =
      "This desktop keeps no permission entry that could be reset.";

  bool allowed(Service service) override {
    const auto facts = readDesktopFacts(std::chrono::milliseconds(500));
    return service == Service::screenCapture ? facts.mutterScreenCast && facts.mutterRemoteDesktop
                                             : facts.mutterRemoteDesktop;
  }
  // Nothing is granted per program: without the compositor's services no consent could help.
  bool available(Service service) override { return allowed(service); }
  bool request(Service service) override { return allowed(service); }
  std::optional<std::string> reset(Service) override { return std::string(nothingToResetMessage); }
};

} // namespace tamberlyn
