#pragma once
// A login item held in memory. `failure` makes the next changes fail with that text;
// `needsApproval` makes a registration end in the requires-approval state.
#include "platform/login_item.h"

namespace tamberlyn {

class SimLoginItem final : public LoginItem {
public:
  Status current = Status::notRegistered;
  std::optional<std::string> failure;
  bool needsApproval = false;

  Status status() override { return current; }
  std::optional<std::string> setEnabled(bool enabled) override {
    if (failure)
      return failure;
    current = !enabled ? Status::notRegistered
                       : (needsApproval ? Status::requiresApproval : Status::enabled);
    return std::nullopt;
  }
};

} // namespace tamberlyn
