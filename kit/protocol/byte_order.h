#pragma once
// Big-endian integers in binary payloads: writers that append to a buffer, and a bounds-checked
// reader that never reads past its input.
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace tamberlyn {

void appendUInt32BE(Bytes& out, std::uint32_t value);
void appendUInt64BE(Bytes& out, std::uint64_t value);
// Signed values travel as their two's-complement bit pattern.
void appendInt64BE(Bytes& out, std::int64_t value);

// Reads from a borrowed buffer, which must outlive the reader and every view it returns. A read
// that would pass the end throws `ReadError` and leaves the position where it was.
class ByteReader {
public:
  class ReadError : public std::runtime_error {
  public:
    enum class Case { outOfBounds };
    using enum Case;

    explicit ReadError(Case kind = outOfBounds);
    Case kind() const { return kind_; }
    friend bool operator==(const ReadError& a, const ReadError& b) { return a.kind_ == b.kind_; }

  private:
    Case kind_;
  };

  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  std::uint8_t readUInt8();
  std::uint32_t readUInt32();
  std::uint64_t readUInt64();
  std::int64_t readInt64();
  ByteView readBytes(std::size_t count);
  // Everything after the position, possibly nothing; never fails.
  ByteView readRemaining();

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

private:
  void require(std::size_t count) const;

  ByteView bytes_;
  std::size_t position_ = 0;
};

} // namespace tamberlyn
