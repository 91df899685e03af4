#pragma once
// The two privacy permissions the host needs: reading the screen and posting input. Each probe
// answers from what the system really offers; a request or reset never claims more than it did.
#include "kit/runtime/observable.h"

#include <functional>
#include <optional>
#include <string>

namespace tamberlyn {

class PrivacyPermissions {
public:
  enum class Service { screenCapture, accessibility };

  virtual ~PrivacyPermissions() = default;
  virtual bool allowed(Service service) = 0;
  // Whether this desktop offers the service at all; where it does not, no consent could make it
  // work.
  virtual bool available(Service) { return true; }
  // Why `available` says no for now, in words a device can show; nothing where there is no more
  // to say than that the desktop lacks the service.
  virtual std::optional<std::string> unavailableReason(Service) { return std::nullopt; }
  // `changed` runs, on any thread, whenever what `available` answers may have changed, until the
  // subscription goes. Nothing ever runs where availability never changes.
  [[nodiscard]] virtual Subscription observeAvailability(std::function<void()>) { return {}; }
  // Asks the system to grant the permission (it may show its own prompt); answers whether it is
  // granted now.
  virtual bool request(Service service) = 0;
  // Clears the system's stored decision about this program; the failure's text, or nothing when
  // the entry really was reset. Blocking: call it off the main thread.
  virtual std::optional<std::string> reset(Service service) = 0;
};

} // namespace tamberlyn
