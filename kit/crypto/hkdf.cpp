#include "kit/crypto/hkdf.h"

#include "kit/crypto/crypto_error.h"

#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tamberlyn {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

void* octets(ByteView bytes) {
  // OSSL_PARAM takes a non-const pointer but only reads octet strings it is given.
  return const_cast<std::uint8_t*>(bytes.data());
}

} // namespace

SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  constexpr std::size_t maxLength = 255 * 32;
  if (length == 0 || length > maxLength)
    throw CryptoError("HKDF output length out of range");

  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf)
    throw CryptoError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx)
    throw CryptoError("HKDF context failed");

  // An empty IKM is legal in RFC 5869; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t none = 0;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, ikm.empty() ? const_cast<std::uint8_t*>(&none) : octets(ikm), ikm.size());
  // A salt left out is the RFC's zero salt; so is an empty info left out.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    throw CryptoError("HKDF derivation failed");
  return out;
}

} // namespace tamberlyn
