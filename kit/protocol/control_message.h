#pragma once
// The control messages of a session and their coding. Each message travels alone as the JSON
// payload of one `control` frame: an object with exactly one member named after the case, whose
// value is the payload object ({} without payload, "_0" for one unnamed value, else one key per
// named value).
#include "kit/protocol/frame.h"
#include "kit/protocol/protocol_records.h"
#include "kit/runtime/bytes.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamberlyn {

struct ControlMessage {
  // One struct per case, in declaration order; `name` is the case's JSON key. A single unnamed
  // payload is `value`.
  struct KeyShare {
    static constexpr std::string_view name = "keyShare";
    Bytes value; // the host's X25519 public key
    friend bool operator==(const KeyShare&, const KeyShare&) = default;
  };
  struct Challenge {
    static constexpr std::string_view name = "challenge";
    Bytes value;
    friend bool operator==(const Challenge&, const Challenge&) = default;
  };
  struct Hello {
    static constexpr std::string_view name = "hello";
    ClientHello value;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Welcome {
    static constexpr std::string_view name = "welcome";
    HostWelcome value;
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  struct PairingGranted {
    static constexpr std::string_view name = "pairingGranted";
    PairingGrant value;
    friend bool operator==(const PairingGranted&, const PairingGranted&) = default;
  };
  struct StreamConfig {
    static constexpr std::string_view name = "streamConfig";
    ::tamberlyn::StreamConfig value;
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
  };
  struct HostStatus {
    static constexpr std::string_view name = "hostStatus";
    HostMediaStatus value;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
  };
  struct MediaState {
    static constexpr std::string_view name = "mediaState";
    ::tamberlyn::MediaState value;
    friend bool operator==(const MediaState&, const MediaState&) = default;
  };
  struct DisplayFit {
    static constexpr std::string_view name = "displayFit";
    bool fits = false;
    std::optional<ScreenSize> screen;
    friend bool operator==(const DisplayFit&, const DisplayFit&) = default;
  };
  struct RequestKeyframe {
    static constexpr std::string_view name = "requestKeyframe";
    VideoStreamKind value = VideoStreamKind::screen;
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct Clipboard {
    static constexpr std::string_view name = "clipboard";
    ClipboardItem value;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Quality {
    static constexpr std::string_view name = "quality";
    StreamQuality value;
    friend bool operator==(const Quality&, const Quality&) = default;
  };
  struct Delivered {
    static constexpr std::string_view name = "delivered";
    std::int64_t screenBytes = 0;
    friend bool operator==(const Delivered&, const Delivered&) = default;
  };
  struct CameraDelivered {
    static constexpr std::string_view name = "cameraDelivered";
    std::int64_t bytes = 0;
    friend bool operator==(const CameraDelivered&, const CameraDelivered&) = default;
  };
  struct FileStart {
    static constexpr std::string_view name = "fileStart";
    FileOffer value;
    friend bool operator==(const FileStart&, const FileStart&) = default;
  };
  struct FileEnd {
    static constexpr std::string_view name = "fileEnd";
    std::string id;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
  };
  struct FileCancel {
    static constexpr std::string_view name = "fileCancel";
    std::string id;
    std::optional<std::string> reason;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
  };
  struct PointerShape {
    static constexpr std::string_view name = "pointerShape";
    ::tamberlyn::PointerShape value;
    friend bool operator==(const PointerShape&, const PointerShape&) = default;
  };
  struct PointerPosition {
    static constexpr std::string_view name = "pointerPosition";
    double x = 0;
    double y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
  };
  struct RestartMac {
    static constexpr std::string_view name = "restartMac";
    friend bool operator==(const RestartMac&, const RestartMac&) = default;
  };
  struct RestartMacUnlocking {
    static constexpr std::string_view name = "restartMacUnlocking";
    Bytes sealedPassword;
    friend bool operator==(const RestartMacUnlocking&, const RestartMacUnlocking&) = default;
  };
  struct Restarting {
    static constexpr std::string_view name = "restarting";
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  struct RestartFailed {
    static constexpr std::string_view name = "restartFailed";
    std::string value;
    friend bool operator==(const RestartFailed&, const RestartFailed&) = default;
  };
  struct SoundChannel {
    static constexpr std::string_view name = "soundChannel";
    std::uint16_t port = 0;
    friend bool operator==(const SoundChannel&, const SoundChannel&) = default;
  };
  struct LoginWindowSignIn {
    static constexpr std::string_view name = "loginWindowSignIn";
    std::string username;
    Bytes sealedPassword;
    friend bool operator==(const LoginWindowSignIn&, const LoginWindowSignIn&) = default;
  };
  struct LoginWindowConnect {
    static constexpr std::string_view name = "loginWindowConnect";
    std::string username;
    Bytes sealedPassword;
    friend bool operator==(const LoginWindowConnect&, const LoginWindowConnect&) = default;
  };
  struct LoginWindowSignInResult {
    static constexpr std::string_view name = "loginWindowSignInResult";
    bool ok = false;
    std::optional<std::string> message;
    friend bool operator==(const LoginWindowSignInResult&,
                           const LoginWindowSignInResult&) = default;
  };
  struct Ping {
    static constexpr std::string_view name = "ping";
    std::uint64_t value = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    static constexpr std::string_view name = "pong";
    std::uint64_t value = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Error {
    static constexpr std::string_view name = "error";
    SessionError value;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct PairingForgotten {
    static constexpr std::string_view name = "pairingForgotten";
    std::string deviceID;
    friend bool operator==(const PairingForgotten&, const PairingForgotten&) = default;
  };
  struct Bye {
    static constexpr std::string_view name = "bye";
    friend bool operator==(const Bye&, const Bye&) = default;
  };

  using Value =
      std::variant<KeyShare, Challenge, Hello, Welcome, PairingGranted, StreamConfig, HostStatus,
                   MediaState, DisplayFit, RequestKeyframe, Clipboard, Quality, Delivered,
                   CameraDelivered, FileStart, FileEnd, FileCancel, PointerShape, PointerPosition,
                   RestartMac, RestartMacUnlocking, Restarting, RestartFailed, SoundChannel,
                   LoginWindowSignIn, LoginWindowConnect, LoginWindowSignInResult, Ping, Pong,
                   Error, PairingForgotten, Bye>;

  Value value;

  ControlMessage() = default;
  // Implicit from any case: `ControlMessage message = ControlMessage::Ping{17};`.
  template <typename Case>
  requires std::constructible_from<Value, Case&&> ControlMessage(Case&& c)
      : value(std::forward<Case>(c)) {}

  // The case's JSON key, e.g. "hostStatus".
  std::string_view caseName() const;
  template <typename Case> bool is() const { return std::holds_alternative<Case>(value); }
  template <typename Case> const Case* get() const { return std::get_if<Case>(&value); }

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

namespace ControlCoding {

// What sealing adds to a payload on the wire (nonce and tag).
inline constexpr std::size_t sealingOverhead = 28;

// The JSON bytes of a message. Throws JsonEncodeError for a non-finite number; nothing is made.
Bytes encode(const ControlMessage& message);

// The message in the opened payload of a `control` frame. Throws JsonDecodeError; no partial
// message results.
ControlMessage decode(ByteView payload);

// A `control` frame carrying `encode(message)`; throws as `encode` does.
Frame frame(const ControlMessage& message);

// Whether an encoded control payload of this size still fits one frame once sealed. Control
// frames are never fragmented and a receiver drops the connection on an oversized frame.
bool fitsSealedFrame(std::size_t encodedSize);

// The frame of `message`, or nothing when its sealed payload would exceed the frame limit, so a
// sender can skip it (a large clipboard item) instead of breaking the connection. Throws as
// `encode` does.
std::optional<Frame> frameIfFits(const ControlMessage& message);

} // namespace ControlCoding

} // namespace tamberlyn
