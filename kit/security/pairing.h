#pragma once
// The stateless pairing functions shared by host and device: random tokens and secrets, the
// keys behind the TLS pre-shared keys, the identities they are offered under, and the hello proof
// with which a device shows inside the TLS link that it holds the key of the intent it claims.
//
// Key schedule (HKDF-SHA256, 32-byte outputs; text is UTF-8 without terminator):
//   P  = HKDF(token,  salt "tamberlyn.pairing.v1", info hostID)   read invitation
//   P0 = HKDF(token,  salt "tamberlyn.pairing.v1", info empty)    typed code
//   D  = HKDF(secret, salt "tamberlyn.session.v1", info deviceID) paired device
//   I  = hex(first 16 bytes of HMAC(key = raw secret, identity label ‖ deviceID))
// Every function is pure and may run on any thread. Keys come back as SecretBytes so they are
// wiped when dropped and can never be printed. Ids enter HKDF as its info, which OpenSSL caps
// near 32 KiB: a longer host or device id makes pairingKey/sessionKey throw CryptoError (real ids
// are UUID text; look a device up before deriving its key).
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/security/pre_shared_key.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlyn::Pairing {

inline constexpr std::size_t tokenLength = 16;
inline constexpr std::size_t challengeLength = 32;
inline constexpr std::size_t deviceSecretLength = 32;
inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t proofLength = 32;

// TLS identity of P, for a device that read the invitation (QR code or URL).
inline constexpr std::string_view pairingIdentity = "xfyxysjau-jynn";
// TLS identity of P0, for a device that typed the code.
inline constexpr std::string_view typedCodeIdentity = "mufwulmsf-chku-ggvfb";

// --- Random values. A failing random source stops the process rather than hand out weak bytes.

// `count` bytes from the system's cryptographic random source (challenges).
Bytes randomBytes(std::size_t count);
// A 16-byte pairing token.
SecretBytes newToken();
// A paired device's 32-byte long-term secret.
SecretBytes newDeviceSecret();
// Each byte as two lower-case hexadecimal digits, no separators.
std::string hexString(ByteView bytes);

// --- Keys and identities.

// P(token, hostID), or P0(token) when `hostID` is empty.
SecretBytes pairingKey(ByteView token, std::string_view hostID);
// D(secret, deviceID).
SecretBytes sessionKey(ByteView secret, std::string_view deviceID);
// I(secret, deviceID): 32 lower-case hexadecimal characters. Uses the raw secret, not D.
std::string sessionIdentity(ByteView secret, std::string_view deviceID);
// {I, D} for a paired device.
PreSharedKey sessionPSK(ByteView secret, std::string_view deviceID);

// The two keys a listener holds for one paired device: {I, D} and {the plain device id, D}.
// (The plain id travels in the clear in the handshake; devices rely on it.)
std::vector<PreSharedKey> devicePSKs(ByteView secret, std::string_view deviceID);
// The two keys a listener holds while an invitation is open: {pairingIdentity, P(token, hostID)}
// and {typedCodeIdentity, P0(token)}.
std::vector<PreSharedKey> invitationPSKs(ByteView token, std::string_view hostID);

// --- Hello proof.

// label ‖ challenge ‖ deviceID ‖ shares, nothing between. The label depends on whether the
// shares are empty. `nonce` is the challenge as received.
Bytes helloMessage(ByteView nonce, std::string_view deviceID, ByteView shares);
// Device side: HMAC-SHA256 of the hello message under `key`, 32 bytes.
Bytes helloProof(ByteView key, ByteView nonce, std::string_view deviceID, ByteView shares);
// Host side: false at once for a challenge that is not 32 bytes or a proof that is not 32
// bytes; otherwise whether the proof is the HMAC of the message, compared in constant time.
bool verifyHelloProof(ByteView proof, ByteView key, ByteView nonce, std::string_view deviceID,
                      ByteView shares);

// Host side of a pair intent: tries P(token, hostID) first, then P0(token), and returns the key
// that verified the proof (the key that then enters the agreement), or nothing.
std::optional<SecretBytes> verifyPairingProof(ByteView proof, ByteView token,
                                              std::string_view hostID, ByteView nonce,
                                              std::string_view deviceID, ByteView shares);

} // namespace tamberlyn::Pairing
