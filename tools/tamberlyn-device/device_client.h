#pragma once
// A device as a host sees it, over real TLS: pairs with a typed code or an invitation link,
// connects with a session intent, or asks to be forgotten, and remembers its pairing in a file
// of its own. Used by the `tamberlyn-device` command and by the end-to-end tests.
//
// Confined to one AsioExecutor; `run` drives a MainLoop until the exchange is over.
#include "kit/protocol/control_message.h"
#include "kit/protocol/frame.h"
#include "kit/runtime/asio_executor.h"
#include "kit/runtime/secret_bytes.h"
#include "kit/stores/file_json_store.h"
#include "tools/tamberlyn-device/device_session.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

// What a paired device keeps: which host it paired with and its own id and secret there.
struct DevicePairing {
  std::string hostID;
  std::string hostName;
  std::string deviceID;
  SecretBytes secret;
  std::string installID;
};

template <> struct JsonCoding<DevicePairing> {
  static DevicePairing decode(const Json& value);
  static Json encode(const DevicePairing& value);
};

using DevicePairingStore = FileJSONStore<DevicePairing>;

class DeviceClient {
public:
  struct Endpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 47100;
  };

  struct Result {
    bool ok = false;
    std::string summary; // one line for the user
    std::vector<std::string> controlMessages;
    std::map<FrameType, std::int64_t> framesByType;
    std::optional<SessionError> error;
    // What a session carried (empty for pairing and forgetting).
    SessionRecord session;
  };

  // `installID` identifies this device's installation to the host (kept with the pairing).
  DeviceClient(MainLoop& loop, Endpoint endpoint, DeviceInfo device);

  // Pairs with the typed code (any grouping) or, when `code` is an invitation link, through it.
  // Returns the new pairing on success.
  std::pair<Result, std::optional<DevicePairing>> pair(const std::string& codeOrLink,
                                                       Duration timeout);
  // Connects with a session intent and stays `stayFor` after the first host status (or until
  // the host ends the session), longer while files are still under way in either direction,
  // shorter when `options.until` answers true. `timeout` bounds the rest.
  Result connect(const DevicePairing& pairing, Duration stayFor, Duration timeout,
                 SessionOptions options = {});
  // Asks the host to forget this device.
  Result forget(const DevicePairing& pairing, Duration timeout);

  // Called for every control message as it arrives (for printing).
  std::function<void(const ControlMessage&)> onControl;
  // The client's own steps of an exchange, as they happen, for tools that time them.
  enum class Step { linkReady, helloSent };
  std::function<void(Step)> onStep;
  // Sends one control message on the running session; valid only while `connect` runs.
  using ControlSender = std::function<void(ControlMessage)>;
  // Called once per session, when the host's first status has arrived (the session is then
  // complete), on the client's loop.
  std::function<void(const ControlSender&)> onSessionReady;
  // What a device's user can do in a running session beyond control messages: seal a secret for
  // the host (a typed password) and send any frame (input). Valid only while `connect` runs.
  struct SessionTools {
    ControlSender send;
    std::function<Bytes(ByteView)> seal;
    std::function<void(Frame)> sendFrame;
  };
  // Called right after `onSessionReady`, on the client's loop.
  std::function<void(const SessionTools&)> onSessionTools;
  // Sends one remote input event on the running session (false when it does not encode); valid
  // only while `connect` runs, on the client's loop.
  using InputSender = std::function<bool(const InputEvent&)>;
  // Called once per session, right after `onSessionReady`.
  std::function<void(const InputSender&)> onInputReady;

private:
  struct Exchange;
  Result run(Exchange& exchange, Duration timeout);

  MainLoop& loop_;
  Endpoint endpoint_;
  DeviceInfo device_;
};

} // namespace tamberlyn
