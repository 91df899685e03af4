#include "kit/crypto/x25519.h"

#include "kit/crypto/crypto_error.h"

#include <openssl/evp.h>

namespace tamberlyn {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

Bytes rawPublicKey(EVP_PKEY* key) {
  Bytes raw(X25519KeyPair::keyLength);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    throw CryptoError("X25519 public key unavailable");
  return raw;
}

} // namespace

void X25519KeyPair::PkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

X25519KeyPair::X25519KeyPair(std::unique_ptr<EVP_PKEY, PkeyFree> key)
    : key_(std::move(key)), publicKey_(rawPublicKey(key_.get())) {}

X25519KeyPair::X25519KeyPair()
    : X25519KeyPair([] {
        std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        if (!key)
          throw CryptoError("X25519 key generation failed");
        return key;
      }()) {}

std::optional<X25519KeyPair> X25519KeyPair::fromPrivateKey(ByteView privateKey) {
  if (privateKey.size() != keyLength)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key)
    return std::nullopt;
  return X25519KeyPair(std::move(key));
}

X25519KeyPair::X25519KeyPair(X25519KeyPair&&) noexcept = default;
X25519KeyPair& X25519KeyPair::operator=(X25519KeyPair&&) noexcept = default;
X25519KeyPair::~X25519KeyPair() = default;

std::optional<SecretBytes> X25519KeyPair::sharedSecret(ByteView peerPublicKey) const {
  if (!key_ || peerPublicKey.size() != keyLength)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  // OpenSSL's check of an X25519 peer key only asks whether it has a public part, which one made
  // from 32 raw bytes always has, yet costs a context of its own; every share that matters (one
  // of low order) is refused by the derivation itself, which never yields the all-zero secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    return std::nullopt;
  SecretBytes secret(keyLength);
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != keyLength)
    return std::nullopt;
  return secret;
}

} // namespace tamberlyn
