/*
 * Turns one sound datagram into its sealed wire bytes and back, and filters received audio by
 * presentation time. Sealing writes the plaintext fields in a fixed order and encrypts them behind
 * a clear tag byte. Opening checks the sizes and the tag, decrypts, and only then parses, so
 * unauthenticated bytes never reach the parser. The overloads that take a key build a context for
 * a single call and hand over to those that take a context.
 */
#include "kit/transport/sound_datagram.h"

#include "kit/crypto/chacha_poly.h"
#include "kit/crypto/crypto_error.h"
#include "kit/protocol/byte_order.h"

#include <algorithm>

namespace tamberlyn {
namespace {

std::optional<SoundDatagram::Kind> kindFromByte(std::uint8_t byte) {
  switch (byte) {
  case 1:
    return SoundDatagram::Kind::hello;
  case 2:
    return SoundDatagram::Kind::keepalive;
  case 3:
    return SoundDatagram::Kind::audio;
  default:
    return std::nullopt;
  }
}

// The tag byte travels in clear but is authenticated, so sealing and opening must both pass this
// same array or no box opens.
constexpr std::uint8_t associatedData[] = {SoundDatagram::tagByte};

std::optional<SoundDatagram> parsePlaintext(ByteView plain) {
  if (plain.size() < SoundDatagram::headerSize)
    return std::nullopt;
  // The size check above covers the fixed fields, 1 + 8 + 1 + 1 = 11 bytes; the reads in the loop
  // rely on the reader throwing when the data runs out, which open() turns into an empty result.
  const auto kind = kindFromByte(plain[0]);
  if (!kind)
    return std::nullopt;
  ByteReader reader(plain.subspan(1));
  SoundDatagram datagram;
  datagram.kind = *kind;
  datagram.counter = reader.readInt64();
  // Only the lowest bit counts; the other seven are ignored.
  datagram.hearsYou = (reader.readUInt8() & 1) != 0;
  const std::size_t count = reader.readUInt8();
  datagram.audio.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t high = reader.readUInt8();
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Bytes 0x01 0x2C give 256 + 44 = 300.
    const std::size_t length = (high << 8) | reader.readUInt8();
    datagram.audio.push_back(AudioPacket::parse(reader.readBytes(length)));
  }
  // Bytes after the last packet are ignored.
  return datagram;
}

} // namespace

Bytes SoundDatagram::sealed(ByteView key) const {
  ChaChaPolyContext sealer(ChaChaPolyContext::Direction::seal, key);
  return sealed(sealer);
}

Bytes SoundDatagram::sealed(ChaChaPolyContext& sealer) const {
  Bytes plain;
  plain.reserve(headerSize + audio.size() * (2 + AudioPacket::headerSize));
  plain.push_back(static_cast<std::uint8_t>(kind));
  appendInt64BE(plain, counter);
  plain.push_back(hearsYou ? 1 : 0);
  // The count must fit its single byte: 300 packets are written as 255, where a bare cast would
  // announce 44.
  const std::size_t count = std::min(audio.size(), maxPackets);
  plain.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes encoded = audio[i].serialized();
    const std::size_t length = std::min(encoded.size(), maxPacketLength);
    plain.push_back(static_cast<std::uint8_t>(length >> 8));
    plain.push_back(static_cast<std::uint8_t>(length & 0xff));
    plain.insert(plain.end(), encoded.begin(),
                 encoded.begin() + static_cast<std::ptrdiff_t>(length));
  }
  Bytes wire;
  wire.reserve(1 + plain.size() + ChaChaPoly::overhead);
  wire.push_back(tagByte);
  sealer.sealAppend(plain, wire, associatedData);
  return wire;
}

std::optional<SoundDatagram> SoundDatagram::open(ByteView sealed, ByteView key) {
  if (key.size() != ChaChaPoly::keyLength)
    return std::nullopt;
  try {
    ChaChaPolyContext opener(ChaChaPolyContext::Direction::open, key);
    return open(sealed, opener);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

std::optional<SoundDatagram> SoundDatagram::open(ByteView sealed, ChaChaPolyContext& opener) {
  if (sealed.size() < 2 || sealed[0] != tagByte)
    return std::nullopt;
  const ByteView box = sealed.subspan(1);
  if (box.size() < ChaChaPoly::overhead)
    return std::nullopt;
  // The plaintext size follows from the box: a datagram without audio is 40 bytes, less the tag
  // byte and 28 of overhead, which leaves the 11 header bytes.
  Bytes plain(box.size() - ChaChaPoly::overhead);
  if (!opener.openInto(box, plain, associatedData))
    return std::nullopt;
  try {
    return parsePlaintext(plain);
  } catch (const ByteReader::ReadError&) {
    return std::nullopt;
  } catch (const MediaPacketError&) {
    return std::nullopt;
  }
}

std::vector<AudioPacket> SoundOrder::admit(std::vector<AudioPacket> packets) {
  // Sorting first lets a batch that arrived out of order pass whole; a stable sort keeps the
  // earlier of two packets with equal times, and the later one is dropped as a repeat.
  std::stable_sort(packets.begin(), packets.end(), [](const AudioPacket& a, const AudioPacket& b) {
    return a.presentationMicros < b.presentationMicros;
  });
  std::vector<AudioPacket> kept;
  kept.reserve(packets.size());
  for (auto& packet : packets) {
    // With last at 1000000, a packet at 800000 is 200000 back and starts a new timeline, while one
    // at 800001 or at 1000000 itself is dropped.
    const std::int64_t t = packet.presentationMicros;
    // Here t <= last, so the unsigned difference is exact even at the extremes of outside input.
    const bool keep = !last || t > *last ||
                      static_cast<std::uint64_t>(*last) - static_cast<std::uint64_t>(t) >=
                          static_cast<std::uint64_t>(restartMicros);
    if (keep) {
      // Updated inside the loop, so each packet is judged against the one kept just before it,
      // also within one batch.
      last = t;
      kept.push_back(std::move(packet));
    }
  }
  return kept;
}

} // namespace tamberlyn
