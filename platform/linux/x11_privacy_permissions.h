#pragma once
// Privacy permissions on an X11 desktop. The X server has no per-program consent: a program may
// read the screen when the server hands out its pixels, and post input when the server offers
// the XTest extension. The probes ask the server exactly that; there is no stored decision, so
// a request changes nothing and a reset reports that nothing was reset.
//
// The probes run on the main queue and on the network queue (a session reports them to its
// device): they have a connection of their own, used under a lock, so they never share one with
// the cursor and pointer of the main queue.
#include "platform/linux/x11_connection.h"
#include "platform/privacy_permissions.h"

#include <memory>
#include <mutex>

namespace tamberlyn {

class X11PrivacyPermissions final : public PrivacyPermissions {
public:
  static constexpr std::string_view nothingToResetMessage =
      "This desktop keeps no permission entry that could be reset.";

  // `connection` may be absent (no X server): then nothing is allowed. It is this object's alone.
  explicit X11PrivacyPermissions(std::shared_ptr<X11Connection> connection)
      : connection_(std::move(connection)) {}

  bool allowed(Service service) override;
  // Nothing is granted per program: a service the server does not offer could never be allowed.
  bool available(Service service) override { return allowed(service); }
  bool request(Service service) override { return allowed(service); }
  std::optional<std::string> reset(Service service) override;

private:
  std::mutex lock_;
  std::shared_ptr<X11Connection> connection_;
};

} // namespace tamberlyn
