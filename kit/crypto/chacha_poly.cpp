#include "kit/crypto/chacha_poly.h"

#include "kit/crypto/crypto_error.h"
#include "kit/crypto/random.h"
#include "kit/runtime/secret_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <pthread.h>
#include <utility>

namespace tamberlyn {
namespace {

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

// ---- nonces ----

// Bumped in a forked child: a copy of a parent's unused nonces must never seal there too.
std::atomic<std::uint64_t> forkGeneration{0};

void forkedChild() {
  forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Fresh random nonces drawn many at a time, per thread: one call to the random source costs
// more than sealing a small box.
class NoncePool {
public:
  void draw(std::uint8_t* nonce) {
    const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (left_ == 0 || generation != generation_) {
      fillRandom(bytes_);
      left_ = perDraw;
      generation_ = generation;
    }
    // Each drawn nonce is used once, then its bytes are spent.
    --left_;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(left_ * ChaChaPoly::nonceLength),
                ChaChaPoly::nonceLength, nonce);
  }

private:
  static constexpr std::size_t perDraw = 256;
  std::array<std::uint8_t, perDraw * ChaChaPoly::nonceLength> bytes_{};
  std::size_t left_ = 0;
  std::uint64_t generation_ = 0;
};

void drawNonce(std::uint8_t* nonce) {
  static const bool forkWatched = pthread_atfork(nullptr, nullptr, forkedChild) == 0;
  if (!forkWatched) {
    // Without word of forks, every nonce comes straight from the random source.
    fillRandom(std::span<std::uint8_t>(nonce, ChaChaPoly::nonceLength));
    return;
  }
  thread_local NoncePool pool;
  pool.draw(nonce);
}

// ---- the cipher's steps ----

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

// Takes the tag of the box sealed so far.
bool finishSealing(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) {
  int finalLength = 0;
  return EVP_EncryptFinal_ex(ctx, tag, &finalLength) == 1 && finalLength == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(ChaChaPoly::tagLength),
                             tag) == 1;
}

// Checks the box's tag once all of it has been through the cipher.
bool finishOpening(EVP_CIPHER_CTX* ctx, ByteView box) {
  // OpenSSL's SET_TAG takes a non-const pointer; copy so the caller's box is never written.
  std::uint8_t tag[ChaChaPoly::tagLength];
  std::copy_n(box.end() - ChaChaPoly::tagLength, ChaChaPoly::tagLength, tag);
  int finalLength = 0;
  std::uint8_t finalBlock[16]; // a stream cipher writes nothing here, but never hand it null
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(ChaChaPoly::tagLength),
                             tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, finalBlock, &finalLength) == 1 && finalLength == 0;
}

// Appends the ciphertext and tag of `plaintext` to `out`, whose nonce the context already has:
// the plaintext is copied in and sealed where it lands, a slice at a time, so every byte of `out`
// is written once and never needs clearing first. Throws CryptoError, leaving `out` as it was.
void appendSealed(EVP_CIPHER_CTX* ctx, ByteView plaintext, Bytes& out, std::size_t start) {
  try {
    for (std::size_t done = 0; done < plaintext.size();) {
      const std::size_t n = std::min(plaintext.size() - done, sliceInCache);
      const std::size_t at = out.size();
      const ByteView slice = plaintext.subspan(done, n);
      out.insert(out.end(), slice.begin(), slice.end());
      if (!transform(ctx, true, ByteView(out.data() + at, n), out.data() + at))
        throw CryptoError("ChaCha20-Poly1305 sealing failed");
      done += n;
    }
    const std::size_t tagAt = out.size();
    out.resize(tagAt + ChaChaPoly::tagLength);
    if (!finishSealing(ctx, out.data() + tagAt))
      throw CryptoError("ChaCha20-Poly1305 sealing failed");
  } catch (...) {
    // No plaintext copied in stays behind a failure.
    secureWipe(out.data() + start, out.size() - start);
    out.resize(start);
    throw;
  }
}

// ---- one-off keys ----

struct ThreadContexts {
  ~ThreadContexts() {
    // Freeing cleanses each context, key schedule included.
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
};

// This thread's context for one call under `key` and `nonce`: made once, then only keyed anew,
// which costs far less than making a context for every call (and, for a small box, than clearing
// the key out again after it). It holds the last key given until the thread's next call or its
// end, when freeing cleanses it; the keys given here (a connection's wrap key, the journal's key)
// are held longer than that by their owners.
EVP_CIPHER_CTX* keyedContext(bool encrypt, ByteView key, const std::uint8_t* nonce) {
  thread_local ThreadContexts contexts;
  EVP_CIPHER_CTX*& ctx = encrypt ? contexts.seal : contexts.open;
  const EVP_CIPHER* fresh = nullptr;
  if (ctx == nullptr) {
    if (cipher() == nullptr || (ctx = EVP_CIPHER_CTX_new()) == nullptr)
      return nullptr;
    fresh = cipher();
  }
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, fresh, key.data(), nonce, nullptr)
                         : EVP_DecryptInit_ex2(ctx, fresh, key.data(), nonce, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
    return nullptr;
  }
  return ctx;
}

} // namespace

Bytes ChaChaPoly::seal(ByteView key, ByteView plaintext, ByteView associatedData) {
  std::uint8_t nonce[nonceLength];
  drawNonce(nonce);
  return sealWithNonce(key, nonce, plaintext, associatedData);
}

Bytes ChaChaPoly::sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext,
                                ByteView associatedData) {
  if (key.size() != keyLength)
    throw CryptoError("ChaCha20-Poly1305 key must be 32 bytes");
  if (nonce.size() != nonceLength)
    throw CryptoError("ChaCha20-Poly1305 nonce must be 12 bytes");
  EVP_CIPHER_CTX* ctx = keyedContext(true, key, nonce.data());
  if (ctx == nullptr)
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
  // Sealed from the plaintext straight into the box: a one-off box is written once more to
  // clear it, which costs less than copying the plaintext in to seal it in place.
  Bytes box(overhead + plaintext.size());
  std::copy(nonce.begin(), nonce.end(), box.begin());
  std::uint8_t* ciphertext = box.data() + nonceLength;
  if (!addAssociatedData(ctx, true, associatedData) ||
      !transform(ctx, true, plaintext, ciphertext) ||
      !finishSealing(ctx, ciphertext + plaintext.size()))
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
  return box;
}

std::optional<Bytes> ChaChaPoly::open(ByteView key, ByteView box, ByteView associatedData) {
  if (key.size() != keyLength || box.size() < overhead)
    return std::nullopt;
  EVP_CIPHER_CTX* ctx = keyedContext(false, key, box.data());
  if (ctx == nullptr)
    return std::nullopt;
  Bytes plain(box.size() - overhead);
  if (!addAssociatedData(ctx, false, associatedData) ||
      !transform(ctx, false, box.subspan(nonceLength, plain.size()), plain.data()) ||
      !finishOpening(ctx, box)) {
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
    : ctx_(std::exchange(other.ctx_, nullptr)), direction_(other.direction_) {}

ChaChaPolyContext& ChaChaPolyContext::operator=(ChaChaPolyContext&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = other.direction_;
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
  if (!finishSealing(ctx, tag.data()))
    throw CryptoError("ChaCha20-Poly1305 sealing failed");
}

void ChaChaPolyContext::sealAppend(ByteView plaintext, Bytes& out, ByteView associatedData) {
  const std::size_t start = out.size();
  try {
    out.resize(start + ChaChaPoly::nonceLength);
    beginSeal(std::span<std::uint8_t, ChaChaPoly::nonceLength>(out.data() + start,
                                                               ChaChaPoly::nonceLength),
              associatedData);
  } catch (...) {
    out.resize(start);
    throw;
  }
  appendSealed(static_cast<EVP_CIPHER_CTX*>(ctx_), plaintext, out, start);
}

bool ChaChaPolyContext::openInPlace(Bytes& box, ByteView associatedData) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (ctx == nullptr || direction_ != Direction::open || box.size() < ChaChaPoly::overhead)
    return false;
  std::uint8_t nonce[ChaChaPoly::nonceLength];
  std::copy_n(box.begin(), ChaChaPoly::nonceLength, nonce);
  const std::size_t plainLength = box.size() - ChaChaPoly::overhead;
  // The plaintext lands 12 bytes before its ciphertext. Each slice is opened into a small buffer
  // and copied down from there: the copy overwrites only ciphertext already read, and costs far
  // less than moving the whole plaintext afterwards. The tag stays where it is until checked.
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
  ok = ok && finishOpening(ctx, box);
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
  // Copied before anything is written: `plain` may be the box's own ciphertext bytes (never its
  // tag).
  std::uint8_t nonce[ChaChaPoly::nonceLength];
  std::copy_n(box.begin(), ChaChaPoly::nonceLength, nonce);
  const ByteView ciphertext = box.subspan(ChaChaPoly::nonceLength, plain.size());
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1 ||
      !addAssociatedData(ctx, false, associatedData) ||
      !transform(ctx, false, ciphertext, plain.data()) || !finishOpening(ctx, box)) {
    secureWipe(plain.data(), plain.size());
    return false;
  }
  return true;
}

} // namespace tamberlyn
