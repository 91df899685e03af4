#pragma once
// One connection's key agreement: a fresh X25519 key pair, the agreement with the peer's key
// share that yields the wrap key and the session root, the per-direction keys derived from the
// root for sealed frames and sound datagrams, and the sealing of small values (a new device's
// secret, a typed password) under the wrap key.
//
//   IKM = X25519(own private, peer share) ‖ K              (K = the key that verified the hello)
//   W   = HKDF(IKM, salt = challenge, info "fpzkffbhf.dero.l8" ‖ shares)
//   R   = HKDF(IKM, salt = challenge, info "tamberlyn.session.v1" ‖ shares)
//   direction keys = HKDF(R, no salt, direction label)
//
// Host and device run the same steps with the same challenge, shares (device share, then Mac
// share) and K, so both ends hold equal keys; `forMac` picks which one sends with which.
// Confined to the owning session's queue: no lock.
#include "kit/crypto/x25519.h"
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <optional>
#include <stdexcept>

namespace tamberlyn {

enum class ConnectionSecretsError {
  noKey,         // sealing or opening before a successful agreement
  unreadableBox, // the cipher refused the box: shorter than 28 bytes or not authentic
};

class ConnectionSecretsException : public std::runtime_error {
public:
  explicit ConnectionSecretsException(ConnectionSecretsError error);
  ConnectionSecretsError error() const { return error_; }

private:
  ConnectionSecretsError error_;
};

struct DirectionKeys {
  SecretBytes send;
  SecretBytes receive;
};

class ConnectionSecrets final {
public:
  // A fresh key pair, no keys yet.
  ConnectionSecrets();
  // A given key pair (fixed vectors in tests).
  explicit ConnectionSecrets(X25519KeyPair keyPair);

  ConnectionSecrets(ConnectionSecrets&&) = default;
  ConnectionSecrets& operator=(ConnectionSecrets&&) = default;
  ConnectionSecrets(const ConnectionSecrets&) = delete;
  ConnectionSecrets& operator=(const ConnectionSecrets&) = delete;

  // This side's 32-byte key share (raw public key).
  const Bytes& share() const { return keyPair_.publicKey(); }

  // The device's share followed by the Mac's share.
  static Bytes shares(ByteView device, ByteView mac);

  // Derives the wrap key and session root. False, with both keys as they were, when the peer's
  // share is not a valid 32-byte X25519 key, the agreement fails, `psk` is not 32 bytes, or the
  // shares and challenge are too long to derive from (tens of kilobytes).
  bool agree(ByteView peerShare, ByteView nonce, ByteView shares, ByteView psk);

  // (send, receive) frame keys: with forMac the Mac-to-device key sends; without, the
  // device-to-Mac key sends. Nothing before an agreement.
  std::optional<DirectionKeys> sessionKeys(bool forMac) const;
  // The same for sound datagrams.
  std::optional<DirectionKeys> soundKeys(bool forMac) const;

  // nonce (12) ‖ ciphertext ‖ tag (16) under the wrap key with a fresh nonce and no associated
  // data. Throws ConnectionSecretsException(noKey) before an agreement.
  Bytes seal(ByteView plaintext) const;
  // The plaintext of a sealed box. Throws ConnectionSecretsException: noKey before an agreement,
  // unreadableBox for a short or forged box.
  Bytes open(ByteView box) const;

  bool isReady() const { return wrapKey_.has_value(); }

private:
  std::optional<DirectionKeys> directionKeys(bool forMac, std::string_view macToDevice,
                                             std::string_view deviceToMac) const;

  X25519KeyPair keyPair_;
  std::optional<SecretBytes> wrapKey_;
  std::optional<SecretBytes> sessionRoot_;
};

} // namespace tamberlyn
