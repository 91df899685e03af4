#pragma once
// Opening the host when the user logs in.
#include <optional>
#include <string>

namespace tamberlyn {

class LoginItem {
public:
  enum class Status { notRegistered, enabled, requiresApproval };

  virtual ~LoginItem() = default;
  // Read afresh from the system on every call.
  virtual Status status() = 0;
  // Registers (true) or unregisters (false); the failure's description, or nothing on success.
  virtual std::optional<std::string> setEnabled(bool enabled) = 0;
};

} // namespace tamberlyn
