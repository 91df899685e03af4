/*
 * Derives the keys, identities and proofs of pairing from a token or a device secret, keeping
 * nothing between calls. HKDF makes the keys: the salt tells an invitation from a paired device,
 * and the id given as info binds the key to one host or device. Proofs are HMACs over a message
 * that helloMessage builds for both making and checking, so changing its layout or labels breaks
 * peers that still use the old one.
 */
#include "kit/security/pairing.h"

#include "kit/crypto/hash.h"
#include "kit/crypto/hkdf.h"
#include "kit/crypto/random.h"

namespace tamberlyn::Pairing {
namespace {

constexpr std::string_view pairingSalt = "tamberlyn.pairing.v1";
constexpr std::string_view sessionSalt = "tamberlyn.session.v1";
constexpr std::string_view identityLabel = "hhlmdmdak.aqf-shwkuyfm.i9|";
constexpr std::string_view helloLabelWithShares = "ulxcshgco.kukzf.m8";
constexpr std::string_view helloLabelWithoutShares = "lrfwkmcwl.whfce.r5";
constexpr std::size_t identityBytes = 16;

void append(Bytes& out, ByteView part) {
  out.insert(out.end(), part.begin(), part.end());
}

} // namespace

Bytes randomBytes(std::size_t count) {
  // The qualified name matters: a plain call would find this same function and recurse without
  // end.
  return tamberlyn::randomBytes(count);
}
SecretBytes newToken() {
  return randomSecret(tokenLength);
}
SecretBytes newDeviceSecret() {
  return randomSecret(deviceSecretLength);
}
std::string hexString(ByteView bytes) {
  return tamberlyn::hexString(bytes);
}

SecretBytes pairingKey(ByteView token, std::string_view hostID) {
  return hkdfSha256(token, asBytes(pairingSalt), asBytes(hostID), keyLength);
}

SecretBytes sessionKey(ByteView secret, std::string_view deviceID) {
  return hkdfSha256(secret, asBytes(sessionSalt), asBytes(deviceID), keyLength);
}

std::string sessionIdentity(ByteView secret, std::string_view deviceID) {
  Bytes message;
  message.reserve(identityLabel.size() + deviceID.size());
  append(message, asBytes(identityLabel));
  append(message, asBytes(deviceID));
  const Sha256Digest mac = hmacSha256(secret, message);
  return hexString(ByteView(mac).first(identityBytes));
}

PreSharedKey sessionPSK(ByteView secret, std::string_view deviceID) {
  return {sessionIdentity(secret, deviceID), sessionKey(secret, deviceID)};
}

std::vector<PreSharedKey> devicePSKs(ByteView secret, std::string_view deviceID) {
  std::vector<PreSharedKey> keys;
  keys.push_back(sessionPSK(secret, deviceID));
  // The same key under the plain id, copied so that HKDF runs once. The new entry is fully built
  // before push_back can move the storage that front() refers to.
  keys.push_back({std::string(deviceID), keys.front().key});
  return keys;
}

std::vector<PreSharedKey> invitationPSKs(ByteView token, std::string_view hostID) {
  std::vector<PreSharedKey> keys;
  keys.push_back({std::string(pairingIdentity), pairingKey(token, hostID)});
  // A typed code carries just the token, so its key cannot depend on the host id.
  keys.push_back({std::string(typedCodeIdentity), pairingKey(token, {})});
  return keys;
}

Bytes helloMessage(ByteView nonce, std::string_view deviceID, ByteView shares) {
  // With separate labels, a proof made without shares cannot pass for one made with them.
  const std::string_view label = shares.empty() ? helloLabelWithoutShares : helloLabelWithShares;
  Bytes message;
  message.reserve(label.size() + nonce.size() + deviceID.size() + shares.size());
  append(message, asBytes(label));
  // No length is checked here; verifyHelloProof insists on a 32-byte challenge, which also fixes
  // where the device id begins.
  append(message, nonce);
  append(message, asBytes(deviceID));
  append(message, shares);
  return message;
}

Bytes helloProof(ByteView key, ByteView nonce, std::string_view deviceID, ByteView shares) {
  const Sha256Digest mac = hmacSha256(key, helloMessage(nonce, deviceID, shares));
  return Bytes(mac.begin(), mac.end());
}

bool verifyHelloProof(ByteView proof, ByteView key, ByteView nonce, std::string_view deviceID,
                      ByteView shares) {
  // Lengths are public; check them before any work.
  if (nonce.size() != challengeLength || proof.size() != proofLength)
    return false;
  const Sha256Digest expected = hmacSha256(key, helloMessage(nonce, deviceID, shares));
  // An ordinary comparison may stop at the first differing byte, and its timing would then tell
  // how much of a guessed proof was right.
  return constantTimeEqual(proof, expected);
}

std::optional<SecretBytes> verifyPairingProof(ByteView proof, ByteView token,
                                              std::string_view hostID, ByteView nonce,
                                              std::string_view deviceID, ByteView shares) {
  // The caller gets the matching key rather than a yes, because ConnectionSecrets::agree needs the
  // very key the device used. When hostID is empty, both tries use the same key.
  SecretBytes invitationKey = pairingKey(token, hostID);
  if (verifyHelloProof(proof, invitationKey.view(), nonce, deviceID, shares))
    return invitationKey;
  SecretBytes typedKey = pairingKey(token, {});
  if (verifyHelloProof(proof, typedKey.view(), nonce, deviceID, shares))
    return typedKey;
  return std::nullopt;
}

} // namespace tamberlyn::Pairing
