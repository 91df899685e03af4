/*
 * Turns the protocol's records into JSON objects and back, and implements the few operations the
 * records offer beyond plain storage. Text enumerations rest on one table each, searched in one
 * direction to write and in the other to read, so both directions share a single spelling. Records
 * are coded member by member under literal keys, and a record that holds another, such as the
 * hello with its device and intent, names the inner type in the member call. The operations cover
 * hit testing, clipboard fingerprints, a quality line for the user and error classification. Apart
 * from the fingerprint key, created on first use and constant afterwards, nothing here keeps state
 * between calls.
 */
#include "kit/protocol/protocol_records.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sodium.h>
#include <utility>

namespace tamberlyn {

namespace {

// N is written by hand at each table. Too small a number fails to compile, but too large a one
// pads the table with value-initialised pairs, whose empty text would make lookupCase("") return
// the enumerator with value zero. Change the count together with the entries.
template <typename E, std::size_t N> using RawTable = std::array<std::pair<E, std::string_view>, N>;

// Scans from the front and returns the first match. The returned view points at a string literal,
// so callers may keep it without copying.
template <typename E, std::size_t N>
std::string_view lookupRaw(const RawTable<E, N>& table, E value) {
  for (const auto& [e, text] : table) {
    if (e == value) {
      return text;
    }
  }
  // Reached when an enumerator has no table entry. The JSON encoder would then write an empty
  // string, which no table here can turn back into a value, so a new enumerator needs its entry in
  // the same change.
  return {};
}

// The reverse search compares the whole text exactly, including case: "ready" gives
// CapabilityStatus::ready, while "Ready" or "ready " gives nothing.
template <typename E, std::size_t N>
std::optional<E> lookupCase(const RawTable<E, N>& table, std::string_view text) {
  for (const auto& [e, raw] : table) {
    if (raw == text) {
      return e;
    }
  }
  return std::nullopt;
}

// The texts in this table and the ones below are what travels in the JSON. Renaming an enumerator
// is a local matter, but changing its text stops peers that use the old text from being
// understood.
constexpr RawTable<NetworkHint, 2> networkHints{{
    {NetworkHint::local, "local"},
    {NetworkHint::remote, "remote"},
}};

constexpr RawTable<CapabilityStatus, 5> capabilityStatuses{{
    {CapabilityStatus::ready, "ready"},
    {CapabilityStatus::off, "off"},
    {CapabilityStatus::needsPermission, "needsPermission"},
    {CapabilityStatus::unavailable, "unavailable"},
    {CapabilityStatus::notBuiltYet, "notBuiltYet"},
}};

constexpr RawTable<VideoStreamKind, 2> videoStreamKinds{{
    {VideoStreamKind::screen, "screen"},
    {VideoStreamKind::camera, "camera"},
}};

constexpr RawTable<ConnectionLevel, 3> connectionLevels{{
    {ConnectionLevel::good, "good"},
    {ConnectionLevel::reduced, "reduced"},
    {ConnectionLevel::poor, "poor"},
}};

// A new code needs an entry here and also a place in the switch of SessionError::isPermanent,
// which decides whether a retry makes sense.
constexpr RawTable<SessionError::Code, 7> sessionErrorCodes{{
    {SessionError::Code::versionMismatch, "versionMismatch"},
    {SessionError::Code::notPaired, "notPaired"},
    {SessionError::Code::pairingClosed, "pairingClosed"},
    {SessionError::Code::permissionMissing, "permissionMissing"},
    {SessionError::Code::busy, "busy"},
    {SessionError::Code::internalError, "internalError"},
    {SessionError::Code::networkTooSlow, "networkTooSlow"},
}};

// Positions matter: the decoder of ClientIntent switches on the index into this array, and the
// encoder picks names by the same index. Append new names at the end, or renumber both sides
// together.
constexpr std::string_view intentCases[] = {"pair", "session", "forget"};

// The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer always
// suffices and the error code needs no check. to_chars writes no terminating zero, hence the
// append up to result.ptr.
void appendInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value);
  out.append(buffer, result.ptr);
}

// A per-process random key for clipboard fingerprints.
const std::array<unsigned char, crypto_generichash_KEYBYTES>& fingerprintKey() {
  // A function-local static is initialised once, even when several threads arrive together. Every
  // later call sees the same key, without which equal clipboard items would not give equal
  // fingerprints.
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> bytes{};
    // sodium_init returns 1 when the library was already initialised, so only a negative result
    // counts as failure. It has to come before randombytes_buf.
    if (sodium_init() < 0) {
      std::abort(); // no usable random source: nothing in this process can be trusted
    }
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  return key;
}

// Expects a state that has been initialised and not yet finalised. An empty part still contributes
// its eight length bytes, and no data after them.
void hashPart(crypto_generichash_state& state, const unsigned char* data, std::size_t size) {
  // The length goes first so that no two different items feed the same byte stream.
  const std::uint64_t length = size;
  // The length is fed in the machine's own byte order. That is enough here because the digest is
  // only compared within the process that made it.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
  crypto_generichash_update(&state, data, size);
}

} // namespace

// Each pair below binds one enumeration to its table, and the overloads of rawValue let the coding
// macro further down serve every text enumeration with the same body.
std::string_view rawValue(NetworkHint value) {
  return lookupRaw(networkHints, value);
}
std::optional<NetworkHint> networkHintFromRawValue(std::string_view text) {
  return lookupCase(networkHints, text);
}
std::string_view rawValue(CapabilityStatus value) {
  return lookupRaw(capabilityStatuses, value);
}
std::optional<CapabilityStatus> capabilityStatusFromRawValue(std::string_view text) {
  return lookupCase(capabilityStatuses, text);
}
std::string_view rawValue(VideoStreamKind value) {
  return lookupRaw(videoStreamKinds, value);
}
std::optional<VideoStreamKind> videoStreamKindFromRawValue(std::string_view text) {
  return lookupCase(videoStreamKinds, text);
}
std::string_view rawValue(ConnectionLevel value) {
  return lookupRaw(connectionLevels, value);
}
std::optional<ConnectionLevel> connectionLevelFromRawValue(std::string_view text) {
  return lookupCase(connectionLevels, text);
}
std::string_view rawValue(SessionError::Code value) {
  return lookupRaw(sessionErrorCodes, value);
}
std::optional<SessionError::Code> sessionErrorCodeFromRawValue(std::string_view text) {
  return lookupCase(sessionErrorCodes, text);
}

// ---- Operations -----------------------------------------------------------------------------

bool TextInputFocus::contains(double px, double py) const {
  // Writing the test as !(size > 0) also turns away NaN, which a plain size <= 0 would let
  // through. A field with only one of the two sizes contains no point.
  if (!width || !height || !(*width > 0) || !(*height > 0)) {
    return false;
  }
  // x and y are the centre of the field, so half the size reaches to each side: with x = 0.5 and
  // width = 0.5, px from 0.25 to 0.75 is inside. A NaN coordinate fails the comparison and counts
  // as outside.
  return std::abs(px - x) <= *width / 2 && std::abs(py - y) <= *height / 2;
}

// A part that is absent and one that is present but empty are treated alike here, although
// operator== and fingerprint() tell them apart.
bool ClipboardItem::isEmpty() const {
  return (!text || text->empty()) && (!image || image->empty());
}

// Counts bytes, not characters: the text "é" in UTF-8 adds 2. An absent part adds 0.
std::int64_t ClipboardItem::byteCount() const {
  return static_cast<std::int64_t>((text ? text->size() : 0) + (image ? image->size() : 0));
}

// Feeds a keyed hash with a presence marker for each part, followed by the part itself if there is
// one, then prints the first 64 bits of the digest as a signed base 36 number. Since the key is
// random per process, the same item gives a different text in another run. Distinct items can in
// principle share a fingerprint, as with any hash.
std::string ClipboardItem::fingerprint() const {
  const auto& key = fingerprintKey();
  crypto_generichash_state state;
  crypto_generichash_init(&state, key.data(), key.size(), crypto_generichash_BYTES_MIN);
  // The marker separates missing text from empty text: the first feeds a single 0, the second a 1
  // followed by a zero length.
  const unsigned char textMarker = text ? 1 : 0;
  crypto_generichash_update(&state, &textMarker, 1);
  if (text) {
    hashPart(state, reinterpret_cast<const unsigned char*>(text->data()), text->size());
  }
  // Written whether or not there was text, so an item with only text and one with only an image
  // feed different streams even if their bytes agree.
  const unsigned char imageMarker = image ? 1 : 0;
  crypto_generichash_update(&state, &imageMarker, 1);
  if (image) {
    hashPart(state, image->data(), image->size());
  }
  std::array<unsigned char, crypto_generichash_BYTES_MIN> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());

  std::uint64_t bits = 0;
  // The first digest byte ends up in the highest position: bytes 01 and 02 give 0x0102 after two
  // rounds. The digest is longer than eight bytes, and the remainder is dropped.
  for (std::size_t i = 0; i < 8; ++i) {
    bits = bits << 8 | digest[i];
  }
  // Values from 2^63 upwards become negative through two's complement conversion, which is where
  // the minus sign further down comes from.
  const auto hash = static_cast<std::int64_t>(bits);
  // Base 36 through the unsigned magnitude, so the most negative value needs no negation.
  std::uint64_t magnitude = hash < 0 ? ~bits + 1 : bits;
  static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  // Digits come out lowest first, so each goes in at the front: 71 gives 'Z' (35), then '1',
  // making "1Z". The loop body runs before the test so that zero yields "0" and not an empty
  // string.
  do {
    out.insert(out.begin(), digits[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  // The sign is added after the digits because it too goes in at the front: -71 becomes "-1Z".
  if (hash < 0) {
    out.insert(out.begin(), '-');
  }
  return out;
}

// Builds the line from left to right. A bitRate of 12000000, 60 frames, a scale of 0.75 and the
// level reduced give "Picture 12.0 Mbps, 60 fps", then ", softer (75%)", then the text for a
// lowered stream.
std::string StreamQuality::summary() const {
  static constexpr std::string_view picture = "Picture ";
  static constexpr std::string_view mbps = " Mbps";
  static constexpr std::string_view fps = " fps";
  static constexpr std::string_view softer = ", softer (";
  static constexpr std::string_view lowered = " \u2014 lowered for a slow network";
  static constexpr std::string_view verySlow = " \u2014 very slow network";

  std::string out(picture);
  char buffer[64];
  // Bits per second become decimal megabits, shown with one decimal: 12345678 turns into "12.3".
  // Even the largest 64-bit rate needs under twenty characters, so the buffer cannot run out.
  const auto megabits = static_cast<double>(bitRate) / 1'000'000.0;
  const auto result =
      std::to_chars(std::begin(buffer), std::end(buffer), megabits, std::chars_format::fixed, 1);
  out.append(buffer, result.ptr);
  out += mbps;
  out += ", ";
  appendInteger(out, framesPerSecond);
  out += fps;
  // A scale that is not finite, or whose hundredfold does not fit an integer, has no percentage
  // to show; the part is left out rather than converted blindly.
  const double percent = resolutionScale * 100;
  // A NaN scale already fails the first comparison, and negative infinity fails isfinite. The
  // scale being below 1 caps the percentage from above, so only the lower bound has to be tested
  // before the integer cast. At a scale of 1 or more the picture is not reduced and the part is
  // omitted.
  if (resolutionScale < 1 && std::isfinite(percent) && percent > -9.2e18) {
    out += softer;
    // Truncating instead of rounding keeps a slightly reduced picture from reading as 100%: 0.999
    // shows as 99.
    appendInteger(out, static_cast<std::int64_t>(std::trunc(percent)));
    out += "%)";
  }
  // The level takes precedence over limitedByNetwork, which is consulted only when the level is
  // good. A poor level therefore shows its own text whatever the flag says.
  switch (level) {
  case ConnectionLevel::good:
    if (limitedByNetwork) {
      out += lowered;
    }
    break;
  case ConnectionLevel::reduced:
    out += lowered;
    break;
  case ConnectionLevel::poor:
    out += verySlow;
    break;
  }
  return out;
}

// Permanent are the codes that need someone to update, pair, open pairing or grant a permission.
// The others describe conditions that may pass by themselves. The switch has no default, so
// compilers that warn about unhandled enumerators can point out a newly added code.
bool SessionError::isPermanent() const {
  switch (code) {
  case Code::versionMismatch:
  case Code::notPaired:
  case Code::pairingClosed:
  case Code::permissionMissing:
    return true;
  case Code::busy:
  case Code::internalError:
  case Code::networkTooSlow:
    return false;
  }
  // Reached only if code holds a number outside the enumerators; such an error counts as
  // temporary.
  return false;
}

std::string SessionErrorText::networkTooSlow(std::int64_t seconds) {
  static constexpr std::string_view prefix = "Nothing got through for ";
  static constexpr std::string_view suffix =
      " seconds. Tamberlyn will reconnect when the network recovers.";
  // The prefix ends and the suffix begins with a space, so the number goes in between without
  // padding.
  std::string out(prefix);
  appendInteger(out, seconds);
  out += suffix;
  return out;
}

// ---- JSON -----------------------------------------------------------------------------------

#define TAMBERLYN_RAW_TEXT_CODING(Type, fromRaw)                                                   \
  Type JsonCoding<Type>::decode(const Json& value) {                                               \
    return decodeRawText<Type>(value, fromRaw);                                                    \
  }                                                                                                \
  Json JsonCoding<Type>::encode(const Type& value) {                                               \
    return std::string(rawValue(value));                                                           \
  }

// Each use defines decode and encode for one enumeration. The reading function is passed in
// because its name differs by type, while rawValue is found by overload.
TAMBERLYN_RAW_TEXT_CODING(NetworkHint, networkHintFromRawValue)
TAMBERLYN_RAW_TEXT_CODING(CapabilityStatus, capabilityStatusFromRawValue)
TAMBERLYN_RAW_TEXT_CODING(VideoStreamKind, videoStreamKindFromRawValue)
TAMBERLYN_RAW_TEXT_CODING(ConnectionLevel, connectionLevelFromRawValue)
TAMBERLYN_RAW_TEXT_CODING(SessionError::Code, sessionErrorCodeFromRawValue)
#undef TAMBERLYN_RAW_TEXT_CODING

VideoCodec JsonCoding<VideoCodec>::decode(const Json& value) {
  // The codec travels as a number, unlike the text enumerations above. It is read as a byte first,
  // and a byte that matches no codec throws instead of falling back to a default.
  if (auto codec = videoCodecFromByte(JsonCoding<std::uint8_t>::decode(value))) {
    return *codec;
  }
  throw JsonDecodeError("Unknown video codec");
}
Json JsonCoding<VideoCodec>::encode(const VideoCodec& value) {
  return rawValue(value);
}

DeviceInfo JsonCoding<DeviceInfo>::decode(const Json& v) {
  // The values fill the struct by position. All four are strings, so reordering the fields of
  // DeviceInfo without reordering this list would still compile and silently swap them. The same
  // care applies to the other decoders that return a braced list.
  return {readMember<std::string>(v, "id"), readMember<std::string>(v, "name"),
          readMember<std::string>(v, "model"), readMember<std::string>(v, "appVersion")};
}
Json JsonCoding<DeviceInfo>::encode(const DeviceInfo& r) {
  Json o = Json::object();
  writeMember(o, "id", r.id);
  writeMember(o, "name", r.name);
  writeMember(o, "model", r.model);
  writeMember(o, "appVersion", r.appVersion);
  return o;
}

// The index says which name was found and the payload is the object under it:
// {"session":{"deviceID":"A"}} selects index 1 and yields Session with "A".
ClientIntent JsonCoding<ClientIntent>::decode(const Json& v) {
  const auto selected = selectCase(v, intentCases);
  switch (selected.index) {
  case 0:
    // Pair carries no data, so its payload is not looked at.
    return ClientIntent::Pair{};
  case 1:
    return ClientIntent::Session{readMember<std::string>(selected.payload, "deviceID")};
  // Stands for index 2. A fourth intent name would also land here and be read as Forget until it
  // gets a case of its own.
  default:
    return ClientIntent::Forget{readMember<std::string>(selected.payload, "deviceID")};
  }
}
Json JsonCoding<ClientIntent>::encode(const ClientIntent& r) {
  // There is one overload for each alternative of the variant. Adding an alternative without an
  // overload fails to compile at std::visit, so the encoder cannot miss one.
  struct Visitor {
    Json operator()(const ClientIntent::Pair&) const { return makeCase(intentCases[0]); }
    Json operator()(const ClientIntent::Session& c) const {
      Json p = Json::object();
      writeMember(p, "deviceID", c.deviceID);
      return makeCase(intentCases[1], std::move(p));
    }
    Json operator()(const ClientIntent::Forget& c) const {
      Json p = Json::object();
      writeMember(p, "deviceID", c.deviceID);
      return makeCase(intentCases[2], std::move(p));
    }
  };
  return std::visit(Visitor{}, r.value);
}

MediaState JsonCoding<MediaState>::decode(const Json& v) {
  // Three flags of the same type in a row: their order has to follow the declaration of
  // MediaState.
  return {readMember<bool>(v, "camera"), readMember<bool>(v, "microphone"),
          readMember<bool>(v, "returnAudio")};
}
Json JsonCoding<MediaState>::encode(const MediaState& r) {
  Json o = Json::object();
  writeMember(o, "camera", r.camera);
  writeMember(o, "microphone", r.microphone);
  writeMember(o, "returnAudio", r.returnAudio);
  return o;
}

ScreenSize JsonCoding<ScreenSize>::decode(const Json& v) {
  return {readMember<std::int64_t>(v, "width"), readMember<std::int64_t>(v, "height"),
          readMember<std::int64_t>(v, "scale")};
}
Json JsonCoding<ScreenSize>::encode(const ScreenSize& r) {
  Json o = Json::object();
  writeMember(o, "width", r.width);
  writeMember(o, "height", r.height);
  writeMember(o, "scale", r.scale);
  return o;
}

ClientHello JsonCoding<ClientHello>::decode(const Json& v) {
  // Filled by field name, so the order of these lines does not decide which field gets which
  // value. The kind of read does matter: fields declared std::optional use readOptionalMember,
  // which keeps "not stated" distinct from an explicit false.
  ClientHello r;
  r.protocolVersion = readMember<std::int64_t>(v, "protocolVersion");
  r.device = readMember<DeviceInfo>(v, "device");
  r.intent = readMember<ClientIntent>(v, "intent");
  r.maxVideoDimension = readMember<std::int64_t>(v, "maxVideoDimension");
  r.media = readMember<MediaState>(v, "media");
  r.proof = readMember<Bytes>(v, "proof");
  r.network = readMember<NetworkHint>(v, "network");
  r.screen = readOptionalMember<ScreenSize>(v, "screen");
  r.maxFramesPerSecond = readMember<std::int64_t>(v, "maxFramesPerSecond");
  r.drawsPointer = readMember<bool>(v, "drawsPointer");
  r.keyShare = readOptionalMember<Bytes>(v, "keyShare");
  r.soundDatagrams = readOptionalMember<bool>(v, "soundDatagrams");
  r.fitsScreen = readOptionalMember<bool>(v, "fitsScreen");
  return r;
}
// Keys and the choice between required and optional have to mirror the decoder line by line; a key
// spelled differently on one side would not be found on the other.
Json JsonCoding<ClientHello>::encode(const ClientHello& r) {
  Json o = Json::object();
  writeMember(o, "protocolVersion", r.protocolVersion);
  writeMember(o, "device", r.device);
  writeMember(o, "intent", r.intent);
  writeMember(o, "maxVideoDimension", r.maxVideoDimension);
  writeMember(o, "media", r.media);
  writeMember(o, "proof", r.proof);
  writeMember(o, "network", r.network);
  writeOptionalMember(o, "screen", r.screen);
  writeMember(o, "maxFramesPerSecond", r.maxFramesPerSecond);
  writeMember(o, "drawsPointer", r.drawsPointer);
  writeOptionalMember(o, "keyShare", r.keyShare);
  writeOptionalMember(o, "soundDatagrams", r.soundDatagrams);
  writeOptionalMember(o, "fitsScreen", r.fitsScreen);
  return o;
}

HostWelcome JsonCoding<HostWelcome>::decode(const Json& v) {
  return {readMember<std::int64_t>(v, "protocolVersion"), readMember<DeviceInfo>(v, "host"),
          readOptionalMember<bool>(v, "pencilInput")};
}
Json JsonCoding<HostWelcome>::encode(const HostWelcome& r) {
  Json o = Json::object();
  writeMember(o, "protocolVersion", r.protocolVersion);
  writeMember(o, "host", r.host);
  writeOptionalMember(o, "pencilInput", r.pencilInput);
  return o;
}

PairingGrant JsonCoding<PairingGrant>::decode(const Json& v) {
  // Host ID, host name and device ID are adjacent strings, so a swap would go unnoticed by the
  // compiler. The secret passes through as the bytes it holds; sealing and opening it are not done
  // here.
  return {readMember<std::string>(v, "hostID"), readMember<std::string>(v, "hostName"),
          readMember<std::string>(v, "deviceID"), readMember<Bytes>(v, "secret")};
}
Json JsonCoding<PairingGrant>::encode(const PairingGrant& r) {
  Json o = Json::object();
  writeMember(o, "hostID", r.hostID);
  writeMember(o, "hostName", r.hostName);
  writeMember(o, "deviceID", r.deviceID);
  writeMember(o, "secret", r.secret);
  return o;
}

StreamConfig JsonCoding<StreamConfig>::decode(const Json& v) {
  // An unknown codec number makes the VideoCodec decoder throw, so no config with a made-up codec
  // results.
  return {readMember<std::int64_t>(v, "width"), readMember<std::int64_t>(v, "height"),
          readMember<VideoCodec>(v, "codec")};
}
Json JsonCoding<StreamConfig>::encode(const StreamConfig& r) {
  Json o = Json::object();
  writeMember(o, "width", r.width);
  writeMember(o, "height", r.height);
  writeMember(o, "codec", r.codec);
  return o;
}

TextInputFocus JsonCoding<TextInputFocus>::decode(const Json& v) {
  // Width and height are read independently. A focus with just one of them still decodes, but
  // contains() then answers false for every point.
  return {readMember<std::string>(v, "identifier"), readMember<double>(v, "x"),
          readMember<double>(v, "y"), readOptionalMember<double>(v, "width"),
          readOptionalMember<double>(v, "height")};
}
Json JsonCoding<TextInputFocus>::encode(const TextInputFocus& r) {
  Json o = Json::object();
  writeMember(o, "identifier", r.identifier);
  writeMember(o, "x", r.x);
  writeMember(o, "y", r.y);
  writeOptionalMember(o, "width", r.width);
  writeOptionalMember(o, "height", r.height);
  return o;
}

HostMediaStatus JsonCoding<HostMediaStatus>::decode(const Json& v) {
  HostMediaStatus r;
  // The five capability states are required members, so the `unavailable` defaults of the struct
  // are replaced on every successful decode. The members after them are optional.
  r.screenCapture = readMember<CapabilityStatus>(v, "screenCapture");
  r.remoteControl = readMember<CapabilityStatus>(v, "remoteControl");
  r.virtualCamera = readMember<CapabilityStatus>(v, "virtualCamera");
  r.virtualMicrophone = readMember<CapabilityStatus>(v, "virtualMicrophone");
  r.returnAudio = readMember<CapabilityStatus>(v, "returnAudio");
  r.restartAllowed = readOptionalMember<bool>(v, "restartAllowed");
  r.fileVault = readOptionalMember<bool>(v, "fileVault");
  r.loginAccess = readOptionalMember<bool>(v, "loginAccess");
  r.atLoginWindow = readOptionalMember<bool>(v, "atLoginWindow");
  r.loginUserName = readOptionalMember<std::string>(v, "loginUserName");
  r.meetingOnMac = readOptionalMember<bool>(v, "meetingOnMac");
  r.textInputFocus = readOptionalMember<TextInputFocus>(v, "textInputFocus");
  r.displayFitApplied = readOptionalMember<bool>(v, "displayFitApplied");
  r.unavailableReason = readOptionalMember<std::string>(v, "unavailableReason");
  return r;
}
Json JsonCoding<HostMediaStatus>::encode(const HostMediaStatus& r) {
  Json o = Json::object();
  writeMember(o, "screenCapture", r.screenCapture);
  writeMember(o, "remoteControl", r.remoteControl);
  writeMember(o, "virtualCamera", r.virtualCamera);
  writeMember(o, "virtualMicrophone", r.virtualMicrophone);
  writeMember(o, "returnAudio", r.returnAudio);
  writeOptionalMember(o, "restartAllowed", r.restartAllowed);
  writeOptionalMember(o, "fileVault", r.fileVault);
  writeOptionalMember(o, "loginAccess", r.loginAccess);
  writeOptionalMember(o, "atLoginWindow", r.atLoginWindow);
  writeOptionalMember(o, "loginUserName", r.loginUserName);
  writeOptionalMember(o, "meetingOnMac", r.meetingOnMac);
  writeOptionalMember(o, "textInputFocus", r.textInputFocus);
  writeOptionalMember(o, "displayFitApplied", r.displayFitApplied);
  writeOptionalMember(o, "unavailableReason", r.unavailableReason);
  return o;
}

PointerShape JsonCoding<PointerShape>::decode(const Json& v) {
  // After the image come five doubles whose meaning depends on position alone; keep them in the
  // order of the struct.
  return {readMember<Bytes>(v, "image"),     readMember<double>(v, "width"),
          readMember<double>(v, "height"),   readMember<double>(v, "hotSpotX"),
          readMember<double>(v, "hotSpotY"), readMember<double>(v, "displayWidth")};
}
Json JsonCoding<PointerShape>::encode(const PointerShape& r) {
  Json o = Json::object();
  writeMember(o, "image", r.image);
  writeMember(o, "width", r.width);
  writeMember(o, "height", r.height);
  writeMember(o, "hotSpotX", r.hotSpotX);
  writeMember(o, "hotSpotY", r.hotSpotY);
  writeMember(o, "displayWidth", r.displayWidth);
  return o;
}

ClipboardItem JsonCoding<ClipboardItem>::decode(const Json& v) {
  // Text and image may both be missing; the result is then a valid item for which isEmpty() is
  // true.
  return {readOptionalMember<std::string>(v, "text"), readOptionalMember<Bytes>(v, "image")};
}
Json JsonCoding<ClipboardItem>::encode(const ClipboardItem& r) {
  Json o = Json::object();
  writeOptionalMember(o, "text", r.text);
  writeOptionalMember(o, "image", r.image);
  return o;
}

StreamQuality JsonCoding<StreamQuality>::decode(const Json& v) {
  // resolutionScale is taken as the number received, without clamping, which is why summary() does
  // its own range test before converting it.
  return {readMember<std::int64_t>(v, "bitRate"), readMember<std::int64_t>(v, "framesPerSecond"),
          readMember<bool>(v, "limitedByNetwork"), readMember<double>(v, "resolutionScale"),
          readMember<ConnectionLevel>(v, "level")};
}
Json JsonCoding<StreamQuality>::encode(const StreamQuality& r) {
  Json o = Json::object();
  writeMember(o, "bitRate", r.bitRate);
  writeMember(o, "framesPerSecond", r.framesPerSecond);
  writeMember(o, "limitedByNetwork", r.limitedByNetwork);
  writeMember(o, "resolutionScale", r.resolutionScale);
  writeMember(o, "level", r.level);
  return o;
}

FileOffer JsonCoding<FileOffer>::decode(const Json& v) {
  return {readMember<std::string>(v, "id"), readMember<std::string>(v, "name"),
          readMember<std::int64_t>(v, "size")};
}
Json JsonCoding<FileOffer>::encode(const FileOffer& r) {
  Json o = Json::object();
  writeMember(o, "id", r.id);
  writeMember(o, "name", r.name);
  writeMember(o, "size", r.size);
  return o;
}

SessionError JsonCoding<SessionError>::decode(const Json& v) {
  // Uses the two-argument constructor, since a class with a base and constructors of its own is
  // not filled as an aggregate.
  return {readMember<SessionError::Code>(v, "code"), readMember<std::string>(v, "message")};
}
Json JsonCoding<SessionError>::encode(const SessionError& r) {
  // Only the code and the message are written. Whether the error is permanent is not sent; the
  // receiver works it out from the code with isPermanent().
  Json o = Json::object();
  writeMember(o, "code", r.code);
  writeMember(o, "message", r.message);
  return o;
}

} // namespace tamberlyn
