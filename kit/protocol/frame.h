#pragma once
// One frame on a session connection: a type byte, a 32-bit big-endian payload length and the
// payload. The codec writes frames and parses headers; the reader cuts frames out of a byte stream.
#include "kit/runtime/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tamberlyn {

// The value of each case is its byte on the wire.
enum class FrameType : std::uint8_t {
  control = 0x01,
  input = 0x02,
  screenVideo = 0x10,
  cameraVideo = 0x11,
  microphoneAudio = 0x20,
  returnAudio = 0x21,
  fileData = 0x30,
  fragment = 0x40,
};

inline constexpr std::array<FrameType, 8> allFrameTypes = {
    FrameType::control,     FrameType::input,           FrameType::screenVideo,
    FrameType::cameraVideo, FrameType::microphoneAudio, FrameType::returnAudio,
    FrameType::fileData,    FrameType::fragment,
};

constexpr std::uint8_t rawValue(FrameType type) {
  return static_cast<std::uint8_t>(type);
}
// The case whose wire byte this is, or nothing for a byte that is not a frame type.
std::optional<FrameType> frameTypeFromByte(std::uint8_t byte);

struct Frame {
  FrameType type = FrameType::control;
  Bytes payload;

  friend bool operator==(const Frame&, const Frame&) = default;
};

namespace FrameCodec {

inline constexpr std::size_t headerSize = 5;
// The largest payload a receiver accepts; exactly this many bytes is still fine.
inline constexpr std::int64_t maxPayloadSize = 0x800000;

class DecodeError : public std::runtime_error {
public:
  enum class Case { unknownType, payloadTooLarge, shortHeader };
  using enum Case;

  static DecodeError makeUnknownType(std::uint8_t byte);
  static DecodeError makePayloadTooLarge(std::int64_t length);
  static DecodeError makeShortHeader();

  Case kind() const { return kind_; }
  // The refused type byte of `unknownType`.
  std::uint8_t typeByte() const { return static_cast<std::uint8_t>(value_); }
  // The declared length of `payloadTooLarge`.
  std::int64_t declaredLength() const { return value_; }

  friend bool operator==(const DecodeError& a, const DecodeError& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_;
  }

private:
  DecodeError(Case kind, std::int64_t value, const char* text);

  Case kind_;
  std::int64_t value_;
};

struct Header {
  FrameType type;
  std::int64_t length;

  friend bool operator==(const Header&, const Header&) = default;
};

// The wire form of a frame. Keeping the payload within `maxPayloadSize` is the sender's duty; a
// payload that does not fit a 32-bit length throws std::length_error.
Bytes encode(const Frame& frame);
// Writes the 5-byte header of a frame with this type and payload length into `out`.
void appendHeader(Bytes& out, FrameType type, std::size_t payloadLength);
// Parses exactly `headerSize` bytes; throws DecodeError.
Header decodeHeader(ByteView header);

} // namespace FrameCodec

// Cuts frames out of a received byte stream. A bad header makes the stream unusable: every call
// to `next` from then on throws the same error.
class FrameReader {
public:
  void append(ByteView bytes);
  // The next whole frame, or nothing while it is incomplete. Throws FrameCodec::DecodeError.
  std::optional<Frame> next();
  // Bytes received but not yet returned as frames.
  std::size_t bufferedSize() const { return buffer_.size() - offset_; }

private:
  Bytes buffer_;
  // Start of the unread bytes; the consumed front is dropped now and then, not per frame.
  std::size_t offset_ = 0;
};

} // namespace tamberlyn
