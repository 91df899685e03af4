// Parsing invitation links: never crashes, and any link it accepts survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/security/pairing_invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamberlyn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto invitation = PairingInvitation::fromUrl(text);
  if (!invitation) return 0;
  if (invitation->hostID.empty() || invitation->token.size() != 16) std::abort();
  const auto again = PairingInvitation::fromUrl(invitation->url());
  if (!again || !(*again == *invitation)) std::abort();
  return 0;
}
