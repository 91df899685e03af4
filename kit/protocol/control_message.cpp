/*
 * Turns control messages into JSON bytes and back, driven by the case list of the Value variant.
 * Encoding visits the variant, lets overload resolution pick the payloadOf() for the active case,
 * and wraps the result under the case's name. Decoding goes the other way: the name found in the
 * JSON gives an index into caseNames, and the same index in caseDecoders gives the function that
 * builds that case through its read() overload. Both tables are generated from the variant, so a
 * position in Value ties a case's name to its decoder.
 */
#include "kit/protocol/control_message.h"

#include <array>

namespace tamberlyn {

namespace {

using M = ControlMessage;
constexpr std::string_view unnamed = "_0";

// Payload of a case with one unnamed value: Ping{17} gives {"_0":17}, which encode() then places
// under "ping". readSingle() is the counterpart and uses the same key.
template <typename T> Json single(const T& value) {
  Json payload = Json::object();
  writeMember(payload, unnamed, value);
  return payload;
}

// ---- Payload writers: one overload per case, so a case without one does not compile. -------
Json payloadOf(const M::KeyShare& c) {
  return single(c.value);
}
Json payloadOf(const M::Challenge& c) {
  return single(c.value);
}
Json payloadOf(const M::Hello& c) {
  return single(c.value);
}
Json payloadOf(const M::Welcome& c) {
  return single(c.value);
}
Json payloadOf(const M::PairingGranted& c) {
  return single(c.value);
}
Json payloadOf(const M::StreamConfig& c) {
  return single(c.value);
}
Json payloadOf(const M::HostStatus& c) {
  return single(c.value);
}
Json payloadOf(const M::MediaState& c) {
  return single(c.value);
}
Json payloadOf(const M::DisplayFit& c) {
  Json p = Json::object();
  // The member names written in these overloads are repeated as literals in the matching read().
  // Only equal spelling connects the two, so a key has to change in both places.
  writeMember(p, "fits", c.fits);
  writeOptionalMember(p, "screen", c.screen);
  return p;
}
Json payloadOf(const M::RequestKeyframe& c) {
  return single(c.value);
}
Json payloadOf(const M::Clipboard& c) {
  return single(c.value);
}
Json payloadOf(const M::Quality& c) {
  return single(c.value);
}
Json payloadOf(const M::Delivered& c) {
  Json p = Json::object();
  writeMember(p, "screenBytes", c.screenBytes);
  return p;
}
Json payloadOf(const M::CameraDelivered& c) {
  Json p = Json::object();
  writeMember(p, "bytes", c.bytes);
  return p;
}
Json payloadOf(const M::FileStart& c) {
  return single(c.value);
}
Json payloadOf(const M::FileEnd& c) {
  Json p = Json::object();
  writeMember(p, "id", c.id);
  return p;
}
Json payloadOf(const M::FileCancel& c) {
  Json p = Json::object();
  writeMember(p, "id", c.id);
  writeOptionalMember(p, "reason", c.reason);
  return p;
}
Json payloadOf(const M::PointerShape& c) {
  return single(c.value);
}
Json payloadOf(const M::PointerPosition& c) {
  Json p = Json::object();
  writeMember(p, "x", c.x);
  writeMember(p, "y", c.y);
  return p;
}
Json payloadOf(const M::RestartMac&) {
  // A case without data still has a payload, the empty object, so each message keeps the same
  // outer form.
  return Json::object();
}
Json payloadOf(const M::RestartMacUnlocking& c) {
  Json p = Json::object();
  writeMember(p, "sealedPassword", c.sealedPassword);
  return p;
}
Json payloadOf(const M::Restarting&) {
  return Json::object();
}
Json payloadOf(const M::RestartFailed& c) {
  return single(c.value);
}
Json payloadOf(const M::SoundChannel& c) {
  Json p = Json::object();
  writeMember(p, "port", c.port);
  return p;
}
Json payloadOf(const M::LoginWindowSignIn& c) {
  Json p = Json::object();
  writeMember(p, "username", c.username);
  writeMember(p, "sealedPassword", c.sealedPassword);
  return p;
}
Json payloadOf(const M::LoginWindowConnect& c) {
  Json p = Json::object();
  writeMember(p, "username", c.username);
  writeMember(p, "sealedPassword", c.sealedPassword);
  return p;
}
Json payloadOf(const M::LoginWindowSignInResult& c) {
  Json p = Json::object();
  writeMember(p, "ok", c.ok);
  writeOptionalMember(p, "message", c.message);
  return p;
}
Json payloadOf(const M::Ping& c) {
  return single(c.value);
}
Json payloadOf(const M::Pong& c) {
  return single(c.value);
}
Json payloadOf(const M::Error& c) {
  return single(c.value);
}
Json payloadOf(const M::PairingForgotten& c) {
  Json p = Json::object();
  writeMember(p, "deviceID", c.deviceID);
  return p;
}
Json payloadOf(const M::Bye&) {
  return Json::object();
}

// ---- Payload readers: likewise one per case. -------------------------------------------------
template <typename Case, typename T> void readSingle(const Json& p, Case& c) {
  // T is spelled out by the callers because readMember() returns the value and cannot deduce its
  // type from the assignment.
  c.value = readMember<T>(p, unnamed);
}

void read(const Json& p, M::KeyShare& c) {
  readSingle<M::KeyShare, Bytes>(p, c);
}
void read(const Json& p, M::Challenge& c) {
  readSingle<M::Challenge, Bytes>(p, c);
}
void read(const Json& p, M::Hello& c) {
  readSingle<M::Hello, ClientHello>(p, c);
}
void read(const Json& p, M::Welcome& c) {
  readSingle<M::Welcome, HostWelcome>(p, c);
}
void read(const Json& p, M::PairingGranted& c) {
  readSingle<M::PairingGranted, PairingGrant>(p, c);
}
void read(const Json& p, M::StreamConfig& c) {
  // The two names differ: M::StreamConfig is the message case, while plain StreamConfig is the
  // record of the enclosing namespace that it carries. The same holds for MediaState and
  // PointerShape below.
  readSingle<M::StreamConfig, StreamConfig>(p, c);
}
void read(const Json& p, M::HostStatus& c) {
  readSingle<M::HostStatus, HostMediaStatus>(p, c);
}
void read(const Json& p, M::MediaState& c) {
  readSingle<M::MediaState, MediaState>(p, c);
}
void read(const Json& p, M::DisplayFit& c) {
  c.fits = readMember<bool>(p, "fits");
  c.screen = readOptionalMember<ScreenSize>(p, "screen");
}
void read(const Json& p, M::RequestKeyframe& c) {
  readSingle<M::RequestKeyframe, VideoStreamKind>(p, c);
}
void read(const Json& p, M::Clipboard& c) {
  readSingle<M::Clipboard, ClipboardItem>(p, c);
}
void read(const Json& p, M::Quality& c) {
  readSingle<M::Quality, StreamQuality>(p, c);
}
void read(const Json& p, M::Delivered& c) {
  c.screenBytes = readMember<std::int64_t>(p, "screenBytes");
}
void read(const Json& p, M::CameraDelivered& c) {
  c.bytes = readMember<std::int64_t>(p, "bytes");
}
void read(const Json& p, M::FileStart& c) {
  readSingle<M::FileStart, FileOffer>(p, c);
}
void read(const Json& p, M::FileEnd& c) {
  c.id = readMember<std::string>(p, "id");
}
void read(const Json& p, M::FileCancel& c) {
  c.id = readMember<std::string>(p, "id");
  c.reason = readOptionalMember<std::string>(p, "reason");
}
void read(const Json& p, M::PointerShape& c) {
  readSingle<M::PointerShape, PointerShape>(p, c);
}
void read(const Json& p, M::PointerPosition& c) {
  c.x = readMember<double>(p, "x");
  c.y = readMember<double>(p, "y");
}
// Nothing is read from the payload of a case without data, so whatever members it holds are
// ignored here.
void read(const Json&, M::RestartMac&) {}
void read(const Json& p, M::RestartMacUnlocking& c) {
  c.sealedPassword = readMember<Bytes>(p, "sealedPassword");
}
void read(const Json&, M::Restarting&) {}
void read(const Json& p, M::RestartFailed& c) {
  readSingle<M::RestartFailed, std::string>(p, c);
}
void read(const Json& p, M::SoundChannel& c) {
  c.port = readMember<std::uint16_t>(p, "port");
}
void read(const Json& p, M::LoginWindowSignIn& c) {
  c.username = readMember<std::string>(p, "username");
  c.sealedPassword = readMember<Bytes>(p, "sealedPassword");
}
void read(const Json& p, M::LoginWindowConnect& c) {
  c.username = readMember<std::string>(p, "username");
  c.sealedPassword = readMember<Bytes>(p, "sealedPassword");
}
void read(const Json& p, M::LoginWindowSignInResult& c) {
  c.ok = readMember<bool>(p, "ok");
  c.message = readOptionalMember<std::string>(p, "message");
}
void read(const Json& p, M::Ping& c) {
  readSingle<M::Ping, std::uint64_t>(p, c);
}
void read(const Json& p, M::Pong& c) {
  readSingle<M::Pong, std::uint64_t>(p, c);
}
void read(const Json& p, M::Error& c) {
  readSingle<M::Error, SessionError>(p, c);
}
void read(const Json& p, M::PairingForgotten& c) {
  c.deviceID = readMember<std::string>(p, "deviceID");
}
void read(const Json&, M::Bye&) {}

// ---- Tables built from the variant, so names and readers follow the case list. ------------
constexpr std::size_t caseCount = std::variant_size_v<M::Value>;
// Adding or removing a case stops the build here until the number is updated, a reminder to look
// at the coding of the whole list.
static_assert(caseCount == 32);

template <std::size_t... I>
constexpr std::array<std::string_view, caseCount> makeCaseNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, M::Value>::name...};
}
constexpr auto caseNames = makeCaseNames(std::make_index_sequence<caseCount>{});

// Starts from a default-constructed case and lets read() fill it. If a member fails to decode, the
// exception leaves before the return and the half-filled case is dropped. The return uses
// ControlMessage's implicit constructor.
template <std::size_t I> ControlMessage decodeCase(const Json& payload) {
  std::variant_alternative_t<I, M::Value> c;
  read(payload, c);
  return c;
}

using CaseDecoder = ControlMessage (*)(const Json&);
// Each alternative gets its own instance of decodeCase, and the array of their addresses lets an
// index known only at run time choose a type fixed at compile time.
template <std::size_t... I>
constexpr std::array<CaseDecoder, caseCount> makeDecoders(std::index_sequence<I...>) {
  return {&decodeCase<I>...};
}
constexpr auto caseDecoders = makeDecoders(std::make_index_sequence<caseCount>{});

} // namespace

std::string_view ControlMessage::caseName() const {
  return caseNames[value.index()];
}

namespace ControlCoding {

Bytes encode(const ControlMessage& message) {
  return writeJson(std::visit(
      [](const auto& c) {
        using Case = std::decay_t<decltype(c)>;
        return makeCase(Case::name, payloadOf(c));
      },
      message.value));
}

ControlMessage decode(ByteView payload) {
  const Json root = parseJson(payload);
  const auto selected = selectCase(root, caseNames);
  // Only the payload is read inside the try. Errors from parsing or from selecting the case pass
  // through unchanged, as no case name is known at that point; a bad payload has its name put in
  // front, as in "ping: " followed by the reason.
  try {
    return caseDecoders[selected.index](selected.payload);
  } catch (const JsonDecodeError& error) {
    throw JsonDecodeError(std::string(caseNames[selected.index]) + ": " + error.what());
  }
}

// No size check is made here, so a message whose content can grow large belongs in frameIfFits().
Frame frame(const ControlMessage& message) {
  return Frame{FrameType::control, encode(message)};
}

bool fitsSealedFrame(std::size_t encodedSize) {
  // The overhead is taken off the limit instead of added to encodedSize, which could wrap. A
  // payload of exactly maxPayloadSize - 28 bytes still fits; one byte more does not.
  return encodedSize <= static_cast<std::size_t>(FrameCodec::maxPayloadSize) - sealingOverhead;
}

std::optional<Frame> frameIfFits(const ControlMessage& message) {
  // Encoded once: the bytes that were measured are the ones moved into the frame.
  Bytes payload = encode(message);
  if (!fitsSealedFrame(payload.size())) {
    return std::nullopt;
  }
  return Frame{FrameType::control, std::move(payload)};
}

} // namespace ControlCoding

} // namespace tamberlyn
