#pragma once
// The ways a framed connection can end badly: the two errors of a broken frame stream, the frame
// header decoder's own error (passed through unchanged), or an error of the stream below.
#include "kit/protocol/frame.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tamberlyn {

enum class ConnectionError {
  // The peer sent bytes that are not a valid frame, a fragment that breaks the reassembly rules,
  // or a sealed payload that does not open.
  malformedFrame,
  // The stream ended while a frame was being read.
  closedByPeer,
};

// The user-facing description of each case.
std::string_view description(ConnectionError error);

// What `FramedConnection::onClose` receives when the connection ended with an error.
class LinkError {
public:
  using Value = std::variant<ConnectionError, FrameCodec::DecodeError, std::error_code>;

  LinkError(ConnectionError error) : value_(error) {}
  LinkError(FrameCodec::DecodeError error) : value_(std::move(error)) {}
  LinkError(std::error_code error) : value_(error) {}

  const Value& value() const { return value_; }
  // The case, when this is a ConnectionError.
  std::optional<ConnectionError> connectionError() const;
  const FrameCodec::DecodeError* decodeError() const;
  std::optional<std::error_code> streamError() const;

  std::string description() const;

  friend bool operator==(const LinkError& a, const LinkError& b) { return a.value_ == b.value_; }

private:
  Value value_;
};

} // namespace tamberlyn
