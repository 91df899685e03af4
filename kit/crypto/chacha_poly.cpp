#include "kit/crypto/chacha_poly.h"

#include "kit/crypto/crypto_error.h"
#include "kit/crypto/random.h"
#include "kit/runtime/secret_bytes.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <utility>

namespace tamberlyn {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP_*Update takes int lengths; long inputs go through in slices.
constexpr std::size_t sliceLength = 1u << 30;
// Slices small enough to stay in the first-level cache between being written and sealed.
constexpr std::size_t sliceInCache = 8192;

struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Fetched once: OpenSSL 3 otherwise looks the algorithm up again on every initialisation, which
// costs more than sealing a small frame.
const EVP_CIPHER* cipher() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> fetched(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return fetched.get();
}

CipherCtx makeContext(bool encrypt, ByteView key, ByteView nonce) {
  if (cipher() == nullptr)
    return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    return nullptr;
  const int ok = encrypt
                     ? EVP_EncryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr)
                     : EVP_DecryptInit_ex2(ctx.get(), cipher(), key.data(), nonce.data(), nullptr);
  if (ok != 1)
    return nullptr;
  return ctx;
}

bool addAssociatedData(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView data) {
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(data.size() - done, sliceLength);
    int written = 0;
    const int ok =
        encrypt
            ? EVP_EncryptUpdate(ctx, nullptr, &written, data.data() + done, static_cast<int>(n))
            : EVP_DecryptUpdate(ctx, nullptr, &written, data.data() + done, static_cast<int>(n));
    if (ok != 1)
      return false;
    done += n;
  }
  return true;
}

bool transform(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(in.size() - done, sliceLength);
    int written = 0;
    const int ok =
        encrypt
            ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n))
            : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n));
    // A stream cipher writes exactly what it reads.
    if (ok != 1 || static_cast<std::size_t>(written) != n)
      return false;
    done += n;
  }
  return true;
}

} // namespace

Bytes ChaChaPoly::seal(ByteView key, ByteView plaintext, ByteView associatedData) {
  std::uint8_t nonce[nonceLength];
  fillRandom(nonce);
  return sealWithNonce(key, nonce, plaintext, associatedData);
}

Bytes ChaChaPoly::sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext,
                                ByteView associatedData) {
  if (key.size() != keyLength)
    throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != nonceLength)
    throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes");
  CipherCtx ctx = makeContext(true, key, nonce);
  Bytes box(overhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), box.begin());
  std::uint8_t* cipher = box.data() + nonceLength;
  std::uint8_t* tag = cipher + plaintext.size();
  int finalLength = 0;
  if (!ctx || !addAssociatedData(ctx.get(), true, associatedData) ||
      !transform(ctx.get(), true, plaintext, cipher) ||
      EVP_EncryptFinal_ex(ctx.get(), tag, &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength), tag) !=
          1) {
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
  }
  return box;
}

std::optional<Bytes> ChaChaPoly::open(ByteView key, ByteView box, ByteView associatedData) {
  if (key.size() != keyLength || box.size() < overhead)
    return std::nullopt;
  const ByteView nonce = box.first(nonceLength);
  const ByteView cipher = box.subspan(nonceLength, box.size() - overhead);
  // OpenSSL's SET_TAG takes a non-const pointer; copy so the caller's box is never written.
  std::uint8_t tag[tagLength];
  std::copy_n(box.end() - tagLength, tagLength, tag);

  CipherCtx ctx = makeContext(false, key, nonce);
  Bytes plain(cipher.size());
  int finalLength = 0;
  std::uint8_t finalBlock[16]; // a stream cipher writes nothing here, but never hand it null
  if (!ctx || !addAssociatedData(ctx.get(), false, associatedData) ||
      !transform(ctx.get(), false, cipher, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), tag) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), finalBlock, &finalLength) != 1 || finalLength != 0) {
    secureWipe(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

ChaChaPolyContext::ChaChaPolyContext(Direction direction, ByteView key) : direction_(direction) {
  if (key.size() != ChaChaPoly::keyLength)
    throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes");
  if (cipher() == nullptr)
    throw CryptoError("ChaCha20-Poly1305 is not available");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr)
    throw CryptoError("ChaCha20-Poly1305 context could not be made");
  // The key is set once; each box then only sets its nonce.
  const int ok = direction == Direction::seal
                     ? EVP_EncryptInit_ex2(ctx, cipher(), key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(ctx, cipher(), key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw CryptoError("ChaCha20-Poly1305 context could not be made");
  }
  ctx_ = ctx;
}

ChaChaPolyContext::~ChaChaPolyContext() {
  // Freeing cleanses the context, key schedule included.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

ChaChaPolyContext::ChaChaPolyContext(ChaChaPolyContext&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), direction_(other.direction_),
      nonces_(std::move(other.nonces_)), noncesLeft_(std::exchange(other.noncesLeft_, 0)) {}

ChaChaPolyContext& ChaChaPolyContext::operator=(ChaChaPolyContext&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = other.direction_;
    nonces_ = std::move(other.nonces_);
    noncesLeft_ = std::exchange(other.noncesLeft_, 0);
  }
  return *this;
}

void ChaChaPolyContext::sealInto(ByteView plaintext, std::span<std::uint8_t> box) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::seal)
    throw CryptoError("ChaCha20-Poly1305 context cannot seal");
  if (box.size() != plaintext.size() + ChaChaPoly::overhead)
    throw CryptoError("ChaCha20-Poly1305 box has the wrong size");
  std::uint8_t* nonce = box.data();
  std::uint8_t* ciphertext = nonce + ChaChaPoly::nonceLength;
  std::uint8_t* tag = ciphertext + plaintext.size();
  beginSeal(std::span<std::uint8_t, ChaChaPoly::nonceLength>(nonce, ChaChaPoly::nonceLength));
  sealUpdate(plaintext, ciphertext);
  finishSeal(std::span<std::uint8_t, ChaChaPoly::tagLength>(tag, ChaChaPoly::tagLength));
}

void ChaChaPolyContext::drawNonce(std::uint8_t* nonce) {
  if (noncesLeft_ == 0) {
    if (!nonces_)
      nonces_ = std::make_unique<std::uint8_t[]>(noncesPerDraw * ChaChaPoly::nonceLength);
    fillRandom(std::span<std::uint8_t>(nonces_.get(), noncesPerDraw * ChaChaPoly::nonceLength));
    noncesLeft_ = noncesPerDraw;
  }
  // Each drawn nonce is used once, then its bytes are spent.
  --noncesLeft_;
  std::copy_n(nonces_.get() + noncesLeft_ * ChaChaPoly::nonceLength, ChaChaPoly::nonceLength,
              nonce);
}

void ChaChaPolyContext::beginSeal(std::span<std::uint8_t, ChaChaPoly::nonceLength> nonce,
                                  ByteView associatedData) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::seal)
    throw CryptoError("ChaCha20-Poly1305 context cannot seal");
  drawNonce(nonce.data());
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      !addAssociatedData(ctx, true, associatedData))
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
}

void ChaChaPolyContext::sealUpdate(ByteView plaintext, std::uint8_t* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::seal)
    throw CryptoError("ChaCha20-Poly1305 context cannot seal");
  if (!transform(ctx, true, plaintext, out))
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
}

void ChaChaPolyContext::finishSeal(std::span<std::uint8_t, ChaChaPoly::tagLength> tag) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::seal)
    throw CryptoError("ChaCha20-Poly1305 context cannot seal");
  int finalLength = 0;
  if (EVP_EncryptFinal_ex(ctx, tag.data(), &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(ChaChaPoly::tagLength),
                          tag.data()) != 1) {
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
  }
}

void ChaChaPolyContext::sealAppend(ByteView plaintext, Bytes& out, ByteView associatedData) {
  const std::size_t start = out.size();
  try {
    out.resize(start + ChaChaPoly::nonceLength);
    beginSeal(std::span<std::uint8_t, ChaChaPoly::nonceLength>(out.data() + start,
                                                               ChaChaPoly::nonceLength),
              associatedData);
    for (std::size_t done = 0; done < plaintext.size();) {
      const std::size_t n = std::min(plaintext.size() - done, sliceInCache);
      const std::size_t at = out.size();
      const ByteView slice = plaintext.subspan(done, n);
      out.insert(out.end(), slice.begin(), slice.end());
      sealUpdate(ByteView(out.data() + at, n), out.data() + at);
      done += n;
    }
    const std::size_t tagAt = out.size();
    out.resize(tagAt + ChaChaPoly::tagLength);
    finishSeal(
        std::span<std::uint8_t, ChaChaPoly::tagLength>(out.data() + tagAt, ChaChaPoly::tagLength));
  } catch (...) {
    // No plaintext copied in stays behind a failure.
    secureWipe(out.data() + start, out.size() - start);
    out.resize(start);
    throw;
  }
}

bool ChaChaPolyContext::openInPlace(Bytes& box, ByteView associatedData) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::open || box.size() < ChaChaPoly::overhead)
    return false;
  std::uint8_t nonce[ChaChaPoly::nonceLength];
  std::uint8_t tag[ChaChaPoly::tagLength];
  std::copy_n(box.begin(), ChaChaPoly::nonceLength, nonce);
  std::copy_n(box.end() - ChaChaPoly::tagLength, ChaChaPoly::tagLength, tag);
  const std::size_t plainLength = box.size() - ChaChaPoly::overhead;
  // The plaintext lands 12 bytes before its ciphertext. Each slice is opened into a small buffer
  // and copied down from there: the copy overwrites only ciphertext already read, and costs far
  // less than moving the whole plaintext afterwards.
  std::uint8_t slice[sliceInCache];
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
            addAssociatedData(ctx, false, associatedData);
  for (std::size_t done = 0; ok && done < plainLength;) {
    const std::size_t n = std::min(plainLength - done, sliceInCache);
    int written = 0;
    ok = EVP_DecryptUpdate(ctx, slice, &written, box.data() + ChaChaPoly::nonceLength + done,
                           static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(written) == n;
    if (ok)
      std::memcpy(box.data() + done, slice, n);
    done += n;
  }
  int finalLength = 0;
  std::uint8_t finalBlock[16];
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(ChaChaPoly::tagLength),
                           tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, finalBlock, &finalLength) == 1 && finalLength == 0;
  secureWipe(slice, sizeof slice);
  if (!ok) {
    secureWipe(box.data(), box.size());
    box.clear();
    return false;
  }
  box.resize(plainLength);
  return true;
}

bool ChaChaPolyContext::openInto(ByteView box, std::span<std::uint8_t> plain,
                                 ByteView associatedData) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::open || box.size() < ChaChaPoly::overhead ||
      plain.size() != box.size() - ChaChaPoly::overhead)
    return false;
  // Copied before anything is written: `plain` may be the box's own ciphertext bytes.
  std::uint8_t nonce[ChaChaPoly::nonceLength];
  std::uint8_t tag[ChaChaPoly::tagLength];
  std::copy_n(box.begin(), ChaChaPoly::nonceLength, nonce);
  std::copy_n(box.end() - ChaChaPoly::tagLength, ChaChaPoly::tagLength, tag);
  const ByteView ciphertext = box.subspan(ChaChaPoly::nonceLength, plain.size());
  int finalLength = 0;
  std::uint8_t finalBlock[16];
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
      !addAssociatedData(ctx, false, associatedData) ||
      !transform(ctx, false, ciphertext, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(ChaChaPoly::tagLength),
                          tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, finalBlock, &finalLength) != 1 || finalLength != 0) {
    secureWipe(plain.data(), plain.size());
    return false;
  }
  return true;
}

} // namespace tamberlyn
