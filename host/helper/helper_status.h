#pragma once
// The status record by which the helper daemon proves, for each call, that it is a compatible
// helper answering this very request: it echoes the caller's random challenge with its protocol
// version, build and role. The daemon encodes it; the app checks it before sending anything real.
#include "host/core/helper_call_result.h"
#include "kit/protocol/json.h"
#include "kit/runtime/bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlyn {

struct HelperServiceStatus {
  std::int64_t protocolVersion = 0;
  std::int64_t bundleBuild = 0;
  std::string role;
  Bytes challenge;

  static constexpr std::int64_t currentProtocolVersion = 1;
  static constexpr std::string_view administrationRole = "administration";
  static constexpr std::size_t challengeLength = 32;
  // A longer reply is refused without being parsed.
  static constexpr std::size_t maximumReplySize = 1024;
};
TAMBERLYN_JSON_CODING(HelperServiceStatus);

// The daemon's answer to a status request: the encoded record for `challenge` and its own
// `bundleVersion` ("CFBundleVersion"); nothing for a challenge other than 32 bytes or a version
// that is not a positive whole decimal number.
std::optional<Bytes> helperStatusReply(ByteView challenge,
                                       std::optional<std::string_view> bundleVersion);

// Nothing when `reply` is a good answer to `challenge`; else invalidReply or incompatible.
std::optional<HelperCallFailure> verifyHelperStatusReply(const std::optional<Bytes>& reply,
                                                         ByteView challenge);

} // namespace tamberlyn
