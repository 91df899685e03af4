/*
 * Converts integers to and from big-endian bytes by shifting, so the byte order of the machine
 * plays no part. Each fixed-size read has require() check its whole width before it touches the
 * buffer or moves position_, which is why a read that throws consumes nothing.
 */
#include "kit/protocol/byte_order.h"

namespace tamberlyn {

namespace {
constexpr const char* outOfBoundsText = "read past the end of the payload";
} // namespace

void appendUInt32BE(Bytes& out, std::uint32_t value) {
  // The highest byte goes first: 0x01020304 is appended as 01 02 03 04. The counter has to be
  // signed, since the loop ends when it drops to -8.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void appendUInt64BE(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void appendInt64BE(Bytes& out, std::int64_t value) {
  appendUInt64BE(out, static_cast<std::uint64_t>(value));
}

ByteReader::ReadError::ReadError(Case kind) : std::runtime_error(outOfBoundsText), kind_(kind) {}

void ByteReader::require(std::size_t count) const {
  // Compared with what is left instead of adding count to position_, because that sum could wrap
  // around for a huge count.
  if (count > remaining()) {
    throw ReadError(ReadError::outOfBounds);
  }
}

std::uint8_t ByteReader::readUInt8() {
  require(1);
  return bytes_[position_++];
}

std::uint32_t ByteReader::readUInt32() {
  require(4);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | bytes_[position_ + i];
  }
  position_ += 4;
  return value;
}

std::uint64_t ByteReader::readUInt64() {
  require(8);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = (value << 8) | bytes_[position_ + i];
  }
  position_ += 8;
  return value;
}

std::int64_t ByteReader::readInt64() {
  return static_cast<std::int64_t>(readUInt64());
}

ByteView ByteReader::readBytes(std::size_t count) {
  require(count);
  const ByteView out = bytes_.subspan(position_, count);
  position_ += count;
  return out;
}

ByteView ByteReader::readRemaining() {
  const ByteView out = bytes_.subspan(position_);
  position_ = bytes_.size();
  return out;
}

} // namespace tamberlyn
