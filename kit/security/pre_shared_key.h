#pragma once
// One TLS pre-shared key, {identity, 32 key bytes}: what the key schedule makes and the TLS layer
// takes. The identity may be logged; the key never is (SecretBytes has no text form).
#include <string>
#include <utility>

#include "kit/runtime/secret_bytes.h"

namespace tamberlyn {

struct PreSharedKey {
  std::string identity;
  SecretBytes key;

  PreSharedKey() = default;
  PreSharedKey(std::string identityText, SecretBytes keyBytes)
      : identity(std::move(identityText)), key(std::move(keyBytes)) {}
};

} // namespace tamberlyn
