/*
 * Turns frames into bytes and a received byte stream back into frames. Encoding writes a five-byte
 * header followed by the payload; decoding checks the header before its length is used to cut
 * anything. The reader holds received bytes in one buffer with an offset to the first unread byte:
 * appending adds at the end, and taking a frame parses at the offset and then moves it past the
 * whole frame.
 */
#include "kit/protocol/frame.h"

#include "kit/protocol/byte_order.h"

#include <algorithm>
#include <limits>

namespace tamberlyn {

namespace {
constexpr const char* unknownTypeText = "unknown frame type";
constexpr const char* payloadTooLargeText = "frame payload too large";
constexpr const char* shortHeaderText = "frame header has the wrong size";
// Compacting only once the consumed front is large keeps appends amortized linear.
constexpr std::size_t compactThreshold = 64 * 1024;
} // namespace

std::optional<FrameType> frameTypeFromByte(std::uint8_t byte) {
  for (const FrameType type : allFrameTypes) {
    if (rawValue(type) == byte) {
      return type;
    }
  }
  return std::nullopt;
}

namespace FrameCodec {

DecodeError::DecodeError(Case kind, std::int64_t value, const char* text)
    : std::runtime_error(text), kind_(kind), value_(value) {}

DecodeError DecodeError::makeUnknownType(std::uint8_t byte) {
  return DecodeError(unknownType, byte, unknownTypeText);
}

DecodeError DecodeError::makePayloadTooLarge(std::int64_t length) {
  return DecodeError(payloadTooLarge, length, payloadTooLargeText);
}

DecodeError DecodeError::makeShortHeader() {
  return DecodeError(shortHeader, 0, shortHeaderText);
}

// The length check comes before the first write, so a refused payload leaves `out` as it was. A
// `control` payload of 258 bytes gives the header 01 00 00 01 02.
void appendHeader(Bytes& out, FrameType type, std::size_t payloadLength) {
  if (payloadLength > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("frame payload does not fit a 32-bit length");
  }
  out.push_back(rawValue(type));
  appendUInt32BE(out, static_cast<std::uint32_t>(payloadLength));
}

Bytes encode(const Frame& frame) {
  Bytes out;
  out.reserve(headerSize + frame.payload.size());
  appendHeader(out, frame.type, frame.payload.size());
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Header decodeHeader(ByteView header) {
  if (header.size() != headerSize) {
    throw DecodeError::makeShortHeader();
  }
  // The type is judged before the length, so a header that is wrong in both is reported as
  // `unknownType`.
  const auto type = frameTypeFromByte(header[0]);
  if (!type) {
    throw DecodeError::makeUnknownType(header[0]);
  }
  ByteReader reader(header.subspan(1));
  const std::int64_t length = reader.readUInt32();
  if (length > maxPayloadSize) {
    throw DecodeError::makePayloadTooLarge(length);
  }
  return {*type, length};
}

} // namespace FrameCodec

void FrameReader::append(ByteView bytes) {
  // With 100,000 of 150,000 bytes consumed, the front is dropped and 50,000 bytes move down. With
  // 100,000 of 300,000 it stays, since more would be moved than freed.
  if (offset_ > 0 && (offset_ == buffer_.size() ||
                      (offset_ >= compactThreshold && offset_ >= buffer_.size() / 2))) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameReader::next() {
  const ByteView unread = ByteView(buffer_).subspan(offset_);
  if (unread.size() < FrameCodec::headerSize) {
    return std::nullopt;
  }
  // Throws without consuming, so the same bad header is met again on every later call.
  const auto header = FrameCodec::decodeHeader(unread.first(FrameCodec::headerSize));
  const std::size_t total = FrameCodec::headerSize + static_cast<std::size_t>(header.length);
  // The offset has not moved yet, so the same header is parsed again once more bytes have arrived.
  if (unread.size() < total) {
    return std::nullopt;
  }
  const ByteView payload = unread.subspan(FrameCodec::headerSize, total - FrameCodec::headerSize);
  // The payload is copied out because a later `append` may move or reallocate the buffer under the
  // view.
  Frame frame{header.type, Bytes(payload.begin(), payload.end())};
  offset_ += total;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return frame;
}

} // namespace tamberlyn
