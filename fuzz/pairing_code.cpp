// Reading typed or pasted pairing codes: never crashes, and whatever it accepts is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/security/base32.h"
#include "kit/security/pairing_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PairingCode::Reading reading = PairingCode::read(text);
  if (reading.characters.size() > PairingCode::length) std::abort();
  for (char c : reading.characters)
    if (Base32::valueOf(static_cast<unsigned char>(c)) < 0) std::abort();
  if (reading.isComplete() != reading.token().has_value()) std::abort();
  if (auto token = reading.token()) {
    // A complete reading's token shows as a code that reads back to the same token.
    if (PairingCode::token(PairingCode::display(token->view())) != token) std::abort();
  }
  (void)reading.display();
  (void)Base32::decode(text);
  return 0;
}
