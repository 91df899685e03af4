#pragma once
// The binary chunk of a file transfer (the payload of one `fileData` frame) and the errors of a
// transfer, shared by the sending and the receiving side.
#include "kit/protocol/json.h"
#include "kit/runtime/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tamberlyn {

namespace FileChunk {

// The most file bytes a sender puts in one chunk.
inline constexpr std::size_t size = 65536;
// 16 raw UUID bytes, then the 64-bit big-endian offset of the first data byte.
inline constexpr std::size_t headerSize = 24;

struct Decoded {
  Uuid id;
  std::int64_t offset;
  ByteView data; // borrows from the decoded payload
};

Bytes encode(const Uuid& id, std::int64_t offset, ByteView data);
// Nothing for a payload shorter than the header; the data part may be empty.
std::optional<Decoded> decode(ByteView bytes);

} // namespace FileChunk

// A failed transfer; what() is the user-facing sentence of its case.
class FileTransferError : public std::runtime_error {
public:
  enum class Case { outOfOrder, tooLarge, incomplete, notEnoughSpace, tooMany };
  using enum Case;

  explicit FileTransferError(Case kind);
  Case kind() const { return kind_; }

  static std::string_view description(Case kind);

private:
  Case kind_;
};

// The user-facing sentence of a failure thrown by the file-transfer code: the transfer error's
// text, or the system's description of a file-system error.
std::string fileErrorDescription(const std::exception& error);

} // namespace tamberlyn
