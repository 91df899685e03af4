#pragma once
// What the host can learn about the machine it runs on, for the names devices are shown: the
// hardware model identifier, its marketing name and the user-visible computer name. Each is raw
// text as the system keeps it, already cut at the first NUL and decoded as UTF-8 with invalid
// sequences replaced; nothing when the system has no such value or it is empty.
#include <optional>
#include <string>

namespace tamberlyn {

class MachineInfo {
public:
  virtual ~MachineInfo() = default;
  virtual std::optional<std::string> modelIdentifier() const = 0;
  virtual std::optional<std::string> marketingName() const = 0;
  virtual std::optional<std::string> computerName() const = 0;
};

} // namespace tamberlyn
