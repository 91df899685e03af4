#pragma once
// One TLS pre-shared key: the identity a device offers in the clear and the 32-byte key behind
// it. The identity may be logged; the key never is (SecretBytes has no text form).
#include "kit/runtime/secret_bytes.h"

#include <string>

namespace tamberlyn {

struct PreSharedKey {
  std::string identity;
  SecretBytes key;

  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};

} // namespace tamberlyn
