#pragma once
// The records carried by control messages, their small enumerations and the protocol constants.
// Every record is a plain value: fields in wire order, memberwise construction, field-by-field
// equality, and a JsonCoding specialization giving its JSON object (keys = field names).
#include "kit/protocol/file_offer.h"
#include "kit/protocol/json.h"
#include "kit/protocol/media_packet.h"
#include "kit/runtime/bytes.h"

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamberlyn {

namespace TamberlynProtocol {
inline constexpr std::int64_t version = 7;
// An item is sent or taken when its byte count is at most this.
inline constexpr std::int64_t maxClipboardBytes = 6'291'456;
inline constexpr std::string_view bonjourServiceType = "_tamberlyn._tcp";
inline constexpr std::uint16_t defaultPort = 47100;
inline constexpr std::uint16_t loginWindowPort = 47101;
} // namespace TamberlynProtocol

// ---- Raw-text enumerations ------------------------------------------------------------------
// Each reads back only from its exact raw text; `xxxFromRawValue` gives nothing for another text.

enum class NetworkHint { local, remote };
std::string_view rawValue(NetworkHint value);
std::optional<NetworkHint> networkHintFromRawValue(std::string_view text);

enum class CapabilityStatus { ready, off, needsPermission, unavailable, notBuiltYet };
std::string_view rawValue(CapabilityStatus value);
std::optional<CapabilityStatus> capabilityStatusFromRawValue(std::string_view text);

enum class VideoStreamKind { screen, camera };
std::string_view rawValue(VideoStreamKind value);
std::optional<VideoStreamKind> videoStreamKindFromRawValue(std::string_view text);

enum class ConnectionLevel { good, reduced, poor };
std::string_view rawValue(ConnectionLevel value);
std::optional<ConnectionLevel> connectionLevelFromRawValue(std::string_view text);

// ---- Records --------------------------------------------------------------------------------

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string model;
  std::string appVersion;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What a device wants from a connection: {"pair":{}}, {"session":{"deviceID":…}} or
// {"forget":{"deviceID":…}}.
struct ClientIntent {
  struct Pair {
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct Session {
    std::string deviceID;
    friend bool operator==(const Session&, const Session&) = default;
  };
  struct Forget {
    std::string deviceID;
    friend bool operator==(const Forget&, const Forget&) = default;
  };
  using Value = std::variant<Pair, Session, Forget>;

  Value value;

  ClientIntent() = default;
  // Implicit from any case, so `ClientIntent intent = ClientIntent::Pair{};` reads naturally.
  template <typename Case>
  requires std::constructible_from<Value, Case&&> ClientIntent(Case&& c)
      : value(std::forward<Case>(c)) {}
  friend bool operator==(const ClientIntent&, const ClientIntent&) = default;
};

struct MediaState {
  bool camera = false;
  bool microphone = false;
  bool returnAudio = false;

  static const MediaState allOff;
  friend bool operator==(const MediaState&, const MediaState&) = default;
};
inline constexpr MediaState MediaState::allOff{false, false, false};

struct ScreenSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t scale = 0;

  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ClientHello {
  std::int64_t protocolVersion = 0;
  DeviceInfo device;
  ClientIntent intent;
  std::int64_t maxVideoDimension = 0;
  MediaState media;
  Bytes proof;
  NetworkHint network = NetworkHint::local;
  std::optional<ScreenSize> screen;
  std::int64_t maxFramesPerSecond = 0;
  bool drawsPointer = false;
  std::optional<Bytes> keyShare;
  std::optional<bool> soundDatagrams; // absent counts as false
  std::optional<bool> fitsScreen;     // absent counts as false

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

struct HostWelcome {
  std::int64_t protocolVersion = 0;
  DeviceInfo host;
  std::optional<bool> pencilInput; // absent in the welcome that answers a pairing

  friend bool operator==(const HostWelcome&, const HostWelcome&) = default;
};

struct PairingGrant {
  std::string hostID;
  std::string hostName;
  std::string deviceID;
  Bytes secret; // sealed with the connection's wrap key

  friend bool operator==(const PairingGrant&, const PairingGrant&) = default;
};

struct StreamConfig {
  std::int64_t width = 0;
  std::int64_t height = 0;
  VideoCodec codec = VideoCodec::hevc; // in JSON its raw number

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// The focused editable text field; positions and sizes are fractions of the shared display.
struct TextInputFocus {
  std::string identifier;
  double x = 0;
  double y = 0;
  std::optional<double> width;
  std::optional<double> height;

  // Whether (px, py) lies on the field; edges count as inside; false without a positive size.
  bool contains(double px, double py) const;

  friend bool operator==(const TextInputFocus&, const TextInputFocus&) = default;
};

struct HostMediaStatus {
  CapabilityStatus screenCapture = CapabilityStatus::unavailable;
  CapabilityStatus remoteControl = CapabilityStatus::unavailable;
  CapabilityStatus virtualCamera = CapabilityStatus::unavailable;
  CapabilityStatus virtualMicrophone = CapabilityStatus::unavailable;
  CapabilityStatus returnAudio = CapabilityStatus::unavailable;
  std::optional<bool> restartAllowed;
  std::optional<bool> fileVault;
  std::optional<bool> loginAccess;
  std::optional<bool> atLoginWindow;
  std::optional<std::string> loginUserName;
  std::optional<bool> meetingOnMac;
  std::optional<TextInputFocus> textInputFocus;
  std::optional<bool> displayFitApplied;
  // Why screen capture or remote control reads `unavailable`, a sentence the device can show
  // ("The computer is locked"); absent when there is nothing to say. A device that does not know
  // the key ignores it, as it ignores every unknown key.
  std::optional<std::string> unavailableReason;

  friend bool operator==(const HostMediaStatus&, const HostMediaStatus&) = default;
};

struct PointerShape {
  Bytes image; // PNG
  double width = 0;
  double height = 0;
  double hotSpotX = 0;
  double hotSpotY = 0;
  double displayWidth = 0;

  friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

struct ClipboardItem {
  std::optional<std::string> text;
  std::optional<Bytes> image;

  bool isEmpty() const;
  // UTF-8 bytes of the text plus image bytes; compared with maxClipboardBytes.
  std::int64_t byteCount() const;
  // Equal for equal items within one run of the program; never sent or stored.
  std::string fingerprint() const;

  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

struct StreamQuality {
  std::int64_t bitRate = 0;
  std::int64_t framesPerSecond = 0;
  bool limitedByNetwork = false;
  double resolutionScale = 1.0;
  ConnectionLevel level = ConnectionLevel::good;

  // One line for the user, e.g. "Picture 12.0 Mbps, 60 fps, softer (75%) — lowered for a slow
  // network". Independent of the process locale.
  std::string summary() const;

  friend bool operator==(const StreamQuality&, const StreamQuality&) = default;
};

// Why the host ends a connection. Also usable as an exception whose what() is the message.
struct SessionError : std::exception {
  enum class Code {
    versionMismatch,
    notPaired,
    pairingClosed,
    permissionMissing,
    busy,
    internalError,
    networkTooSlow
  };

  Code code = Code::internalError;
  std::string message;

  SessionError() = default;
  SessionError(Code c, std::string m) : code(c), message(std::move(m)) {}

  // Trying again without the user's action cannot help.
  bool isPermanent() const;
  const char* what() const noexcept override { return message.c_str(); }

  friend bool operator==(const SessionError& a, const SessionError& b) {
    return a.code == b.code && a.message == b.message;
  }
};
std::string_view rawValue(SessionError::Code value);
std::optional<SessionError::Code> sessionErrorCodeFromRawValue(std::string_view text);

// The texts the host sends with each code.
namespace SessionErrorText {
inline constexpr std::string_view versionMismatch =
    "This computer runs a different version of Tamberlyn. Update both apps.";
inline constexpr std::string_view notPaired = "This device isn't paired with the computer.";
inline constexpr std::string_view noLongerPairedPairAgain =
    "This device is no longer paired with the computer. Pair it again.";
inline constexpr std::string_view noLongerPaired = "This device is no longer paired.";
inline constexpr std::string_view removedOnMac =
    "This device was removed on the computer. Pair it again to connect.";
inline constexpr std::string_view pairingClosed =
    "Pairing is closed on the computer. Start pairing there again.";
inline constexpr std::string_view pairingIncomplete =
    "Pairing didn't complete. Start pairing on the computer again.";
inline constexpr std::string_view codeMismatch =
    "The pairing code didn't match. Start pairing on the computer again.";
inline constexpr std::string_view codeAlreadyUsed =
    "This code was already used. Start pairing on the computer again.";
inline constexpr std::string_view pairingIncompleteTryAgain =
    "Pairing didn't complete. Try again on the computer.";
inline constexpr std::string_view pairingNotSaved =
    "The computer couldn't save this pairing. Try again on the computer.";
inline constexpr std::string_view sessionEndedOnMac = "The computer ended the session.";
inline constexpr std::string_view anotherDeviceConnected =
    "Another device connected to this computer.";
inline constexpr std::string_view captureStoppedPrefix = "Screen capture stopped: ";
// "Nothing got through for 20 seconds. Tamberlyn will reconnect when the network recovers."
std::string networkTooSlow(std::int64_t seconds);
} // namespace SessionErrorText

// ---- JSON coding ----------------------------------------------------------------------------
TAMBERLYN_JSON_CODING(NetworkHint);
TAMBERLYN_JSON_CODING(CapabilityStatus);
TAMBERLYN_JSON_CODING(VideoStreamKind);
TAMBERLYN_JSON_CODING(ConnectionLevel);
TAMBERLYN_JSON_CODING(SessionError::Code);
TAMBERLYN_JSON_CODING(VideoCodec);
TAMBERLYN_JSON_CODING(DeviceInfo);
TAMBERLYN_JSON_CODING(ClientIntent);
TAMBERLYN_JSON_CODING(MediaState);
TAMBERLYN_JSON_CODING(ScreenSize);
TAMBERLYN_JSON_CODING(ClientHello);
TAMBERLYN_JSON_CODING(HostWelcome);
TAMBERLYN_JSON_CODING(PairingGrant);
TAMBERLYN_JSON_CODING(StreamConfig);
TAMBERLYN_JSON_CODING(TextInputFocus);
TAMBERLYN_JSON_CODING(HostMediaStatus);
TAMBERLYN_JSON_CODING(PointerShape);
TAMBERLYN_JSON_CODING(ClipboardItem);
TAMBERLYN_JSON_CODING(StreamQuality);
TAMBERLYN_JSON_CODING(FileOffer);
TAMBERLYN_JSON_CODING(SessionError);

} // namespace tamberlyn
