/*
 * Builds and checks the record that ties a helper's answer to one request. `helperStatusReply`
 * encodes the caller's challenge together with the build, role and protocol version;
 * `verifyHelperStatusReply` parses such a reply and compares it with the challenge that was sent.
 * Both report problems through their return value, catching the JSON exceptions here.
 */
#include "host/helper/helper_status.h"

#include "host/core/bundle_info.h"
#include "kit/runtime/secret_bytes.h"

namespace tamberlyn {

namespace {
// The record is flat; anything deeper is not one.
constexpr std::size_t statusDepth = 4;
} // namespace

HelperServiceStatus JsonCoding<HelperServiceStatus>::decode(const Json& value) {
  const Json& object = requireObject(value, "HelperServiceStatus");
  HelperServiceStatus status;
  status.protocolVersion = readMember<std::int64_t>(object, "protocolVersion");
  status.bundleBuild = readMember<std::int64_t>(object, "bundleBuild");
  status.role = readMember<std::string>(object, "role");
  status.challenge = readMember<Bytes>(object, "challenge");
  return status;
}

Json JsonCoding<HelperServiceStatus>::encode(const HelperServiceStatus& status) {
  Json object = Json::object();
  writeMember(object, "protocolVersion", status.protocolVersion);
  writeMember(object, "bundleBuild", status.bundleBuild);
  writeMember(object, "role", status.role);
  writeMember(object, "challenge", status.challenge);
  return object;
}

std::optional<Bytes> helperStatusReply(ByteView challenge,
                                       std::optional<std::string_view> bundleVersion) {
  if (challenge.size() != HelperServiceStatus::challengeLength || !bundleVersion ||
      bundleVersion->empty())
    return std::nullopt;
  const auto build = parseBuildNumber(*bundleVersion);
  // Zero and negative builds yield no reply, matching the check on the receiving side.
  if (!build || *build <= 0)
    return std::nullopt;
  try {
    return writeJson(JsonCoding<HelperServiceStatus>::encode(
        {HelperServiceStatus::currentProtocolVersion, *build,
         std::string(HelperServiceStatus::administrationRole),
         Bytes(challenge.begin(), challenge.end())}));
  } catch (const JsonEncodeError&) {
    return std::nullopt;
  }
}

std::optional<HelperCallFailure> verifyHelperStatusReply(const std::optional<Bytes>& reply,
                                                         ByteView challenge) {
  // The size is tested before parsing, so an oversized reply costs no parsing work.
  if (!reply || reply->size() > HelperServiceStatus::maximumReplySize)
    return HelperCallFailure::invalidReply;
  HelperServiceStatus status;
  try {
    status = JsonCoding<HelperServiceStatus>::decode(parseJson(*reply, statusDepth));
  } catch (const JsonDecodeError&) {
    return HelperCallFailure::invalidReply;
  }
  // The order of checks decides the result: a reply with protocol version 2 is `incompatible` only
  // if its challenge, role and build are right. With another challenge it is `invalidReply`,
  // because its version says nothing about the helper that was asked.
  if (!constantTimeEqual(status.challenge, challenge))
    return HelperCallFailure::invalidReply;
  if (status.role != HelperServiceStatus::administrationRole || status.bundleBuild <= 0)
    return HelperCallFailure::invalidReply;
  if (status.protocolVersion != HelperServiceStatus::currentProtocolVersion)
    return HelperCallFailure::incompatible;
  return std::nullopt;
}

} // namespace tamberlyn
