/*
 * Holds the secrets of one connection and derives its keys from a single agreement. agree mixes
 * the X25519 result with the pre-shared key and stores two secrets under different labels: one
 * seals small values, the other is the root from which sessionKeys and soundKeys derive their
 * pairs on each call. Until agree succeeds, those two return nothing, and seal and open throw. A
 * later successful agree replaces both secrets, so both ends have to repeat it together.
 */
#include "kit/security/connection_secrets.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/crypto_error.h"
#include "kit/crypto/hkdf.h"
#include "kit/security/pairing.h"

namespace tamberlyn {
namespace {

constexpr std::string_view wrapKeyLabel = "fpzkffbhf.dero.l8";
constexpr std::string_view sessionRootLabel = "tamberlyn.session.v1";
constexpr std::string_view frameKeyMacToDevice = "mzhpphxnj.mdptfsw.qea-rb-trpdhr";
constexpr std::string_view frameKeyDeviceToMac = "nczebmsuk.erbkzbe.xnyaxp-hj-amq";
constexpr std::string_view soundKeyMacToDevice = "rufxfeicg.quhrl.hpi-bp-thettm";
constexpr std::string_view soundKeyDeviceToMac = "nffmjathu.oybsc.srxmxg-cz-ufv";

constexpr const char* noKeyText = "no connection key has been agreed";
constexpr const char* unreadableBoxText = "the sealed value could not be opened";

// The label keeps outputs apart that share the same key and salt, and the shares tie them to this
// one exchange.
Bytes labelled(std::string_view label, ByteView shares) {
  Bytes info(label.begin(), label.end());
  info.insert(info.end(), shares.begin(), shares.end());
  return info;
}

} // namespace

ConnectionSecretsException::ConnectionSecretsException(ConnectionSecretsError error)
    : std::runtime_error(error == ConnectionSecretsError::noKey ? noKeyText : unreadableBoxText),
      error_(error) {}

ConnectionSecrets::ConnectionSecrets() = default;

ConnectionSecrets::ConnectionSecrets(X25519KeyPair keyPair) : keyPair_(std::move(keyPair)) {}

// The order goes by role, not by who is calling; if each end put its own share first, the HKDF
// info would differ and so would the keys.
Bytes ConnectionSecrets::shares(ByteView device, ByteView mac) {
  Bytes both(device.begin(), device.end());
  both.insert(both.end(), mac.begin(), mac.end());
  return both;
}

bool ConnectionSecrets::agree(ByteView peerShare, ByteView nonce, ByteView shares, ByteView psk) {
  // Every key K is 32 bytes; anything else (an empty key above all) must not stand in for it.
  if (psk.size() != Pairing::keyLength)
    return false;
  auto shared = keyPair_.sharedSecret(peerShare);
  if (!shared)
    return false;
  SecretBytes ikm = std::move(*shared);
  // The order is part of the derivation: X25519 output first, then the pre-shared key, 32 + 32 =
  // 64 bytes.
  ikm.append(psk);
  // Both are derived into locals first, so a throw from the second call cannot leave a new wrap
  // key beside an old root.
  std::optional<SecretBytes> wrap, root;
  try {
    wrap = hkdfSha256(ikm.view(), nonce, labelled(wrapKeyLabel, shares));
    root = hkdfSha256(ikm.view(), nonce, labelled(sessionRootLabel, shares));
  } catch (const CryptoError&) {
    // Shares or a challenge far beyond any real exchange: a failed agreement, not a crash.
    return false;
  }
  wrapKey_ = std::move(wrap);
  sessionRoot_ = std::move(root);
  return true;
}

std::optional<DirectionKeys> ConnectionSecrets::directionKeys(bool forMac,
                                                              std::string_view macToDevice,
                                                              std::string_view deviceToMac) const {
  if (!sessionRoot_)
    return std::nullopt;
  // Both directions are derived on either side, and forMac just decides which one is called send;
  // the Mac's send key is thus the device's receive key.
  SecretBytes fromMac = hkdfSha256(sessionRoot_->view(), {}, asBytes(macToDevice));
  SecretBytes fromDevice = hkdfSha256(sessionRoot_->view(), {}, asBytes(deviceToMac));
  if (forMac)
    return DirectionKeys{std::move(fromMac), std::move(fromDevice)};
  return DirectionKeys{std::move(fromDevice), std::move(fromMac)};
}

std::optional<DirectionKeys> ConnectionSecrets::sessionKeys(bool forMac) const {
  return directionKeys(forMac, frameKeyMacToDevice, frameKeyDeviceToMac);
}

std::optional<DirectionKeys> ConnectionSecrets::soundKeys(bool forMac) const {
  return directionKeys(forMac, soundKeyMacToDevice, soundKeyDeviceToMac);
}

Bytes ConnectionSecrets::seal(ByteView plaintext) const {
  // Checking the wrap key is enough, as agree sets it together with the session root.
  if (!wrapKey_)
    throw ConnectionSecretsException(ConnectionSecretsError::noKey);
  return ChaChaPoly::seal(wrapKey_->view(), plaintext);
}

Bytes ConnectionSecrets::open(ByteView box) const {
  if (!wrapKey_)
    throw ConnectionSecretsException(ConnectionSecretsError::noKey);
  auto plain = ChaChaPoly::open(wrapKey_->view(), box);
  if (!plain)
    throw ConnectionSecretsException(ConnectionSecretsError::unreadableBox);
  return std::move(*plain);
}

} // namespace tamberlyn
