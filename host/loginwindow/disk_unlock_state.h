#pragma once
// Whether a restart from a device may unlock the encrypted disk on the way. This system has no
// restart that takes the user's password to unlock the disk, so the answer is always off: devices
// then offer only the plain restart, and a password a device still sends is never used.
#include "host/core/services/login_window.h"

namespace tamberlyn {

class NoDiskUnlockState final : public FileVaultState {
public:
  bool isOn() override { return false; }
};

} // namespace tamberlyn
