#pragma once
// ChaCha20-Poly1305 (RFC 8439) over OpenSSL, in the combined layout every sealed value of the
// system uses:
//
//   | nonce (12) | ciphertext (same length as the plaintext) | tag (16) |
//
// so a box is always 28 bytes longer than its plaintext. Keys are 32 bytes. Associated data is
// optional (empty means none). The caller never reuses a nonce under one key: `seal` draws a
// fresh random nonce; `sealWithNonce` is for fixed vectors and callers that count nonces.
//
// Random nonces are drawn from the system's source many at a time per thread (and drawn afresh
// in a forked child), and the one-off calls reuse one cipher context per thread, keyed for each
// call, so a small box costs little more than the cipher itself.
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <optional>
#include <span>

namespace tamberlyn {

struct ChaChaPoly {
  static constexpr std::size_t keyLength = 32;
  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;
  static constexpr std::size_t overhead = nonceLength + tagLength; // 28

  // Seals under a fresh random nonce. Throws CryptoError when the key is not 32 bytes.
  static Bytes seal(ByteView key, ByteView plaintext, ByteView associatedData = {});

  // Seals under the given 12-byte nonce. Throws CryptoError for a wrong key or nonce length.
  static Bytes sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext,
                             ByteView associatedData = {});

  // Opens a box made by either seal. Nothing when the key is not 32 bytes, the box is shorter
  // than 28 bytes or it does not authenticate (with this associated data); no partial plaintext
  // is ever returned.
  static std::optional<Bytes> open(ByteView key, ByteView box, ByteView associatedData = {});
};

// One key's cipher context, set up once and reused for every box of a stream of them (one
// direction of a connection), so a small box pays only for its nonce and the cipher itself. Boxes
// are laid out as `ChaChaPoly` lays them out and interoperate with it. Not thread-safe: one
// direction, one user. The context keeps the key schedule; it is wiped when the object goes.
class ChaChaPolyContext {
public:
  enum class Direction { seal, open };
  // Throws CryptoError when the key is not 32 bytes or the context cannot be made.
  ChaChaPolyContext(Direction direction, ByteView key);
  ~ChaChaPolyContext();
  ChaChaPolyContext(ChaChaPolyContext&& other) noexcept;
  ChaChaPolyContext& operator=(ChaChaPolyContext&& other) noexcept;
  ChaChaPolyContext(const ChaChaPolyContext&) = delete;
  ChaChaPolyContext& operator=(const ChaChaPolyContext&) = delete;

  // Seals `plaintext` under a fresh random nonce into `box`, which must hold exactly
  // `plaintext.size() + ChaChaPoly::overhead` bytes and may not overlap the plaintext except
  // where the plaintext already sits at the ciphertext's place (`box + 12`). Throws CryptoError
  // on a wrong size, an open-direction context or a cipher failure.
  void sealInto(ByteView plaintext, std::span<std::uint8_t> box);
  // Associated data, where given, is bound to the box as `ChaChaPoly` binds it.
  //
  // Opens `box` and writes its plaintext to `plain` (exactly `box.size() - 28` bytes; may be
  // the box's own ciphertext bytes, `box + 12`). False when the box is too short or does not
  // authenticate; the plaintext bytes written are then wiped. The context stays usable after
  // a failure.
  bool openInto(ByteView box, std::span<std::uint8_t> plain, ByteView associatedData = {});

  // Appends a whole box of `plaintext` (nonce, ciphertext, tag) to `out`. The plaintext is
  // copied in and sealed where it lands, a slice at a time, so every byte of `out` is written
  // once; `out` never needs zero-filling first and grows without reallocating when its capacity
  // holds the box. `plaintext` may not lie in `out`. Throws as `sealInto`, leaving `out` as it
  // was.
  void sealAppend(ByteView plaintext, Bytes& out, ByteView associatedData = {});
  // The same box laid out by the caller across buffers of its own (fragments): `beginSeal` draws
  // the nonce and writes it, each `sealUpdate` seals the next plaintext bytes into `out` (which
  // may be the plaintext itself), `finishSeal` writes the tag. Throws as `sealInto`.
  void beginSeal(std::span<std::uint8_t, ChaChaPoly::nonceLength> nonce,
                 ByteView associatedData = {});
  void sealUpdate(ByteView plaintext, std::uint8_t* out);
  void finishSeal(std::span<std::uint8_t, ChaChaPoly::tagLength> tag);
  // Opens the box that fills `box` and leaves its plaintext at the start of the same buffer,
  // 28 bytes shorter. False when the box is too short or does not authenticate; everything
  // written is then wiped and `box` is left empty. The context stays usable after a failure.
  bool openInPlace(Bytes& box, ByteView associatedData = {});

private:
  void* ctx_ = nullptr; // EVP_CIPHER_CTX
  Direction direction_;
};

} // namespace tamberlyn
