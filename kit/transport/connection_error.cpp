/*
 * Gives typed access to the one error a link ended with and turns it into text. Each accessor
 * tests a single alternative of the variant and comes back empty for the others, and the member
 * description() asks them in turn.
 */
#include "kit/transport/connection_error.h"

namespace tamberlyn {

namespace {
constexpr std::string_view malformedFrameText =
    "The connection sent data Tamberlyn could not read.";
constexpr std::string_view closedByPeerText = "The other device closed the connection.";
} // namespace

std::string_view description(ConnectionError error) {
  switch (error) {
  case ConnectionError::malformedFrame:
    return malformedFrameText;
  case ConnectionError::closedByPeer:
    return closedByPeerText;
  }
  // Reached only for a value outside the enumerators, so the function still returns valid text.
  return malformedFrameText;
}

std::optional<ConnectionError> LinkError::connectionError() const {
  if (const auto* error = std::get_if<ConnectionError>(&value_))
    return *error;
  return std::nullopt;
}

// The pointer refers into this object and must not outlive it.
const FrameCodec::DecodeError* LinkError::decodeError() const {
  return std::get_if<FrameCodec::DecodeError>(&value_);
}

std::optional<std::error_code> LinkError::streamError() const {
  if (const auto* error = std::get_if<std::error_code>(&value_))
    return *error;
  return std::nullopt;
}

std::string LinkError::description() const {
  if (const auto error = connectionError())
    return std::string(tamberlyn::description(*error));
  if (const auto* error = decodeError())
    return error->what();
  // The two other alternatives are ruled out by now, so this get cannot throw; a fourth
  // alternative would need its own branch above.
  return std::get<std::error_code>(value_).message();
}

} // namespace tamberlyn
