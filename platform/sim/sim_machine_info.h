#pragma once
// A machine whose names are whatever the test sets.
#include "platform/machine_info.h"

namespace tamberlyn {

class SimMachineInfo final : public MachineInfo {
public:
  std::optional<std::string> model;
  std::optional<std::string> marketing;
  std::optional<std::string> computer;

  std::optional<std::string> modelIdentifier() const override { return model; }
  std::optional<std::string> marketingName() const override { return marketing; }
  std::optional<std::string> computerName() const override { return computer; }
};

} // namespace tamberlyn
