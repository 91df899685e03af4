#pragma once
// Privacy permissions on GNOME's Wayland session. The compositor's remote-desktop and screen-cast
// services answer any program of the user's own session bus, with no stored per-program decision:
// reading the screen and posting input are allowed while those services are on the bus, and a
// reset reports that nothing was reset. While the screen is locked the shell refuses both, so
// they are unavailable until unlock.
//
// One bus connection serves every question: the services' presence is asked once and then
// followed through the bus's owner-change signals, read without waiting whenever asked again.
#include "platform/linux/desktop_lock_watch.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/logind_bus.h"
#include "platform/privacy_permissions.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

class MutterPrivacyPermissions final : public PrivacyPermissions {
public:
  static constexpr std::string_view nothingToResetMessage =
      "This desktop keeps no permission entry that could be reset.";

  // `busAddress` absent: the user's session bus. Without `lock`, the screen never reads locked.
  explicit MutterPrivacyPermissions(std::shared_ptr<DesktopLockWatch> lock = nullptr,
                                    std::optional<std::string> busAddress = std::nullopt);
  ~MutterPrivacyPermissions() override;

  bool allowed(Service service) override;
  bool available(Service service) override;
  // While locked: "The computer is locked".
  std::optional<std::string> unavailableReason(Service service) override;
  // At each lock and unlock.
  Subscription observeAvailability(std::function<void()> changed) override;
  bool request(Service service) override { return allowed(service); }
  std::optional<std::string> reset(Service) override { return std::string(nothingToResetMessage); }

  // How many times a bus connection was made: one for as long as the bus stays.
  int connections() const;

private:
  struct Watch;
  void refresh();

  std::shared_ptr<DesktopLockWatch> lock_;
  std::optional<std::string> busAddress_;
  mutable std::mutex mutex_;
  std::unique_ptr<Watch> watch_;
  int connections_ = 0;
};

} // namespace tamberlyn
