#pragma once
// One UDP sound datagram: a kind, the sender's counter, whether the sender hears its peer, and
// zero or more audio packets, sealed with ChaCha20-Poly1305 under the sender's direction key.
//
// On the wire:  0x54 | nonce (12) | ciphertext | tag (16), with the single byte 0x54 as the
// associated data. Plaintext (big-endian): kind (1) | counter (8) | hearsYou (1) | count (1) |
// count x (length (2) | AudioPacket bytes).
#include "kit/crypto/chacha_poly.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamberlyn {

struct SoundDatagram {
  enum class Kind : std::uint8_t { hello = 1, keepalive = 2, audio = 3 };

  static constexpr std::uint8_t tagByte = 0x54;
  static constexpr std::size_t headerSize = 11; // plaintext before the packets
  static constexpr std::size_t maxPackets = 255;
  static constexpr std::size_t maxPacketLength = 65535;

  Kind kind = Kind::keepalive;
  // Per-sender sequence number; a sender's first datagram carries 1.
  std::int64_t counter = 0;
  bool hearsYou = false;
  std::vector<AudioPacket> audio;

  // The wire form. Only the first 255 packets are written, and a packet encoding longer than
  // 65535 bytes is cut to that length (the peer then refuses the datagram). Throws CryptoError
  // when sealing fails (a key that is not 32 bytes); the caller then sends nothing.
  Bytes sealed(ByteView key) const;
  // The same with a sealing context made once for the sender's key and reused, as a sound
  // channel does for every datagram it sends.
  Bytes sealed(ChaChaPolyContext& sealer) const;

  // The datagram, or nothing when `sealed` is not a valid datagram for this key: wrong tag byte,
  // short data, a box that does not open (wrong key, damage, the other direction), an unknown
  // kind, a cut-off plaintext or an undecodable audio packet. Never throws for any input.
  static std::optional<SoundDatagram> open(ByteView sealed, ByteView key);
  // The same with an opening context made once for the peer's key and reused.
  static std::optional<SoundDatagram> open(ByteView sealed, ChaChaPolyContext& opener);

  friend bool operator==(const SoundDatagram&, const SoundDatagram&) = default;
};

// Presentation order of received audio: drops repeats and packets that arrive a little late,
// lets a new timeline well before the last packet through.
struct SoundOrder {
  // A packet at least this far before the last one starts a new timeline and is let through.
  static constexpr std::int64_t restartMicros = 200000;

  // Presentation time of the last packet let through.
  std::optional<std::int64_t> last;

  // The packets to play, in presentation order.
  std::vector<AudioPacket> admit(std::vector<AudioPacket> packets);
};

} // namespace tamberlyn
