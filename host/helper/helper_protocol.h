#pragma once
// The helper's protocol on its Unix socket. One connection serves one call: the status request,
// then at most one real request, each answered once. Every message is a frame: a 4-byte
// big-endian length, then that many bytes of one JSON object. Requests name their method;
// replies carry one optional value ("reply"): Base64 bytes for status, a sentence for the others,
// absent for none. Sizes are checked before anything is allocated.
#include "kit/runtime/bytes.h"
#include "kit/runtime/secret_bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

// Where the daemon listens: "/run" stands for the system's service namespace.
inline constexpr std::string_view helperServiceName = "com.vellacourt.tamberlyn.helper";
inline constexpr std::string_view helperSocketPath = "/run/com.vellacourt.tamberlyn.helper.socket";

inline constexpr std::size_t helperFrameHeaderSize = 4;
// A reply is a status record (1 KiB) or a sentence; a request may carry a large access file.
inline constexpr std::size_t maximumHelperReplySize = 64 * 1024;
inline constexpr std::size_t maximumHelperRequestSize = 1024 * 1024;

enum class HelperMethod { status, syncAccess, updateAppFromPath, restartWithUser };

std::string_view helperMethodName(HelperMethod method);

// One request. Only the fields of its method are used; the password never leaves SecretBytes.
struct HelperRequest {
  HelperMethod method = HelperMethod::status;
  Bytes challenge;                     // status
  Bytes accessFile;                    // syncAccess: the access file's JSON, stored unchanged
  std::string path;                    // updateAppFromPath
  std::optional<std::string> user;     // restartWithUser
  std::optional<SecretBytes> password; // restartWithUser
};

// The whole frame (header included) of `request`, held as a secret because a restart request
// carries a password.
SecretBytes encodeHelperRequestFrame(const HelperRequest& request);
// Decodes a request body (without the header); nothing when it is not a well-formed request.
// Without `readPassword` a password in the request is not decoded at all: the request says one
// was given (an empty one) and nothing of it is copied out.
std::optional<HelperRequest> decodeHelperRequest(ByteView body, bool readPassword = true);

// The reply's single value: bytes for status, a sentence for the others; none for none.
struct HelperReply {
  std::optional<std::string> text; // sentence, or the status bytes' Base64
};
Bytes encodeHelperReplyFrame(const std::optional<std::string>& text);
Bytes encodeHelperStatusReplyFrame(const std::optional<Bytes>& status);
// Nothing when `body` is not a well-formed reply.
std::optional<HelperReply> decodeHelperReply(ByteView body);
// The status bytes of a reply value: nothing for none or for text that is not strict Base64.
std::optional<Bytes> statusBytes(const HelperReply& reply);

// Reads frames from a byte stream fed in chunks. The header is checked against `maximumSize`
// before the body's buffer exists; the body is kept in wiped memory.
class HelperFrameReader {
public:
  enum class State { needMore, frame, tooLarge, empty };

  explicit HelperFrameReader(std::size_t maximumSize) : maximumSize_(maximumSize) {}

  // Takes bytes from `input` up to the end of the current frame and returns how many it took.
  // After `frame`, `takeFrame` gives the body and the reader starts the next frame; after
  // `tooLarge` or `empty` the stream is unusable.
  std::size_t feed(ByteView input);
  State state() const { return state_; }
  SecretBytes takeFrame();
  // True while part of a frame has been read but not all of it.
  bool inFrame() const { return headerFilled_ > 0; }
  // How many more bytes the current frame needs as far as is known yet (the rest of the header,
  // or of the body), so a reader never takes bytes of the next frame from its stream.
  std::size_t wanted() const {
    return headerFilled_ < helperFrameHeaderSize ? helperFrameHeaderSize - headerFilled_
                                                 : body_.size() - bodyFilled_;
  }

private:
  std::size_t maximumSize_;
  State state_ = State::needMore;
  std::uint8_t header_[helperFrameHeaderSize] = {};
  std::size_t headerFilled_ = 0;
  SecretBytes body_;
  std::size_t bodyFilled_ = 0;
};

} // namespace tamberlyn
