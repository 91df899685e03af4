/*
 * Turns requests and replies into length-prefixed JSON frames and back. Encoders build the JSON
 * body first, then put its size in front; on the receiving side HelperFrameReader strips that
 * header and the decoders get the bare body. Malformed input comes back as an empty optional or a
 * reader state. A restart password takes its own path: it is spliced in after the JSON is written,
 * and on decoding it is either masked before parsing or wiped afterwards.
 */
#include "host/helper/helper_protocol.h"

#include "kit/protocol/json.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace tamberlyn {

namespace {

// Requests and replies are flat objects.
constexpr std::size_t messageDepth = 4;

constexpr std::string_view methodKey = "method";
constexpr std::string_view challengeKey = "challenge";
constexpr std::string_view accessFileKey = "accessFile";
constexpr std::string_view pathKey = "path";
constexpr std::string_view userKey = "user";
constexpr std::string_view passwordKey = "password";
constexpr std::string_view replyKey = "reply";

// Searches by the names `helperMethodName` gives, so both directions share one spelling. A new
// method must join this list too, or its requests are refused on decoding.
std::optional<HelperMethod> methodFromName(std::string_view name) {
  for (auto method : {HelperMethod::status, HelperMethod::syncAccess,
                      HelperMethod::updateAppFromPath, HelperMethod::restartWithUser}) {
    if (helperMethodName(method) == name)
      return method;
  }
  return std::nullopt;
}

// `size` must fit in 32 bits. The highest byte goes first: 300 is 0x012C and becomes 00 00 01 2C.
void appendHeader(SecretBytes& frame, std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  const std::uint8_t header[helperFrameHeaderSize] = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.append(ByteView(header, sizeof header));
}

// The result is ordinary memory, which is why the request encoder, whose body may hold a password,
// builds its frame itself.
Bytes plainFrame(const Bytes& body) {
  SecretBytes frame;
  appendHeader(frame, body.size());
  frame.append(body);
  return frame.exposeCopy();
}

} // namespace

std::string_view helperMethodName(HelperMethod method) {
  switch (method) {
  case HelperMethod::status:
    return "status";
  case HelperMethod::syncAccess:
    return "syncAccess";
  case HelperMethod::updateAppFromPath:
    return "updateAppFromPath";
  case HelperMethod::restartWithUser:
    return "restartWithUser";
  }
  return "status";
}

SecretBytes encodeHelperRequestFrame(const HelperRequest& request) {
  Json object = Json::object();
  writeMember(object, methodKey, std::string(helperMethodName(request.method)));
  switch (request.method) {
  case HelperMethod::status:
    writeMember(object, challengeKey, request.challenge);
    break;
  case HelperMethod::syncAccess:
    writeMember(object, accessFileKey, request.accessFile);
    break;
  case HelperMethod::updateAppFromPath:
    writeMember(object, pathKey, request.path);
    break;
  case HelperMethod::restartWithUser:
    writeOptionalMember(object, userKey, request.user);
    break;
  }
  const Bytes open = writeJson(object);
  SecretBytes body;
  // A password set on a request of another method is left out of the frame.
  if (!request.password || request.method != HelperMethod::restartWithUser) {
    body.append(open);
  } else {
    // The password is spliced in as Base64 written straight into wiped memory, so no ordinary
    // string ever holds it. `open` ends with the object's closing brace.
    body.append(ByteView(open.data(), open.size() - 1));
    // The leading comma is valid because the object already has its method member. Base64 contains
    // no quote or backslash, so the text needs no JSON escaping: the password "pw" ends the body
    // with ,"password":"cHc="}.
    body.append(asBytes(",\""));
    body.append(asBytes(passwordKey));
    body.append(asBytes("\":\""));
    const auto& password = *request.password;
    SecretBytes encoded(sodium_base64_ENCODED_LEN(password.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(reinterpret_cast<char*>(encoded.data()), encoded.size(), password.data(),
                      password.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoder's length counts its terminating NUL.
    body.append(ByteView(encoded.data(), encoded.size() - 1));
    body.append(asBytes("\"}"));
  }
  SecretBytes frame;
  appendHeader(frame, body.size());
  frame.append(body.view());
  return frame;
}

namespace {

// A copy of `body` in wiped memory with the Base64 of a password, as the encoder above splices
// it in, overwritten: the JSON reader then never holds the password in buffers of its own,
// which nobody wipes.
SecretBytes withoutPassword(ByteView body) {
  SecretBytes copy;
  copy.append(body);
  const std::string marker = "\"" + std::string(passwordKey) + "\":\"";
  const std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
  // Covers repeated password members too, resuming after each masked value. Characters are
  // replaced one for one and the closing quote stays, so "cHc=" becomes "AAAA" and the JSON keeps
  // its shape and length. `text` views the copy's own storage, which must not be resized
  // meanwhile.
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
    at += marker.size();
    for (; at < copy.size() && copy.data()[at] != '"' && copy.data()[at] != '\\'; ++at)
      copy.data()[at] = 'A';
  }
  return copy;
}

} // namespace

std::optional<HelperRequest> decodeHelperRequest(ByteView body, bool readPassword) {
  if (body.size() > maximumHelperRequestSize)
    return std::nullopt;
  // `body` is pointed at this copy below, so it has to live until parsing is done.
  const SecretBytes masked = readPassword ? SecretBytes() : withoutPassword(body);
  if (!readPassword)
    body = masked.view();
  try {
    Json object = parseJson(body, messageDepth);
    requireObject(object, "request");
    // The password's text is wiped in place whatever happens next.
    struct Wipe {
      Json& object;
      // Declared after `object`, so it is destroyed first, while the text still exists, on a
      // normal return as well as on an exception.
      ~Wipe() {
        if (auto it = object.find(std::string(passwordKey));
            it != object.end() && it->is_string()) {
          auto& text = it->get_ref<std::string&>();
          secureWipe(text.data(), text.size());
        }
      }
    } wipe{object};
    const auto method = methodFromName(readMember<std::string>(object, methodKey));
    if (!method)
      return std::nullopt;
    HelperRequest request;
    request.method = *method;
    // Reads just the chosen method's fields; others present in the object are ignored.
    switch (*method) {
    case HelperMethod::status:
      request.challenge = readMember<Bytes>(object, challengeKey);
      break;
    case HelperMethod::syncAccess:
      request.accessFile = readMember<Bytes>(object, accessFileKey);
      break;
    case HelperMethod::updateAppFromPath:
      request.path = readMember<std::string>(object, pathKey);
      break;
    case HelperMethod::restartWithUser:
      request.user = readOptionalMember<std::string>(object, userKey);
      if (!readPassword) {
        // An empty secret records that a password was given, so the caller can tell this from a
        // request without one. Null counts as not given.
        if (const auto it = object.find(std::string(passwordKey));
            it != object.end() && !it->is_null())
          request.password = SecretBytes();
      } else if (auto password = readOptionalMember<Bytes>(object, passwordKey)) {
        request.password = SecretBytes::adopt(*password);
      }
      break;
    }
    return request;
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

Bytes encodeHelperReplyFrame(const std::optional<std::string>& text) {
  Json object = Json::object();
  writeOptionalMember(object, replyKey, text);
  return plainFrame(writeJson(object));
}

// Uses the same key as a sentence reply, with nothing in the frame to tell them apart: the
// receiver must know from its request which kind to expect.
Bytes encodeHelperStatusReplyFrame(const std::optional<Bytes>& status) {
  Json object = Json::object();
  writeOptionalMember(object, replyKey, status);
  return plainFrame(writeJson(object));
}

std::optional<HelperReply> decodeHelperReply(ByteView body) {
  if (body.size() > maximumHelperReplySize)
    return std::nullopt;
  try {
    const Json object = parseJson(body, messageDepth);
    requireObject(object, "reply");
    // The text stays undecoded here; for a status reply, `statusBytes` does the second step.
    return HelperReply{readOptionalMember<std::string>(object, replyKey)};
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::optional<Bytes> statusBytes(const HelperReply& reply) {
  if (!reply.text)
    return std::nullopt;
  try {
    // Wrapping the text as a JSON value lets the codec for Bytes members decode it.
    return JsonCoding<Bytes>::decode(Json(*reply.text));
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
}

std::size_t HelperFrameReader::feed(ByteView input) {
  // A finished or refused frame takes no more input. A caller looping over a chunk must check
  // `state` after each call, or a return of 0 would keep it looping forever.
  if (state_ == State::tooLarge || state_ == State::empty || state_ == State::frame)
    return 0;
  std::size_t used = 0;
  // The header may arrive in pieces, say 3 bytes and then 1; the length is worked out once all
  // four are in.
  if (headerFilled_ < helperFrameHeaderSize) {
    const auto count = std::min(helperFrameHeaderSize - headerFilled_, input.size());
    if (count > 0)
      std::memcpy(header_ + headerFilled_, input.data(), count);
    headerFilled_ += count;
    used += count;
    if (headerFilled_ < helperFrameHeaderSize)
      return used;
    // Widening before the shift matters: a first byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    const std::uint32_t length = (std::uint32_t{header_[0]} << 24) |
                                 (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length == 0) {
      state_ = State::empty;
      return used;
    }
    // A length equal to the limit is still accepted.
    if (length > maximumSize_) {
      state_ = State::tooLarge;
      return used;
    }
    body_ = SecretBytes(length);
    bodyFilled_ = 0;
  }
  // Takes no more than the body lacks: with 6 of 10 bytes filled and 9 offered, it copies 4 and
  // leaves 5 to the caller. If the chunk ended with the header, it copies nothing and the state
  // stays `needMore`.
  const auto count = std::min(body_.size() - bodyFilled_, input.size() - used);
  if (count > 0)
    std::memcpy(body_.data() + bodyFilled_, input.data() + used, count);
  bodyFilled_ += count;
  used += count;
  if (bodyFilled_ == body_.size())
    state_ = State::frame;
  return used;
}

SecretBytes HelperFrameReader::takeFrame() {
  SecretBytes frame = std::move(body_);
  body_ = SecretBytes();
  // The header count stays at 4 while the body fills, which is what `inFrame` relies on. Clearing
  // it here makes `wanted` ask for a new header.
  headerFilled_ = 0;
  bodyFilled_ = 0;
  state_ = State::needMore;
  return frame;
}

} // namespace tamberlyn
