/*
 * Packs and unpacks file chunks as a fixed header followed by raw data, and supplies the texts for
 * failed transfers. encode() and decode() must keep the same field order: id, offset, data.
 */
#include "kit/protocol/file_chunk.h"

#include "kit/protocol/byte_order.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace tamberlyn {

namespace FileChunk {

Bytes encode(const Uuid& id, std::int64_t offset, ByteView data) {
  Bytes out;
  out.reserve(headerSize + data.size());
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  appendInt64BE(out, offset);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<Decoded> decode(ByteView bytes) {
  // With the full 24 bytes present, the 16-byte id and 8-byte offset reads below cannot run out,
  // so short input gives nullopt and no ReadError. Exactly 24 bytes give a chunk with empty data.
  if (bytes.size() < headerSize) {
    return std::nullopt;
  }
  ByteReader reader(bytes);
  Decoded chunk{};
  const ByteView id = reader.readBytes(chunk.id.bytes.size());
  std::copy(id.begin(), id.end(), chunk.id.bytes.begin());
  chunk.offset = reader.readInt64();
  chunk.data = reader.readRemaining();
  return chunk;
}

} // namespace FileChunk

namespace {
constexpr std::string_view outOfOrderText = "Part of the file arrived out of order.";
constexpr std::string_view tooLargeText = "More arrived than the file's size.";
constexpr std::string_view incompleteText = "The file didn't arrive completely.";
constexpr std::string_view notEnoughSpaceText = "There isn't enough free space for it.";
constexpr std::string_view tooManyText =
    "Too many files are arriving at once. Send fewer at a time.";
} // namespace

std::string_view FileTransferError::description(Case kind) {
  switch (kind) {
  case outOfOrder:
    return outOfOrderText;
  case tooLarge:
    return tooLargeText;
  case incomplete:
    return incompleteText;
  case notEnoughSpace:
    return notEnoughSpaceText;
  case tooMany:
    // Leaves the switch for the final return, so a value outside the enum also gets a text.
    break;
  }
  return tooManyText;
}

FileTransferError::FileTransferError(Case kind)
    : std::runtime_error(std::string(description(kind))), kind_(kind) {}

std::string fileErrorDescription(const std::exception& error) {
  // The code's message is the system's sentence alone, whereas what() of a file-system error may
  // also carry operation names and paths. Other exceptions, FileTransferError among them, use
  // what().
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

} // namespace tamberlyn
