// Checks arbitrary status replies against a fixed challenge. Whatever the bytes, the check
// decides without crashing, and it never accepts a reply that does not carry the challenge,
// protocol version 1, the administration role and a positive build.
#include "host/helper/helper_status.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tamberlyn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes challenge(HelperServiceStatus::challengeLength, 0x5a);
  const std::optional<Bytes> reply = Bytes(data, data + size);
  const auto check = verifyHelperStatusReply(reply, challenge);
  if (!check) {
    // Accepted: it must really be a good record for this challenge.
    const auto status = JsonCoding<HelperServiceStatus>::decode(parseJson(*reply));
    if (size > HelperServiceStatus::maximumReplySize || status.challenge != challenge ||
        status.protocolVersion != 1 || status.role != "administration" || status.bundleBuild <= 0)
      std::abort();
  }
  // The encoder's answer for the input as a version text is always accepted when given.
  const std::string version(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 32));
  if (const auto encoded = helperStatusReply(challenge, version);
      encoded && verifyHelperStatusReply(encoded, challenge))
    std::abort();
  return 0;
}
