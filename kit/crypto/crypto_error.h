#pragma once
// The one error the crypto layer throws: a caller broke a precondition (a key or nonce of the
// wrong length) or the library failed in a way no input explains. Outside input never gets here:
// opening and agreeing report refusals as values.
#include <stdexcept>
#include <string>

namespace tamberlyn {

class CryptoError : public std::runtime_error {
public:
  explicit CryptoError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace tamberlyn
