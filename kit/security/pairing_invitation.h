#pragma once
// An open pairing invitation and its link, 'tamberlyn://pair?h=HOST-ID&n=HOST-NAME&t=CODE',
// which the host shows as a QR code beside the typed code.
#include "kit/runtime/secret_bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct PairingInvitation {
  static constexpr std::string_view scheme = "tamberlyn";

  std::string hostID;
  std::string hostName;
  SecretBytes token; // 16 bytes

  // The invitation as a link; every value is percent-encoded, so any id and name read back.
  std::string url() const;
  // Device side: reads a link back, or nothing (other scheme or host, no or empty "h", no "t",
  // a "t" that is not Base32 of 16 bytes). An absent "n" reads as "Mac".
  static std::optional<PairingInvitation> fromUrl(std::string_view url);

  // The code the user types: PairingCode::display of the token.
  std::string manualCode() const;
  static std::optional<SecretBytes> tokenFromManualCode(std::string_view text);

  friend bool operator==(const PairingInvitation&, const PairingInvitation&) = default;
};

} // namespace tamberlyn
