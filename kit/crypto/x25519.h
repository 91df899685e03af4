#pragma once
// X25519 key agreement (RFC 7748) over OpenSSL. Public keys travel as their raw 32 bytes.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace tamberlyn {

class X25519KeyPair {
public:
  static constexpr std::size_t keyLength = 32;

  // A fresh key pair from the system's random source.
  X25519KeyPair();
  // The key pair of a known 32-byte private key (fixed test vectors); nothing for another length.
  static std::optional<X25519KeyPair> fromPrivateKey(ByteView privateKey);

  X25519KeyPair(X25519KeyPair&&) noexcept;
  X25519KeyPair& operator=(X25519KeyPair&&) noexcept;
  X25519KeyPair(const X25519KeyPair&) = delete;
  X25519KeyPair& operator=(const X25519KeyPair&) = delete;
  ~X25519KeyPair();

  // This side's 32-byte raw public key.
  const Bytes& publicKey() const { return publicKey_; }

  // The 32-byte shared secret with a peer's raw public key. Nothing when the key is not exactly
  // 32 bytes or the agreement fails (a low-order point gives the all-zero secret, which OpenSSL
  // refuses).
  std::optional<SecretBytes> sharedSecret(ByteView peerPublicKey) const;

private:
  struct PkeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  explicit X25519KeyPair(std::unique_ptr<EVP_PKEY, PkeyFree> key);

  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  Bytes publicKey_;
};

} // namespace tamberlyn
